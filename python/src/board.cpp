// The board: start-up, the board object that carries the fifteen data files, and the board's
// operations on users and their counters.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cerrno>
#include <string>

#include "arguments.h"
#include "bindings.h"
#include "datafile.h"
#include "files.h"
#include "runtime.h"

namespace vxpy {

namespace {

// The files whose records the counters and the adding of a user hold inside the library.
const std::initializer_list<Claim> kCounterFiles = {
    {static_cast<DATAFILE<USERSDATA>*>(&VxUsers_Dat), 0},
    {static_cast<DATAFILE<USERSSUPMESSAGES>*>(&VxUsers_Spm), 0}};
const std::initializer_list<Claim> kUserFiles = {
    {static_cast<DATAFILE<USERSDATA>*>(&VxUsers_Dat), 0},
    {static_cast<DATAFILE<USERSSUPMESSAGES>*>(&VxUsers_Spm), 0},
    {static_cast<DATAFILE<USERSSUPFILES>*>(&VxUsers_Spf), 0},
    {static_cast<DATAFILE<USERSINDEX>*>(&VxUsers_Idx), 0},
    {static_cast<DATAFILE<USERSINDEX>*>(&VxAlias_Idx), 0}};

// What a wait for another thread's hold of a record of USERS.DAT names.
WaitFor UsersWait() {
  return WaitFor{VxUsers_Dat.FileName, 0, 0};
}

struct BoardObject {};

void CloseEveryFile() {
  VxSysDat1_Dat.Close();
  VxSysDat2_Dat.Close();
  VxNode_Dat.Close();
  VxUsers_Dat.Close();
  VxUsers_Idx.Close();
  VxAlias_Idx.Close();
  VxUsers_Spm.Close();
  VxUsers_Spf.Close();
  VxMconf_Dat.Close();
  VxNetwork_Dat.Close();
  VxMnnnn_Hdr.Close();
  VxFarea_Dat.Close();
  VxDoors_Tmp.Close();
  VxWhoson_Dat.Close();
  VxEvents_Dat.Close();
}

py::object& BoardInstance() {
  static py::object* board = new py::object();
  return *board;
}

py::object Start(py::handle path, bool lookOnly) {
  if ((PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) == 0) ||
      (PyBytes_Check(path.ptr()) && PyBytes_GET_SIZE(path.ptr()) == 0)) {
    RaiseNotANode(EINVAL, "");
  }
  const std::string directory = PathArgument(path);
  BoardState& board = Board();
  if (board.started) {
    if (directory != board.directory) {
      Raise("Error", "this process already uses the node " + board.directory +
                         ": the library holds one board per process");
    }
    if (lookOnly || !board.lookOnly) return BoardInstance();
    // Started to look only, now for real: the read-only opens give way to the library's own.
    CallLibrary([] { CloseEveryFile(); });
    board.started = false;
  }
  int error = 0;
  vx::Failure failure;
  OpenError().clear();
  const bool ok = CallLibrary([&] {
    errno = 0;
    const bool started =
        lookOnly ? VxLoadNodeDirectories(directory.c_str()) : VxStartNode(directory.c_str());
    error = errno;
    failure = vx::LastFailure();
    return started;
  });
  if (!ok) {
    // The library's own failure names what was missing; the directory as given otherwise.
    RaiseNotANode(error != 0 ? error : EINVAL, failure.path.empty() ? directory : failure.path);
  }
  if (!lookOnly && !OpenError().empty()) {
    // A data file of the board could be neither opened nor created (no MWORK directory):
    // where a door would end, the program is told why.
    CallLibrary([] { CloseEveryFile(); });
    // The first file that failed, as the library recorded it then; the start went on to others.
    SeenFailure() = OpenFailure();
    vx::ClearLastFailure();
    Attempt attempt{"open", OpenError()};
    attempt.error = ENOENT;
    RaiseFailure(attempt);
  }
  board.started = true;
  board.lookOnly = lookOnly;
  board.directory = directory;
  return BoardInstance();
}

void BindUserCalls(py::class_<BoardObject>& boardClass) {
  boardClass.def(
      "find_user",
      [](py::object self, py::handle name) -> py::object {
        const std::string text = BoardText(name, 60, "a name");
        if (!Board().started) Raise("Error", "no node is started: call vxapi.start_node first");
        // Both indexes open, also on a board loaded to look only (whose start opened none).
        self.attr("users_idx").cast<File<USERSINDEX>&>().EnsureOpen();
        self.attr("alias_idx").cast<File<USERSINDEX>&>().EnsureOpen();
        const SHORT found = CallLibrary([&] { return VxSearchIndices(text.c_str()); });
        if (found == -1) {
          RaiseRecordedFailure();
          return py::none();
        }
        return py::int_(static_cast<USHORT>(found));
      },
      py::arg("name"),
      "find_user(self, /, name)\n--\n\nThe record number in USERS.DAT of the user with this name "
      "(USERS.IDX) or alias "
      "(ALIAS.IDX), whatever its letter case; None when neither index has it.");
  boardClass.def(
      "add_user",
      [](py::object self, const Record<USERSDATA>& user, py::handle timeout) {
        TimeoutScope scope(timeout);
        BoardState& state = Board();
        if (!state.started) Raise("Error", "no node is started: call vxapi.start_node first");
        if (state.lookOnly) Raise("Error", "the board was loaded to look only");
        if (user.value.Name[0] == '\0') Raise("InvalidValue", "a user needs a Name");
        const py::object& files = self;
        for (const char* attribute :
             {"users", "users_idx", "alias_idx", "users_spm", "users_spf"}) {
          py::object file = files.attr(attribute);
          if (py::isinstance<File<USERSDATA>>(file)) file.cast<File<USERSDATA>&>().EnsureOpen();
          if (py::isinstance<File<USERSINDEX>>(file)) file.cast<File<USERSINDEX>&>().EnsureOpen();
          if (py::isinstance<File<USERSSUPMESSAGES>>(file)) {
            file.cast<File<USERSSUPMESSAGES>&>().EnsureOpen();
          }
          if (py::isinstance<File<USERSSUPFILES>>(file)) {
            file.cast<File<USERSSUPFILES>&>().EnsureOpen();
          }
        }
        std::string holderName;
        const vx::AddedUser added = CallLibraryAvoiding(kUserFiles, UsersWait(), [&] {
          vx::AddedUser result = vx::AddUser(user.value);
          if (result.outcome == vx::AddUserOutcome::kNameTaken && VxUsers_Dat.Read(result.record)) {
            holderName = VxUsers_Dat.Data.Name;
          }
          return result;
        });
        if (added.outcome == vx::AddUserOutcome::kNameTaken) {
          const py::str taken = DecodeBoardText(added.taken.data(), added.taken.size());
          std::string text = "the name " + std::string(py::repr(taken)) + " is taken: user " +
                             std::to_string(added.record);
          if (!holderName.empty()) {
            text += " (" +
                    std::string(py::str(DecodeBoardText(holderName.data(), holderName.size()))) +
                    ")";
          }
          text += " has it as a name or alias";
          py::object error = ExceptionClass("NameTaken")(py::str(text));
          error.attr("name") = taken;
          error.attr("record") = py::int_(added.record);
          PyErr_SetObject(ExceptionClass("NameTaken").ptr(), error.ptr());
          throw py::error_already_set();
        }
        if (added.outcome == vx::AddUserOutcome::kFailed) {
          Attempt attempt{"add user", VxUsers_Dat.FileName};
          attempt.error = EIO;
          RaiseFailure(attempt);
        }
        return added.record;
      },
      py::arg("user"), py::kw_only(), py::arg("timeout") = py::none(),
      "add_user(self, /, user, *, timeout=None)\n--\n\nAdds the user whole and once "
      "(vx::AddUser): a new record at the end of USERS.DAT, its "
      "zeroed records of USERS.SPM (one per message area) and USERS.SPF, and its entries in "
      "USERS.IDX and (with an Alias) ALIAS.IDX; returns the record number. Every program adding "
      "through the library waits for the others' adds, in every process: vxapi.NameTaken (a "
      "ValueError) when a user has the name or the alias already, as a name or an alias. When a "
      "step fails (vxapi.Busy, a Ctrl-C) the steps made are undone and the board is as before. "
      "timeout: the longest wait, in seconds (None: the module's, see set_timeout).");
}

void BindCounters(py::class_<BoardObject>& boardClass) {
  boardClass.def(
      "update_from_and_to",
      [](BoardObject&, py::handle from, py::handle to, py::handle area) {
        const std::string sender = BoardText(from, 60, "the sender");
        const std::string recipient = BoardText(to, 60, "the recipient");
        const SHORT number = ShortArgument(area, "an area");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallChecked(kCounterFiles, UsersWait(),
                    [&] { VxUpdateFromAndTo(sender.c_str(), recipient.c_str(), number); });
      },
      py::arg("sender"), py::arg("recipient"), py::arg("area"),
      "update_from_and_to(self, /, sender, recipient, area)\n--\n\nCounts one message in the "
      "area: the sender's NumberOfMessagesPosted and the recipient's "
      "waiting count. A name in neither index is passed over.");
  boardClass.def(
      "adjust_waiting_messages",
      [](BoardObject&, py::handle name, py::handle area, py::handle amount) {
        const std::string text = BoardText(name, 60, "a name");
        const SHORT number = ShortArgument(area, "an area");
        const SHORT by = ShortArgument(amount, "an amount");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallChecked(kCounterFiles, UsersWait(),
                    [&] { VxAdjustWaitingMessages(text.c_str(), number, by); });
      },
      py::arg("name"), py::arg("area"), py::arg("amount"),
      "adjust_waiting_messages(self, /, name, area, amount)\n--\n\nMoves one user's waiting count "
      "in the area, within 0 to 32767.");
  boardClass.def(
      "adjust_all_waiting_messages",
      [](BoardObject&, py::handle area, py::handle amount) {
        const SHORT number = ShortArgument(area, "an area");
        const SHORT by = ShortArgument(amount, "an amount");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallLibraryAvoiding(kCounterFiles, UsersWait(), [&] {
          VxAdjustAllWaitingMessages(number, by);
          return 0;
        });
      },
      py::arg("area"), py::arg("amount"),
      "adjust_all_waiting_messages(self, /, area, amount)\n--\n\nMoves every user's waiting count "
      "in the area.");
  boardClass.def(
      "__repr__",
      [](BoardObject&) {
        return "<vxapi board " + Board().directory + (Board().lookOnly ? " (look only)>" : ">");
      },
      "__repr__(self, /)\n--\n\nThe node's directory as it was given.");
}

}  // namespace

