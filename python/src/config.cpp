// The one-record configuration files, SYSDAT1.DAT, SYSDAT2.DAT and NODE.DAT: their wrappers'
// calls, and record 1's fields as attributes that write through.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cstring>
#include <string>

#include "bindings.h"
#include "datafile.h"

namespace vxpy {
namespace {

// A change of a configuration file's record 1 made in C++ (an attribute set): the wrapper's
// Update, with the file claimed from this process's other threads, as ConfigUpdate below.
template <typename T, typename Wrapper, typename F>
void ConfigChange(File<T>& file, Wrapper& wrapper, F&& change) {
  // These two checks come before the claim: when either throws, there is nothing to release yet.
  file.RequireBoard();
  file.RefuseLookOnly(1);
  // Record number 0 stands for the whole file, as records count from 1. The Release below must
  // name the same pair, or the claim would stay.
  ClaimForHold({&file.Data(), 0}, file.Waiting(1), "a record of the file");
  // Made right after the claim, so its destructor releases it on each way out, also when Update or
  // Fail throws.
  struct Unclaim {
    const void* data;
    BoardState* board;
    ~Unclaim() {
      UseBoard(board);
      ThreadHolds::Release({data, 0});
    }
  } unclaim{&file.Data(), file.Owner()};
  // A false from the wrapper's Update is turned into the Python exception for "update" of record
  // 1; the claim is released as that exception leaves.
  if (!CallLibrary([&] { return wrapper.Update(change); })) file.Fail("update", 1);
}

// The update of a one-record configuration file: its wrapper's Update, which opens the file,
// holds and reads record 1, lets `change` change it, clears the undefined flags and reserved bytes
// and writes it, and closes the file. `change` runs in Python, inside the library's call: an
// exception it raises writes nothing, and is raised afterwards.
template <typename T, typename Wrapper>
py::object ConfigUpdate(File<T>& file, Wrapper& wrapper, py::handle given) {
  // Checked before the claim, so something that cannot be called is refused with the file
  // untouched.
  const py::function change = ChangeArgument(given);
  file.RequireBoard();
  file.RefuseLookOnly(1);
  // Stays None until the function has returned; the callback below then puts the record in it.
  py::object out = py::none();
  // The whole file: the update opens and closes it, which would end another thread's hold.
  ClaimForHold({&file.Data(), 0}, file.Waiting(1), "a record of the file");
  // The given function may run any Python code, other files' calls included, so the owner is noted
  // now and handed to UseBoard before the release.
  struct Unclaim {
    const void* data;
    BoardState* board;
    ~Unclaim() {
      UseBoard(board);
      ThreadHolds::Release({data, 0});
    }
  } unclaim{&file.Data(), file.Owner()};
  const bool updated = CallLibrary([&] {
    return wrapper.Update([&](T& record) {
      // Taken before the first Python object is touched, as the library's call runs without it.
      // Being declared first, it is let go last, after the objects below are destroyed.
      py::gil_scoped_acquire gil;
      // With an error already waiting to be raised the function is not called, and false keeps the
      // record from being written.
      if (ErrorPending()) return false;
      try {
        // The function gets a copy. What it does to it reaches the library's record only by the
        // assignment at the end, so an exception halfway leaves no half-changed record.
        py::object value = py::cast(Record<T>(record));
        py::object result = change(value);
        // Read from the object after the call: the function changes its argument in place, and its
        // return value only says whether to write.
        const T changed = RecordOf<T>(value)->value;
        // Set before the decision to write, so update returns the record as the function left it
        // even when it returned False.
        out = value;
        // WritesBack comes first, so a wrong return value such as 0 is refused even when the
        // record is unchanged. The comparison covers the whole record: a field set to the value it
        // had causes no write.
        if (!WritesBack(result) || std::memcmp(&changed, &record, sizeof(T)) == 0) {
          return false;
        }
        record = changed;
        return true;
      } catch (py::error_already_set& error) {
        // The exception must not unwind through the library's Update, which still has the file
        // open and record 1 held. It is stored here and raised once the call is over.
        error.restore();
        KeepCurrentError();
        return false;
      } catch (py::builtin_exception& error) {
        // pybind11's own exceptions, such as the type_error of WritesBack, are not
        // error_already_set and have no Python error set yet; this sets one so that it can be kept
        // the same way.
        SetBuiltinError(error);
        KeepCurrentError();
        return false;
      }
    });
  });
  if (!updated) file.Fail("update", 1);
  return out;
}

// The lambda keeps a reference to the wrapper, so only an object that lives as long as the module
// may be passed, as the library's globals are.
template <typename T, typename Wrapper>
void BindConfig(py::class_<File<T>>& cls, Wrapper& wrapper) {
  // BindHolds has already bound update(n, change). The prepend below has this form tried first:
  // f.update(change) matches it, while f.update(1, change) has one positional argument too many
  // and goes on to the other.
  cls.def(
      "update",
      [&wrapper](File<T>& self, py::handle change, py::handle timeout) {
        // Opened before ConfigUpdate, so the claim on the file and the update itself both fall
        // under the given timeout.
        TimeoutScope scope(timeout);
        return ConfigUpdate(self, wrapper, change);
      },
      py::arg("change"), py::kw_only(), py::arg("timeout") = py::none(), py::prepend(),
      "update(self, /, change, *, timeout=None)\n--\n\n"
      "The file's own Update (f.update(1, change) holds record 1 without it): opens it, holds and "
      "reads record 1, calls change(record), writes "
      "the record back when it changed (the undefined flags and reserved bytes cleared) and "
      "closes the file. Returns the record. timeout: the longest wait, in seconds (None: the "
      "module's, see set_timeout).");
}

template <typename T, typename Wrapper>
void BindRecordOneCalls(py::class_<File<T>>& cls, Wrapper& wrapper, DATAFILE<T>& file);

// The accessors of SYSDAT1.DAT and SYSDAT2.DAT: over the record buffer only, as in C++.
template <typename T, typename Wrapper>
void BindBufferAccessors(py::class_<File<T>>& cls, Wrapper& wrapper, DATAFILE<T>& file) {
  // The lambdas capture `field` by reference, which means the element of the static kList and not
  // the loop's variable, so it stays valid after the loop.
  for (const Field& field : Fields<T>::kList) {
    const std::string name = field.name;
    // Fields of these kinds get no attribute of their own here; they are reached through the whole
    // record, by data or update. SYSDAT1.DAT's flags also get named ones in BindSysDat1Flags.
    if (name == "OpaqueText" || field.kind == Kind::kFlags || field.kind == Kind::kBytes) continue;
    cls.def_property(
        field.name,
        [&field, &file](File<T>& self) {
          self.Use();
          Record<T> copy;
          // The value is taken from a copy that a Python object owns, so a later read() into the
          // buffer does not change what was handed out.
          CallLibrary([&] { copy.value = file.Data; });
          py::object owner = py::cast(copy);
          return GetField(BytesOf(*RecordOf<T>(owner)), field, owner);
        },
        [&field, &wrapper](File<T>& self, py::handle value) {
          // Checked first, on a record of its own: a value that does not fit changes nothing.
          Record<T> probe;
          SetField(BytesOf(probe), field, value);
          ConfigChange(self, wrapper, [&](T& record) {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
            // Only this field's bytes are compared and copied: for one at offset 10 of size 2,
            // bytes 10 and 11. The rest of the record stays as the held update read it, so a
            // change another node made to other fields is not undone.
            if (std::memcmp(bytes + field.offset, BytesOf(probe) + field.offset, field.size) == 0) {
              return false;
            }
            std::memcpy(bytes + field.offset, BytesOf(probe) + field.offset, field.size);
            return true;
          });
        },
        "Record 1's field: read from the buffer (read() and update() refresh it); set, written "
        "to the file at once in a held update of record 1.");
  }
  // Unlike the field attributes, setting data changes the buffer only; the file gets it with
  // write() or open_write_close().
  cls.def_property(
      "data",
      [&file](File<T>& self) {
        self.Use();
        Record<T> copy;
        CallLibrary([&] { copy.value = file.Data; });
        return copy;
      },
      [&file](File<T>& self, py::handle record) {
        self.Use();
        // Type-checked and copied out of the Python object first, so the library call works on a
        // plain value.
        const T value = RecordArgument<T>(record).value;
        CallLibrary([&] { file.Data = value; });
      },
      "A copy of the record buffer that read() fills and write() writes.");
  BindRecordOneCalls(cls, wrapper, file);
}

// The wrapper's calls of record 1: read, write, their opening and closing forms, initialize.
template <typename T, typename Wrapper>
void BindRecordOneCalls(py::class_<File<T>>& cls, Wrapper& wrapper, DATAFILE<T>& file) {
  // The lambdas below capture this by value, because they outlive this function. It captures
  // nothing itself, so the copies are free of dangling references.
  auto checked = [](File<T>& self, const char* operation, bool ok) {
    if (!ok) self.Fail(operation, 1);
  };
  cls.def(
      "read",
      [&wrapper, &file, checked](File<T>& self) {
        self.EnsureOpen();
        checked(self, "read", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                  return wrapper.Read();
                }));
        Record<T> copy;
        CallLibrary([&] { copy.value = file.Data; });
        return copy;
      },
      "read(self, /)\n--\n\nReads record 1 into the buffer and returns it.");
  cls.def(
      "write",
      [&wrapper, checked](File<T>& self) {
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        checked(self, "write", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                  return wrapper.Write();
                }));
      },
      "write(self, /)\n--\n\nWrites the buffer as record 1, its undefined flags and reserved "
      "bytes cleared first.");
  cls.def(
      "open_read_close",
      [&wrapper, &file, checked](File<T>& self) {
        self.RequireBoard();
        // On a look-only board the three steps are made one by one instead of by the wrapper's
        // OpenReadClose. Both ways fill the same buffer.
        if (Board().lookOnly) {
          self.EnsureOpen();
          checked(self, "read", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                    return wrapper.Read();
                  }));
          // The call's own close, not the program's: the next use opens the file again.
          CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] { wrapper.Close(); });
        } else {
          checked(self, "read", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                    return wrapper.OpenReadClose();
                  }));
        }
        // The buffer keeps the record after the file is closed, so the copy can be taken now.
        Record<T> copy;
        CallLibrary([&] { copy.value = file.Data; });
        return copy;
      },
      "open_read_close(self, /)\n--\n\n"
      "Opens the file, reads record 1 into the buffer, closes the file; returns the record.");
  cls.def(
      "open_write_close",
      [&wrapper, checked](File<T>& self) {
        // RequireBoard and not EnsureOpen: the wrapper's call opens the file itself.
        self.RequireBoard();
        self.RefuseLookOnly(1);
        checked(self, "write", CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] {
                  return wrapper.OpenWriteClose();
                }));
      },
      "open_write_close(self, /)\n--\n\nOpens the file, writes the buffer as record 1, closes the "
      "file.");
  cls.def(
      "initialize",
      [&wrapper](File<T>& self) {
        // No EnsureOpen here either, since there may be no file yet to open.
        self.RequireBoard();
        self.RefuseLookOnly(1);
        CallLibraryAvoiding({{&self.Data(), 0}}, self.Waiting(1), [&] { wrapper.Initialize(); });
      },
      "initialize(self, /)\n--\n\n"
      "Creates the default file when there is none; an existing one is left alone.");
}

