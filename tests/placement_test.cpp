// Where a board lives: file system types and mount options from a mount table, and Samba shares
// as testparm reads a throwaway smb.conf (never the machine's own).
#include "placement.h"

#include <filesystem>
#include <fstream>

#include "support/board.h"

namespace {

// Runs CheckMounts, NetworkMounts and CheckShares on hand-made input and searches the text of the
// findings they return. The mount tests build table lines in memory and create real directories
// under root_ to match them; one test reads the kernel's own table instead. The Samba tests write
// their configuration into the same root_ and hand its path to CheckShares. Problems() keeps the
// flagged findings alone, so it shows what must stay quiet, while All() also holds the plain
// statements. A search that must fail is therefore mostly made in Problems(), and one for a
// statement in All().
std::string Problems(const std::vector<PlacementFinding>& findings) {
  std::string text;
  for (const PlacementFinding& finding : findings) {
    if (finding.problem) text += finding.text + "\n";
  }
  return text;
}

// Marks flagged findings at the start of their line, which leaves the text of a finding in one
// piece: the same search string works here and in Problems().
std::string All(const std::vector<PlacementFinding>& findings) {
  std::string text;
  for (const PlacementFinding& finding : findings) {
    // The parentheses matter: without them the + would bind to the empty string alone, and a
    // flagged finding would come out as the bare prefix.
    text += (finding.problem ? "PROBLEM " : "") + finding.text + "\n";
  }
  return text;
}

class PlacementTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    vxtest::BoardTest::SetUp();
    // Mount tables list resolved paths and the tests compare findings with root_ literally, so
    // symbolic links in it are resolved once, before a path is built from it. canonical() throws
    // when the directory does not exist.
    root_ = std::filesystem::canonical(root_).string();
  }

  // Creates missing parents too and accepts a directory that already exists, so tests may call it
  // inside an argument list and for the same name again. The result has no trailing slash, as a
  // mount point has none in the table.
  std::string Directory(const std::string& name) {
    const std::string path = root_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  // mountinfo writes a space in a path as \040.
  static std::string Escaped(std::string path) {
    // Each pass replaces the first space left, and the replacement holds none, so the loop ends:
    // "a b" becomes a\040b. Tabs, newlines and backslashes are not converted, so names used here
    // must do without them.
    for (size_t at; (at = path.find(' ')) != std::string::npos;) path.replace(at, 1, "\\040");
    return path;
  }

  // Builds one mountinfo line. Id 2, mount point /r/a b, options rw, type nfs, source srv:/x and
  // super options rw,nolock give "2 1 0:2 / /r/a\040b rw shared:2 - nfs srv:/x rw,nolock". The id
  // also serves as device minor and peer group, so it has to differ between lines. Only the mount
  // point is escaped; the source must contain no space.
  std::string MountLine(int id, const std::string& mountPoint, const std::string& mountOptions,
                        const std::string& type, const std::string& source,
                        const std::string& superOptions) {
    return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + Escaped(mountPoint) + " " +
           mountOptions + " shared:" + std::to_string(id) + " - " + type + " " + source + " " +
           superOptions + "\n";
  }

  // The temporary stream is closed at the end of its statement, so the text is on disk before
  // testparm opens it. A second call replaces the first configuration, because the file name is
  // fixed.
  std::string Conf(const std::string& text) {
    const std::string path = root_ + "/smb.conf";
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(PlacementTest, NamesTheFileSystemAndEachMountOptionThatBreaksLocking) {
  struct Case {
    std::string name, type, source, mountOptions, superOptions;
    std::vector<std::string> expected;  // in the statement, and one per problem found
    // Compared exactly, so a warning too many fails the case just as a missing one does.
    size_t problems;
  };
  // The expected texts are looked for among all findings, so a case with 0 problems still proves
  // what is said about its mount. The 3 of "smb" are nobrl, cache=loose and the warning about the
  // cifs client itself, which "smb client" gets alone with strict caching. For NFS version 3 the
  // lock option decides: with nolock there is a problem, without it locks go through the lock
  // manager.
  const std::vector<Case> cases = {
      {"local", "ext4", "/dev/sda1", "rw,relatime", "rw", {"on a local file system (ext4"}, 0},
      {"nfs3",
       "nfs",
       "srv:/bbs",
       "rw",
       "rw,vers=3,nolock,proto=tcp",
       {"network file system NFS (nfs from srv:/bbs", "with nolock:", "remount without nolock"},
       1},
      {"nfs4",
       "nfs4",
       "srv:/bbs",
       "rw",
       "rw,vers=4.2,local_lock=posix",
       {"network file system NFSv4", "local_lock=posix", "remount with local_lock=none"},
       1},
      {"nfs4 clean",
       "nfs4",
       "srv:/bbs",
       "rw",
       "rw,vers=4.2,local_lock=none",
       {"NFSv4", "server srv, vers=4.2", "only NFSv4.1 was measured"},
       0},
      // What a client of the measured setups sees: the server by its address, the version and
      // the lock option the guide's rules are about, and where other machines' holders show.
      {"nfs4.1 client",
       "nfs4",
       "10.0.0.1:/board",
       "rw,relatime",
       "rw,vers=4.1,hard,proto=tcp,clientaddr=10.0.0.11,local_lock=none,addr=10.0.0.1",
       {"server 10.0.0.1, vers=4.1, local_lock=none: NFSv4.1, the version measured safe",
        "record locks go to the server (local_lock=none)", "the server's lease",
        "seen by vxboard locks only where the files live"},
       0},
      {"smb",
       "cifs",
       "//srv/bbs",
       "rw",
       "rw,vers=3.0,cache=loose,nobrl",
       {"network file system SMB (cifs)", "nobrl:", "remount without nobrl",
        "cache=loose:", "remount with cache=strict"},
       3},
      // The cifs client itself drops a process's lock at the close of another descriptor.
      {"smb client",
       "cifs",
       "//10.0.0.1/bbs",
       "rw",
       "rw,vers=3.1.1,cache=strict,addr=10.0.0.1",
       {"server 10.0.0.1, vers=3.1.1, cache=strict: the Linux cifs client is not safe",
        "a lock test through a second open of a file answers free"},
       1},
      {"nfs3 lock manager", "nfs", "srv:/bbs", "rw", "rw,vers=3", {"through the lock manager"}, 0},
      {"with space", "fuse.sshfs", "u@h:/bbs", "rw,nosuid", "rw", {"network file system SSHFS"}, 0},
      // local_lock=flock keeps only flock() locks on the client; fcntl locks go to the server.
      {"nfs flock", "nfs4", "srv:/bbs", "rw", "rw,vers=4.2,local_lock=flock", {"NFSv4"}, 0},
      {"fuse", "fuse", "/dev/fuse", "rw", "rw,user_id=0", {"on a FUSE file system (fuse from"}, 0},
      {"gfs2", "gfs2", "/dev/sdb1", "rw", "rw", {"on the cluster file system GFS2 (gfs2 from"}, 0},
      {"gfs2 local",
       "gfs2",
       "/dev/sdb2",
       "rw",
       "rw,localflocks",
       {"cluster file system GFS2", "with localflocks:", "remount without localflocks"},
       1},
  };
  // The root mount contains every path, so a lookup has to prefer the closer mount point over it.
  std::string table = MountLine(1, "/", "rw", "ext4", "/dev/root", "rw");
  int id = 2;
  for (const Case& c : cases) {
    table +=
        MountLine(id++, root_ + "/" + c.name, c.mountOptions, c.type, c.source, c.superOptions);
  }
  for (const Case& c : cases) {
    // Asks about a directory below the mount point, so the mount must be found through a parent.
    // For "with space" the plain path must also match its escaped form in the table.
    const auto findings = CheckMounts({Directory(c.name + "/node1")}, table);
    const std::string all = All(findings);
    for (const std::string& expected : c.expected) {
      EXPECT_NE(all.find(expected), std::string::npos) << c.name << ": " << expected << "\n" << all;
    }
    size_t problems = 0;
    for (const PlacementFinding& finding : findings) problems += finding.problem;
    EXPECT_EQ(problems, c.problems) << c.name << "\n" << all;
  }
}

// Five directories go in and two lines come out. The one under the ext4 root is left out, and
// remote, its subdirectory and its repetition share one line. The result keeps the order in which
// the mounts were first met.
TEST_F(PlacementTest, EachNetworkMountIsNamedOnceAndLocalOnesNotAtAll) {
  const std::string local = Directory("local");
  const std::string remote = Directory("remote");
  const std::string other = Directory("other");
  const std::string table = MountLine(1, "/", "rw", "ext4", "/dev/root", "rw") +
                            MountLine(2, remote, "rw", "nfs4", "srv:/bbs", "rw,vers=4.1") +
                            MountLine(3, other, "rw", "cifs", "//srv/bbs", "rw,vers=3.1.1");
  const std::vector<std::string> found =
      NetworkMounts({local, remote, Directory("remote/node1"), other, remote}, table);
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], remote + " is on the network file system NFSv4 (nfs4 from srv:/bbs)");
  EXPECT_EQ(found[1], other + " is on the network file system SMB (cifs) (cifs from //srv/bbs)");
}

