// A request to end the program (SIGTERM) ends every wait it may be in,
// whoever holds it there: a router or state manager that never answers, a
// trace server that stopped reading, a lock another program of the user
// holds. Each row brings a real process into one wait (the plugin program
// with the stand-in peers, or a process running the library's start-up as
// a program that finds its router does), asks it to end once it sleeps in
// that wait, and gives it a hang guard far below the wait's own limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_cwd.h"
#include "gen_installdirs.h"
#include "gen_lockfile.h"
#include "gen_sessiondata.h"
#include "peer_process.h"
#include "plat_signal.h"
#include "servicerouter_proxy.h"
#include "temp_dir.h"
#include "troubleinfo.h"

namespace {

// Every wait below has a limit of its own of 20 s or more (or none); an end
// that takes this long is one that waited. Short of that limit, it leaves a
// busy machine all the time it can.
const int HANG_GUARD_MS = 15000;
// Steps that only start processes; none takes this long unless it hangs.
const int STEP_MS = 60000;

const char INTERRUPTED[] = "warning: The start-up was interrupted: the program was asked to end.\n";

std::string file_text(const std::string &path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What the row's process did after the request; "still waiting" when it did
// not end within the hang guard (it is then killed).
struct Ended {
  std::string outcome;
  std::string err;
};

// A directory of its own for each row: the temporary directory, HOME and
// the configuration directories, and an installation holding the stand-in
// router program as "svc_router".
struct Place {
  Place() {
    std::filesystem::create_directories(temp());
    EXPECT_EQ(symlink(SVC_ROUTER_PEER, (install.path() + "/svc_router").c_str()), 0);
  }
  std::string temp() const { return home.path() + "/tmp"; }
  std::vector<std::string> environment() const {
    const std::string &h = home.path();
    return {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
            "XDG_CACHE_HOME=" + h + "/.cache", "TMPDIR=" + temp(), "TMP=" + temp(), "TEMP=" + temp(),
            "QZT_VAL_CFG_DIR=" + h + "/cfg"};
  }
  // For a process of the library: this place's environment and installation.
  void enter() const {
    for (const std::string &entry : environment()) putenv(strdup(entry.c_str()));
    gen_setprogdir(install.path().c_str());
    gen_setidewarning(false);
  }
  TempDir home;
  TempDir install;
};

// Asks pid to end once it sleeps in its wait.
void request_end_when_waiting(pid_t pid) {
  EXPECT_TRUE(wait_until_sleeping(pid)) << "the process never waited";
  EXPECT_EQ(kill(pid, SIGTERM), 0);
}

// The library's wait, run in a process of its own that ends on a request as
// the program does; prints what the wait gave.
class LibraryProcess {
 public:
  LibraryProcess(const Place &place, const std::function<std::string()> &wait) : out_(place.home.path() + "/out"),
                                                                                 err_(place.home.path() + "/err") {
    pid_ = fork_flushed();
    if (pid_ != 0) return;
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(2);
    place.enter();
    plat_catch_termination();
    std::string said = wait();
    fputs(said.c_str(), stdout);
    fflush(stdout);
    _exit(0);
  }
  ~LibraryProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  Ended end() {
    int status = 0;
    for (long deadline = peer_process_now_ms() + HANG_GUARD_MS; peer_process_now_ms() < deadline;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
        return {file_text(out_) + ", exit " + code, file_text(err_)};
      }
      usleep(10000);
    }
    return {"still waiting", file_text(err_)};
  }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// Another program of the user, in the same place, holding the lock of the
// path that path_of gives there until the object ends.
class LockHolder {
 public:
  LockHolder(const Place &place, const std::function<std::string()> &path_of) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid_ = fork_flushed();
    if (pid_ == 0) {
      close(hold[1]);
      place.enter();
      GenLock *lock = nullptr;
      char taken = gen_lock(path_of().c_str(), &lock, 0, -1) ? 'y' : 'n';
      if (write(ready[1], &taken, 1) != 1) _exit(2);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(gen_unlock(lock) ? 0 : 3);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char taken = 0;
    EXPECT_EQ(read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'y');
    close(ready[0]);
  }
  ~LockHolder() {
    close(hold_);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
  int hold_;
};

// Start-up as a program of the installation that the router did not start.
std::string start_as_finder() {
  char program[] = "finder", zone_option[] = "-sr_zone", zone[] = "z";
  char *argv[] = {program, zone_option, zone, nullptr};
  int argc = 3;
  return ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, nullptr, 1, 1) ? "started" : "not started";
}

// ---- the rows in the library

Ended instance_lock_held(const Place &place) {
  LockHolder holder(place, [&] { return place.temp() + "/svc_z"; });
  LibraryProcess finder(place, start_as_finder);
  request_end_when_waiting(finder.pid());
  return finder.end();
}

// The router found through its instance file stays as it was: its files
// still name it, and no router is launched in its place. (It stays when its
// plugins have gone.)
Ended found_router_mute(const Place &place) {
  std::vector<std::string> environment = place.environment();
  environment.push_back("QZT_SVC_ROUTER_STAYS=1");
  PeerProcess router({place.install.path() + "/svc_router", "--mute", "-sr_zone", "z"}, environment);
  std::string line;
  EXPECT_TRUE(router.nextLine(&line, STEP_MS));
  const std::string file = place.temp() + "/svc_z";
  const std::string announced = file_text(file);
  LibraryProcess finder(place, start_as_finder);
  EXPECT_TRUE(router.lineStarting("unanswered NEGOTIATE", &line, STEP_MS));
  request_end_when_waiting(finder.pid());
  Ended ended = finder.end();
  EXPECT_EQ(file_text(file), announced) << "the found router's instance file was touched";
  return ended;
}

// A router launched for the program that never connects back.
Ended launched_router_silent(const Place &place) {
  LibraryProcess finder(place, [] {
    setenv("QZT_SVC_ROUTER_FAULT", "silent", 1);
    return start_as_finder();
  });
  request_end_when_waiting(finder.pid());
  return finder.end();
}

Ended scratch_directory_lock_held(const Place &place) {
  LockHolder holder(place, [] { return std::string(gen_getdeletabledir()); });
  LibraryProcess maker(place, [] {
    char *made = gen_make_tempdir_self("x", 0700);
    return std::string(made != nullptr ? "made" : "none");
  });
  request_end_when_waiting(maker.pid());
  return maker.end();
}

// A fault whose report the report tool takes and never finishes with: the
// tool is the installation's "faultpost", which says it started and sleeps.
// The report stays for the user, who is told to post it.
Ended crash_report_tool_hung(const Place &place) {
  const std::string started = place.home.path() + "/tool-started";
  const std::string tool = place.install.path() + "/faultpost";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\necho >" << started << "\nexec sleep 600\n";
  }
  EXPECT_EQ(chmod(tool.c_str(), 0755), 0);
  LibraryProcess crashing(place, [] {
    troubleinfo_set_auto_report(1);
    troubleinfo_install_handlers(0);
    raise(SIGSEGV);
    return std::string("no fault");
  });
  for (long deadline = peer_process_now_ms() + STEP_MS; peer_process_now_ms() < deadline && file_text(started).empty();)
    usleep(10000);
  request_end_when_waiting(crashing.pid());
  Ended ended = crashing.end();
  const std::string run = "Run \"faultpost ";
  const size_t named = ended.err.find(run);
  if (named == std::string::npos) return ended;
  const size_t from = named + run.size(), length = ended.err.find('"', from) - from;
  EXPECT_FALSE(file_text(ended.err.substr(from, length)).empty()) << "the report was not kept";
  ended.err.replace(from, length, "<report>");
  return ended;
}

// ---- the rows in the program

// The router's lines up to the one starting with prefix; the plugin's pid
// from the launch.
pid_t launched_plugin(PeerProcess *router, const std::string &prefix) {
  std::string line;
  EXPECT_TRUE(router->lineStarting("launched pid=", &line, STEP_MS)) << router->errorOutput();
  pid_t plugin = (pid_t)atoi(line.c_str() + 13);
  EXPECT_TRUE(router->lineStarting(prefix, &line, STEP_MS)) << router->errorOutput();
  return plugin;
}

// The plugin's end as the router saw it.
Ended plugin_end(PeerProcess *router) {
  std::string line;
  if (!router->lineStarting("exit ", &line, HANG_GUARD_MS)) return {"still waiting", router->errorOutput()};
  EXPECT_TRUE(router->wait(STEP_MS));
  return {line, router->errorOutput()};
}

Ended plugin_waiting_for(const Place &place, const std::vector<std::string> &router_options,
                         const std::string &wait_line) {
  std::vector<std::string> argv = {ROUTER_PEER};
  argv.insert(argv.end(), router_options.begin(), router_options.end());
  argv.insert(argv.end(), {"--launch", PDTRACE_PLUGIN});
  PeerProcess router(argv, place.environment());
  request_end_when_waiting(launched_plugin(&router, wait_line));
  return plugin_end(&router);
}

// A router that takes the connection and never negotiates.
// A socket listening on a free loopback port, with the address.
int loopback_listener(int backlog, sockaddr_in *address) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  *address = {};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  EXPECT_EQ(bind(listener, (sockaddr *)address, sizeof *address), 0);
  EXPECT_EQ(listen(listener, backlog), 0);
  EXPECT_EQ(getsockname(listener, (sockaddr *)address, &length), 0);
  return listener;
}