void BindSysDat1Flags(py::class_<File<SYSDAT1DATA>>& cls) {
// The library's table calls this once for each flag: an entry (3, Name) makes a property "Name"
// that reads VxSysDat1_Dat.Name() and sets bit 3. The setter takes only True or False, refusing 1
// and 0, and writes nothing when the bit already has the wanted value.
#define VXPY_FLAG_ACCESSOR(number, accessor)                                     \
  cls.def_property(                                                              \
      #accessor,                                                                 \
      [](File<SYSDAT1DATA>& self) {                                              \
        self.Use();                                                              \
        return CallLibrary([] { return VxSysDat1_Dat.accessor() != 0; });        \
      },                                                                         \
      [](File<SYSDAT1DATA>& self, py::handle given) {                            \
        if (!PyBool_Check(given.ptr())) {                                        \
          throw py::type_error("a flag is set with True or False");              \
        }                                                                        \
        const bool value = given.ptr() == Py_True;                               \
        ConfigChange(self, VxSysDat1_Dat, [value](SYSDAT1DATA& record) {         \
          if ((GetBit(record.BitFields, number) != 0) == value) return false;    \
          ModifyBit(record.BitFields, number, value ? 1 : 0);                    \
          return true;                                                           \
        });                                                                      \
      },                                                                         \
      "Flag " #number                                                            \
      " of BitFields: read from the record buffer; set, written to the file at " \
      "once in a held update of record 1.");
  VX_SYSDAT1_FLAGS(VXPY_FLAG_ACCESSOR)
#undef VXPY_FLAG_ACCESSOR
}

