// The real pdtrace_plugin program end to end: started by the stand-in router
// (a separate process with a codec of its own) as the suite starts it, its
// service reached by the stand-in trace server through the router's socket,
// and ended in each of the ways the suite ends it. Every wait has its own
// deadline; each test runs in an environment of its own (HOME, XDG
// directories, TMPDIR).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "trace_server_session.h"

namespace {

// A step of a sanitizer build can be slow; no step waits this long unless
// it hangs.
const int STEP_MS = 60000;
const char *const SERVICE_RN = "100";
const char *const REMOTE_RN = "300";
// The state manager's connection as the stand-in router sets it up: the
// plugin's end first, then the service's.
const char *const WHITEBOARD_LOCAL_RN = "500";
const char *const WHITEBOARD_SERVICE_RN = "600";

std::string file_text(const std::string &path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool starts_with(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

// A loopback port that nobody listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, (sockaddr *)&address, sizeof address);
  getsockname(fd, (sockaddr *)&address, &length);
  close(fd);
  return ntohs(address.sin_port);
}

class PluginProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    std::filesystem::create_directories(home_.path() + "/tmp");
  }

  std::vector<std::string> environment() const {
    const std::string &home = home_.path();
    return {"HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "TMPDIR=" + home + "/tmp",
            "TMP=" + home + "/tmp",
            "TEMP=" + home + "/tmp",
            "QZT_VAL_CFG_DIR=" + home + "/cfg"};
  }

  // The router's next line, kept for the failure messages.
  std::string routerLine() {
    std::string line;
    EXPECT_TRUE(router_->nextLine(&line, STEP_MS)) << "no line from the stand-in router; so far:\n" << seen();
    seen_.push_back(line);
    return line;
  }

  // Reads up to the line that starts with prefix.
  std::string routerLineStarting(const std::string &prefix) {
    std::string line;
    std::vector<std::string> skipped;
    bool found = router_->lineStarting(prefix, &line, STEP_MS, &skipped);
    seen_.insert(seen_.end(), skipped.begin(), skipped.end());
    EXPECT_TRUE(found) << "no \"" << prefix << "\" from the stand-in router; so far:\n" << seen();
    if (found) seen_.push_back(line);
    return line;
  }

  std::string seen() const {
    std::string text;
    for (const std::string &line : seen_) text += "  " + line + "\n";
    return text + "stderr: " + router_->errorOutput();
  }

  // The stand-in router launches the plugin; returns once the plugin's
  // service is registered, with the router's lines up to then.
  std::vector<std::string> launch(const std::vector<std::string> &plugin_args = {},
                                  const std::vector<std::string> &router_options = {}) {
    std::vector<std::string> argv = {ROUTER_PEER};
    argv.insert(argv.end(), router_options.begin(), router_options.end());
    argv.insert(argv.end(), {"--launch", PDTRACE_PLUGIN});
    argv.insert(argv.end(), plugin_args.begin(), plugin_args.end());
    router_ = std::make_unique<PeerProcess>(argv, environment());
    std::vector<std::string> lines;
    for (std::string line; !starts_with(line, "reserved rn=") && !HasFailure();) {
      line = routerLine();
      lines.push_back(line);
    }
    return lines;
  }

  // The stand-in trace server decodes the traced MIPS program through the
  // router's socket; its output lines.
  std::string decodeRelayed(const std::string &items) {
    router_->send(std::string("relay ") + SERVICE_RN + " " + REMOTE_RN);
    std::string port = routerLineStarting("relay port ").substr(11);
    PeerProcess server({TRACE_SERVER_PEER, "file", port, std::string(MIPS_TRACE) + ".raw",
                        std::string(MIPS_TRACE) + ".ranges", items},
                       environment());
    router_->send(std::string("connect 9 ") + SERVICE_RN + " " + REMOTE_RN + " relay");
    std::string out = finishDecode(&server);
    routerLineStarting("relay closed by server");
    return out;
  }

  // The plugin accepts the connection and the trace server runs to its end;
  // its output.
  std::string finishDecode(PeerProcess *server) {
    EXPECT_EQ(routerLineStarting("recv ConnectionAcceptedEvent"),
              std::string("recv ConnectionAcceptedEvent serviceRN=") + SERVICE_RN + " remoteRN=" + REMOTE_RN +
                  " accept=1");
    EXPECT_TRUE(server->wait(STEP_MS)) << "the trace server did not finish";
    EXPECT_TRUE(server->exited() && server->exitCode() == 0) << server->errorOutput();
    EXPECT_EQ(server->errorOutput(), "");
    for (const std::string &line : lines_of(server->restOfOutput()))
      if (starts_with(line, "response shm_key=")) notePacketSegment(atoi(line.c_str() + 17));
    return server->restOfOutput();
  }

