// Every name the program makes in a directory that other users share (the
// temporary directory, /dev/shm) can be foreseen, or lies in a space small
// enough to be filled, so another local user may have put something there
// first. Each kind of name is tried against each
// thing such a user can plant, planted by a child that has given up root's
// rights: the program takes a new name, fails at once, or waits out its
// documented limit; it never follows, truncates, trusts or waits for ever on
// what it finds. The same holds for the port that a launched program is to
// connect back to: another user who connects there first is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_decoder.h"
#include "gen_cwd.h"
#include "gen_identity.h"
#include "gen_installdirs.h"
#include "gen_lockfile.h"
#include "gen_sessiondata.h"
#include "gen_shm.h"
#include "gen_tmpname.h"
#include "private_shm.h"
#include "servicerouter_instance.h"
#include "servicerouter_proxy.h"
#include "stp_childprocess.h"
#include "stp_dispatch.h"
#include "stp_transport.h"
#include "trace_plugin_stp.h"
#include "temp_dir.h"
#include "troubleinfo.h"
#include "troubleinfo_fixture.h"
#include "unprivileged.h"
#include "ut_idle.h"

namespace {

enum Planted { DANGLING_LINK, LINK_TO_OURS, FIFO, MODE_000_FILE, DIRECTORY, OTHERS_FILE };
const char *const PLANTED_NAMES[] = {"a dangling link", "a link to our file", "a FIFO",
                                     "a mode-000 file", "a directory",        "another user's file"};

// What the program did; the texts the kinds below print.
const char NEW_NAME[] = "new name";
const char FAILS_AT_ONCE[] = "fails at once";
const char BUSY_UNTIL_ITS_LIMIT[] = "busy until its limit";
const char NAMES_NO_ROUTER[] = "names no router";
const char REPORT_ON_STDERR[] = "report on standard error";

// Where the things are planted: shared, sticky, as the temporary directory.
struct Shared {
  Shared() {
    EXPECT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    std::ofstream(victim()) << "precious";
  }
  std::string victim() const { return ours.path() + "/victim"; }
  std::string victim_text() const {
    std::ifstream in(victim());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TempDir tmp;
  TempDir ours;
};

// Makes the thing at path; 0 when it is there.
int plant(Planted planted, const std::string &path, const std::string &victim) {
  switch (planted) {
    case DANGLING_LINK:
      return symlink("/nonexistent/planted", path.c_str());
    case LINK_TO_OURS:
      return symlink(victim.c_str(), path.c_str());
    case FIFO:
      return mkfifo(path.c_str(), 0666);
    case MODE_000_FILE:
      return close(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0));
    case DIRECTORY:
      return mkdir(path.c_str(), 0777);
    case OTHERS_FILE: {
      int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      const char text[] = "Port = 1;\nPid = 1;\n";
      return fd >= 0 && write(fd, text, sizeof text - 1) == (ssize_t)(sizeof text - 1) ? close(fd) : -1;
    }
  }
  return -1;
}

// Plants the thing at each path as another user; false when that failed.
bool plant_all_as_another_user(Planted planted, const std::vector<std::string> &paths, const std::string &victim) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!become_unprivileged()) _exit(2);
    for (const std::string &path : paths)
      if (plant(planted, path, victim) != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool plant_as_another_user(Planted planted, const std::string &path, const std::string &victim) {
  return plant_all_as_another_user(planted, {path}, victim);
}

// Runs body in a child with the shared directory as the temporary directory,
// once the thing is planted at the name that where gives; the child's
// output is the outcome. A wait without end ends the child by its alarm.
std::string outcome_in_child(const Shared &shared, Planted planted, const std::function<std::string()> &where,
                             const std::function<void()> &body) {
  ChildResult child = run_in_child([&] {
    alarm(30);
    setenv("TMP", shared.tmp.path().c_str(), 1);
    std::string path = where();
    if (!plant_as_another_user(planted, path, shared.victim())) _exit(4);
    body();
  });
  if (!child.exited) return "ended by signal " + std::to_string(child.signal);
  if (child.exit_code != 0) return "exit " + std::to_string(child.exit_code);
  return child.out;
}

std::string own_user_dir(const Shared &shared) {
  char *user = gen_getuserpathname();
  std::string dir = shared.tmp.path() + "/QZTSD_" + user;
  free(user);
  return dir;
}

std::string temporary_name(const Shared &shared, Planted planted) {
  return outcome_in_child(
      shared, planted,
      [&] {
        setenv("BUILDER_TEMPORARY_NAME", "fixed", 1);
        return shared.tmp.path() + "/fixed.tmp";
      },
      [&] {
        char *name = gen_tmpname(NULL, NULL, "tmp");
        printf("%s", name != NULL && name != shared.tmp.path() + "/fixed.tmp" ? NEW_NAME : "took the planted name");
        free(name);
      });
}

std::string lock_file(const Shared &shared, Planted planted) {
  return outcome_in_child(
      shared, planted, [&] { return shared.tmp.path() + "/shared.lock"; },
      [&] {
        GenLock *lock = NULL;
        bool hard = false;
        bool taken = gen_lockfile((shared.tmp.path() + "/shared.txt").c_str(), &lock, 0, 60, &hard);
        printf("%s", taken ? "taken" : hard ? FAILS_AT_ONCE : BUSY_UNTIL_ITS_LIMIT);
      });
}

// The lock of the deletable-data directory, which making a scratch
// directory waits on without end.
std::string deletable_dir_lock(const Shared &shared, Planted planted) {
  return outcome_in_child(
      shared, planted, [&] { return own_user_dir(shared) + "_.lock"; },
      [&] {
        char *made = gen_make_tempdir_self("x", 0700);
        printf("%s", made == NULL ? FAILS_AT_ONCE : "made");
      });
}

std::string deletable_dir(const Shared &shared, Planted planted) {
  return outcome_in_child(
      shared, planted, [&] { return own_user_dir(shared); },
      [&] {
        char *made = gen_make_tempdir_self("x", 0700);
        printf("%s", made == NULL ? FAILS_AT_ONCE : "made");
      });
}

std::string instance_file(const Shared &shared, Planted planted) {
  return outcome_in_child(
      shared, planted, [&] { return shared.tmp.path() + "/svc_z"; },
      [&] { printf("%s", ServiceRouterInstance::findPort("z", NULL, NULL) == 0 ? NAMES_NO_ROUTER : "a port"); });
}

std::string instance_lock(const Shared &shared, Planted planted) {
  return outcome_in_child(
      shared, planted, [&] { return shared.tmp.path() + "/svc_z.lock"; },
      [&] {
        ServiceRouterLocks locks;
        bool locked = ServiceRouterInstance::lock(&locks, "z", NULL, NULL);
        printf("%s", locked ? "locked" : locks.untrusted ? NAMES_NO_ROUTER : FAILS_AT_ONCE);
      });
}

// Takes the decoder's answers.
class Answers : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override {
    keys.push_back(response.shm_key);
    packets += response.num_packets;
  }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  std::vector<u32> keys;
  u32 packets = 0;
};

