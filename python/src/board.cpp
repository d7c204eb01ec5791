// The board: start-up, the board object that carries the fifteen data files, and the board's
// operations on users and their counters.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <cerrno>
#include <string>

#include "arguments.h"
#include "bindings.h"
#include "boards.h"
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

// What a wait for another thread's hold of a record of the calling board's USERS.DAT names.
WaitFor UsersWait() {
  // The calling board is a thread-local pointer, so it is read without the lock. The file name is
  // copied out under the library lock, because the bytes StateOf finds may be in the globals or
  // set aside, and a call for another board on another thread can swap them.
  const BoardState* board = CallingBoard();
  return WaitFor{
      UnderLibraryLock([&] { return std::string(StateOf(board, VxUsers_Dat).FileName); }), 0, 0};
}

// The Python board: its state, and its files as attributes.
struct BoardObject {
  // Not owned: deleting the Python object leaves the BoardState, which lives as long as the
  // process and itself holds a reference to that Python object.
  BoardState* state;
};

// Names the board as the calling thread's, and refuses one that never started.
BoardState& UseStarted(BoardObject& board) {
  // The board is named first and stays named even when the check raises. Callers rely on this
  // order: Board(), EnsureOpen and the library calls after it act for the board that was named
  // last on this thread.
  UseBoard(board.state);
  if (!board.state->started) Raise("Error", "no node is started: call vxapi.start_node first");
  return *board.state;
}

// Closes the library's global file objects, so it acts on whichever board's state is in the
// globals. Start therefore runs it inside CallLibrary, after UseBoard has named the board whose
// files are meant.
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

py::object MakeBoardObject(BoardState* state);

// The directory as a board is known by: absolute, so that a relative and an absolute name of one
// node find the same board.
std::string BoardKey(py::handle path) {
  // fsencode turns str, bytes and path objects alike into bytes, so abspath gives bytes back and
  // the cast needs no decoding. With /bbs as the current directory, "node1" and "/bbs/x/../node1"
  // both become /bbs/node1. Symbolic links are not resolved: a node reached through a link gets a
  // key, and so a board, of its own.
  py::object absolute = py::module_::import("os.path").attr("abspath")(
      py::module_::import("os").attr("fsencode")(path));
  return absolute.cast<std::string>();
}

// Finds or makes the board of the directory, starts it if need be and returns its one Python
// object. Asking again for a directory with the same key gives the same object, so its attributes
// and the file objects in them stay valid across repeated starts.
py::object Start(py::handle path, bool lookOnly) {
  // An empty path has to be refused before BoardKey sees it: abspath turns an empty name into the
  // current directory, which could then match a board that the caller never named.
  if ((PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) == 0) ||
      (PyBytes_Check(path.ptr()) && PyBytes_GET_SIZE(path.ptr()) == 0)) {
    RaiseNotANode(EINVAL, "");
  }
  // Two forms of one path: `directory`, as given, goes to the library and into error messages,
  // while `key` serves only to look up and label the board. Both conversions come before NewBoard,
  // so an argument of the wrong type leaves no board behind.
  const std::string directory = PathArgument(path);
  const std::string key = BoardKey(path);
  BoardState* found = FindBoard(key);
  // A new board enters the list before its start is tried. If the start fails it stays there with
  // started false, and the next try with this key takes it up again instead of making a second
  // one.
  if (found == nullptr) {
    found = NewBoard();
    found->directory = key;
    found->object = MakeBoardObject(found);
  }
  BoardState& board = *found;
  // Has to come before the first CallLibrary below: it decides which board's state is swapped into
  // the globals, and so which board is closed or started.
  UseBoard(found);
  if (board.started) {
    // Just one case goes on from here: a board loaded to look only that is now started for real. A
    // board started for real is returned as it is even to load_node, and stays writable.
    if (lookOnly || !board.lookOnly) return board.object;
    // Started to look only, now for real: the read-only opens give way to the library's own.
    CallLibrary([] { CloseEveryFile(); });
    // Cleared before the new start is tried, so that if it fails UseStarted refuses the board,
    // whose files have just been closed.
    board.started = false;
  }
  int error = 0;
  vx::Failure failure;
  // Emptied so that whatever the check after the start finds there was left by this start and not
  // by an earlier one.
  OpenError().clear();
  const bool ok = CallLibrary([&] {
    // A successful C call need not reset errno, so it is zeroed first and copied straight after
    // the start, before anything else can change it. The failure is copied inside the same call,
    // while the library still holds this start's result.
    errno = 0;
    const bool started =
        lookOnly ? VxLoadNodeDirectories(directory.c_str()) : VxStartNode(directory.c_str());
    error = errno;
    failure = vx::LastFailure();
    return started;
  });
  // When the start failed without setting errno, the exception carries EINVAL, so its error number
  // is never 0.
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
  // Set only after both checks above have passed, since this flag is what lets every other method
  // use the board.
  board.started = true;
  // When a board loaded to look only is started for real, this turns false on the same BoardState,
  // so references the program kept from load_node become writable too.
  board.lookOnly = lookOnly;
  return board.object;
}