void BindBoard(py::module_& module) {
  static const char* const kNode = VxNodesMainDirectory;
  static const char* const kNode1 = VxNode1sMainDirectory;
  // The fifteen objects, made once; the board object hands them out.
  py::class_<BoardObject> boardClass(module, "Board", py::dynamic_attr(),
                                     "The board of the node this process started on.");
  py::object board = py::cast(new BoardObject(), py::return_value_policy::take_ownership);
  BoardInstance() = board;
  auto add = [&board](const char* attribute, auto* file) {
    py::object object = py::cast(file, py::return_value_policy::take_ownership);
    FileObjects<std::remove_reference_t<decltype(file->Data().Data)>>::Add(object.ptr(), file);
    board.attr(attribute) = object;
  };
  auto plain = [](auto& global) { return [&global] { global.Open(); }; };
  add("sysdat1", new File<SYSDAT1DATA>("sysdat1", VxSysDat1_Dat.SysDat1_Dat, &kNode1, "SYSDAT1.DAT",
                                       plain(VxSysDat1_Dat)));
  add("sysdat2", new File<SYSDAT2DATA>("sysdat2", VxSysDat2_Dat.SysDat2_Dat, &kNode, "SYSDAT2.DAT",
                                       plain(VxSysDat2_Dat)));
  add("node", new File<NODEDATA>("node", VxNode_Dat, &kNode, "NODE.DAT", plain(VxNode_Dat)));
  add("users",
      new File<USERSDATA>("users", VxUsers_Dat, &kNode1, "MWORK\\USERS.DAT", plain(VxUsers_Dat)));
  add("users_idx", new File<USERSINDEX>("users_idx", VxUsers_Idx, &kNode1, "MWORK\\USERS.IDX",
                                        [] { VxUsers_Idx.Open(0); }));
  add("alias_idx", new File<USERSINDEX>("alias_idx", VxAlias_Idx, &kNode1, "MWORK\\ALIAS.IDX",
                                        [] { VxAlias_Idx.Open(1); }));
  add("users_spm", new File<USERSSUPMESSAGES>("users_spm", VxUsers_Spm, &kNode1, "MWORK\\USERS.SPM",
                                              plain(VxUsers_Spm)));
  add("users_spf", new File<USERSSUPFILES>("users_spf", VxUsers_Spf, &kNode1, "MWORK\\USERS.SPF",
                                           plain(VxUsers_Spf)));
  add("mconf",
      new File<MCONFDATA>("mconf", VxMconf_Dat, &kNode1, "MWORK\\MCONF.DAT", plain(VxMconf_Dat)));
  add("network", new File<NETWORKDATA>("network", VxNetwork_Dat, &kNode1, "MWORK\\NETWORK.DAT",
                                       plain(VxNetwork_Dat)));
  add("mnnnn_hdr", new File<MHDRDATA>("mnnnn_hdr", VxMnnnn_Hdr, &kNode1, "", nullptr));
  add("farea",
      new File<FAREADATA>("farea", VxFarea_Dat, &kNode1, "MWORK\\FAREA.DAT", plain(VxFarea_Dat)));
  add("doors_tmp", new File<DOORSTMPDATA>("doors_tmp", VxDoors_Tmp, &kNode, "NWORK\\DOORS.TMP",
                                          plain(VxDoors_Tmp)));
  add("whoson", new File<WHOSONDATA>("whoson", VxWhoson_Dat, &kNode1, "MWORK\\WHOSON.DAT",
                                     plain(VxWhoson_Dat)));
  add("events", new File<EVENTSDATA>("events", VxEvents_Dat, &kNode, "NWORK\\EVENTS.DAT",
                                     [] { VxEvents_Dat.Open("EVENTS.DAT"); }));

  boardClass.def_property_readonly(
      "directory",
      [](BoardObject&) {
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(VxNodesMainDirectory));
      },
      "This node's main directory.");
  boardClass.def_property_readonly(
      "node1_directory",
      [](BoardObject&) {
        return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(VxNode1sMainDirectory));
      },
      "Node 1's main directory, where the files all nodes share lie.");
  boardClass.def_property_readonly(
      "look_only", [](BoardObject&) { return Board().lookOnly; },
      "True for a board that load_node opened to look only: its files are read, never written.");
  boardClass.def_property_readonly(
      "message_areas",
      [](BoardObject&) { return CallLibrary([] { return VxNumberOfMessageAreas; }); },
      "The board's message areas, the records of MCONF.DAT when the node started.");
  boardClass.def_property_readonly(
      "file_areas", [](BoardObject&) { return CallLibrary([] { return VxNumberOfFileAreas; }); },
      "The board's file areas, the records of FAREA.DAT when the node started.");
  BindUserCalls(boardClass);
  BindCounters(boardClass);
}