// The thing planted under every name of 15 bits, the keys the program
// draws first: its input and packet segments are drawn around them, and
// two decodes fill its packet ring. In a /dev/shm of the child's own, so
// that the crowd reaches no test beside this one.
std::string segment(const Shared &shared, Planted planted) {
  ChildResult child = run_in_child([&] {
    alarm(60);
    if (!use_private_shm()) _exit(4);
    std::vector<std::string> paths;
    for (u32 key = 0; key < 0x8000; key++) paths.push_back("/dev/shm/QZT_" + std::to_string(key));
    if (!plant_all_as_another_user(planted, paths, shared.victim())) _exit(4);
    u32 input = 0;
    bool made = gen_shmget(&input, 64, 1) >= 0;
    Answers answers;
    TraceInitData init = TraceInitData();
    FakeDecoder decoder(&answers, &init);
    FakeDecoder::packets_per_decode = 3;
    for (int i = 0; i < 2; i++) {
      DecodeArgs args = {};
      decoder.runDecode(&args);
    }
    bool around = made && input > 0x7FFF && answers.keys.size() == 2 && answers.packets == 6;
    for (u32 key : answers.keys) around = around && key > 0x7FFF;
    printf("%s", around ? NEW_NAME : "no segment");
  });
  if (!child.exited) return "ended by signal " + std::to_string(child.signal);
  if (child.exit_code != 0) return "exit " + std::to_string(child.exit_code) + ": " + child.err;
  return child.out;
}

// A trace server's connection whose answers are kept.
class AnsweredService : public TracePluginSTP {
 public:
  explicit AnsweredService(STPTransport *transport) : TracePluginSTP(transport, 1, 2) {}
  void sendDecodeResponse(const ::DecodeResponse &r) override {
    errors.push_back(r.error_description != NULL ? r.error_description : "");
  }
  std::vector<std::string> errors;
};