  // The plugin keeps its packet segments until it ends; another process
  // may make a segment of the same name later, so the file itself counts.
  void notePacketSegment(int key) {
    struct stat info;
    std::string path = "/dev/shm/QZT_" + std::to_string(key);
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    packet_segments_[path] = info.st_ino;
    segment_sizes_.push_back((long long)info.st_size);
  }

  // The same through a connection the plugin opens to the trace server.
  std::string decodeDirect(const std::string &items) {
    PeerProcess server({TRACE_SERVER_PEER, "file", "listen", std::string(MIPS_TRACE) + ".raw",
                        std::string(MIPS_TRACE) + ".ranges", items},
                       environment());
    std::string line;
    EXPECT_TRUE(server.lineStarting("listening port ", &line, STEP_MS)) << server.errorOutput();
    router_->send(std::string("connect 9 ") + SERVICE_RN + " " + REMOTE_RN + " hold direct " + line.substr(15));
    return finishDecode(&server);
  }

  // The router drops the trace server's connection, the last one: the
  // plugin says goodbye, ends with code 0 and leaves nothing behind.
  void endByDroppingTheTraceServer() {
    router_->send(std::string("drop ") + SERVICE_RN + " " + REMOTE_RN);
    EXPECT_EQ(routerLine(), "recv RequestServiceRouterDisconnect");
    EXPECT_EQ(pluginEnd(), "exit 0");
    EXPECT_TRUE(router_->wait(STEP_MS));
    EXPECT_EQ(router_->errorOutput(), "");
    expectNothingLeftBehind();
  }

  // After the plugin has ended: its exit code as the router saw it.
  std::string pluginEnd() { return routerLineStarting("exit "); }

  // A trace server relayed by the router on the pair 100-302 and a direct one
  // on 100-301, both ready for Decodes.
  void startRelayedAndDirect(std::unique_ptr<PeerProcess> *relayed, std::unique_ptr<PeerProcess> *direct) {
    std::string line;
    router_->send(std::string("relay ") + SERVICE_RN + " 302");
    std::string port = routerLineStarting("relay port ").substr(11);
    relayed->reset(new PeerProcess({TRACE_SERVER_PEER, "await", port}, environment()));
    router_->send(std::string("connect 9 ") + SERVICE_RN + " 302 relay");
    ASSERT_TRUE((*relayed)->lineStarting("ready", &line, STEP_MS)) << (*relayed)->errorOutput();
    direct->reset(new PeerProcess({TRACE_SERVER_PEER, "await", "listen"}, environment()));
    ASSERT_TRUE((*direct)->lineStarting("listening port ", &line, STEP_MS)) << (*direct)->errorOutput();
    router_->send(std::string("connect 9 ") + SERVICE_RN + " 301 hold direct " + line.substr(15));
    ASSERT_TRUE((*direct)->lineStarting("ready", &line, STEP_MS)) << (*direct)->errorOutput();
  }

  // The two trace servers leave, the router drops their connections, the
  // program ends normally and the router closes.
  void endRelayedAndDirect(PeerProcess *relayed, PeerProcess *direct) {
    for (PeerProcess *server : {relayed, direct}) {
      server->closeInput();
      EXPECT_TRUE(server->wait(STEP_MS));
      EXPECT_EQ(server->errorOutput(), "");
    }
    router_->send(std::string("drop ") + SERVICE_RN + " 301");
    router_->send(std::string("drop ") + SERVICE_RN + " 302");
    EXPECT_EQ(pluginEnd(), "exit 0");
    router_->closeInput();
    EXPECT_TRUE(router_->wait(STEP_MS));
  }

  void expectNothingLeftBehind() {
    for (const auto &segment : packet_segments_) {
      struct stat info;
      bool left = stat(segment.first.c_str(), &info) == 0 && info.st_ino == segment.second;
      EXPECT_FALSE(left) << segment.first << " left behind";
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(home_.path()))
      EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
    EXPECT_EQ(processesOfThisTest(), 0) << "a process of this test is still running";
  }

  // Processes whose environment holds this test's HOME.
  int processesOfThisTest() const {
    std::string marker = "HOME=" + home_.path();
    int count = 0;
    DIR *proc = opendir("/proc");
    for (dirent *entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      std::string env = file_text(std::string("/proc/") + entry->d_name + "/environ");
      for (size_t start = 0, end; (end = env.find('\0', start)) != std::string::npos; start = end + 1)
        if (env.compare(start, end - start, marker) == 0) count++;
    }
    if (proc != nullptr) closedir(proc);
    return count;
  }