// board.add_user(user): vx::AddUser, with the file objects opened first, the other threads'
// holds of the user files waited for, and NameTaken for a name or alias that a user has.
LONG AddUserTo(py::object self, py::handle given, py::handle timeout) {
  // Declared first so that it lasts through the opening of the files, the wait and the add, and
  // ends on every way out, exceptions included.
  TimeoutScope scope(timeout);
  const Record<USERSDATA>& user = RecordArgument<USERSDATA>(given);
  BoardState& state = UseStarted(self.cast<BoardObject&>());
  if (state.lookOnly) Raise("Error", "the board was loaded to look only");
  // Name is a fixed character array, so a NUL in its first place means an empty name.
  if (user.value.Name[0] == '\0') Raise("InvalidValue", "a user needs a Name");
  const py::object& files = self;
  // Five attributes but four file types, as both indexes are File<USERSINDEX>; for each attribute
  // at most one of the tests below holds. The tests are needed because the board accepts attribute
  // assignment: one that a program has replaced with something else is passed over here instead of
  // failing in the cast.
  for (const char* attribute : {"users", "users_idx", "alias_idx", "users_spm", "users_spf"}) {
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
    // The holder's name is read in the same library call as the add, since VxUsers_Dat.Data is a
    // shared buffer that the next call may overwrite. If the read fails, holderName stays empty
    // and the message leaves it out.
    if (result.outcome == vx::AddUserOutcome::kNameTaken && VxUsers_Dat.Read(result.record)) {
      holderName = VxUsers_Dat.Data.Name;
    }
    return result;
  });
  if (added.outcome == vx::AddUserOutcome::kNameTaken) {
    const py::str taken = DecodeBoardText(added.taken.data(), added.taken.size());
    // If the alias Bob belongs to user 12, Robert Smith, the text becomes: the name 'Bob' is
    // taken: user 12 (Robert Smith) has it as a name or alias. The bracketed name helps when the
    // clash is with an alias, which does not show whose it is.
    std::string text = "the name " + std::string(py::repr(taken)) + " is taken: user " +
                       std::to_string(added.record);
    if (!holderName.empty()) {
      text +=
          " (" + std::string(py::str(DecodeBoardText(holderName.data(), holderName.size()))) + ")";
    }
    text += " has it as a name or alias";
    // The exception is built as an object so that it can carry name and record for the program to
    // read. It must be set as Python's current error before the throw, because error_already_set
    // takes up the error that is set when it is constructed.
    py::object error = ExceptionClass("NameTaken")(py::str(text));
    error.attr("name") = taken;
    error.attr("record") = py::int_(added.record);
    PyErr_SetObject(ExceptionClass("NameTaken").ptr(), error.ptr());
    throw py::error_already_set();
  }
  if (added.outcome == vx::AddUserOutcome::kFailed) {
    Attempt attempt{"add user", UsersWait().path};
    attempt.error = EIO;
    RaiseFailure(attempt);
  }
  return added.record;
}