// A trace server may name any key, the name of something another user put
// in /dev/shm too: its Decode is answered in its turn, never held (a FIFO
// there would hold a plain open for reading), and only a regular file that
// this user may read is decoded.
std::string input_segment(const Shared &shared, Planted planted) {
  const std::string path = "/dev/shm/QZT_" + std::to_string(0x80000000u | (u32)getpid() << 4 | 5);
  std::string result = outcome_in_child(
      shared, planted, [&] { return path; },
      [&] {
        fake_decoder_register(37);
        STPTransport *transport = new STPTransport(32768);
        AnsweredService *service = new AnsweredService(transport);
        initialize_service(service, 37);
        TraceTargetState state = TraceTargetState();
        u32 key = (u32)strtoul(path.c_str() + 13, NULL, 10);
        service->Decode(key, 0, 1, 2, 0, &state, 1, 0, NULL, NULL, NULL, 0, 0);
        IdleNotifier::instance()->runTimers(false);
        // The child ends without its exit handlers: its packet segments
        // lose their names now.
        gen_shm_unlink_created();
        if (service->errors.size() != 1) printf("%zu answers", service->errors.size());
        else printf("%s", service->errors[0].empty() ? "decoded" : FAILS_AT_ONCE);
      });
  rmdir(path.c_str());
  unlink(path.c_str());
  return result;
}

// The report's name is chosen at start-up; the thing is planted before the
// fault.
std::string crash_report(const Shared &shared, Planted planted) {
  CrashScene scene;
  scene.add_tool("faultpost");
  EXPECT_EQ(chmod((scene.temp_dir() + "/..").c_str(), 0711), 0);
  EXPECT_EQ(chmod(scene.temp_dir().c_str(), 01777), 0);
  ChildResult child = scene.run([&] {
    troubleinfo_install_handlers(1);
    if (!plant_as_another_user(planted, scene.report_path(), shared.victim())) _exit(4);
    raise(SIGSEGV);
  });
  const std::string said = "could not be written to " + scene.report_path() + "; it follows here.";
  bool on_stderr = child.exited && child.exit_code == 1 && child.err.find(said) != std::string::npos &&
                   !document_in(child.err).empty();
  return on_stderr ? REPORT_ON_STDERR : "exit " + std::to_string(child.exit_code) + ": " + child.err;
}

TEST(PlantedNames, EachNameAgainstEachPlantedThing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  struct Kind {
    const char *name;
    std::string (*outcome)(const Shared &, Planted);
    const char *expected[6];  // by Planted
  };
  const Kind kinds[] = {
      {"temporary name", temporary_name, {NEW_NAME, NEW_NAME, NEW_NAME, NEW_NAME, NEW_NAME, NEW_NAME}},
      // A lock of a path several users may share: another user's file may be
      // that user's lock, waited for up to the limit (here: one try).
      {"lock file",
       lock_file,
       {FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, BUSY_UNTIL_ITS_LIMIT, FAILS_AT_ONCE, BUSY_UNTIL_ITS_LIMIT}},
      {"deletable-data directory lock",
       deletable_dir_lock,
       {FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE}},
      {"deletable-data directory",
       deletable_dir,
       {FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE}},
      {"router instance file",
       instance_file,
       {NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER}},
      {"router instance lock",
       instance_lock,
       {NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER, NAMES_NO_ROUTER}},
      {"packet segment", segment, {NEW_NAME, NEW_NAME, NEW_NAME, NEW_NAME, NEW_NAME, NEW_NAME}},
      {"input segment",
       input_segment,
       {FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, FAILS_AT_ONCE, "decoded"}},
      {"crash report",
       crash_report,
       {REPORT_ON_STDERR, REPORT_ON_STDERR, REPORT_ON_STDERR, REPORT_ON_STDERR, REPORT_ON_STDERR, REPORT_ON_STDERR}},
  };
  for (const Kind &kind : kinds) {
    for (int planted = DANGLING_LINK; planted <= OTHERS_FILE; ++planted) {
      SCOPED_TRACE(std::string(kind.name) + " against " + PLANTED_NAMES[planted]);
      Shared shared;
      EXPECT_EQ(kind.outcome(shared, (Planted)planted), kind.expected[planted]);
      EXPECT_EQ(shared.victim_text(), "precious") << "our file was written through a link";
    }
  }
}

// ---- the port a launched program is to connect back to

// Another user who connects first to the port a launched child is given
// would be taken for that child (and a peer taken for our router may ask us
// to start programs). Each launched stand-in has a process of the user 65534
// connect first, and connects itself once that one is connected; that
// process writes "closed" to a file when its connection is closed.
// The first word a process writes to the file, once it is there (within
// 10 s); empty when it is not.
std::string word_when_written(const std::string &path) {
  std::string word;
  for (int i = 0; i < 200 && word.empty(); i++) {
    std::ifstream(path) >> word;
    if (word.empty()) usleep(50000);
  }
  return word;
}