// A later mount on the same point covers the earlier one. If the covered NFS line were used, its
// nolock would appear among the problems. The tmpfs line also goes from the mount options straight
// to the "-", so the type has to be found by that separator and not by a fixed field number.
TEST_F(PlacementTest, TheLaterOfTwoMountsOnOnePointIsTheOneInUse) {
  const std::string board = Directory("board");
  const std::string table = MountLine(1, "/", "rw", "ext4", "/dev/root", "rw") +
                            MountLine(2, board, "rw", "nfs", "old:/x", "rw,nolock") +
                            // A line without optional fields.
                            "3 1 0:3 / " + board + " rw - tmpfs tmpfs rw\n";
  const auto findings = CheckMounts({board}, table);
  EXPECT_EQ(Problems(findings), "");
  EXPECT_NE(All(findings).find("local file system (tmpfs"), std::string::npos) << All(findings);
}

TEST_F(PlacementTest, ADirectoryBelowAnotherIsNamedOnlyWhenItLivesOnAMountOfItsOwn) {
  const std::string node = Directory("node1");
  const std::string table = MountLine(1, "/", "rw", "ext4", "/dev/root", "rw") +
                            MountLine(2, node + "/MWORK", "rw", "nfs", "srv:/m", "rw,nolock");
  const auto findings =
      CheckMounts({node, Directory("node1/NWORK"), Directory("node1/MWORK"), node}, table);
  // One statement for node1, one for MWORK and one problem for MWORK's nolock. NWORK shares
  // node1's mount and the second node1 is a repetition, so neither adds a finding.
  ASSERT_EQ(findings.size(), 3u) << All(findings);
  // A position of 0 means that the finding begins with this text, which also fixes the order of
  // the findings.
  EXPECT_EQ(findings[0].text.find(node + ": on a local"), 0u) << All(findings);
  EXPECT_EQ(findings[1].text.find(node + "/MWORK: on the network file system NFS"), 0u)
      << All(findings);
  EXPECT_TRUE(findings[2].problem) << All(findings);
}

