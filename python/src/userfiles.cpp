// The user files: USERS.DAT, the name indexes, USERS.SPM and USERS.SPF.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <string>

#include "bindings.h"
#include "datafile.h"

namespace vxpy {

// Registers the Python classes of four user file types, each built by BindFile and given its
// opening by BindPlainOpen. The name index alone gains methods here: a lookup and two changes.
// Each converts its arguments and checks that the file is open before entering the library, then
// reads slot 0 as no result. RaiseRecordedFailure runs first on that 0, so a failure in the
// library is not mistaken for an ordinary miss.
void BindUserFiles(py::module_& module) {
  auto users = BindFile<USERSDATA>(module, "USERS_DAT", "MWORK\\USERS.DAT: one record per user.");
  BindPlainOpen(users);
  auto index = BindFile<USERSINDEX>(module, "USERS_IDX",
                                    "MWORK\\USERS.IDX or MWORK\\ALIAS.IDX: the hashed name index.");
  BindPlainOpen(index);
  // The slot count from the format's one home, kept for the module's life: pybind11 keeps the
  // pointer it is given.
  static const std::string searchDoc =
      "search(self, /, name)\n--\n\nThe slot of the index (1 to " +
      std::to_string(vx::index::kSlots) +
      ") whose entry has the name, whatever its letter case; None when none. A slot, not a user: "
      "board.find_user(name) gives the user's record number (the entry's RecordNumber, "
      "users_idx[slot].RecordNumber).";
  index.def(
      "search",
      [](File<USERSINDEX>& self, py::handle name) -> py::object {
        // An own copy of the text, so the pointer given to the library stays valid while the GIL
        // is released.
        const std::string text = BoardText(name, 60, "a name");
        self.EnsureOpen();
        USERS_IDX& idx = static_cast<USERS_IDX&>(self.Data());
        // A lookup changes nothing, so it claims no records and does not wait for holds of other
        // threads, unlike insert and replace below.
        const LONG slot = CallLibrary([&] { return idx.Search(text.c_str()); });
        if (slot == 0) {
          RaiseRecordedFailure();
          return py::none();
        }
        return py::int_(slot);
      },
      py::arg("name"), searchDoc.c_str());
  index.def(
      "insert",
      [](File<USERSINDEX>& self, py::handle name, py::handle record) {
        const std::string text = BoardText(name, 60, "a name");
        const LONG number = RecordNumber(record);
        // Checked before the library is entered because a larger number would lose its high bits:
        // 70000 cut to 16 bits is 4464, the record of another user.
        if (number > 0xFFFF) {
          throw py::value_error(
              "an index entry holds a record number of 16 bits, 1 to 65535, "
              "not " +
              std::to_string(number));
        }
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        USERS_IDX& idx = static_cast<USERS_IDX&>(self.Data());
        // Record 0 stands for the whole file: the slot is known only once Insert has run, so the
        // call waits while another thread claims any record of this index.
        const LONG slot = CallLibraryAvoiding({{&self.Data(), 0}}, WaitFor{self.Name(), 0, 0},
                                              [&] { return idx.Insert(text.c_str(), number); });
        if (slot == 0) {
          RaiseRecordedFailure();
          // Reached only when no failure was recorded, which leaves a full index as the reason for
          // slot 0.
          Raise("Error", "the index is full");
        }
        return slot;
      },
      py::arg("name"), py::arg("record"),
      "insert(self, /, name, record)\n--\n\nEnters the name for a record of USERS.DAT in the "
      "first free slot of its way; the slot.");
  index.def(
      "replace",
      [](File<USERSINDEX>& self, py::handle oldName, py::handle newName) {
        const std::string from = BoardText(oldName, 60, "the old name");
        const std::string to = BoardText(newName, 60, "the new name");
        self.EnsureOpen();
        self.RefuseLookOnly(1);
        USERS_IDX& idx = static_cast<USERS_IDX&>(self.Data());
        // The old and the new name can lie in different slots, neither known beforehand, so this
        // too waits for claims on the whole file.
        const LONG slot = CallLibraryAvoiding({{&self.Data(), 0}}, WaitFor{self.Name(), 0, 0}, [&] {
          return idx.Replace(from.c_str(), to.c_str());
        });
        if (slot == 0) {
          RaiseRecordedFailure();
          // Without a recorded failure, slot 0 means the old name has no entry, reported as a
          // KeyError as a dict would.
          throw py::key_error(py::str(oldName));
        }
        return slot;
      },
      py::arg("old"), py::arg("new"),
      "replace(self, /, old, new)\n--\n\nMoves the entry of the old name to the new one, keeping "
      "its record number; the new slot.");
  auto spm = BindFile<USERSSUPMESSAGES>(module, "USERS_SPM",
                                        "MWORK\\USERS.SPM: one record per user and message area.");
  BindPlainOpen(spm);
  auto spf = BindFile<USERSSUPFILES>(module, "USERS_SPF", "MWORK\\USERS.SPF: one per user.");
  BindPlainOpen(spf);
}

}  // namespace vxpy