struct ConnectBack {
  TempDir dir;
  std::string said() const { return dir.path() + "/other_user.txt"; }
  // Whether the other user's connection was closed while the launch went
  // on, once the launch has ended (connected or not).
  std::string other_user() const {
    return word_when_written(said()) == "closed" ? "other user closed" : "other user kept";
  }
};

std::string outcome_text(bool launched, const std::string &other_user, bool child_connected) {
  return std::string(launched ? "launched" : "failed") + ", " + other_user +
         (child_connected ? ", child connected" : ", child not connected");
}

// The child launcher, waiting by itself or through the caller's retry
// handler; the child writes its own port to "child.txt".
std::string launcher_outcome(bool with_handler) {
  ConnectBack scene;
  STPTransport *transport = new STPTransport(32768);
  STPChildProcess child(1);
  child.setTransport(transport);
  child.appendArgument(LAUNCH_CHILD_PEER);
  child.appendArgument("intruder-first");
  child.setWorkingDirectory(scene.dir.path().c_str());
  TimeoutSTPRetryHandler handler(transport, 30000);
  STPError error;
  child.launch(with_handler ? &handler : nullptr, &error);
  std::string other_user = scene.other_user();
  int child_port = atoi(word_when_written(scene.dir.path() + "/child.txt").c_str());
  sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  bool ours = transport->isConnected() && getpeername(transport->getSocket(), (sockaddr *)&peer, &length) == 0 &&
              child_port != 0 && ntohs(peer.sin_port) == child_port;
  transport->disconnect(nullptr);
  transport->release();
  return outcome_text(error.code == STP_ERR_NONE, other_user, ours);
}

std::string own_wait(const Shared &) { return launcher_outcome(false); }
std::string callers_handler(const Shared &) { return launcher_outcome(true); }

// A private router that the start-up of a program launches: the stand-in
// router plays "svc_router" in a temporary installation; it is connected
// once the start-up has negotiated with it.
std::string private_router(const Shared &shared) {
  ConnectBack scene;
  EXPECT_EQ(symlink(SVC_ROUTER_PEER, (scene.dir.path() + "/svc_router").c_str()), 0);
  ChildResult child = run_in_child([&] {
    alarm(60);
    setenv("TMP", shared.tmp.path().c_str(), 1);
    setenv("QZT_SVC_ROUTER_OTHER_USER_FIRST", scene.said().c_str(), 1);
    gen_setprogdir(scene.dir.path().c_str());
    gen_setidewarning(false);
    std::string words[] = {"program", "-sr_private"};
    char *argv[] = {&words[0][0], &words[1][0], nullptr};
    int argc = 2;
    IdleNotifierRetryHandler deadline(1000000 + 30000, 100, IdleNotifier::instance());
    bool started = ServiceRouter_Proxy::startup(1, &argc, argv, nullptr, 0, &deadline, 1, 1);
    printf("%s", outcome_text(started, scene.other_user(), started).c_str());
    ServiceRouter_Proxy::shutdown(0);
  });
  if (!child.exited) return "ended by signal " + std::to_string(child.signal);
  return child.out;
}

TEST(PlantedNames, AnotherUserFirstOnAConnectBackPortIsClosedAndTheChildTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const struct {
    const char *launch;
    std::string (*outcome)(const Shared &);
  } rows[] = {
      {"the child launcher's own wait", own_wait},
      {"the child launcher through the caller's retry handler", callers_handler},
      {"a private router launched at start-up", private_router},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.launch);
    Shared shared;
    EXPECT_EQ(row.outcome(shared), "launched, other user closed, child connected");
  }
}

// ---- our lock files against another user's shared lock

// Each lock file of ours is this user's alone (0600), so another user
// cannot open one and hold a shared lock on it: a stale lock of ours, left
// by a holder that died, is then broken at once by the next taker, whatever
// that user tries. Each row leaves its stale lock through gen_lock and takes
// it back the way the program does.
struct OwnLock {
  const char *what;
  std::string (*locked_path)(const Shared &);
  std::string (*take)(const Shared &);
};

std::string shared_path(const Shared &shared) { return shared.tmp.path() + "/shared.txt"; }
std::string guard_path(const Shared &shared) { return shared.tmp.path() + "/shared.lock._rlock"; }
std::string deletable_dir_path(const Shared &) { return gen_getdeletabledir(); }
std::string session_dir_path(const Shared &) { return gen_getsessiondatadir(); }
std::string instance_path(const Shared &shared) { return shared.tmp.path() + "/svc_z"; }