// The table's "/" would cover this path by its name alone and make it look local. The directory
// must really exist before anything is said about its file system.
TEST_F(PlacementTest, AMissingDirectoryIsAProblemNotASilence) {
  const auto findings =
      CheckMounts({root_ + "/nowhere"}, MountLine(1, "/", "rw", "ext4", "/dev/root", "rw"));
  EXPECT_NE(Problems(findings).find(root_ + "/nowhere: its file system cannot be told"),
            std::string::npos)
      << All(findings);
}

TEST_F(PlacementTest, TheMachinesOwnMountTableIsRead) {
  // Reads to the end of the stream, because files in /proc do not report a usable size beforehand.
  const auto findings = CheckMounts({root_}, [] {
    std::ifstream in("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // The type depends on the machine, so only the form of the statement is checked. A mount with a
  // locking problem would add a finding of its own, so root_ has to lie on one without.
  ASSERT_EQ(findings.size(), 1u) << All(findings);
  EXPECT_NE(findings[0].text.find(root_ + ": on "), std::string::npos) << findings[0].text;
}

// ---- Samba shares, read by testparm from a throwaway configuration ----

class PlacementSambaTest : public PlacementTest {
 protected:
  void SetUp() override {
    PlacementTest::SetUp();
    // A skip in SetUp() returns here and keeps the test body from running, so board_ is never used
    // while empty.
    if (!std::filesystem::exists("/usr/bin/testparm")) GTEST_SKIP() << "testparm is not installed";
    board_ = Directory("bbs/node1");
  }
  // Two levels below root_, so a share can serve it from its own path or from either directory
  // above.
  std::string board_;
};

// The share's path is the board's parent and ends in a slash, and must still be recognised as
// serving it. Each remedy names the section to edit: [global] for smb2 leases, the share for the
// others. "oplocks = yes" also occurs within "level2 oplocks = yes", so the remedy texts are what
// tell those two apart. Nothing is said of posix locking, whose default is the wanted value.
TEST_F(PlacementSambaTest, SambasDefaultOplockSettingsOnTheBoardsShareAreEachNamed) {
  const std::string conf =
      Conf("[global]\n  server role = standalone server\n[bbs]\n  path = " + root_ +
           "/bbs/\n  read only = no\n[elsewhere]\n  path = /srv\n");
  const std::string problems = Problems(CheckShares({board_}, conf));
  for (const char* expected :
       {"share [bbs] (", ") serves " /* the board */, "oplocks = yes", "set oplocks = no in [bbs]",
        "level2 oplocks = yes", "set level2 oplocks = no in [bbs]", "smb2 leases = yes",
        "set smb2 leases = no in [global]", "strict locking = auto",
        "set strict locking = yes in [bbs]"}) {
    EXPECT_NE(problems.find(expected), std::string::npos) << expected << "\n" << problems;
  }
  EXPECT_EQ(problems.find("posix locking"), std::string::npos) << problems;
  EXPECT_EQ(problems.find("[elsewhere]"), std::string::npos) << problems;
}

TEST_F(PlacementSambaTest, AShareNamesEachBoardDirectoryItServesOnce) {
  const std::string conf = Conf("[bbs]\n  path = " + root_ + "/bbs\n");
  // root_ lies above the share, MWORK below the board, and the board is given twice. The colon
  // right after board_ in the expected text excludes a list with further directories.
  const auto findings = CheckShares({root_, board_, Directory("bbs/node1/MWORK"), board_}, conf);
  // Without this the loop would pass on an empty result.
  ASSERT_FALSE(findings.empty());
  for (const PlacementFinding& finding : findings) {
    EXPECT_NE(finding.text.find(") serves " + board_ + ": "), std::string::npos) << finding.text;
  }
}

// Quiet means no problem, not no finding: the share is still named and called safe. The keepalive
// options let a dead client's connection go after about 20 + 3 * 5 = 35 s.
TEST_F(PlacementSambaTest, TheRecommendedSettingsAreQuiet) {
  const std::string conf = Conf(
      "[global]\n  oplocks = no\n  level2 oplocks = no\n  smb2 leases = no\n"
      "  socket options = TCP_NODELAY TCP_KEEPIDLE=20 TCP_KEEPINTVL=5 TCP_KEEPCNT=3\n"
      "[board]\n  path = " +
      board_ +
      "\n  posix locking = yes\n  strict locking = yes\n  oplocks = no\n  level2 oplocks = no\n");
  const auto findings = CheckShares({board_}, conf);
  EXPECT_EQ(Problems(findings), "");
  EXPECT_NE(All(findings).find("share [board] (" + board_), std::string::npos) << All(findings);
  EXPECT_NE(All(findings).find("settings are safe"), std::string::npos) << All(findings);
}

// oplocks and leases stay at their defaults here, yet must not be reported once kernel oplocks is
// on. The posix locking problem shows that the share was examined, so the two failed searches do
// not come from an empty list.
TEST_F(PlacementSambaTest, KernelOplocksTradeTheCachingWarningsForAStallNote) {
  const std::string conf = Conf("[global]\n  kernel oplocks = yes\n[bbs]\n  path = " + root_ +
                                "\n  strict locking = yes\n  posix locking = no\n");
  const auto findings = CheckShares({board_}, conf);
  const std::string problems = Problems(findings);
  EXPECT_EQ(problems.find("oplocks"), std::string::npos) << problems;
  EXPECT_EQ(problems.find("leases"), std::string::npos) << problems;
  EXPECT_NE(problems.find("posix locking = no"), std::string::npos) << problems;
  EXPECT_NE(All(findings).find("up to 35 s"), std::string::npos) << All(findings);
}

// The file is never created. An unreadable configuration must not look like one in which no share
// serves the board.
TEST_F(PlacementSambaTest, AConfigurationTestparmCannotReadIsAProblem) {
  const std::string problems = Problems(CheckShares({board_}, root_ + "/missing.conf"));
  EXPECT_NE(problems.find(root_ + "/missing.conf: testparm cannot read it"), std::string::npos)
      << problems;
}

TEST_F(PlacementSambaTest, SettingsAreJudgedByWhatSambaDoesWithThem) {
  // Ends in a newline and in the [bbs] section, so a case can append further settings for the
  // share, while global lines have to come before it.
  const std::string share = "[bbs]\n  path = " + board_ + "\n";
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> present;  // in the findings
    // Searched among the problems alone: the "substituted paths" shares are stated as not
    // checkable but must not be flagged.
    std::vector<std::string> absent;   // from the problems
  };
  // The keepalive cases add the idle time to probes times interval: 60 + 9 * 10 = 150 s is
  // reported, 30 + 3 * 10 = 60 s is accepted. In the last case a two-character separator makes
  // testparm fail, and its ERROR line is to be quoted without the "Server role" text.
  const std::vector<Case> cases = {
      // oplocks = no alone grants neither level II oplocks nor leases, and strict locking = auto
      // then checks every client.
      {"oplocks = no",
       "[global]\n  oplocks = no\n" + share,
       {"settings are safe"},
       {"level2 oplocks", "smb2 leases", "strict locking"}},
      {"kernel share modes",
       "[global]\n  oplocks = no\n" + share + "  kernel share modes = yes\n",
       {"kernel share modes = yes, and every client's open then fails with a sharing violation",
        "set kernel share modes = no in [bbs]"},
       {}},
      {"substituted paths",
       "[homes]\n  read only = no\n[per]\n  path = " + root_ + "/%S\n",
       {"share [homes] (each user's home directory, in " + root_ + "/smb.conf): its path differs",
        "share [per] (" + root_ + "/%S, in " + root_ + "/smb.conf): its path differs",
        "cannot be checked"},
       {"[homes]", "[per]"}},
      // smbd keeps a dead client's locks as long as TCP keepalive keeps its connection: the
      // host's two hours unless socket options set the timers.
      {"no keepalive",
       "[global]\n  oplocks = no\n" + share,
       {"socket options = tcp_nodelay, so smbd keeps the locks of a client machine that dies",
        "set socket options = TCP_NODELAY TCP_KEEPIDLE=20 TCP_KEEPINTVL=5 TCP_KEEPCNT=3 in "
        "[global]"},
       {}},
      {"keepalive too slow",
       "[global]\n  oplocks = no\n  socket options = TCP_KEEPIDLE=60 TCP_KEEPINTVL=10 "
       "TCP_KEEPCNT=9\n" +
           share,
       {"for about 150 s (TCP keepalive: 60 s idle, then 9 probes 10 s apart)"},
       {}},
      {"keepalive set",
       "[global]\n  oplocks = no\n  socket options = TCP_KEEPIDLE=30 TCP_KEEPINTVL=10 "
       "TCP_KEEPCNT=3\n" +
           share,
       {"settings are safe"},
       {"socket options"}},
      {"testparm refuses it",
       "[global]\n  winbind separator = ab\n" + share,
       {"testparm cannot read it (ERROR: the 'winbind separator' parameter must be a single "
        "character.)"},
       {"Server role"}},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the same smb.conf, so a case has to be checked before the next one is
    // written.
    const auto findings = CheckShares({board_}, Conf(c.conf));
    for (const std::string& expected : c.present) {
      EXPECT_NE(All(findings).find(expected), std::string::npos)
          << c.name << ": " << expected << "\n"
          << All(findings);
    }
    for (const std::string& unexpected : c.absent) {
      EXPECT_EQ(Problems(findings).find(unexpected), std::string::npos)
          << c.name << ": " << unexpected << "\n"
          << All(findings);
    }
  }
}

}  // namespace