  // The plugin's process id, from the router's lines of its launch.
  static pid_t plugin_pid(const std::vector<std::string> &launch_lines) {
    for (const std::string &line : launch_lines)
      if (starts_with(line, "launched pid=")) return (pid_t)atoi(line.c_str() + 13);
    ADD_FAILURE() << "no launched pid";
    return -1;
  }

  std::string items() const { return std::string(MIPS_TRACE) + ".items"; }
  bool haveTrace() const { return access((std::string(MIPS_TRACE) + ".raw").c_str(), R_OK) == 0; }

  TempDir home_;
  std::unique_ptr<PeerProcess> router_;
  std::vector<std::string> seen_;
  std::map<std::string, ino_t> packet_segments_;  // path -> inode
  std::vector<long long> segment_sizes_;
};

// The stand-in trace server a user runs by hand names a file it cannot read,
// before it connects, and a port it cannot reach with the reason.
TEST_F(PluginProcessTest, TheStandInTraceServerNamesWhatItCannotReach) {
  const std::string raw = std::string(MIPS_TRACE) + ".raw", ranges = std::string(MIPS_TRACE) + ".ranges";
  const std::string port = std::to_string(closed_port()), missing = "/nonexistent/jumptable.trace";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"file", port, missing + ".raw"}, "cannot read the trace file " + missing + ".raw: No such file or directory"},
      {{"file", port, raw, missing + ".ranges"},
       "cannot read the memory-ranges file " + missing + ".ranges: No such file or directory"},
      {{"file", port, raw, ranges, missing + ".items"},
       "cannot read the items file " + missing + ".items: No such file or directory"},
      {{"file", port, raw, ranges, "/dev/null", "256", missing + ".tasks"},
       "cannot read the tasks file " + missing + ".tasks: No such file or directory"},
      {{"file", port, raw, ranges}, "cannot connect to 127.0.0.1 port " + port + ": Connection refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> argv = {TRACE_SERVER_PEER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PeerProcess server(argv, environment());
    ASSERT_TRUE(server.wait(STEP_MS));
    EXPECT_EQ(server.exitCode(), 2);
    EXPECT_EQ(server.errorOutput(), "trace_server_peer: " + c.err + "\n");
  }
}

TEST_F(PluginProcessTest, WithoutARouterItRefusesOrFailsWithItsExitCode) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  std::string port = std::to_string(closed_port());
  const std::string missing_connect =
      "pdtrace_plugin: error: No connection to the service router was made: its connect option is missing or taken "
      "as the value of another option.\n";
  const Case cases[] = {
      {"started by hand", {}, "Error: pdtrace_plugin may not be run as a standalone program.\n", "", 0},
      {"connect option without its value", {"-connect_servicerouter"}, "", missing_connect, 1},
      {"port option without its value", {"-sr_zone", "z", "-sr_connect_servicerouter_port"}, "", missing_connect, 1},
      {"other arguments only", {"-sr_zone", "z"}, "Error: pdtrace_plugin may not be run as a standalone program.\n", "",
       0},
      {"router unreachable", {"-connect_servicerouter", port}, "",
       "pdtrace_plugin: warning: Cannot connect to 127.0.0.1 port " + port +
           ": [ConnectToServer]: connection refused\npdtrace_plugin: error: Unable to connect to ServiceRouter who "
           "launched us.\n",
       1},
      {"connect option taken as the value of another option", {"-sr_zone", "-connect_servicerouter", port}, "",
       missing_connect, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {PDTRACE_PLUGIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PeerProcess plugin(argv, environment());
    ASSERT_TRUE(plugin.wait(STEP_MS));
    EXPECT_TRUE(plugin.exited());
    EXPECT_EQ(plugin.exitCode(), c.code);
    EXPECT_EQ(plugin.restOfOutput(), c.out);
    EXPECT_EQ(plugin.errorOutput(), c.err);
  }
  expectNothingLeftBehind();
}

// What descriptor fd of process pid is open on ("/dev/null", "pipe:[N]").
std::string descriptor_target(pid_t pid, int fd) {
  char target[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "closed" : std::string(target, (size_t)n);
}

// The processor time process pid has used, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold
  // anything: state is the 3rd field, utime the 14th and stime the 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i >= 14) ticks += atol(field.c_str());
  return ticks;
}

// A launcher may start the program with standard descriptors closed. They
// get /dev/null before the program opens anything, so that nothing it opens
// takes their numbers: its messages reach standard error when that is open,
// and its wake-up pipe is none of them (as standard error it would lose
// every message, or, written to by the first warning, wake every wait at
// once for good). The start-up warns (its message log cannot be written);
// the program then idles until it is asked to end.
TEST_F(PluginProcessTest, StandardDescriptorsLeftClosedAreFilledBeforeAnythingIsOpened) {
  const std::string log = home_.path() + "/missing/log";
  const std::string warning = "pdtrace_plugin: warning: The message log " + log +
                              " given with -sr_log cannot be written (No such file or directory); the program goes "
                              "on without it.\n";
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  for (const std::vector<int> &closed : closed_sets) {
    std::string which;
    for (int fd : closed) which += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + which);
    router_ = std::make_unique<PeerProcess>(std::vector<std::string>{ROUTER_PEER}, environment());
    const std::string port = routerLineStarting("port ").substr(5);
    PeerProcess plugin({PDTRACE_PLUGIN, "-connect_servicerouter", port, "-sr_log", log}, environment(), closed);
    routerLineStarting("reserved rn=");
    for (int fd : closed) EXPECT_EQ(descriptor_target(plugin.pid(), fd), "/dev/null") << "descriptor " << fd;
    // Idle: every wait of the loop sleeps its time.
    ASSERT_TRUE(wait_until_sleeping(plugin.pid()));
    const long before = cpu_ticks(plugin.pid());
    sleep(1);
    EXPECT_LT(cpu_ticks(plugin.pid()) - before, ticks_per_second / 2) << "the idle program kept a processor busy";
    ASSERT_EQ(kill(plugin.pid(), SIGTERM), 0);
    ASSERT_TRUE(plugin.wait(STEP_MS));
    EXPECT_EQ(plugin.exitCode(), 128 + SIGTERM);
    const bool error_closed = std::find(closed.begin(), closed.end(), 2) != closed.end();
    EXPECT_EQ(plugin.errorOutput(), error_closed ? "" : warning);
    router_.reset();
  }
  expectNothingLeftBehind();
}

