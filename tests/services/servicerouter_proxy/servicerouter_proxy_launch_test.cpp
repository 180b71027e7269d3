// A program that the router did not start finds the router of its
// installation through the instance file, or launches one: the stand-in
// router (tests/peers/svc_router_peer.cpp) plays "svc_router" in a temporary
// installation, and the instance files live in a temporary directory of
// their own. Each case runs in a child process of its own, so that it starts
// with no global proxy; every router started is a real process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_cwd.h"
#include "gen_installdirs.h"
#include "peer_process.h"
#include "plat_signal.h"
#include "servicerouter_instance.h"
#include "servicerouter_proxy.h"
#include "stand_in_router.h"
#include "stp_transport.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace {

// A temporary installation holding the stand-in as "svc_router", and the
// temporary directory of the instance files; this process plays a program
// of that installation.
struct Installation {
  explicit Installation(bool withRouter = true) {
    if (withRouter) {
      EXPECT_EQ(symlink(SVC_ROUTER_PEER, router().c_str()), 0);
    }
    setenv("TMP", temp.path().c_str(), 1);
    gen_setprogdir(install.path().c_str());
    gen_setidewarning(false);
  }
  std::string router() const { return install.path() + "/svc_router"; }

  // The names in the temporary directory.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> names;
    DIR *dir = opendir(temp.path().c_str());
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    return names;
  }

  // True once the temporary directory is empty: the routers have removed
  // their instance files, and no lock is left.
  bool emptied() const {
    return run_loop_until([&] { return tempFiles().empty(); });
  }

  TempDir install;
  TempDir temp;
};

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "Pid" of an instance file, or -1.
int pid_in(const std::string &path) {
  std::string text = file_text(path);
  size_t at = text.find("Pid = ");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 6);
}

// A process that has ended, collected or not.
bool ended(int pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0) return true;
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

bool ends(int pid) {
  return run_loop_until([&] { return ended(pid); });
}

// Start-up as a program of the installation that was not started by a
// router; options are router options.
bool start(const std::vector<std::string> &options, RetryHandler *handler, u8 persistent = 0) {
  std::vector<std::string> words = {"program"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int argc = (int)words.size();
  bool started = ServiceRouter_Proxy::startup(persistent, &argc, argv.data(), nullptr, 0, handler, 1, 1);
  EXPECT_EQ(argc, 1) << "the router options are taken out";
  return started;
}

u32 router_port() {
  const char *host = nullptr;
  u32 port = 0;
  EXPECT_TRUE(ServiceRouter_Proxy::global()->getLocation(&host, &port, nullptr));
  EXPECT_STREQ(host, "localhost");
  return port;
}

// The router the stand-in started by hand: found, never launched.
struct RunningRouter {
  explicit RunningRouter(const Installation &installation, const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv = {installation.router()};
    argv.insert(argv.end(), options.begin(), options.end());
    process.reset(new PeerProcess(argv));
    std::string line;
    EXPECT_TRUE(process->nextLine(&line, STEP_MS));
    EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
    port = (u32)atoi(line.c_str() + 5);
  }
  std::unique_ptr<PeerProcess> process;
  u32 port = 0;
};

// Each "initialization: <reason>." becomes "initialization: ...".
std::string without_reasons(std::string text) {
  const std::string mark = "initialization: ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t end = text.find(".\n", at);
    if (end != std::string::npos) text.replace(at + mark.size(), end + 1 - at - mark.size(), "...");
  }
  return text;
}

// Each "on port <digits>" becomes "on port N".
std::string without_ports(std::string text) {
  const std::string mark = "on port ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t digits = text.find_first_not_of("0123456789", at + mark.size());
    text.replace(at + mark.size(), digits - at - mark.size(), "N");
  }
  return text;
}

#define EXPECT_CHILD_ENDED(result) EXPECT_TRUE((result).exited) << "signal " << (result).signal << "\n" << (result).err

