// Adding a user: the record, its supplementary records and its index entries, whole and once.
#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"
#include "platform/platform.h"
#include "streamhandle.h"
#include "userindex.h"
#include "vxapi.h"

namespace {

using vx::detail::kIndexSlots;

// The bytes every add holds: a record of USERS.IDX past the table (kIndexSlots) and past the
// rewrite marker that Replace holds (kIndexSlots + 1), so that adds wait for each other and for
// nothing else.
constexpr LONG kAddMarker = kIndexSlots + 2;
// The largest record number an index entry holds.
constexpr LONG kLargestIndexedRecord = 0xFFFF;

int DescriptorOf(vx::detail::RecordFile file) {
  return file.Handle != nullptr ? file.Handle->file.fd : -1;
}

template <typename T>
int64_t BytesOf(DATAFILE<T>& file) {
  const int fd = DescriptorOf(vx::detail::Access::Core(file));
  return fd < 0 ? -1 : vx::platform::Size(fd);
}

// Cuts `file` back to `before` bytes when it is `after` bytes long, as this add left it; true
// when it was cut or had nothing to cut.
template <typename T>
bool CutBack(DATAFILE<T>& file, int64_t before, int64_t after) {
  const int fd = DescriptorOf(vx::detail::Access::Core(file));
  if (fd < 0 || before < 0) return false;
  const int64_t now = vx::platform::Size(fd);
  if (now <= before) return true;
  if (now != after) return false;
  return vx::platform::Truncate(fd, before);
}

// The records of one supplementary file that the add writes, with what they held before, so
// that a failed add puts them back.
template <typename T>
class Supplement {
 public:
  explicit Supplement(DATAFILE<T>& file) : file_(file), bytesBefore_(BytesOf(file)) {}

  // Writes a zeroed record n, keeping what it held when it existed.
  bool Zero(LONG n) {
    Saved saved{n, T{}, false};
    if (static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T)) <= bytesBefore_) {
      if (!file_.Read(n)) return false;
      saved.record = file_.Data;
      saved.existed = true;
    }
    written_.push_back(saved);
    file_.Data = T{};
    if (!file_.Write(n)) return false;
    bytesAfter_ = BytesOf(file_);
    return true;
  }

  // Puts back every record written and cuts the file to its former length.
  void Undo() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      if (!it->existed) continue;
      file_.Data = it->record;
      file_.Write(it->number);
    }
    if (bytesAfter_ > bytesBefore_) CutBack(file_, bytesBefore_, bytesAfter_);
  }

 private:
  struct Saved {
    LONG number;
    T record;
    bool existed;
  };
  DATAFILE<T>& file_;
  int64_t bytesBefore_;
  int64_t bytesAfter_ = -1;
  std::vector<Saved> written_;
};

// The record of the user who has `name` as a name or an alias; 0 when none has. `failed` is set
// when an index could not be read, which tells nothing.
LONG Holder(const char* name, bool& failed) {
  for (USERS_IDX* index : {&VxUsers_Idx, &VxAlias_Idx}) {
    vx::ClearLastFailure();
    if (index->Search(name) != 0) return index->Data.RecordNumber & 0xFFFF;
    if (vx::LastFailure().kind != vx::FailureKind::kNone) {
      failed = true;
      return 0;
    }
  }
  return 0;
}

vx::AddedUser Failed() {
  return vx::AddedUser{vx::AddUserOutcome::kFailed, 0, {}};
}

// The steps after the USERS.DAT record is in; false, with the last failure recorded, when one
// failed. `indexed` tells whether the Name's entry went in.
bool Complete(const USERSDATA& user, LONG number, Supplement<USERSSUPMESSAGES>& messages,
              Supplement<USERSSUPFILES>& files, bool& indexed) {
  const LONG areas = VxNumberOfMessageAreas;
  for (LONG area = 1; area <= areas; ++area) {
    if (!messages.Zero(areas * (number - 1) + area)) return false;
  }
  if (!files.Zero(number)) return false;
  if (VxUsers_Idx.Insert(user.Name, number) == 0) return false;
  indexed = true;
  if (user.Alias[0] != '\0' && VxAlias_Idx.Insert(user.Alias, number) == 0) return false;
  return true;
}

}  // namespace

namespace vx {

AddedUser AddUser(const USERSDATA& user) {
  using vx::detail::RecordFailure;
  DATAFILE<USERSDATA>& users = VxUsers_Dat;
  if (user.Name[0] == '\0' || strnlen(user.Name, sizeof user.Name) == sizeof user.Name ||
      strnlen(user.Alias, sizeof user.Alias) == sizeof user.Alias) {
    RecordFailure(FailureKind::kFailed, "add user", users.FileName, EINVAL);
    return Failed();
  }
  for (const SHORT* open :
       {&VxUsers_Dat.OpenCloseFlag, &VxUsers_Spm.OpenCloseFlag, &VxUsers_Spf.OpenCloseFlag,
        &VxUsers_Idx.OpenCloseFlag, &VxAlias_Idx.OpenCloseFlag}) {
    if (*open == 0) {
      RecordFailure(FailureKind::kFailed, "add user", users.FileName, EBADF);
      return Failed();
    }
  }
  vx::RecordHold marker(VxUsers_Idx, kAddMarker);
  if (!marker.Acquired()) return Failed();

  bool failed = false;
  for (const char* name : {user.Name, user.Alias}) {
    if (name[0] == '\0') continue;
    const LONG holder = Holder(name, failed);
    if (failed) return Failed();
    if (holder != 0) return AddedUser{AddUserOutcome::kNameTaken, holder, name};
  }
  if (users.Length() >= kLargestIndexedRecord) {
    RecordFailure(FailureKind::kFailed, "add user", users.FileName, EFBIG);
    return Failed();
  }

  const int64_t usersBefore = BytesOf(users);
  Supplement<USERSSUPMESSAGES> messages(VxUsers_Spm);
  Supplement<USERSSUPFILES> files(VxUsers_Spf);
  const LONG number = users.Append(user);
  if (number == 0) return Failed();
  if (number > kLargestIndexedRecord) {
    // Another program appended meanwhile, past what the indexes can name.
    RecordFailure(FailureKind::kFailed, "add user", users.FileName, EFBIG);
  } else {
    bool indexed = false;
    if (Complete(user, number, messages, files, indexed)) {
      return AddedUser{AddUserOutcome::kAdded, number, {}};
    }
    if (indexed) detail::RemoveName(VxUsers_Idx, user.Name);
  }
  // Undone with the failure that stopped the add kept as the last one.
  const Failure why = LastFailure();
  files.Undo();
  messages.Undo();
  const int64_t usersAfter = static_cast<int64_t>(number) * static_cast<int64_t>(sizeof(USERSDATA));
  if (!CutBack(users, usersBefore, usersAfter)) {
    users.Data = USERSDATA{};
    users.Write(number);
  }
  RecordFailure(why.kind, why.operation.c_str(), why.path.c_str(), why.error, why.offset,
                why.length);
  return Failed();
}

}  // namespace vx