// A command line of the stand-in router that names a command but does not
// fit its form is refused with the form, not taken as another command.
TEST_F(PluginProcessTest, TheStandInRouterRefusesACommandThatDoesNotFitItsForm) {
  struct Case {
    const char *line;
    std::string err;
  };
  const Case cases[] = {
      {"connect 9 100 300 direct 56497",
       "\"connect 9 100 300 direct 56497\" does not fit the command's form: connect <requester> <serviceRN> <remoteRN> "
       "answer|hold|relay [direct [port]]"},
      {"logdump", "\"logdump\" does not fit the command's form: logdump <dir> <size|->"},
      {"bogus 1",
       "\"bogus 1\" is no command; the commands: connect, relay, start, forward, drop, logdump, setbool, startlogging, "
       "shutdown, syncs, unknown-names, unclaimed, close"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    launch();
    ASSERT_FALSE(HasFailure());
    router_->send(c.line);
    ASSERT_TRUE(router_->wait(STEP_MS));
    EXPECT_EQ(router_->exitCode(), 2);
    EXPECT_EQ(router_->errorOutput(), "router_peer: " + c.err + "\n");
  }
}

// With the state manager or without it (the router refuses the connection)
// the plugin registers its service and runs until the router closes.
TEST_F(PluginProcessTest, ItRegistersItsServiceWithOrWithoutTheStateManager) {
  std::string cwd = std::filesystem::current_path().string();
  std::string request = "recv RequestServiceConnection service=WhiteBoard cookie=0 provider=-1 direct=0 pairs=cwd," + cwd;
  struct Case {
    const char *whiteboard;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"accept",
       {"negotiated peer=plugin", "recv PersistentService persistent=0", request, "state manager negotiated",
        "recv RegisterGroup group=XSwitch broadcast=0 use_disk=0", "recv RequestChangesInGroup group=XSwitch",
        "recv RegisterServiceList names=TraceArchPlugin.PDtrace", "reserved rn=100"}},
      {"refuse",
       {"negotiated peer=plugin", "recv PersistentService persistent=0", request,
        "recv RegisterServiceList names=TraceArchPlugin.PDtrace", "reserved rn=100"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.whiteboard);
    seen_.clear();
    std::vector<std::string> lines = launch({}, {"--whiteboard", c.whiteboard});
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(starts_with(lines[0], "port ")) << lines[0];
    EXPECT_TRUE(starts_with(lines[1], "launched pid=")) << lines[1];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines) << seen();
    router_->send("close");
    EXPECT_EQ(pluginEnd(), "exit 0");
    EXPECT_TRUE(router_->wait(STEP_MS));
    EXPECT_EQ(router_->errorOutput(), "");
    router_.reset();
    expectNothingLeftBehind();
  }
}