// The flags' names by number, as the library's table has them.
py::tuple SysDat1FlagNames() {
  // Made from the same table as the properties, so each name in the tuple is also an attribute of
  // SYSDAT1_DAT.
  py::list names;
#define VXPY_FLAG_NAME(number, name) names.append(#name);
  VX_SYSDAT1_FLAGS(VXPY_FLAG_NAME)
#undef VXPY_FLAG_NAME
  return py::tuple(names);
}

}  // namespace

void BindConfigFiles(py::module_& module) {
  auto sysdat1 = BindFile<SYSDAT1DATA>(module, "SYSDAT1_DAT",
                                       "SYSDAT1.DAT: the board's system "
                                       "configuration, record 1, in node 1's main directory.");
  BindPlainOpen(sysdat1);
  // Must follow BindFile, which binds the update of one record by number that this one is put in
  // front of.
  BindConfig(sysdat1, VxSysDat1_Dat);
  // The wrapper does the reading and writing; the DATAFILE inside it is passed too, for its Data,
  // the buffer the attributes read.
  BindBufferAccessors(sysdat1, VxSysDat1_Dat, VxSysDat1_Dat.SysDat1_Dat);
  BindSysDat1Flags(sysdat1);
  module.attr("SYSDAT1_FLAGS") = SysDat1FlagNames();
  auto sysdat2 = BindFile<SYSDAT2DATA>(module, "SYSDAT2_DAT",
                                       "SYSDAT2.DAT: this node's configuration, record 1.");
  BindPlainOpen(sysdat2);
  BindConfig(sysdat2, VxSysDat2_Dat);
  BindBufferAccessors(sysdat2, VxSysDat2_Dat, VxSysDat2_Dat.SysDat2_Dat);
  // NODE.DAT gets no BindBufferAccessors, so it has no field attributes, data, read() or write();
  // its record is reached by f[1], hold and update. That is why initialize is bound separately
  // below.
  auto node = BindFile<NODEDATA>(module, "NODE_DAT", "NODE.DAT: this node's settings, record 1.");
  BindPlainOpen(node);
  BindConfig(node, VxNode_Dat);
  node.def(
      "initialize",
      [](File<NODEDATA>& self) {
        self.RequireBoard();
        self.RefuseLookOnly(1);
        CallLibrary([] { VxNode_Dat.Initialize(); });
      },
      "initialize(self, /)\n--\n\nCreates a default NODE.DAT when there is none, counting the "
      "node up in SYSDAT1.DAT.");
}

}  // namespace vxpy