const char *const LAUNCH_WARNING = "warning: A non-persistent service is attempting to launch the svc_router.\n";

TEST(RouterLaunch, ARunningRouterIsFoundThroughItsInstanceFileWithoutALaunch) {
  ChildResult result = run_in_child([] {
    alarm(60);
    Installation installation;
    RunningRouter running(installation);
    EXPECT_EQ(installation.tempFiles().size(), 2u) << "both variants of the identity differ in case";
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ASSERT_TRUE(start({}, &deadline));
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
    EXPECT_TRUE(proxy->isConnected());
    EXPECT_EQ(proxy->getPluginId(), 11);
    EXPECT_EQ(router_port(), running.port);
    EXPECT_EQ(installation.tempFiles().size(), 2u) << "the lock is released";
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_TRUE(running.process->wait(STEP_MS)) << "its last plugin has gone";
    EXPECT_TRUE(installation.emptied());
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_EQ(result.err, "");
}

// A file naming a process that is gone yields no port: the router launched
// instead announces itself in the file, and the lock is released at once.
TEST(RouterLaunch, AnInstanceFileOfAGoneRouterLeadsToALaunchedOne) {
  ChildResult result = run_in_child([] {
    alarm(60);
    Installation installation;
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    std::string file = installation.temp.path() + "/svc_z";
    std::ofstream(file) << "Port = 1;\nPid = " << gone << ";\n";
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ASSERT_TRUE(start({"-sr_zone", "z"}, &deadline));
    EXPECT_STREQ(ServiceRouter_Proxy::global()->getZone(), "z");
    EXPECT_NE(router_port(), 1u);
    int router = pid_in(file);
    EXPECT_NE(router, (int)gone);
    EXPECT_FALSE(ended(router));
    EXPECT_EQ(installation.tempFiles(), std::vector<std::string>{"svc_z"}) << "no lock is held";
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_TRUE(ends(router));
    EXPECT_TRUE(installation.emptied());
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_EQ(result.err, std::string(LAUNCH_WARNING));
}

// Whatever stands where the instance file should be, and whoever now holds
// the pid it names, the program launches a router of its own and leaves no
// lock behind; nothing may block the start-up on the file.
TEST(RouterLaunch, AnInstanceFileThatNamesNoRouterLeadsToALaunchedOne) {
  struct Case {
    const char *name;
    std::function<void(const std::string &file)> make;
  };
  const Case cases[] = {
      {"empty", [](const std::string &file) { std::ofstream{file}; }},
      {"without a pid", [](const std::string &file) { std::ofstream(file) << "Port = 1;\n"; }},
      {"truncated", [](const std::string &file) { std::ofstream(file) << "Port = 1;\nPid"; }},
      {"garbage", [](const std::string &file) { std::ofstream(file) << "\x01\xff}{;;==\n"; }},
      {"a pid now of another process, on a closed port",
       [](const std::string &file) {
         std::ofstream(file) << "Port = 1;\nPid = " << getpid() << ";\n";
       }},
      {"a named pipe nobody writes", [](const std::string &file) { EXPECT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const std::string &file) { EXPECT_EQ(symlink("/dev/zero", file.c_str()), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = run_in_child([&] {
      alarm(60);
      Installation installation;
      std::string file = installation.temp.path() + "/svc_z";
      c.make(file);
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      ASSERT_TRUE(start({"-sr_zone", "z"}, &deadline));
      EXPECT_NE(router_port(), 1u);
      int router = pid_in(file);
      EXPECT_NE(router, (int)getpid());
      EXPECT_EQ(installation.tempFiles(), std::vector<std::string>{"svc_z"}) << "no lock is held";
      ServiceRouter_Proxy::shutdown(0);
      EXPECT_TRUE(ends(router));
      EXPECT_TRUE(installation.emptied());
    });
    EXPECT_CHILD_ENDED(result);
    // The file's reader may first say what it found wrong with the file.
    const std::string launch = LAUNCH_WARNING;
    EXPECT_TRUE(result.err.size() >= launch.size() &&
                result.err.compare(result.err.size() - launch.size(), launch.size(), launch) == 0)
        << result.err;
  }
}

// Runs body as another user (uid 65534) in a process of its own, which stays
// until the object ends: what it makes is that user's.
class OtherUser {
 public:
  explicit OtherUser(const std::function<void()> &body) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (!become_unprivileged()) _exit(2);
      body();
      if (write(ready[1], "y", 1) != 1) _exit(3);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
  }
  ~OtherUser() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// An instance file or lock that another user put under our names, or any
// instance file in a temporary directory that others may write without the
// sticky bit, names no router: a warning says so and the program launches
// a router of its own instead of joining the one the file names.
TEST(RouterLaunch, FilesAnotherUserCouldHavePutThereNameNoRouter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  struct Case {
    const char *what;
    mode_t temp_mode;
    bool other_users_file, other_users_lock, others_may_write;
    const char *warning;
  };
  const Case cases[] = {
      {"another user's instance file", 01777, true, false, false,
       "The service router instance file %/svc_z belongs to another user"},
      {"another user's held lock", 01777, false, true, false,
       "The service router instance lock of %/svc_z belongs to another user"},
      {"a directory others may write, not sticky", 0777, false, false, false,
       "The temporary directory % may be written by others"},
      // A router run under umask 0 leaves its file open to every user's
      // writes: its port may be anyone's.
      {"our instance file, written by another user", 01777, false, false, true,
       "The service router instance file %/svc_z may be written by others"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string warning = c.warning;
    ChildResult result = run_in_child([&] {
      alarm(60);
      Installation installation;
      const std::string temp = installation.temp.path();
      ASSERT_EQ(chmod(temp.c_str(), c.temp_mode), 0);
      RunningRouter running(installation, {"-sr_zone", "z"});
      const std::string file = temp + "/svc_z";
      std::unique_ptr<OtherUser> other;
      if (c.other_users_file) {
        std::string text = file_text(file);
        ASSERT_EQ(unlink(file.c_str()), 0);
        other.reset(new OtherUser([&] { std::ofstream(file) << text; }));
      }
      if (c.others_may_write) {
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        std::string text = file_text(file);
        other.reset(new OtherUser([&] { std::ofstream(file, std::ios::trunc) << text; }));
      }
      if (c.other_users_lock)
        other.reset(new OtherUser([&] {
          int fd = open((temp + "/svc_z.lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
          if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(4);
        }));
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      ASSERT_TRUE(start({"-sr_zone", "z"}, &deadline));
      EXPECT_NE(router_port(), running.port) << "the router named was joined";
      ServiceRouter_Proxy::shutdown(0);
    });
    EXPECT_CHILD_ENDED(result);
    size_t mark = warning.find('%');
    EXPECT_NE(result.err.find("warning: " + warning.substr(0, mark)), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(warning.substr(mark + 1)), std::string::npos) << result.err;
  }
}

// A port beyond 65535 would wrap to the port 65536 below it: in the instance
// file it names no router, and as the router's option it fails the start.
TEST(RouterLaunch, APortBeyondSixteenBitsNamesNoRouter) {
  ChildResult result = run_in_child([] {
    alarm(60);
    Installation installation;
    RunningRouter running(installation, {"-sr_zone", "z"});
    std::string file = installation.temp.path() + "/svc_z";
    std::ofstream(file) << "Port = " << running.port + 65536 << ";\nPid = " << getpid() << ";\n";
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ASSERT_TRUE(start({"-sr_zone", "z"}, &deadline));
    EXPECT_NE(router_port(), running.port) << "the router named was joined";
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_CHILD_ENDED(result);
  result = run_in_child([] {
    alarm(60);
    Installation installation;
    RunningRouter running(installation);
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    EXPECT_FALSE(start({"-connect_servicerouter", std::to_string(running.port + 65536)}, &deadline));
    printf("%d\n", running.port + 65536);
    fflush(stdout);
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_EQ(result.err, "error: The router port \"" + result.out.substr(0, result.out.find('\n')) +
                            "\" is not a decimal number from 1 to 65535; give the port the router listens on, as "
                            "-connect_servicerouter <port>.\n"
                            "error: Unable to connect to ServiceRouter who launched us.\n");
}

// An instance file holds two numbers; one that has grown far beyond that
// names no router and is not read into memory.
TEST(RouterLaunch, AHugeInstanceFileNamesNoRouterAndIsNotRead) {
  ChildResult result = run_in_child([] {
    Installation installation;
    {
      std::ofstream out(installation.temp.path() + "/svc_z");
      out << "Port = 1;\nPid = " << getpid() << ";\n";
      std::string line(1 << 20, 'a');
      for (int i = 0; i < 64; i++) out << line;
    }
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(ServiceRouterInstance::findPort("z", nullptr, nullptr), 0);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "kilobytes more at the peak";
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_EQ(result.err, "");
}

// A found router that takes the connection but fails the set-up is
// replaced once by a launched one; when that one fails too, start-up fails.
TEST(RouterLaunch, AFoundRouterThatFailsTheSetUpIsReplacedOnce) {
  struct Case {
    const char *name;
    const char *failure;
    bool replacementFails;
    bool started;
    std::string err;
    bool hourLongHandler = false;  // the caller's own, which would keep waiting on a closed connection
  };
  // The transport's reason is its own business.
  const std::string negotiation = "warning: Negotiation with ServiceRouter failed during initialization: ...\n";
  const std::string replacing =
      "warning: Unable to connect to existing service router, attempting to start our own...\n";
  const Case cases[] = {
      {"the replacement serves", "--fail-setup", false, true, negotiation + replacing + LAUNCH_WARNING},
      // Without a handler of the caller's the set-up still gives up in time.
      {"the found router never answers", "--mute", false, true, negotiation + replacing + LAUNCH_WARNING},
      {"the replacement fails too", "--fail-setup", true, false,
       negotiation + replacing + LAUNCH_WARNING + negotiation + "warning: Failed to initialize new service router.\n"},
      // A closed connection ends each wait at once whatever the handler.
      {"the caller's handler would wait an hour", "--fail-setup", false, true, negotiation + replacing + LAUNCH_WARNING,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = run_in_child([&] {
      alarm(150);
      Installation installation;
      RunningRouter failing(installation, {c.failure});
      if (c.replacementFails) setenv("QZT_SVC_ROUTER_FAIL_SETUP", "1", 1);
      // As main starts: without a retry handler, a closed connection ends
      // each wait at once.
      IdleNotifierRetryHandler hour(1000000 + 3600 * 1000, 100, IdleNotifier::instance());
      EXPECT_EQ(start({}, c.hourLongHandler ? &hour : nullptr), c.started);
      EXPECT_TRUE(failing.process->wait(STEP_MS)) << "its one plugin has gone";
      if (c.started) {
        EXPECT_NE(router_port(), failing.port);
        EXPECT_EQ(installation.tempFiles().size(), 2u) << "the replacement's files, no lock";
      }
      ServiceRouter_Proxy::shutdown(0);
      EXPECT_TRUE(installation.emptied());
    });
    EXPECT_CHILD_ENDED(result);
    EXPECT_EQ(without_reasons(result.err), c.err);
  }
}

// A launched router that fails its start at any step leaves nothing: the
// start-up fails within its wait, and no lock, instance file or child
// process stays behind.
TEST(RouterLaunch, ALaunchedRouterThatFailsItsStartLeavesNothingBehind) {
  // A router that ends right after connecting back may be seen dead before
  // its connection is taken, or its socket gone when its connection is
  // (which is then closed): each ending is a failed launch.
  struct Case {
    const char *fault;
    std::vector<std::string> endings;  // what standard error may say
    // How long the start-up waits: until the router's ending is seen, but a
    // router that never connects is waited for only a while, which no
    // longer wait could change.
    int wait_ms = STEP_MS;
  };
  const std::string cannot = "warning: Unable to launch servicerouter, error: [launch]: ";
  const std::string unable = "\nwarning: Unable to launch service router.\n";
  const std::string died = cannot + "Program died before connecting." + unable;
  const std::string uninitialized = "warning: Negotiation with ServiceRouter failed during initialization: ...\n"
                                    "warning: Unable to initialize service router.\n";
  const std::string closed_at_once =
      "warning: A connection on port N was closed: it did not come from a socket of this user (or its socket "
      "closed at once). Still waiting for the connection awaited there.\n";
  const Case cases[] = {
      {"silent", {cannot + "Timed out while waiting for child to connect." + unable}, 2000},
      {"exit-early", {died}},
      {"exit-connected", {uninitialized, died, closed_at_once + died}},
      {"exit-negotiating", {uninitialized}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    ChildResult result = run_in_child([&] {
      alarm(60);
      Installation installation;
      setenv("QZT_SVC_ROUTER_FAULT", c.fault, 1);
      IdleNotifierRetryHandler deadline(1000000 + c.wait_ms, 100, IdleNotifier::instance());
      EXPECT_FALSE(start({}, &deadline));
      EXPECT_TRUE(installation.emptied());
      ServiceRouter_Proxy::shutdown(0);
      bool collected = run_loop_until([] { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; });
      EXPECT_TRUE(collected) << "no child of ours is left, not even one that has ended";
    });
    EXPECT_CHILD_ENDED(result);
    const std::string err = without_ports(without_reasons(result.err));
    bool expected = false;
    for (const std::string &ending : c.endings) expected = expected || err == LAUNCH_WARNING + ending;
    EXPECT_TRUE(expected) << err;
  }
}

// "-sr_new" sets a running router aside and launches a shared one;
// "-sr_private" launches one that no instance file names, which the
// destructor waits for when asked.
TEST(RouterLaunch, NewAndPrivateLaunchARouterOfTheirOwn) {
  struct Case {
    const char *option;
    bool shared;
  };
  const Case cases[] = {{"-sr_new", true}, {"-sr_private", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ChildResult result = run_in_child([&] {
      alarm(60);
      Installation installation;
      std::unique_ptr<RunningRouter> running;
      if (c.shared) running.reset(new RunningRouter(installation));
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      ASSERT_TRUE(start({c.option}, &deadline, 1));
      u32 port = router_port();
      std::vector<std::string> files = installation.tempFiles();
      if (c.shared) {
        EXPECT_NE(port, running->port);
        ASSERT_EQ(files.size(), 2u) << "the new router's, no lock";
        EXPECT_EQ(file_text(installation.temp.path() + "/" + files[0]).find("Port = " + std::to_string(port) + ";"),
                  0u);
      } else {
        EXPECT_EQ(files, std::vector<std::string>{});
      }
      ServiceRouter_Proxy::shutdown(1);
      if (!c.shared) {
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the private router was waited for";
        EXPECT_EQ(errno, ECHILD);
      }
      running.reset();
      EXPECT_TRUE(installation.emptied());
    });
    EXPECT_CHILD_ENDED(result);
    EXPECT_EQ(result.err, "");
  }
}

// Both wait for the lock; the second finds the router the first launched.
// Each stays until the router counts both.
TEST(RouterLaunch, TwoProgramsStartingAtOnceShareOneRouter) {
  ChildResult result = run_in_child([] {
    alarm(60);
    Installation installation;
    int ports[2], go[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t programs[2];
    for (pid_t &program : programs) {
      program = fork();
      if (program != 0) continue;
      close(go[1]);
      IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
      bool shared = start({}, &deadline, 1);
      ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
      shared = shared && run_loop_until([&] { return proxy->getNumPersistentServices(&deadline, nullptr) == 2; });
      u32 port = shared ? router_port() : 0;
      EXPECT_EQ(write(ports[1], &port, sizeof port), (ssize_t)sizeof port);
      char nothing;
      EXPECT_EQ(read(go[0], &nothing, 1), 0);
      ServiceRouter_Proxy::shutdown(0);
      _exit(shared ? 0 : 1);
    }
    close(ports[1]);
    close(go[0]);
    u32 seen[2] = {0, 0};
    for (u32 &port : seen) EXPECT_EQ(read(ports[0], &port, sizeof port), (ssize_t)sizeof port);
    close(go[1]);
    EXPECT_NE(seen[0], 0u);
    EXPECT_EQ(seen[0], seen[1]);
    for (pid_t program : programs) {
      int status = -1;
      EXPECT_EQ(waitpid(program, &status, 0), program);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(installation.emptied());
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_EQ(result.err, "");
}

// The counts and the list of plugins come from the router; more than one
// persistent plugin is reported; ShutdownNow ends every other plugin and the
// router.
TEST(RouterLaunch, TheRouterAnswersItsQueriesAndShutdownNowEndsEveryone) {
  ChildResult result = run_in_child([] {
    alarm(60);
    Installation installation;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ASSERT_TRUE(start({"-sr_zone", "q"}, &deadline, 1));
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
    i32 total = -1;
    EXPECT_EQ(proxy->getNumPersistentServices(&deadline, &total), 1);
    EXPECT_EQ(total, 1);
    ConnectedPluginInfoList list = {};
    ASSERT_TRUE(proxy->getConnectedPluginInfo(&deadline, &list));
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.data[0]._exec, "launcher");
    EXPECT_EQ((int)list.data[0]._pid, (int)getpid());
    EXPECT_EQ((i32)list.data[0]._pluginID, proxy->getPluginId());
    ServiceRouter_release_connected_plugin_info_list(&list);
    EXPECT_FALSE(proxy->getConnectedPluginInfo(&deadline, nullptr));
    EXPECT_FALSE(ServiceRouter_Proxy::checkPersistentServices(&deadline));
    ServiceRouter_Proxy *second = new ServiceRouter_Proxy();
    ASSERT_TRUE(second->startupConnectTo(1, "127.0.0.1", (i32)router_port(), &deadline));
    STPTransport *transport = new STPTransport(32768);
    STPError error;
    ASSERT_TRUE(transport->connect("127.0.0.1", (i32)router_port(), &error));
    ServiceRouter_Proxy *third = new ServiceRouter_Proxy();
    ASSERT_TRUE(third->startupOnTransport(1, transport, &deadline));
    transport->release();
    EXPECT_TRUE(ServiceRouter_Proxy::checkPersistentServices(&deadline));
    EXPECT_TRUE(proxy->requestShutdownNow("bye"));
    EXPECT_TRUE(run_loop_until(
        [&] { return second->shutdownNowReceived() && third->shutdownNowReceived() && !proxy->isAlive(); }));
    second->release();
    third->release();
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_TRUE(installation.emptied());
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_EQ(result.err,
            "ERROR: 3 persistent services still alive, only 1 expected. Still connected:\n"
            "\tUnnamed, PluginId: 12, persistent: 1\n\tUnnamed, PluginId: 13, persistent: 1\n");
}

// Without a router program in the installation nothing is launched, and the
// lock is released; startupMe launches a private router.
TEST(RouterLaunch, ALaunchNeedsTheRouterProgramAndStartupMeLaunchesAPrivateOne) {
  ChildResult missing = run_in_child([] {
    alarm(60);
    Installation installation(false);
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    EXPECT_FALSE(start({}, &deadline, 1));
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isConnected());
    EXPECT_EQ(installation.tempFiles(), std::vector<std::string>{});
    std::cerr << "installation=" << installation.install.path() << "\n";
  });
  EXPECT_CHILD_ENDED(missing);
  std::string install = missing.err.substr(missing.err.rfind("installation=") + 13);
  install.pop_back();
  EXPECT_EQ(missing.err, "warning: Unable to find servicerouter here: " + install +
                             "/svc_router\nwarning: Unable to launch service router.\ninstallation=" + install +
                             "\n");
  ChildResult me = run_in_child([] {
    alarm(60);
    Installation installation;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::createGlobal();
    ASSERT_TRUE(proxy->startupMe(1, &deadline));
    EXPECT_FALSE(proxy->startupMe(1, &deadline)) << "already connected";
    EXPECT_EQ(installation.tempFiles(), std::vector<std::string>{}) << "a private router";
    ServiceRouter_Proxy::shutdown(1);
    EXPECT_TRUE(installation.emptied());
  });
  EXPECT_CHILD_ENDED(me);
  EXPECT_EQ(me.err, "error: Instance of ServiceRouter_Proxy already started when startupMe called.\n");
}

// A request to end, come before the start-up: the waits for a router that
// does not answer end at once, no router is launched, and the start-up says
// once that it was interrupted, with no failure of its own, however it was
// begun and however often it is tried again.
TEST(RouterLaunch, AStopEndsEveryWayOfStartingWithOneOutcomeSaidOnce) {
  struct Row {
    const char *way;
    std::function<bool(u32 routerPort)> start;
  } rows[] = {
      {"startup finding the router, then ensureConnected",
       [](u32) { return start({}, nullptr, 1) || ServiceRouter_Proxy::global()->ensureConnected(nullptr); }},
      {"startupMe", [](u32) { return ServiceRouter_Proxy::createGlobal()->startupMe(1, nullptr); }},
      {"startupConnectTo",
       [](u32 port) {
         return ServiceRouter_Proxy::createGlobal()->startupConnectTo(1, "127.0.0.1", (i32)port, nullptr);
       }},
      {"startupOnTransport",
       [](u32 port) {
         STPTransport *transport = new STPTransport(32768);
         STPError error;
         bool started = transport->connect("127.0.0.1", (i32)port, &error) &&
                        ServiceRouter_Proxy::createGlobal()->startupOnTransport(1, transport, nullptr);
         transport->release();
         return started;
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.way);
    ChildResult result = run_in_child([&] {
      alarm(60);
      Installation installation;
      RunningRouter router(installation, {"--mute"});
      plat_catch_termination();
      raise(SIGTERM);
      EXPECT_FALSE(row.start(router.port));
      ServiceRouter_Proxy::shutdown(0);
    });
    EXPECT_CHILD_ENDED(result);
    EXPECT_EQ(result.err, "warning: The start-up was interrupted: the program was asked to end.\n");
  }
}

// A private router still running when the proxy has waited its time is
// asked who holds it, then terminated.
TEST(RouterLaunch, TheDestructorReportsAPrivateRouterThatStaysAndEndsIt) {
  ChildResult result = run_in_child([] {
    alarm(120);
    Installation installation;
    setenv("QZT_SVC_ROUTER_STAYS", "1", 1);
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ASSERT_TRUE(start({"-sr_private"}, &deadline, 1));
    router_port();
    ServiceRouter_Proxy::shutdown(1);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the router was ended and collected";
    EXPECT_EQ(errno, ECHILD);
  });
  EXPECT_CHILD_ENDED(result);
  EXPECT_NE(result.err.find(") took more than 30000 msecs to shut down, terminating process\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Plugins still connected to svc_router:\n\tPlugin:  (PID=0), Persistent: 1, Plugin ID: "
                            "12\nI am plugin ID: 12\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