// A state manager that takes the connection but never sends the group's
// values (silent, another message instead, a drop event for another
// connection) holds the start-up for the start-up limit of 60 s only: the
// program warns, keeps its switches as they are, and registers its service.
// The three wait side by side.
TEST_F(PluginProcessTest, AStateManagerThatNeverSendsTheValuesHoldsTheStartUpForItsLimitOnly) {
  const int BEYOND_THE_LIMIT_MS = 180000;
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::string after_request;  // a command for the router then
  };
  const Case cases[] = {
      {"silent", {"--changes", "never"}, ""},
      {"another message", {"--changes", "other", "--bool", "XSwitch/NewTracePluginShm=0"}, ""},
      {"a drop event for another connection", {"--changes", "never"}, "drop 999 998"},
  };
  std::vector<std::unique_ptr<PeerProcess>> routers;
  for (const Case &c : cases) {
    std::vector<std::string> argv = {ROUTER_PEER};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--launch", PDTRACE_PLUGIN});
    routers.emplace_back(new PeerProcess(argv, environment()));
  }
  for (size_t i = 0; i < routers.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    std::string line;
    ASSERT_TRUE(routers[i]->lineStarting("recv RequestChangesInGroup", &line, STEP_MS)) << routers[i]->errorOutput();
    if (!cases[i].after_request.empty()) routers[i]->send(cases[i].after_request);
  }
  for (size_t i = 0; i < routers.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    PeerProcess &router = *routers[i];
    std::string line;
    EXPECT_TRUE(router.lineStarting("recv RegisterServiceList", &line, BEYOND_THE_LIMIT_MS))
        << "the service was never registered";
    EXPECT_EQ(line, "recv RegisterServiceList names=TraceArchPlugin.PDtrace");
    router.send("close");
    EXPECT_TRUE(router.lineStarting("exit ", &line, STEP_MS));
    EXPECT_EQ(line, "exit 0");
    EXPECT_TRUE(router.wait(STEP_MS));
    EXPECT_EQ(router.errorOutput(),
              "pdtrace_plugin: warning: Did not get changes in group.\nWhiteboard timeout expired while waiting for "
              "group changes.\n");
  }
  routers.clear();
  expectNothingLeftBehind();
}

TEST_F(PluginProcessTest, TheTraceOfARealProgramDecodesThroughTheRoutersSocket) {
  if (!haveTrace()) GTEST_SKIP() << "no MIPS cross tools: no traced program";
  launch();
  ASSERT_FALSE(HasFailure());
  std::string out = decodeRelayed(items());
  std::vector<std::string> expected = lines_of(file_text(std::string(MIPS_TRACE) + ".expected"));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(decoded_instructions(out) == expected)
      << decoded_instructions(out).size() << " instructions decoded, " << expected.size() << " executed";
  EXPECT_TRUE(starts_with(out, "init result=1 arch=MIPS\n")) << out.substr(0, 80);
  endByDroppingTheTraceServer();
}

// The router may order the end while the plugin still waits for its plugin
// id: the start-up stops without a word, and the end is a normal one.
TEST_F(PluginProcessTest, AShutdownOrderedDuringStartUpIsANormalEnd) {
  router_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{ROUTER_PEER, "shutdown-after-negotiate", "--launch", PDTRACE_PLUGIN}, environment());
  EXPECT_EQ(routerLineStarting("negotiated"), "negotiated peer=plugin");
  EXPECT_EQ(routerLine(), "closed by plugin");
  EXPECT_EQ(routerLine(), "exit 0");
  EXPECT_TRUE(router_->wait(STEP_MS));
  EXPECT_EQ(router_->errorOutput(), "");
  expectNothingLeftBehind();
}

// A direct connection to the trace server carries the same decode as the
// router's socket.
TEST_F(PluginProcessTest, ADirectConnectionDecodesTheSameInstructions) {
  if (!haveTrace()) GTEST_SKIP() << "no MIPS cross tools: no traced program";
  launch();
  ASSERT_FALSE(HasFailure());
  std::string out = decodeDirect(items());
  std::vector<std::string> expected = lines_of(file_text(std::string(MIPS_TRACE) + ".expected"));
  EXPECT_TRUE(decoded_instructions(out) == expected)
      << decoded_instructions(out).size() << " instructions decoded, " << expected.size() << " executed";
  endByDroppingTheTraceServer();
}