Ended router_negotiate(const Place &place) {
  sockaddr_in address;
  int listener = loopback_listener(1, &address);
  PeerProcess plugin({PDTRACE_PLUGIN, "-connect_servicerouter", std::to_string(ntohs(address.sin_port))},
                     place.environment());
  pollfd waiting = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, STEP_MS), 1) << "the plugin did not connect";
  int connection = accept(listener, nullptr, nullptr);
  request_end_when_waiting(plugin.pid());
  Ended ended = {"still waiting", ""};
  if (plugin.wait(HANG_GUARD_MS)) ended = {"exit " + std::to_string(plugin.exitCode()), plugin.errorOutput()};
  close(connection);
  close(listener);
  return ended;
}

Ended router_plugin_id(const Place &place) {
  return plugin_waiting_for(place, {"mute-after-negotiate"}, "negotiated");
}

Ended state_manager_connection(const Place &place) {
  return plugin_waiting_for(place, {"--whiteboard", "silent"}, "recv RequestServiceConnection");
}

Ended state_manager_values(const Place &place) {
  return plugin_waiting_for(place, {"--changes", "never"}, "recv RequestChangesInGroup");
}

Ended serving(const Place &place) { return plugin_waiting_for(place, {}, "reserved rn="); }

// A Decode's answer waits for a trace server that stopped reading.
Ended decode_answer_unread(const Place &place) {
  PeerProcess router({ROUTER_PEER, "--launch", PDTRACE_PLUGIN}, place.environment());
  pid_t plugin = launched_plugin(&router, "reserved rn=");
  PeerProcess server({TRACE_SERVER_PEER, "stall", "listen"}, place.environment());
  std::string line;
  EXPECT_TRUE(server.lineStarting("listening port ", &line, STEP_MS)) << server.errorOutput();
  router.send("connect 9 100 300 hold direct " + line.substr(15));
  EXPECT_TRUE(server.lineStarting("stalled", &line, STEP_MS)) << server.errorOutput();
  request_end_when_waiting(plugin);
  Ended ended = plugin_end(&router);
  server.closeInput();
  EXPECT_TRUE(server.wait(STEP_MS));
  return ended;
}