// Both calls take self as a py::object and not as BoardObject&, because they reach the file
// objects through the board's Python attributes.
void BindUserCalls(py::class_<BoardObject>& boardClass) {
  boardClass.def(
      "find_user",
      [](py::object self, py::handle name) -> py::object {
        const std::string text = BoardText(name, 60, "a name");
        UseStarted(self.cast<BoardObject&>());
        // Both indexes open, also on a board loaded to look only (whose start opened none).
        self.attr("users_idx").cast<File<USERSINDEX>&>().EnsureOpen();
        self.attr("alias_idx").cast<File<USERSINDEX>&>().EnsureOpen();
        const SHORT found = CallLibrary([&] { return VxSearchIndices(text.c_str()); });
        // -1 stands both for a name in neither index and for a search that failed.
        // RaiseRecordedFailure tells them apart: it throws if the library recorded a failure,
        // otherwise the answer is None.
        if (found == -1) {
          RaiseRecordedFailure();
          return py::none();
        }
        // The library returns a signed 16-bit number, so a record above 32767 arrives negative:
        // 40000 comes back as -25536, and the cast restores 40000. Only 65535 cannot be told from
        // the -1 handled above.
        return py::int_(static_cast<USHORT>(found));
      },
      py::arg("name"),
      "find_user(self, /, name)\n--\n\nThe record number in USERS.DAT of the user with this name "
      "(USERS.IDX) or alias "
      "(ALIAS.IDX), whatever its letter case; None when neither index has it.");
  boardClass.def(
      "add_user", &AddUserTo, py::arg("user"), py::kw_only(), py::arg("timeout") = py::none(),
      "add_user(self, /, user, *, timeout=None)\n--\n\nAdds the user whole and once "
      "(vx::AddUser): a new record at the end of USERS.DAT, its "
      "zeroed records of USERS.SPM (one per message area) and USERS.SPF, and its entries in "
      "USERS.IDX and (with an Alias) ALIAS.IDX; returns the record number. Every program adding "
      "through the library waits for the others' adds, in every process: vxapi.NameTaken (a "
      "ValueError) when a user has the name or the alias already, as a name or an alias. When a "
      "step fails (vxapi.Busy, a Ctrl-C) the steps made are undone and the board is as before. "
      "timeout: the longest wait, in seconds (None: the module's, see set_timeout).");
}