// The state manager turns the switch NewTracePluginShm (on by default) off
// before the trace server comes: the decoder's packet buffers lose their
// fixed 8 MiB size.
TEST_F(PluginProcessTest, ASwitchChangedThroughTheStateManagerReachesTheDecoder) {
  if (!haveTrace()) GTEST_SKIP() << "no MIPS cross tools: no traced program";
  const long long shared_buffer_bytes = 0x800000;
  for (int value : {1, 0}) {
    SCOPED_TRACE(value);
    seen_.clear();
    packet_segments_.clear();
    segment_sizes_.clear();
    launch();
    ASSERT_FALSE(HasFailure());
    router_->send("setbool XSwitch NewTracePluginShm " + std::to_string(value));
    EXPECT_EQ(routerLine(), "sent SetBoolValue");
    decodeRelayed(items());
    ASSERT_FALSE(segment_sizes_.empty());
    for (long long size : segment_sizes_) EXPECT_EQ(size == shared_buffer_bytes, value == 1) << size;
    router_->send(std::string("drop ") + SERVICE_RN + " " + REMOTE_RN);
    EXPECT_EQ(pluginEnd(), "exit 0");
    EXPECT_TRUE(router_->wait(STEP_MS));
    router_.reset();
  }
}

// The router drops the state manager's connection while a trace server is
// still connected: the plugin stays for the trace server and ends only when
// that connection goes.
TEST_F(PluginProcessTest, TheStateManagerAloneDoesNotKeepThePluginAndItsLossDoesNotEndIt) {
  if (!haveTrace()) GTEST_SKIP() << "no MIPS cross tools: no traced program";
  launch();
  ASSERT_FALSE(HasFailure());
  decodeRelayed(items());
  router_->send("drop " + std::string(WHITEBOARD_LOCAL_RN) + " " + WHITEBOARD_SERVICE_RN);
  EXPECT_EQ(routerLine(), "recv ReleaseRN");
  // Still there: it answers the router.
  router_->send("forward 9 cwd");
  EXPECT_TRUE(starts_with(routerLine(), "recv ValueOfNameOnPluginResponseEvent requesting=9 ")) << seen();
  endByDroppingTheTraceServer();
}

// While a trace server is connected the plugin's messages go to its command
// pane; before that they go to standard error.
TEST_F(PluginProcessTest, MessagesGoToTheCommandPaneOnlyWhileATraceServerIsConnected) {
  if (!haveTrace()) GTEST_SKIP() << "no MIPS cross tools: no traced program";
  launch({"-sr_new"});
  ASSERT_FALSE(HasFailure());
  std::string odd_items = home_.path() + "/odd.items";
  std::ofstream(odd_items) << file_text(items()) << "TCbits=99\n";
  std::vector<std::string> pane = lines_starting(decodeRelayed(odd_items), "pane ");
  ASSERT_FALSE(pane.empty());
  for (const std::string &line : pane)
    EXPECT_EQ(line, "pane error=0 message=\"pdtrace_plugin: warning: \"TCbits\" of 99 is outside 0 to 8; 8 is used\\n\"");
  router_->send(std::string("drop ") + SERVICE_RN + " " + REMOTE_RN);
  EXPECT_EQ(pluginEnd(), "exit 0");
  EXPECT_TRUE(router_->wait(STEP_MS));
  EXPECT_EQ(router_->errorOutput(),
            "pdtrace_plugin: warning: Incompatible options specified, defaulting to connecting to launching "
            "ServiceRouter.\n");
}