// Whether a connection to the loopback port is being attempted (the
// system's table shows it in the state SYN_SENT).
bool connecting_to(int port) {
  char remote[32];
  snprintf(remote, sizeof remote, "0100007F:%04X 02", port);
  return file_text("/proc/net/tcp").find(remote) != std::string::npos;
}

// A direct connection to a trace server whose port never accepts it (its
// queue of connections to accept is full, so the attempts are dropped).
Ended direct_connection_unmade(const Place &place) {
  sockaddr_in address;
  int full = loopback_listener(0, &address);
  int queued = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(queued, (sockaddr *)&address, sizeof address), 0);
  PeerProcess router({ROUTER_PEER, "--launch", PDTRACE_PLUGIN}, place.environment());
  pid_t plugin = launched_plugin(&router, "reserved rn=");
  const int port = ntohs(address.sin_port);
  router.send("connect 9 100 300 hold direct " + std::to_string(port));
  for (long deadline = peer_process_now_ms() + STEP_MS; peer_process_now_ms() < deadline && !connecting_to(port);)
    usleep(10000);
  EXPECT_TRUE(connecting_to(port)) << "the plugin never tried to connect";
  request_end_when_waiting(plugin);
  Ended ended = plugin_end(&router);
  close(queued);
  close(full);
  return ended;
}

TEST(EndRequest, EndsEveryWait) {
  struct Row {
    const char *wait;
    Ended (*run)(const Place &);
    std::string outcome;
    std::string err;
  };
  const std::string interrupted = std::string("pdtrace_plugin: ") + INTERRUPTED;
  const Row rows[] = {
      {"the launching router's NEGOTIATE", router_negotiate, "exit 143", interrupted},
      {"the launching router's plugin id", router_plugin_id, "exit 143", interrupted},
      {"the state manager's connection", state_manager_connection, "exit 143", ""},
      {"the state manager's values", state_manager_values, "exit 143", ""},
      {"the event loop, serving", serving, "exit 143", ""},
      {"a Decode's answer to a trace server that stopped reading", decode_answer_unread, "exit 143", ""},
      {"a direct connection to a trace server that is never made", direct_connection_unmade, "exit 143", ""},
      {"the router instance lock another program holds", instance_lock_held, "not started, exit 0", INTERRUPTED},
      {"the NEGOTIATE of a router found through its instance file", found_router_mute, "not started, exit 0",
       INTERRUPTED},
      {"a launched router's connection back", launched_router_silent, "not started, exit 0",
       std::string("warning: A non-persistent service is attempting to launch the svc_router.\n") + INTERRUPTED},
      {"the scratch-directory lock another program holds", scratch_directory_lock_held, "none, exit 0", ""},
      {"a report tool that never ends with a fault's report", crash_report_tool_hung, ", exit 1",
       "error: An internal error has occurred.\nerror: Run \"faultpost <report>\" to report this bug.\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.wait);
    Place place;
    Ended ended = row.run(place);
    EXPECT_EQ(ended.outcome, row.outcome);
    EXPECT_EQ(ended.err, row.err);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(place.home.path()))
      EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
  }
}

}  // namespace