// The three counter calls follow one order: name the board, convert the arguments, refuse a board
// loaded to look only, then enter the library with kCounterFiles claimed. Everything that needs
// Python objects is done before the library is entered.
void BindCounters(py::class_<BoardObject>& boardClass) {
  boardClass.def(
      "update_from_and_to",
      [](BoardObject& self, py::handle from, py::handle to, py::handle area) {
        UseStarted(self);
        const std::string sender = BoardText(from, 60, "the sender");
        const std::string recipient = BoardText(to, 60, "the recipient");
        const SHORT number = ShortArgument(area, "an area");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        // The library function returns nothing, so CallChecked looks at the failure it recorded
        // and raises that. The two strings are locals of this function and outlive the call that
        // uses their c_str().
        CallChecked(kCounterFiles, UsersWait(),
                    [&] { VxUpdateFromAndTo(sender.c_str(), recipient.c_str(), number); });
      },
      py::arg("sender"), py::arg("recipient"), py::arg("area"),
      "update_from_and_to(self, /, sender, recipient, area)\n--\n\nCounts one message in the "
      "area: the sender's NumberOfMessagesPosted and the recipient's "
      "waiting count. A name in neither index is passed over.");
  boardClass.def(
      "adjust_waiting_messages",
      [](BoardObject& self, py::handle name, py::handle area, py::handle amount) {
        UseStarted(self);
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
      [](BoardObject& self, py::handle area, py::handle amount) {
        UseStarted(self);
        const SHORT number = ShortArgument(area, "an area");
        const SHORT by = ShortArgument(amount, "an amount");
        if (Board().lookOnly) Raise("Error", "the board was loaded to look only");
        CallLibraryAvoiding(kCounterFiles, UsersWait(), [&] {
          // The function returns nothing, so the 0 after it only gives the call a result to hand
          // back; it is not used.
          VxAdjustAllWaitingMessages(number, by);
          return 0;
        });
      },
      py::arg("area"), py::arg("amount"),
      "adjust_all_waiting_messages(self, /, area, amount)\n--\n\nMoves every user's waiting count "
      "in the area.");
  boardClass.def(
      "__repr__",
      [](BoardObject& self) {
        // Reads the state without UseStarted, so a board whose start failed can still be printed,
        // and printing does not change the calling thread's board. The directory shown is the
        // absolute key made by BoardKey.
        const BoardState& board = *self.state;
        return "<vxapi board " + board.directory + (board.lookOnly ? " (look only)>" : ">");
      },
      "__repr__(self, /)\n--\n\nThe node's directory as it was given.");
}

// A board's Python object, with a file object of each of the fifteen files.
py::object MakeBoardObject(BoardState* state) {
  // Static because the files below are given the addresses of these pointers and live on after
  // this function returns. kNode serves the four files of the node itself (SYSDAT2, NODE,
  // DOORS.TMP, EVENTS), kNode1 the eleven others.
  static const char* const kNode = VxNodesMainDirectory;
  static const char* const kNode1 = VxNode1sMainDirectory;
  py::object board = py::cast(new BoardObject{state}, py::return_value_policy::take_ownership);
  // Python takes ownership of the File, the object is entered in FileObjects under the record type
  // of the file's buffer, and only then does it become an attribute of the board.
  auto add = [&board](const char* attribute, auto* file) {
    py::object object = py::cast(file, py::return_value_policy::take_ownership);
    FileObjects<std::remove_reference_t<decltype(file->Data().Data)>>::Add(object.ptr(), file);
    board.attr(attribute) = object;
  };
  // Makes the opener for a file whose Open takes no argument. The inner lambda refers to the
  // library's global itself, not to a local of this function, so it can be called long after the
  // board was made.
  auto plain = [](auto& global) { return [&global] { global.Open(); }; };
  BoardState* b = state;
  add("sysdat1", new File<SYSDAT1DATA>(b, "sysdat1", VxSysDat1_Dat.SysDat1_Dat, &kNode1,
                                       "SYSDAT1.DAT", plain(VxSysDat1_Dat)));
  add("sysdat2", new File<SYSDAT2DATA>(b, "sysdat2", VxSysDat2_Dat.SysDat2_Dat, &kNode,
                                       "SYSDAT2.DAT", plain(VxSysDat2_Dat)));
  add("node", new File<NODEDATA>(b, "node", VxNode_Dat, &kNode, "NODE.DAT", plain(VxNode_Dat)));
  add("users", new File<USERSDATA>(b, "users", VxUsers_Dat, &kNode1, "MWORK\\USERS.DAT",
                                   plain(VxUsers_Dat)));
  // Both indexes share one class, and the number given to Open picks the file: 0 goes with
  // USERS.IDX here and 1 with ALIAS.IDX below. Number, path and global have to be kept in step.
  add("users_idx", new File<USERSINDEX>(b, "users_idx", VxUsers_Idx, &kNode1, "MWORK\\USERS.IDX",
                                        [] { VxUsers_Idx.Open(0); }));
  add("alias_idx", new File<USERSINDEX>(b, "alias_idx", VxAlias_Idx, &kNode1, "MWORK\\ALIAS.IDX",
                                        [] { VxAlias_Idx.Open(1); }));
  add("users_spm", new File<USERSSUPMESSAGES>(b, "users_spm", VxUsers_Spm, &kNode1,
                                              "MWORK\\USERS.SPM", plain(VxUsers_Spm)));
  add("users_spf", new File<USERSSUPFILES>(b, "users_spf", VxUsers_Spf, &kNode1, "MWORK\\USERS.SPF",
                                           plain(VxUsers_Spf)));
  add("mconf", new File<MCONFDATA>(b, "mconf", VxMconf_Dat, &kNode1, "MWORK\\MCONF.DAT",
                                   plain(VxMconf_Dat)));
  add("network", new File<NETWORKDATA>(b, "network", VxNetwork_Dat, &kNode1, "MWORK\\NETWORK.DAT",
                                       plain(VxNetwork_Dat)));
  // The one file made without an opener; the other fourteen each get a function that opens them.
  add("mnnnn_hdr", new File<MHDRDATA>(b, "mnnnn_hdr", VxMnnnn_Hdr, &kNode1, "", nullptr));
  add("farea", new File<FAREADATA>(b, "farea", VxFarea_Dat, &kNode1, "MWORK\\FAREA.DAT",
                                   plain(VxFarea_Dat)));
  add("doors_tmp", new File<DOORSTMPDATA>(b, "doors_tmp", VxDoors_Tmp, &kNode, "NWORK\\DOORS.TMP",
                                          plain(VxDoors_Tmp)));
  add("whoson", new File<WHOSONDATA>(b, "whoson", VxWhoson_Dat, &kNode1, "MWORK\\WHOSON.DAT",
                                     plain(VxWhoson_Dat)));
  add("events", new File<EVENTSDATA>(b, "events", VxEvents_Dat, &kNode, "NWORK\\EVENTS.DAT",
                                     [] { VxEvents_Dat.Open("EVENTS.DAT"); }));
  return board;
}

// A directory of the board as the library keeps it.
py::str LibraryDirectory(BoardObject& self, const char* global) {
  UseStarted(self);
  // The pointer is the same for every board, but the text behind it changes as boards are swapped.
  // It is therefore copied inside the library call, while this board's state is in the globals.
  const std::string directory = CallLibrary([global] { return std::string(global); });
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(directory.c_str()));
}

}  // namespace