void BindStart(py::module_& module) {
  module.def(
      "start_node",
      [](py::handle path, py::handle timeout) {
        TimeoutScope scope(timeout);
        return Start(path, false);
      },
      py::arg("directory"), py::kw_only(), py::arg("timeout") = py::none(),
      "start_node(directory, *, timeout=None)\n--\n\nStarts the library on the node's main "
      "directory (VxStartNode) and returns the board. "
      "NotANode when it is no node. The library holds one board per process: starting the same "
      "node again returns the same board; another node raises vxapi.Error.");
  module.def(
      "load_node",
      [](py::handle path, py::handle timeout) {
        TimeoutScope scope(timeout);
        return Start(path, true);
      },
      py::arg("directory"), py::kw_only(), py::arg("timeout") = py::none(),
      "load_node(directory, *, timeout=None)\n--\n\nPoints the library at the node without "
      "starting it (VxLoadNodeDirectories), for programs "
      "that must create nothing: the data files are opened for reading only, writes raise.");
  module.def(
      "hash_name",
      [](py::handle name) {
        const std::string text = BoardText(name, 32767, "a name");
        return VxHashIt(text.c_str());
      },
      py::arg("name"),
      "hash_name(name)\n--\n\nThe name hash of the index files and of the headers' "
      "FromHash/ToHash.");
  module.def(
      "copy_file",
      [](py::handle source, py::handle destination) {
        const std::string from = PathArgument(source);
        const std::string to = PathArgument(destination);
        CallChecked([&] { VxCopyFile(from.c_str(), to.c_str()); });
      },
      py::arg("source"), py::arg("destination"),
      "copy_file(source, destination)\n--\n\nCopies the file in locked blocks, both opened deny "
      "write, with the source's time.");
  module.def(
      "last_failure",
      []() -> py::object {
        vx::Failure failure;
        {
          py::gil_scoped_release release;
          std::lock_guard<std::recursive_mutex> lock(LibraryLock());
          failure = SeenFailure();
        }
        if (failure.kind == vx::FailureKind::kNone) return py::none();
        static const char* const kKinds[] = {"none", "no record", "busy", "failed"};
        py::dict out;
        out["kind"] = kKinds[static_cast<int>(failure.kind)];
        out["operation"] = failure.operation;
        out["path"] = failure.path;
        out["errno"] = failure.error;
        out["offset"] = failure.offset;
        out["length"] = failure.length;
        out["reason"] = vx::FailureReason(failure);
        return out;
      },
      "last_failure()\n--\n\nThe calling thread's last failure of the library as a dict (kind, "
      "operation, path, errno, offset, length, reason), or None.");
}

}  // namespace vxpy
