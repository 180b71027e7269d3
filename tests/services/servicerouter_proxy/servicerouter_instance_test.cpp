/*
 * Checks how a router announces its port in files of the temporary directory, how a client finds
 * the port there and how locks keep routers and clients apart. An identity comes in two variants,
 * from the directory as spelled and from its lower-case form, and filePath turns it into a file
 * name. Building a ServiceRouterInstance writes the files, and findPort reads them. The fixture
 * redirects the temporary directory through a hook, and a router or client that must be another
 * process runs in a child.
 */
#include "servicerouter_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

#include "child_process.h"
#include "gen_identity.h"
#include "gen_path.h"
#include "gen_tmpname.h"
#include "output_capture.h"
#include "scoped_hook.h"
#include "taken_text.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace {

std::string g_tmpdir;

// The hook is a plain function without a context, hence the global string. It is read at each
// call, so a test can point it elsewhere later by assigning g_tmpdir.
const char *test_tmpdir(const char *) { return g_tmpdir.c_str(); }

// Every test gets a temporary directory of its own, with an installation
// directory "Inst" (upper case, so that the two identities differ) in it.
class RouterInstance : public ::testing::Test {
 protected:
  RouterInstance() : hook_(gen_tmpdir_hook, test_tmpdir), install_(dir_.path() + "/Inst") {
    g_tmpdir = dir_.path();
    mkdir(install_.c_str(), 0700);
  }

  // With a null zone the identity is a digest. Fold 1 digests the directory in lower case and fold
  // 0 as it is spelled, so path_of yields two different files.
  std::string identity(u8 fold) {
    return *take_text(ServiceRouterInstance::identity(nullptr, "app", install_.c_str(), fold));
  }
  std::string path_of(u8 fold) { return *take_text(ServiceRouterInstance::filePath(identity(fold).c_str())); }
  i32 find_port() { return ServiceRouterInstance::findPort(nullptr, "app", install_.c_str()); }
  bool lock(ServiceRouterLocks *state) {
    return ServiceRouterInstance::lock(state, nullptr, "app", install_.c_str());
  }

  // The order of these members matters: install_ is made from dir_.path(), and since members are
  // destroyed in reverse, the hook goes before the directory it points to.
  TempDir dir_;
  ScopedHook<gen_tmpdir_fn> hook_;
  std::string install_;
};

std::string user_and_host() {
  std::string user = take_text(gen_getusername()).value_or("");
  return user + gen_gethostname();
}

std::string lowered(std::string text) {
  // tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char &c : text) c = (char)tolower((unsigned char)c);
  return text;
}

// Uses the digest of the class under test, so the comparisons below check which text is digested,
// not the MD5 code itself.
std::string md5_hex(const std::string &text) { return *take_text(ServiceRouterInstance::md5Hex(text.c_str())); }

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

void set_mtime(const std::string &path, time_t seconds) {
  // utimensat takes the access time first and the modification time second; both are set alike.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(RouterInstance, ZoneIsTheIdentityOfBothVariantsAndEmptyZoneNamesSvc) {
  struct Case {
    const char *zone;
    std::string file;
  } cases[] = {{"blue", "/svc_blue"}, {"", "/svc"}, {"Mixed.Zone", "/svc_Mixed.Zone"}};
  for (const Case &c : cases) {
    // A zone is returned as it stands in both variants: "Mixed.Zone" keeps its capitals even with
    // fold 1, and the directory plays no part.
    for (u8 fold : {0, 1}) {
      std::string id = *take_text(ServiceRouterInstance::identity(c.zone, "app", "/ignored", fold));
      EXPECT_EQ(id, c.zone);
      EXPECT_EQ(take_text(ServiceRouterInstance::filePath(id.c_str())), g_tmpdir + c.file);
    }
  }
  // A null identity gives the same file as an empty zone.
  EXPECT_EQ(take_text(ServiceRouterInstance::filePath(nullptr)), g_tmpdir + "/svc");
  EXPECT_EQ(take_text(ServiceRouterInstance::tempDir()), g_tmpdir);
}