std::string take_once(const std::string &path, int stale) {
  GenLock *lock = NULL;
  bool hard = false;
  bool taken = gen_lockfile(path.c_str(), &lock, 0, stale, &hard);
  gen_unlock(lock);
  return taken ? "taken" : hard ? FAILS_AT_ONCE : BUSY_UNTIL_ITS_LIMIT;
}

std::string take_shared_lock(const Shared &shared) { return take_once(shared_path(shared), 60); }
std::string take_guard(const Shared &shared) { return take_once(guard_path(shared), -1); }

std::string make_scratch_dir(const Shared &) {
  char *made = gen_make_tempdir_self("x", 0700);
  std::string outcome = made != NULL ? "taken" : "no directory";
  free(made);
  return outcome;
}

std::string clean_session_dir(const Shared &) {
  const char *dir = gen_getsessiondatadir();
  if (mkdir(dir, 0700) != 0) return "no session directory";
  return gen_clean_deletable(dir) ? "taken" : "not cleaned";
}

std::string lock_instance(const Shared &) {
  ServiceRouterLocks locks;
  bool locked = ServiceRouterInstance::lock(&locks, "z", NULL, NULL);
  ServiceRouterInstance::unlock(&locks);
  return locked ? "taken" : "not locked";
}

// The lock file of a locked path, as gen_lockfile names it.
std::string lock_file_of(std::string path) {
  if (!path.empty() && path.back() == '/') {
    path.back() = '_';
    return path + ".lock";
  }
  size_t slash = path.rfind('/'), dot = path.rfind('.');
  if (dot != std::string::npos && dot > slash) path.erase(dot);
  return path + ".lock";
}

// "mode 0600" or the mode the stale lock was left with, what another user
// could do with it, and what the program's next take gave.
std::string own_lock_outcome(const Shared &shared, const OwnLock &row) {
  ChildResult child = run_in_child([&] {
    alarm(60);
    setenv("TMP", shared.tmp.path().c_str(), 1);
    const std::string lock_file = lock_file_of(row.locked_path(shared));
    pid_t holder = fork();
    if (holder == 0) {
      GenLock *lock = NULL;
      _exit(gen_lock(row.locked_path(shared).c_str(), &lock, 0, -1) ? 0 : 1);
    }
    int status = 0;
    if (waitpid(holder, &status, 0) != holder || status != 0) _exit(4);
    struct stat left;
    if (stat(lock_file.c_str(), &left) != 0) _exit(5);
    int report[2];
    if (pipe(report) != 0) _exit(6);
    pid_t other = fork();
    if (other == 0) {
      if (!become_unprivileged()) _exit(2);
      int fd = open(lock_file.c_str(), O_RDONLY | O_NONBLOCK);
      bool held = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
      char said = fd < 0 ? 'c' : held ? 'h' : 'n';
      if (write(report[1], &said, 1) != 1) _exit(3);
      if (held) pause();
      _exit(0);
    }
    char said = 0;
    if (read(report[0], &said, 1) != 1) _exit(7);
    std::string taken = row.take(shared);
    kill(other, SIGKILL);
    waitpid(other, NULL, 0);
    char mode[16];
    snprintf(mode, sizeof mode, "mode %04o", (unsigned)(left.st_mode & 07777));
    printf("%s, another user %s, %s", mode,
           said == 'c' ? "cannot open it" : said == 'h' ? "holds it shared" : "opens it", taken.c_str());
  });
  if (!child.exited) return "ended by signal " + std::to_string(child.signal);
  if (child.exit_code != 0) return "exit " + std::to_string(child.exit_code);
  return child.out;
}

TEST(PlantedNames, OurLockFilesAreOursAloneSoAnotherUserHoldsNoneOfThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const OwnLock rows[] = {
      {"a lock file", shared_path, take_shared_lock},
      {"the guard of a dead owner's lock", guard_path, take_guard},
      {"the deletable-data directory lock", deletable_dir_path, make_scratch_dir},
      {"the session-data directory lock", session_dir_path, clean_session_dir},
      {"the router instance lock", instance_path, lock_instance},
  };
  for (const OwnLock &row : rows) {
    SCOPED_TRACE(row.what);
    Shared shared;
    EXPECT_EQ(own_lock_outcome(shared, row), "mode 0600, another user cannot open it, taken");
  }
}

}  // namespace