// Each way the suite ends the plugin after a decode: the process ends with
// code 0 and its packet segments, lock files and children go with it.
TEST_F(PluginProcessTest, EveryEndingLeavesNothingBehind) {
  if (!haveTrace()) GTEST_SKIP() << "no MIPS cross tools: no traced program";
  struct Case {
    std::string command;
    std::vector<std::string> last_lines;
  };
  const Case cases[] = {
      {std::string("drop ") + SERVICE_RN + " " + REMOTE_RN,
       {"recv RequestServiceRouterDisconnect", "closed by plugin", "exit 0"}},
      {"close", {"exit 0"}},
      // The router ordered the end: the plugin says no goodbye.
      {"shutdown now", {"closed by plugin", "exit 0"}},
      // Asked to end by a signal, it ends as on the router's order, with
      // the exit code of the signal.
      {"SIGTERM", {"closed by plugin", "exit 143"}},
      {"SIGINT", {"closed by plugin", "exit 130"}},
      {"SIGHUP", {"closed by plugin", "exit 129"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    seen_.clear();
    packet_segments_.clear();
    std::vector<std::string> started = launch();
    ASSERT_FALSE(HasFailure());
    decodeRelayed(items());
    EXPECT_FALSE(packet_segments_.empty());
    const std::map<std::string, int> signals = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    if (signals.count(c.command) != 0)
      EXPECT_EQ(kill(plugin_pid(started), signals.at(c.command)), 0);
    else
      router_->send(c.command);
    std::vector<std::string> last;
    for (size_t i = 0; i < c.last_lines.size(); i++) last.push_back(routerLine());
    EXPECT_EQ(last, c.last_lines) << seen();
    EXPECT_TRUE(router_->wait(STEP_MS));
    EXPECT_EQ(router_->errorOutput(), "");
    router_.reset();
    expectNothingLeftBehind();
  }
}

}  // namespace

// A trace server relayed over the router's socket stops reading while it
// sends 32 MiB of Decodes, behind a router that stops reading the plugin
// once it owes that trace server 10 MiB. The plugin stops taking requests
// from the router's socket instead of waiting for it: a trace server on a
// direct connection is answered meanwhile, the router's socket stays open,
// and once the relayed trace server reads, each of its Decodes is answered.
// (Past 64 MiB held, the relayed connection would be cut off instead.)
TEST_F(PluginProcessTest, ARelayedTraceServerThatStopsReadingHoldsNoDirectOne) {
  launch({}, {"--back-pressure"});
  ASSERT_FALSE(HasFailure());
  PeerProcess direct({TRACE_SERVER_PEER, "await", "listen"}, environment());
  std::string line;
  ASSERT_TRUE(direct.lineStarting("listening port ", &line, STEP_MS)) << direct.errorOutput();
  router_->send(std::string("connect 9 ") + SERVICE_RN + " 301 hold direct " + line.substr(15));
  ASSERT_TRUE(direct.lineStarting("ready", &line, STEP_MS)) << direct.errorOutput();

  router_->send(std::string("relay ") + SERVICE_RN + " " + REMOTE_RN);
  std::string port = routerLineStarting("relay port ").substr(11);
  PeerProcess relayed({TRACE_SERVER_PEER, "flood", port}, environment());
  router_->send(std::string("connect 9 ") + SERVICE_RN + " " + REMOTE_RN + " relay");
  ASSERT_TRUE(relayed.lineStarting("flooding", &line, STEP_MS)) << relayed.errorOutput();
  routerLineStarting("relay holds the plugin");
  ASSERT_FALSE(HasFailure());

  // While the plugin's answers wait on the router's socket, every Decode of
  // the direct trace server is answered.
  for (int i = 0; i < 30 && !HasFailure(); i++) {
    direct.send("decode");
    EXPECT_TRUE(direct.lineStarting("response ", &line, STEP_MS)) << "decode " << i << " was not answered";
    EXPECT_EQ(line.find("stop_reason=3"), std::string::npos) << line;
    usleep(200000);
  }

  relayed.send("read");
  // The Decodes still waiting run now: a sanitizer build takes a while.
  EXPECT_TRUE(relayed.lineStarting("answers ", &line, 5 * STEP_MS)) << relayed.errorOutput();
  unsigned answered = 0, sent = 0;
  EXPECT_EQ(sscanf(line.c_str(), "answers %u of %u Decodes", &answered, &sent), 2) << line;
  EXPECT_EQ(answered, sent);
  routerLineStarting("relay releases the plugin");
  relayed.closeInput();
  EXPECT_TRUE(relayed.wait(STEP_MS));
  EXPECT_EQ(relayed.errorOutput(), "");
  routerLineStarting("relay closed by server");
  direct.closeInput();
  EXPECT_TRUE(direct.wait(STEP_MS));
  router_->send(std::string("drop ") + SERVICE_RN + " 301");
  endByDroppingTheTraceServer();
}

// A bound of the router's connection passed by what one relayed trace
// server sent (here a NEGOTIATE listing more message names than are kept,
// and more sync frames than nobody waits for) costs that service connection
// alone: the plugin drops it (the router is told), says so, and the router's
// connection stays open: another relayed trace server and a direct one are
// answered afterwards. The router's own channel passing the same bound
// closes the connection (TheRouterConnectionClosedForABoundEndsWithCodeOne).
TEST_F(PluginProcessTest, ARelayedConnectionPassingABoundIsDroppedAlone) {
  const struct {
    const char *command;
    const char *text;
  } cases[] = {
      {"unknown-names 70000", "[handleNegotiate]: more than 65536 unknown messages in a NEGOTIATE"},
      {"syncs 1100", "[handleRead]: more than 1024 sync frames nobody waited for"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    seen_.clear();
    launch();
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<PeerProcess> relayed, direct;
    startRelayedAndDirect(&relayed, &direct);
    ASSERT_FALSE(HasFailure());
    std::string line;

    // The stand-in router plays the trace server of the connection 100-300.
    router_->send(std::string("connect 9 ") + SERVICE_RN + " " + REMOTE_RN + " answer");
    routerLineStarting(std::string("recv ConnectionAcceptedEvent serviceRN=") + SERVICE_RN + " remoteRN=" + REMOTE_RN);
    router_->send(std::string(c.command) + " " + SERVICE_RN + " " + REMOTE_RN);
    EXPECT_EQ(routerLineStarting("recv DropServiceConnection"),
              std::string("recv DropServiceConnection localRN=") + SERVICE_RN + " serviceRN=" + REMOTE_RN);

    for (PeerProcess *server : {relayed.get(), direct.get()}) {
      server->send("decode");
      EXPECT_TRUE(server->lineStarting("response ", &line, STEP_MS)) << server->errorOutput();
      EXPECT_NE(line.find("stop_reason=0"), std::string::npos) << line;
    }
    endRelayedAndDirect(relayed.get(), direct.get());
    EXPECT_NE(router_->errorOutput().find(std::string("pdtrace_plugin: warning: The service connection 100-300 "
                                                      "relayed by the router was dropped for a bound: ") +
                                          c.text + "; the program and its other connections go on.\n"),
              std::string::npos)
        << router_->errorOutput();
    router_.reset();
    expectNothingLeftBehind();
  }
}

// A relayed connection cut off for a bound stays cut off: what its trace
// server still sends on its RN pair (more than the bounds again) is dropped
// unread, and costs neither the router's connection nor the others; a new
// connection on the same RN pair is heard and cut off again alone.
TEST_F(PluginProcessTest, ARelayedConnectionCutOffStaysSilentAndMayConnectAgain) {
  launch();
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<PeerProcess> relayed, direct;
  startRelayedAndDirect(&relayed, &direct);
  ASSERT_FALSE(HasFailure());
  std::string line;
  const std::string pair = std::string(SERVICE_RN) + " " + REMOTE_RN;
  const std::string dropped = std::string("recv DropServiceConnection localRN=") + SERVICE_RN + " serviceRN=" + REMOTE_RN;
  auto answered = [&](const char *when) {
    SCOPED_TRACE(when);
    for (PeerProcess *server : {relayed.get(), direct.get()}) {
      server->send("decode");
      EXPECT_TRUE(server->lineStarting("response ", &line, STEP_MS)) << server->errorOutput();
      EXPECT_NE(line.find("stop_reason=0"), std::string::npos) << line;
    }
  };

  router_->send("connect 9 " + pair + " answer");
  routerLineStarting("recv ConnectionAcceptedEvent serviceRN=" + std::string(SERVICE_RN) + " remoteRN=" + REMOTE_RN);
  router_->send("unclaimed 3 50331648 " + pair);
  EXPECT_EQ(routerLineStarting("recv DropServiceConnection"), dropped);
  answered("after the cut");

  // Past every bound again on the cut pair.
  router_->send("unclaimed 4 50331648 " + pair);
  router_->send("syncs 1100 " + pair);
  router_->send("unknown-names 70000 " + pair);
  answered("after more on the cut pair");

  router_->send("connect 9 " + pair + " answer");
  routerLineStarting("recv ConnectionAcceptedEvent serviceRN=" + std::string(SERVICE_RN) + " remoteRN=" + REMOTE_RN);
  router_->send("syncs 1100 " + pair);
  EXPECT_EQ(routerLineStarting("recv DropServiceConnection"), dropped);
  answered("after the second connection's cut");

  endRelayedAndDirect(relayed.get(), direct.get());
  EXPECT_EQ(router_->errorOutput().find("The router connection was closed"), std::string::npos)
      << router_->errorOutput();
  router_.reset();
  expectNothingLeftBehind();
}

// The router connection closed for one of the transport's bounds (here more
// than 1024 sync frames nobody waited for) ends the plugin, and the end is
// said and is not a normal one.
TEST_F(PluginProcessTest, TheRouterConnectionClosedForABoundEndsWithCodeOne) {
  launch();
  ASSERT_FALSE(HasFailure());
  router_->send("syncs 1100");
  EXPECT_EQ(pluginEnd(), "exit 1");
  router_->closeInput();
  EXPECT_TRUE(router_->wait(STEP_MS));
  EXPECT_NE(router_->errorOutput().find("pdtrace_plugin: error: The router connection was closed for a bound: "
                                         "[handleRead]: more than 1024 sync frames nobody waited for; the program "
                                         "ends.\n"),
            std::string::npos)
      << router_->errorOutput();
  expectNothingLeftBehind();
}