TEST_F(RouterInstance, IdentityDigestsDirectoryNameUserAndHost) {
  // The parts are joined without separators, and only the directory is folded; user and host keep
  // their case.
  EXPECT_EQ(identity(1), md5_hex(lowered(install_) + "app" + user_and_host()));
  EXPECT_EQ(identity(0), md5_hex(install_ + "app" + user_and_host()));
  EXPECT_NE(identity(0), identity(1));
  EXPECT_EQ(identity(0).size(), 32u);
}

// Users the user database does not know each have an identity of their
// own, with the user id where the name would be.
TEST_F(RouterInstance, UsersWithoutAnEntryAreToldApartByTheirUserIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the user";
  // A new process per user: the user name is looked up once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each expected digest holds its own number, so one common placeholder for unknown users would
  // fail.
  for (unsigned id : {54321u, 54322u}) {
    if (getpwuid(id) != nullptr) GTEST_SKIP() << "the user database knows uid " << id;
    // The child runs the test afresh, with a test directory of its own.
    EXPECT_EXIT(
        {
          if (!become_user(id)) _exit(2);
          std::string expected = md5_hex(install_ + "app" + std::to_string(id) + gen_gethostname());
          std::string found = identity(0);
          fprintf(stderr, "identity %s, not %s\n", found.c_str(), expected.c_str());
          _exit(found == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "uid " << id;
  }
}

TEST_F(RouterInstance, RouterProgramTimeStampLeadsTheTextAsSigned32Bits) {
  // The second time does not fit 32 signed bits: 2147483653 is 2^31 + 5, and less 2^32 it reads
  // -2147483643.
  struct Case {
    time_t mtime;
    const char *stamp;
  } cases[] = {{1000000000, "1000000000"}, {2147483653, "-2147483643"}};
  std::string program = install_ + "/servicerouter";
  write_file(program, "router");
  for (const Case &c : cases) {
    // The same program with another modification time gives another identity, and with it other
    // file names.
    set_mtime(program, c.mtime);
    EXPECT_EQ(identity(0), md5_hex(c.stamp + install_ + "app" + user_and_host())) << c.stamp;
  }
}

TEST_F(RouterInstance, FoldedVariantLooksForItsProgramInTheLowerCaseDirectory) {
  // File names are case-sensitive here: "Inst" is not "inst", so the folded
  // variant finds no program and carries no time stamp.
  write_file(install_ + "/svc_router", "router");
  EXPECT_EQ(identity(1), md5_hex(lowered(install_) + "app" + user_and_host()));
}

TEST_F(RouterInstance, WriterAnnouncesPortOfALiveProcessInBothFiles) {
  // The announced process is this test itself, so it is alive while the port is looked up.
  ServiceRouterInstance writer(5703, nullptr, "app", install_.c_str());
  EXPECT_EQ(find_port(), 5703);
  // The reader falls back from the folded file to the exact one.
  remove(path_of(1).c_str());
  EXPECT_EQ(find_port(), 5703);
  // The folded file is already gone here; the exact one must be removed all the same, or the port
  // would still be found.
  writer.removeOwnFiles();
  EXPECT_EQ(find_port(), 0);
}

// A router removes its names only while they still give the files it wrote:
// another router that has written its own under them since keeps them.
TEST_F(RouterInstance, WriterRemovesOnlyTheFilesThatAreStillItsOwn) {
  const struct {
    const char *what;
    bool taken_over;
  } cases[] = {
      {"the names still give its own files", false},
      {"a second router has written its files under the names", true},
  };
  for (const auto &c : cases) {
    ServiceRouterInstance writer(5703, nullptr, "app", install_.c_str());
    if (c.taken_over) {
      // The second writer has the same identity, so it puts port 6001 under both names. Its files
      // outlast the object and the child process.
      ChildResult second = run_in_child([&] { ServiceRouterInstance other(6001, nullptr, "app", install_.c_str()); });
      ASSERT_TRUE(second.exited) << c.what;
    }
    u8 hard = 0;
    // The removal runs with the lock held, and the unlock after it must still succeed.
    ASSERT_TRUE(writer.lockNested(&hard)) << c.what;
    writer.removeOwnFiles();
    EXPECT_TRUE(writer.unlockNested()) << c.what;
    for (u8 fold : {1, 0}) {
      std::ifstream left(path_of(fold));
      std::string text((std::istreambuf_iterator<char>(left)), std::istreambuf_iterator<char>());
      if (c.taken_over)
        EXPECT_NE(text.find("6001"), std::string::npos) << c.what << ": " << text;
      else
        EXPECT_FALSE(left.is_open()) << c.what << ": " << text;
      // Leaves the next row a directory without instance files.
      remove(path_of(fold).c_str());
    }
  }
}

// The names lie in the shared temporary directory, known in advance: what
// another user put there first is replaced, never written through nor
// waited on.
TEST_F(RouterInstance, WriterReplacesALinkOrAPipePlantedUnderTheNames) {
  const std::string outside = dir_.path() + "/outside";
  const struct {
    const char *what;
    // Lambdas without captures convert to this plain function pointer; the pipe row has no use for
    // the second path.
    void (*plant)(const std::string &name, const std::string &outside);
  } cases[] = {
      {"a link", [](const std::string &name, const std::string &target) { symlink(target.c_str(), name.c_str()); }},
      {"a pipe", [](const std::string &name, const std::string &) { mkfifo(name.c_str(), 0666); }},
  };
  for (const auto &c : cases) {
    write_file(outside, "keep");
    for (u8 fold : {1, 0}) c.plant(path_of(fold), outside);
    // Opening a pipe for writing blocks while it has no reader, so a writer that kept the pipe
    // would hang. In a child the alarm turns that into an end by signal, which clears exited, and
    // the test itself goes on.
    ChildResult child = run_in_child([&] {
      alarm(30);  // only against a writer that hangs
      ServiceRouterInstance writer(5703, nullptr, "app", install_.c_str());
      EXPECT_EQ(find_port(), 5703) << c.what;
    });
    EXPECT_TRUE(child.exited) << c.what << " ended by signal " << child.signal;
    std::ifstream kept(outside);
    // Had the writer followed the link, its own text would have replaced "keep".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep") << c.what;
    for (u8 fold : {1, 0}) {
      struct stat st;
      // lstat looks at the name itself; stat would follow a link left in place and find the
      // regular file outside.
      EXPECT_TRUE(lstat(path_of(fold).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
      remove(path_of(fold).c_str());
    }
  }
}

TEST_F(RouterInstance, IncompleteOrBrokenInstanceFileGivesNoPort) {
  // The texts lack, in turn, the process, the port, the number of the port, and everything.
  struct Case {
    const char *text;
  } cases[] = {{"Port = 5703;\n"}, {"Pid = 1;\n"}, {"Port = ;\n"}, {""}};
  OutputCapture quiet;
  for (const Case &c : cases) {
    // Only the folded file is written. No exact file exists that could supply a port in its place.
    write_file(path_of(1), c.text);
    EXPECT_EQ(find_port(), 0) << c.text;
  }
  remove(path_of(1).c_str());
  EXPECT_EQ(find_port(), 0);
}

TEST_F(RouterInstance, RouterProcessThatEndedGivesNoPort) {
  // The child has ended once run_in_child returns, but its files remain, naming a process that no
  // longer runs.
  ChildResult child = run_in_child([&] { ServiceRouterInstance writer(6001, nullptr, "app", install_.c_str()); });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(find_port(), 0);
  // Unlike removeOwnFiles, this needs no writer object and removes files that another process
  // wrote.
  ServiceRouterInstance::removeFiles(nullptr, "app", install_.c_str());
  EXPECT_NE(access(path_of(0).c_str(), F_OK), 0);
  EXPECT_NE(access(path_of(1).c_str(), F_OK), 0);
}

TEST_F(RouterInstance, ClientLockKeepsARouterOfAnotherProcessOut) {
  ServiceRouterLocks state;
  ASSERT_TRUE(lock(&state));
  // The client takes two locks, one for each variant of the identity.
  EXPECT_TRUE(state.first_taken);
  EXPECT_TRUE(state.second_taken);
  ChildResult held = run_in_child([&] {
    ServiceRouterInstance writer(1, nullptr, "app", install_.c_str());
    // Starts at 1 so that the 0 found afterwards must come from lockNested: a lock held by someone
    // else is a refusal, not a hard failure.
    u8 hard = 1;
    EXPECT_FALSE(writer.lockNested(&hard));
    EXPECT_EQ(hard, 0);
  });
  EXPECT_TRUE(held.exited);
  EXPECT_TRUE(ServiceRouterInstance::unlock(&state));
  ChildResult freed = run_in_child([&] {
    ServiceRouterInstance writer(1, nullptr, "app", install_.c_str());
    u8 hard = 1;
    EXPECT_TRUE(writer.lockNested(&hard));
    EXPECT_TRUE(writer.unlockNested());
  });
  EXPECT_TRUE(freed.exited);
}

TEST_F(RouterInstance, NestedWriterLockIsReleasedAtTheOutermostLevel) {
  ServiceRouterInstance writer(1, nullptr, "app", install_.c_str());
  u8 hard = 0;
  ASSERT_TRUE(writer.lockNested(&hard));
  ASSERT_TRUE(writer.lockNested(&hard));
  EXPECT_TRUE(writer.unlockNested());
  // Tries the lock from a new process, where the nesting count of this writer does not apply. Exit
  // code 7 means that the lock was obtained, as distinct from a callback that simply returns.
  auto other_can_lock = [&] {
    ChildResult child = run_in_child([&] {
      ServiceRouterInstance other(1, nullptr, "app", install_.c_str());
      u8 other_hard = 0;
      if (other.lockNested(&other_hard)) _exit(7);
    });
    return child.exit_code == 7;
  };
  // Two locks and one unlock leave one level held, so the other process is still refused.
  EXPECT_FALSE(other_can_lock());
  EXPECT_TRUE(writer.unlockNested());
  EXPECT_TRUE(other_can_lock());
}

TEST_F(RouterInstance, LockLeftByAClientThatDiedIsBroken) {
  ChildResult child = run_in_child([&] {
    ServiceRouterLocks state;
    // The child ends without unlocking, and the parent must get the lock nevertheless.
    EXPECT_TRUE(lock(&state));
  });
  ASSERT_TRUE(child.exited);
  ServiceRouterLocks state;
  EXPECT_TRUE(lock(&state));
  EXPECT_TRUE(ServiceRouterInstance::unlock(&state));
}

TEST_F(RouterInstance, ZoneTakesOneLockOnly) {
  ServiceRouterLocks state;
  ASSERT_TRUE(ServiceRouterInstance::lock(&state, "blue", "app", nullptr));
  EXPECT_TRUE(state.first_taken);
  // Both variants of a zone's identity are the same text, so there is no second name to lock.
  EXPECT_FALSE(state.second_taken);
  EXPECT_TRUE(ServiceRouterInstance::unlock(&state));
}

TEST_F(RouterInstance, MissingTemporaryDirectoryFailsTheLockAtOnce) {
  // The hook now names a directory that was never created, so there is no place for a lock.
  g_tmpdir = dir_.path() + "/missing";
  ServiceRouterLocks state;
  OutputCapture quiet;
  EXPECT_FALSE(lock(&state));
  EXPECT_FALSE(state.first_taken);
  // Unlocking a state in which nothing was taken succeeds, so a caller may unlock after a failed
  // lock as well.
  EXPECT_TRUE(ServiceRouterInstance::unlock(&state));
}

}  // namespace