void BindBoard(py::module_& module) {
  // dynamic_attr gives each board a Python attribute dictionary; without it MakeBoardObject could
  // not attach the file objects.
  py::class_<BoardObject> boardClass(
      module, "Board", py::dynamic_attr(),
      "A board, as start_node or load_node gave it: its fifteen data files as attributes, its "
      "users and counters. A process may use several boards at once.");

  boardClass.def_property_readonly(
      "directory", [](BoardObject& self) { return LibraryDirectory(self, VxNodesMainDirectory); },
      "This node's main directory.");
  boardClass.def_property_readonly(
      "node1_directory",
      [](BoardObject& self) { return LibraryDirectory(self, VxNode1sMainDirectory); },
      "Node 1's main directory, where the files all nodes share lie.");
  boardClass.def_property_readonly(
      "look_only", [](BoardObject& self) { return self.state->lookOnly; },
      "True for a board that load_node opened to look only: its files are read, never written.");
  boardClass.def_property_readonly(
      "message_areas",
      [](BoardObject& self) {
        UseStarted(self);
        // The count is a global that is swapped with the board, so it is read inside a library
        // call; read directly, it could be another board's.
        return CallLibrary([] { return VxNumberOfMessageAreas; });
      },
      "The board's message areas, the records of MCONF.DAT when the node started.");
  boardClass.def_property_readonly(
      "file_areas",
      [](BoardObject& self) {
        UseStarted(self);
        return CallLibrary([] { return VxNumberOfFileAreas; });
      },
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
      "NotANode when it is no node. A process may start several nodes, each its own board; "
      "starting the same node again returns the same board. timeout: the longest the start "
      "waits for other nodes, in seconds (None: the module's, see set_timeout).");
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
        // The text is hashed without naming a board or checking for a started one, so a program
        // can call this before start_node.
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
        // No claims and no wait are given, as the copy concerns none of the board's data files; a
        // failure the library records is raised as an exception.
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
          // The GIL is given up before waiting for the library lock: the thread holding that lock
          // may be running a Python change function and need the GIL, and the two would wait for
          // each other for good. The lock is declared second, so it is released before the GIL is
          // taken back. Nothing in this block may touch a Python object.
          py::gil_scoped_release release;
          std::lock_guard<std::recursive_mutex> lock(LibraryLock());
          failure = SeenFailure();
        }
        if (failure.kind == vx::FailureKind::kNone) return py::none();
        // Indexed by the value of vx::FailureKind, so the order must match the enum and a new kind
        // needs its word here. The first entry only keeps the places right, since kNone has
        // already returned None.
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
