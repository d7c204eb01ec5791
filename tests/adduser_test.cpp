// Adding a user whole and once.

#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "support/board.h"

namespace {

// A board with 3 message areas and user 1, "Ann" (alias "Nan").
class AddUserTest : public vxtest::BoardTest {
 protected:
  static constexpr SHORT kAreas = 3;

  void SetUp() override {
    BoardTest::SetUp();
    // Three zeroed records make three areas, so every added user needs three USERS.SPM records;
    // the size test below counts on 2 * 3 = 6 for two users.
    WriteFile("MWORK/MCONF.DAT", std::string(kAreas * sizeof(MCONFDATA), '\0'));
    VxInitialize();
    const vx::AddedUser ann = vx::AddUser(User("Ann", "Nan"));
    ASSERT_EQ(ann.outcome, vx::AddUserOutcome::kAdded);
    ASSERT_EQ(ann.record, 1);
  }

  // Everything but Name and Alias stays zero, and an empty alias means the user has none. The
  // copies are unbounded, so both texts must fit their fields.
  static USERSDATA User(const char* name, const char* alias = "") {
    USERSDATA user{};
    std::strcpy(user.Name, name);
    std::strcpy(user.Alias, alias);
    return user;
  }

  // The '|' after each file marks where it ends, so bytes that left one file and turned up in the
  // next would still show as a difference.
  std::string Files() const {
    std::string all;
    for (const char* file : {"MWORK/USERS.DAT", "MWORK/USERS.SPM", "MWORK/USERS.SPF",
                             "MWORK/USERS.IDX", "MWORK/ALIAS.IDX"}) {
      all += ReadFile(file) + '|';
    }
    return all;
  }
};

TEST_F(AddUserTest, AddsTheRecordItsSupplementsAndBothEntries) {
  const vx::AddedUser ben = vx::AddUser(User("Ben", "Benny"));
  ASSERT_EQ(ben.outcome, vx::AddUserOutcome::kAdded);
  EXPECT_EQ(ben.record, 2);
  EXPECT_EQ(ReadFile("MWORK/USERS.DAT").size(), 2 * sizeof(USERSDATA));
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM").size(), 2 * kAreas * sizeof(USERSSUPMESSAGES));
  EXPECT_EQ(ReadFile("MWORK/USERS.SPF").size(), 2 * sizeof(USERSSUPFILES));
  // Both lookups use another letter case than the stored "Ben" and "Benny", so they also show that
  // case is ignored.
  EXPECT_EQ(VxSearchIndices("BEN"), 2);
  EXPECT_EQ(VxSearchIndices("benny"), 2);
}

TEST_F(AddUserTest, ANameOrAliasAnyUserHasIsTakenAndNothingChanges) {
  const std::string before = Files();
  // The four rows cross each new text with each stored one: name against name, alias against name,
  // name against alias, alias against alias. The text reported as taken is the caller's spelling,
  // not the stored one.
  for (const auto& [name, alias, taken] : {std::tuple{"ANN", "", "ANN"},
                                           {"Other", "ann", "ann"},
                                           {"nan", "", "nan"},
                                           {"Other", "NAN", "NAN"}}) {
    const vx::AddedUser added = vx::AddUser(User(name, alias));
    EXPECT_EQ(added.outcome, vx::AddUserOutcome::kNameTaken) << name << " / " << alias;
    EXPECT_EQ(added.record, 1);
    EXPECT_EQ(added.taken, taken);
  }
  // An empty name is a failure, not a taken name, and it too must leave the files as they were.
  EXPECT_EQ(vx::AddUser(User("")).outcome, vx::AddUserOutcome::kFailed);
  EXPECT_EQ(Files(), before);
}

TEST_F(AddUserTest, AStepAnotherNodeKeepsLockedUndoesTheStepsBefore) {
  const std::string before = Files();
  // The new user's USERS.SPF record, then its alias's first slot.
  for (const auto& [file, start] :
       {std::pair{"MWORK/USERS.SPF", int64_t{sizeof(USERSSUPFILES)}},
        {"MWORK/ALIAS.IDX", int64_t{VxHashIt("Bob") * int64_t{sizeof(USERSINDEX)}}}}) {
    // The lock lives for one pass of the loop, so each file is held on its own.
    vxtest::OtherNodesLock lock(HostPath(file), start, 8 * sizeof(USERSINDEX));
    const vx::AddedUser added = vx::AddUser(User("Bo", "Bob"));
    EXPECT_EQ(added.outcome, vx::AddUserOutcome::kFailed) << file;
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy) << file;
    EXPECT_EQ(Files(), before) << file;
  }
  // With no lock left the same user goes in; a name or alias left behind by a failed try would
  // give kNameTaken here.
  EXPECT_EQ(vx::AddUser(User("Bo", "Bob")).outcome, vx::AddUserOutcome::kAdded);
}

TEST_F(AddUserTest, ChildrenAddingOneNameAtOnceAddItOnce) {
  for (int trial = 0; trial < 20; ++trial) {
    const std::string name = "Racer " + std::to_string(trial);
    vxtest::StartingLine line(4);
    ASSERT_TRUE(line.Ready());
    ASSERT_TRUE(vxtest::RunChildren(4, [&](int) {
      vxtest::WaitForRefusedLocks();
      line.Wait();
      // The children that lose the race get kNameTaken, which is as good as kAdded here; only
      // kFailed fails the trial.
      return vx::AddUser(User(name.c_str())).outcome != vx::AddUserOutcome::kFailed;
    }));
  }
  // Ann and one record for each of the 20 trials make 21; a name added twice would make the file
  // longer.
  EXPECT_EQ(ReadFile("MWORK/USERS.DAT").size(), 21 * sizeof(USERSDATA));
}

}  // namespace
