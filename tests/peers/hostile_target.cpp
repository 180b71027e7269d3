/*
 * Runs the program under test as a child process and plays the far end of its sockets: the router
 * on the connection it makes at start-up, and trace servers on those it makes when asked to. What
 * arrives goes through pump(), which answers router requests at once and queues server frames for
 * call() and probe() to pick out, so the router keeps answering during whatever wait is running.
 * start() comes first: it does the handshakes, opens the probe's own server connection and learns
 * the packet ring's names, and kill() releases it all. The waits take their deadline from until(),
 * which cuts it to the limit set by limitWaits().
 */
#include "hostile_target.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace hostile {

namespace {

// Granted to the program in RNBlockReservedEvent and then used as the receiver of server frames,
// so both uses must keep the same number.
const uint32_t kServiceRN = 100;
const uint32_t kRouterRN = 1, kPluginRN = 2;
// Frames kept per connection that nobody takes: enough for any reply a
// test waits for, bounded against a flooding program.
const size_t kKeptFrames = 256;
// Compared after a read is appended and before frames are cut from it, so it mainly bounds one
// frame that is still incomplete.
const size_t kLargestInput = 80u << 20;

// The monotonic clock keeps a change of the wall clock from moving a deadline. 12 s and 345678901
// ns give 12345.
long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname() reads
// it back; runs side by side do not collide. A failure here is the harness's own and ends it with
// 2 instead of counting against an attack.
int listen_loopback(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (sockaddr *)&a, &len) != 0) {
    perror("hostile_peer: listen");
    exit(2);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// pump() relies on this: its recv() must return at once even if the bytes poll() reported have
// been taken meanwhile. TCP_NODELAY sends small frames without waiting for more data.
void nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The fields the router writes and the messages it takes, as the router's
// side of the ServiceRouter protocol names them.
const Names &router_names() {
  static const Names names({"args", "client_cookie", "cookie", "count", "data", "direct_connect",
                            "direct_connect_addr", "direct_connect_port", "envs", "error_msg", "errors", "found",
                            "history_buf_size", "history_dir", "hostname", "is_shared_object", "localRN",
                            "my_plugin_id", "name", "name_value_pairs", "pluginID", "plugin_id", "plugin_pid", "port",
                            "reason", "remoteRN", "requesting_plugin_id", "requesting_plugin_pid", "rn_list",
                            "serviceName", "serviceRN", "service_name", "shared_object_name", "shutdown_message",
                            "trace", "trace_filename", "value", "wasAccepted", "wasFound", "working_dir"});
  return names;
}

// A message's place in this list is its id: handleRouterFrame() indexes the list with the id of
// the frame, so 8 is RegisterServiceList. The same list is announced in the router's NEGOTIATE.
const std::vector<std::pair<std::string, uint32_t>> &router_msgs() {
  static const std::vector<std::pair<std::string, uint32_t>> msgs = {
      {"ConnectionAcceptedEvent", 2}, {"DebugPlugin", 2}, {"DropServiceConnection", 2}, {"DumpPluginLog", 2},
      {"GetConnectedPluginInfo", 1}, {"LogMessageEvent", 2}, {"NumPersistentServices", 1},
      {"PersistentService", 2}, {"RegisterServiceList", 2}, {"ReleaseRN", 2}, {"RequestLocation", 2},
      {"RequestPluginConnect", 2}, {"RequestPluginIdForService", 2}, {"RequestPluginLaunch", 2},
      {"RequestServiceConnection", 2}, {"RequestServiceRouterDisconnect", 2}, {"RequestValueOfNameOnPlugin", 2},
      {"ReserveRNBlock", 2}, {"SetEnvironmentVariable", 2}, {"SetWorkingDir", 2}, {"ShutdownNow", 2},
      {"StartPluginEvent", 2}, {"ValueOfNameOnPluginResponseEvent", 2}};
  return msgs;
}

// The fields a trace server writes.
const Names &server_names() {
  static const Names names(
      {"_aid_tcs_id", "addr", "aid", "app_info", "arch", "as_info", "bigendian", "bigendian_code", "changed_item_name",
       "choices", "config_name", "default_value", "end_addresses", "file_offset", "file_offset_64", "first_chunk",
       "flags", "help_key", "host_exec_name", "items", "items_in", "last_chunk", "max_packets", "mem_range_info",
       "mem_ranges", "name", "num", "num_address_pairs", "num_address_spaces", "num_choices", "num_mem_ranges",
       "num_packets", "os", "packet_offset", "parent", "requires_name", "requires_value", "shm_key", "size",
       "start_addresses", "start_cookie", "tgt_options_in", "type", "value", "init_data", "end_cookie",
       "secondary_sync_cookie", "gui_label", "utdl_string_in", "hidden"});
  return names;
}

// Here too the place is the id. pump() and probe() test for 0 (DecodeResponse) and 2
// (PrintToCommandPane) as plain numbers, so new entries belong at the end.
const std::vector<std::pair<std::string, uint32_t>> server_msgs = {
    {"DecodeResponse", 2}, {"NotifyUserOfTraceProblem", 2}, {"PrintToCommandPane", 2}};

// Empty when the file cannot be read, as a /proc file of a process that has
// just gone.
std::string read_file(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // A /proc file reports no useful size, so it is read until read() gives zero; an error ends the
  // loop as well and keeps what came before it.
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, (size_t)n);
  close(fd);
  return text;
}

}  // namespace

// Tells how this harness was built, not the program it starts; allowed_ms() fits only when both
// are built the same way.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// 2000 ms becomes 6000 in a plain build and 30000 under the sanitizer.
int allowed_ms(int ms) {
  const int kBusyMachine = 3, kSanitizer = 5;
  return ms * kBusyMachine * (sanitized() ? kSanitizer : 1);
}

// Stored as a point in time, so all waits that follow share one budget; 0 stands for no limit.
void Target::limitWaits(int ms) { limit_ms_ = ms == 0 ? 0 : now_ms() + ms; }

bool Target::pastLimit() const { return limit_ms_ != 0 && now_ms() >= limit_ms_; }

// With a limit at 5000, asking for 10000 ms at 3000 gives 5000, not 13000. Once the limit has
// passed the result lies in the past, and the waits built on it give up almost at once.
long long Target::until(int ms) const {
  long long end = now_ms() + ms;
  return limit_ms_ != 0 && limit_ms_ < end ? limit_ms_ : end;
}

const Names &Target::routerNames() const { return router_names(); }
const Names &Target::serverNames() const { return server_names(); }

Target::Target(std::string program, std::string home) : program_(std::move(program)), home_(std::move(home)) {
  log_path_ = home_ + "/program.log";
}

Target::~Target() { kill(); }

// Works in any state, since each step checks that there is something to release, and start() uses
// it as its reset. pid_ stays set afterwards; a status_ other than -1 is what marks the process as
// reaped, so a second call sends no signal to a number that may by then belong to another process.
void Target::kill() {
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  // A program killed, or ended by a fault, cannot take its packet rings away.
  if (pid_ > 0 && !(WIFEXITED(status_) && WEXITSTATUS(status_) == 0))
    for (const std::string &segment : answered_)
      if (isAnsweredSegment(segment)) shm_unlink(segment.c_str());
  ring_.clear();
  answered_.clear();
  answered_identity_.clear();
  for (auto &s : servers_)
    if (s->fd >= 0) close(s->fd);
  servers_.clear();
  // It pointed into servers_, whose connections have just been destroyed.
  probe_ = nullptr;
  if (router_.fd >= 0) close(router_.fd);
  // A fresh Conn also forgets the message ids of the last program; start() waits for them to
  // become non-empty as the sign of a new NEGOTIATE.
  router_ = Conn();
  for (int *fd : {&listen_fd_, &direct_fd_})
    if (*fd >= 0) close(*fd), *fd = -1;
  if (!probe_segment_.empty()) shm_unlink(probe_segment_.c_str());
  probe_segment_.clear();
}

// Reaps the process when it has ended and stores its status. waitpid() yields that only once, so
// status_ has to keep it for later callers.
bool Target::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Pumps while it waits, so that requests the program makes on its way out are still answered.
bool Target::waitEnd(int ms) {
  long long end = until(ms);
  while (running()) {
    if (now_ms() > end) return false;
    pump(20);
  }
  return true;
}

// What the program wrote to its standard error and, last, to the trace
// servers' command panes.
std::string Target::errorText() const {
  std::string text = read_file(log_path_);
  for (const std::string &line : pane_) text += line;
  return text;
}

// Every packet segment an answer names, so that the segments of a program
// that cannot take them away itself are known.
void Target::noteResponse(Conn *conn, const Frame &f) {
  conn->decode_responses++;
  uint32_t key = field_u32(read_fields(f.body, conn->peer), "shm_key");
  // Only keys from 2 to 0xFFFFFFFE are taken to name a segment; 41007 becomes /QZT_41007.
  if (key <= 1 || key == 0xFFFFFFFFu) return;
  std::string name = "/QZT_" + std::to_string(key);
  struct stat info;
  // The inode is recorded the first time a name is seen, so that a later segment of the same name
  // can be told from this one. If stat() fails, the name is kept without an identity.
  if (answered_.insert(name).second && stat(("/dev/shm" + name).c_str(), &info) == 0)
    answered_identity_[name] = info.st_ino;
}

// True while the segment exists and is still the one noted. A different inode means that the name
// was reused, and kill() must not unlink such a segment. A name with no recorded inode is accepted
// by its existence alone.
bool Target::isAnsweredSegment(const std::string &name) const {
  struct stat info;
  if (stat(("/dev/shm" + name).c_str(), &info) != 0) return false;
  auto known = answered_identity_.find(name);
  return known == answered_identity_.end() || known->second == info.st_ino;
}

// Keeps the last 16 lines, each cut to 400 bytes, so a program that floods the pane cannot grow
// the failure report without bound.
void Target::notePane(Conn *conn, const Frame &f) {
  const size_t kKeptLines = 16;
  if (pane_.size() == kKeptLines) pane_.erase(pane_.begin());
  std::string line = field_str(read_fields(f.body, conn->peer), "message");
  pane_.push_back(line.substr(0, 400) + (line.empty() || line.back() != '\n' ? "\n" : ""));
}

// The id comes from the table in the peer's own NEGOTIATE, so that must have been read first. The
// sequence number is taken when the message is built, not when it is sent; seq hands it to call()
// for matching the reply.
std::string Target::message(Conn *conn, const std::string &name, uint32_t flags, const std::string &body,
                            uint32_t *seq) {
  Header h;
  h.sender = conn->own_rn;
  h.receiver = conn->their_rn;
  h.sequence = nextSequence(conn);
  h.type = kTypeBinary;
  h.id = conn->peer.msg(name);
  h.flags = flags;
  if (seq != nullptr) *seq = h.sequence;
  return frame(h, body);
}

std::string Target::routerEvent(const std::string &name, const std::string &body) {
  return message(&router_, name, 0x12, body);
}

// Keeps reading until ms has passed, even when data comes early; with 0 it makes a single pass
// over what is already there. The poll list is built anew each turn, because connections close or
// become unread in between.
void Target::pump(int ms) {
  long long end = until(ms);
  do {
    std::vector<pollfd> fds;
    std::vector<Conn *> conns;
    auto add = [&](Conn *c) {
      if (c->fd >= 0 && !c->closed && !c->unread) {
        fds.push_back({c->fd, POLLIN, 0});
        conns.push_back(c);
      }
    };
    add(&router_);
    for (auto &s : servers_) add(s.get());
    if (fds.empty()) return;
    // Never negative: poll() takes a negative timeout as no timeout, and end may already lie in
    // the past when the attack's limit is over.
    int left = (int)std::max(0LL, end - now_ms());
    if (poll(fds.data(), fds.size(), left) <= 0) return;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      Conn *c = conns[i];
      char chunk[65536];
      ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
      // EAGAIN can happen after a positive poll(): handling a router frame may call write(), which
      // pumps again when the socket is full and may already have taken these bytes.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // Only marked here. The descriptor stays open until closeServer() or kill(), so pointers
        // held by a waiting caller remain valid.
        c->closed = true;
        continue;
      }
      c->in.append(chunk, (size_t)n);
      // A program that answers with more than this is not followed further.
      if (c->in.size() > kLargestInput) c->unread = true;
      Frame f;
      // One read can carry several frames or just a part of one, so frames are taken until there
      // are none. Once bad is set, bytes are still drained but no longer parsed.
      while (!c->bad && take_frame(&c->in, &f, &c->bad)) {
        c->frames_seen++;
        if (f.h.type == kTypeBinary && f.h.id == 0) noteResponse(c, f);
        // Command-pane lines are noted apart: a connection that holds the
        // pane hears every connection's warnings, which would otherwise push
        // its own answers out of the frames kept.
        if (c != &router_ && f.h.type == kTypeBinary && f.h.id == 2) {
          notePane(c, f);
        } else if (c == &router_) {
          handleRouterFrame(f);
        } else {
          // At 256 waiting frames the oldest goes. A DecodeResponse lost this way has been through
          // noteResponse() above, so its segment is still known to kill().
          if (c->frames.size() >= kKeptFrames) c->frames.erase(c->frames.begin());
          c->frames.push_back(std::move(f));
        }
      }
    }
  } while (now_ms() < end);
}

// On false, part of the bytes may already have gone out, which leaves the peer in the middle of a
// frame.
bool Target::write(Conn *conn, const std::string &bytes, int ms) {
  long long end = until(ms);
  size_t at = 0;
  while (at < bytes.size()) {
    if (conn->closed || !running()) return false;
    // MSG_NOSIGNAL turns a connection closed by the program into an error here; otherwise SIGPIPE
    // would end the harness.
    ssize_t n = send(conn->fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      conn->closed = true;
      return false;
    }
    if (now_ms() > end) return false;
    pollfd out = {conn->fd, POLLOUT, 0};
    poll(&out, 1, 5);
    // The program may itself be stuck writing to us. Reading its output lets it go on and make
    // room, where waiting for POLLOUT alone could leave both sides blocked.
    pump(0);
  }
  return true;
}

// done() may change state: those of call() and probe() take the frame they look for. It is
// therefore not asked again once it has said yes.
bool Target::waitFor(const std::function<bool()> &done, int ms) {
  long long end = until(ms);
  while (!done()) {
    if (now_ms() > end || !running()) return done();
    pump(10);
  }
  return true;
}

// The router's side of the conversation: every request the program may make
// during the attacks gets the answer that keeps it going.
void Target::handleRouterFrame(const Frame &f) {
  if (f.h.type == kTypeControl && f.h.id == kNegotiateId) {
    // Fills in the ids that routerEvent() needs and that start() waits for. It comes before the
    // check of sender and receiver, so it is accepted whatever numbers it bears.
    router_.peer.read(f.body);
    return;
  }
  if (f.h.sender != kPluginRN || f.h.receiver != kRouterRN) return;
  if (f.h.type != kTypeBinary) return;
  const auto &msgs = router_msgs();
  // The id comes from the program and is about to index the list.
  if (f.h.id >= msgs.size()) return;
  const std::string &name = msgs[f.h.id].first;
  auto fields = read_fields(f.body, router_.peer);
  start_events_.push_back(name);
  // Bit 0 of the flags asks for a reply, as call() does with its flags of 1. The empty reply goes
  // out first; the event that carries the actual answer follows as a message of its own.
  if (f.h.flags & 1) {
    Header h{kRouterRN, kPluginRN, nextSequence(&router_), f.h.sequence, kTypeReply, kTypeReply, 0,
             f.h.conversation, f.h.depth};
    write(&router_, frame(h, ""));
  }
  Body b(router_names());
  if (name == "RequestServiceConnection") {
    // Runs before the answer is sent, so a test can act while the program is still waiting for it.
    if (options_.on_state_manager_request) options_.on_state_manager_request();
    b.str("serviceName", field_str(fields, "serviceName")).u32("localRN", 0).u8("wasFound", 0);
    b.u8("is_shared_object", 0).u8("wasAccepted", 0).u32("serviceRN", 0).u32("plugin_id", 0xFFFFFFFFu);
    b.u32("plugin_pid", 0).str("shared_object_name", "").u32("client_cookie", field_u32(fields, "client_cookie"));
    b.str("error_msg", "No state manager here.");
    write(&router_, routerEvent("ConnectionReplyEvent", b.bytes));
  } else if (name == "RegisterServiceList") {
    // Grants a block of exactly one number, which later connection requests name as serviceRN.
    // Setting registered_ ends the wait in start().
    size_t list = b.open("rn_list");
    b.u32("count", 1).words("data", {kServiceRN}, false);
    b.close(list);
    write(&router_, routerEvent("RNBlockReservedEvent", b.bytes));
    registered_ = true;
  } else if (name == "RequestValueOfNameOnPlugin") {
    b.u32("plugin_id", field_u32(fields, "plugin_id")).str("name", field_str(fields, "name")).str("value", "");
    write(&router_, routerEvent("ValueOfNameOnPluginEvent", b.bytes));
  } else if (name == "RequestPluginIdForService") {
    // The request spells the field serviceName, the reply service_name. The cookie goes back
    // unchanged.
    b.u32("cookie", field_u32(fields, "cookie")).str("service_name", field_str(fields, "serviceName"));
    b.u32("plugin_id", 0xFFFFFFFFu).u8("found", 0);
    write(&router_, routerEvent("PluginIdForServiceReplyEvent", b.bytes));
  } else if (name == "ValueOfNameOnPluginResponseEvent") {
    // The program's answer to routerRoundTrip(), which watches this counter.
    round_trips_++;
  }
}

// Returns an empty string on success, else what went wrong. After a failure the process is left as
// it is, so the caller can still read its status and output before kill().
std::string Target::start(const LaunchOptions &options) {
  kill();
  options_ = options;
  status_ = -1;
  registered_ = false;
  ring_.clear();
  pane_.clear();
  start_events_.clear();
  int port = 0;
  // Both listeners exist before the fork, so the port can go into the arguments and the program
  // can connect as soon as it runs.
  listen_fd_ = listen_loopback(&port);
  direct_fd_ = listen_loopback(&direct_port_);
  std::string port_text = std::to_string(port);
  std::vector<std::string> args = {program_};
  args.insert(args.end(), options.args_before.begin(), options.args_before.end());
  args.insert(args.end(), {"-connect_servicerouter", port_text});
  args.insert(args.end(), options.args_after.begin(), options.args_after.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of args, which must not change from here to execv().
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  fflush(stdout);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return "cannot fork";
  if (pid_ == 0) {
    // Ends the program if the harness dies. A parent that died before this call would send no
    // signal, so the parent's number is compared afterwards.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    close(log);
    if (options.open_files != 0) {
      rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      // Only the soft limit is lowered; 0 in the options keeps the inherited one.
      limit.rlim_cur = options.open_files;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.stdin_closed) {
      // The first descriptor the program opens will then be number 0.
      close(0);
    } else {
      int nothing = open("/dev/null", O_RDONLY);
      dup2(nothing, 0);
      // open() returns 0 itself if the harness had no standard input, and then it must stay open.
      if (nothing > 0) close(nothing);
    }
    for (const char *var : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      setenv(var, home_.c_str(), 1);
    // Under a sanitizer, freed blocks wait in a quarantine before they go
    // back; a small one keeps the memory left after an attack meaningful.
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=8").c_str(), 1);
    execv(argv[0], argv.data());
    // Reached only when execv() fails; the parent sees exit 127, reported as ended before it
    // connected.
    _exit(127);
  }
  if (!options.expect_connection) return "";
  long long end = until(allowed_ms(20000));
  while (true) {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) break;
    if (!running()) return "ended before it connected";
    if (now_ms() > end) return "did not connect";
  }
  router_.fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  nonblocking(router_.fd);
  router_.own_rn = kRouterRN;
  router_.their_rn = kPluginRN;
  if (!waitFor([&] { return !router_.peer.msg_ids.empty(); }, allowed_ms(10000))) return "no router NEGOTIATE";
  Header h{kRouterRN, kPluginRN, nextSequence(&router_), 0, kTypeControl, kNegotiateId, 2, 0, 0};
  write(&router_, frame(h, negotiate_text("router", router_names(), router_msgs())));
  Body id(router_names());
  // This path succeeds without a registered service or a probe connection, so probe() cannot be
  // used after it.
  if (options.shutdown_instead_of_id) {
    id.str("shutdown_message", "ordered away during start-up");
    write(&router_, routerEvent("ShutdownNowEvent", id.bytes));
    return "";
  }
  id.u32("plugin_id", 7);
  write(&router_, routerEvent("PluginId", id.bytes));
  if (!waitFor([&] { return registered_; }, options.step_ms))
    return "the service was not registered within " + std::to_string(options.step_ms) + " ms";
  probe_ = openServer();
  if (probe_ == nullptr) return "the probe could not connect";
  initialize(probe_);
  configure(probe_);
  // Gives a key from 41000 to 60999, so that runs side by side seldom meet: process 123456 uses
  // 44456. The segment's name and probe_key_ must carry the same number.
  probe_segment_ = "/QZT_" + std::to_string(41000 + getpid() % 20000);
  probe_key_ = (uint32_t)(41000 + getpid() % 20000);
  // Removes what an earlier run with the same number may have left, which would make O_EXCL fail.
  shm_unlink(probe_segment_.c_str());
  int fd = shm_open(probe_segment_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ftruncate(fd, 8 * 16) != 0) return "cannot make the probe's segment";
  auto *words = (uint64_t *)mmap(nullptr, 8 * 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (words == MAP_FAILED) return "cannot map the probe's segment";
  // Eight packet words, then the numbers 0 to 7. Word 3 is 0x0000123400000003. The eight matches
  // num_packets in probe().
  for (uint64_t i = 0; i < 8; i++) words[i] = 0x1234ull << 32 | i, words[8 + i] = i;
  munmap(words, 8 * 16);
  // Two Decodes before either buffer is released make the decoder use both
  // buffers of its ring, so both are known from here on.
  std::string failed = probe(allowed_ms(10000), false);
  if (failed.empty()) failed = probe(allowed_ms(10000), false);
  // Only now are the buffers released. Skipping the five characters of /QZT_ gives the key back:
  // /QZT_41007 yields 41007.
  for (const std::string &segment : ring_) {
    Body done(server_names());
    done.u32("shm_key", (uint32_t)atoi(segment.c_str() + 5));
    write(probe_, message(probe_, "ShmDone", 2, done.bytes));
  }
  return failed;
}

// Takes whichever connection comes first, so requests have to be made one at a time. The router is
// served between polls, because the program may ask it something before it connects.
int Target::acceptDirect(int ms) {
  long long end = until(ms);
  while (now_ms() < end && running()) {
    pollfd p = {direct_fd_, POLLIN, 0};
    if (poll(&p, 1, 10) == 1) return accept4(direct_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    pump(0);
  }
  return -1;
}

// True means only that the request was sent, not that the program connected. The port is a
// parameter, so it need not be the one listened on here.
bool Target::requestConnection(uint32_t remote, int port) {
  Body b(router_names());
  b.u32("requesting_plugin_id", 9).u32("requesting_plugin_pid", 4242).u32("serviceRN", kServiceRN);
  b.u32("remoteRN", remote);
  size_t pairs = b.open("name_value_pairs");
  b.u32("count", 2).strings({"cwd", "/"}, 2);
  b.close(pairs);
  b.u8("direct_connect", 1).u32("direct_connect_port", (uint32_t)port).str("direct_connect_addr", "127.0.0.1");
  return write(&router_, routerEvent("ConnectionRequestedEvent", b.bytes));
}

// A remote of 0 takes the next unused number. The Conn belongs to servers_, and its address holds
// as the list grows, until closeServer() or kill(). Without negotiate, the peer's ids stay unread
// and message() has no table to look names up in.
Conn *Target::openServer(bool negotiate, uint32_t remote) {
  if (remote == 0) remote = next_remote_rn_++;
  if (!requestConnection(remote, direct_port_)) return nullptr;
  int fd = acceptDirect(allowed_ms(10000));
  if (fd < 0) return nullptr;
  nonblocking(fd);
  servers_.push_back(std::make_unique<Conn>());
  Conn *c = servers_.back().get();
  c->fd = fd;
  c->own_rn = remote;
  c->their_rn = kServiceRN;
  if (!negotiate) return c;
  if (!waitFor([&] { return !c->frames.empty() || c->closed; }, allowed_ms(10000)) || c->frames.empty())
    return nullptr;
  // The first frame is taken as the program's NEGOTIATE; it has to be read before any named
  // message is built.
  c->peer.read(c->frames.front().body);
  c->frames.clear();
  Header h{remote, kServiceRN, nextSequence(c), 0, kTypeControl, kNegotiateId, 2, 0, 0};
  write(c, frame(h, negotiate_text("server", server_names(), server_msgs)));
  return c;
}

// The drop goes first, as it needs the connection's number and closeServer() destroys conn.
void Target::dropServer(Conn *conn) {
  sendDrop(conn);
  closeServer(conn);
}

bool Target::sendDrop(Conn *conn) {
  Body b(router_names());
  b.u32("serviceRN", kServiceRN).u32("remoteRN", conn->own_rn);
  return write(&router_, routerEvent("ConnectionDroppedEvent", b.bytes));
}

void Target::closeServer(Conn *conn) {
  if (conn->fd >= 0) close(conn->fd);
  conn->fd = -1;
  for (auto it = servers_.begin(); it != servers_.end(); ++it)
    if (it->get() == conn) {
      servers_.erase(it);
      break;
    }
}

std::string Target::call(Conn *conn, const std::string &name, const std::string &body, int ms) {
  uint32_t seq = 0;
  if (!write(conn, message(conn, name, 1, body, &seq), ms)) return "";
  std::string reply;
  waitFor(
      [&] {
        for (auto it = conn->frames.begin(); it != conn->frames.end(); ++it)
          if (it->h.type == kTypeReply && it->h.answered == seq) {
            // A reply without a body becomes four zero bytes, so an empty result always means that
            // no reply came.
            reply = it->body.empty() ? std::string(4, '\0') : it->body;
            conn->frames.erase(it);
            return true;
          }
        return conn->closed;
      },
      ms);
  return reply;
}

// Waits for the reply but does not judge it; a failed set-up shows in the first probe() of
// start().
void Target::initialize(Conn *conn) {
  Body b(server_names());
  size_t at = b.open("init_data");
  b.u32("arch", 37).u8("bigendian", 0).u8("bigendian_code", 0);
  b.close(at);
  call(conn, "Initialize", b.bytes);
}

void Target::configure(Conn *conn) {
  Body b(server_names());
  size_t at = b.open("tgt_options_in");
  b.u32("num", 0).u32(kCountId, 0);
  b.close(at);
  call(conn, "Configure", b.bytes);
}

// Sends one Decode of the eight prepared packets and returns an empty string when a good answer
// comes in time. With release false the output buffer stays taken, which is how start() gets to
// see the second one.
std::string Target::probe(int ms, bool release) {
  if (!running()) return "the program has ended";
  if (probe_ == nullptr || probe_->closed) return "the probe's connection is gone";
  Body b(server_names());
  b.u32("shm_key", probe_key_).u32("packet_offset", 0).u32("num_packets", 8).u32("max_packets", 8);
  b.u8("first_chunk", 1).u8("last_chunk", 0).str("start_cookie", "");
  // Sending and answering share the one allowance: if the write takes 300 of 1000 ms, 700 are left
  // for the response.
  long long sent = now_ms();
  if (!write(probe_, message(probe_, "Decode", 2, b.bytes), ms)) return "the probe's Decode could not be sent";
  Frame response;
  bool answered = waitFor(
      [&] {
        for (auto it = probe_->frames.begin(); it != probe_->frames.end(); ++it)
          if (it->h.type == kTypeBinary && it->h.id == 0) {
            response = *it;
            probe_->frames.erase(it);
            return true;
          }
        return false;
      },
      (int)std::max(0LL, sent + ms - now_ms()));
  if (!answered) return running() ? "no DecodeResponse within " + std::to_string(ms) + " ms" : "the program ended";
  auto fields = read_fields(response.body, probe_->peer);
  uint32_t key = field_u32(fields, "shm_key");
  if (field_u32(fields, "stop_reason") == 3) return "the probe's Decode failed: " + field_str(fields, "error_description");
  // Remembered so that the checks after an attack can tell the probe's own ring from a mapping
  // that was left behind.
  if (key > 1) ring_.insert("/QZT_" + std::to_string(key));
  if (!release) return "";
  Body done(server_names());
  done.u32("shm_key", key);
  write(probe_, message(probe_, "ShmDone", 2, done.bytes));
  return "";
}

// One connection keeps its order, so an answer shows that the program has read the router events
// sent before this one. Only a change of the counter is tested, so its absolute value does not
// matter.
bool Target::routerRoundTrip(int ms) {
  uint32_t before = round_trips_;
  Body b(router_names());
  b.u32("requesting_plugin_id", 9).u32("my_plugin_id", 7).str("name", "cwd");
  if (!write(&router_, routerEvent("ForwardedRequestValueOfNameOnPlugin", b.bytes), ms)) return false;
  return waitFor([&] { return round_trips_ != before; }, ms);
}

// A value that cannot be read keeps the default of Usage, which the caller has to tell from a
// measured one.
Usage Target::usage() const {
  Usage u;
  if (pid_ <= 0) return u;
  std::string dir = "/proc/" + std::to_string(pid_);
  if (DIR *d = opendir((dir + "/fd").c_str())) {
    u.fds = 0;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') u.fds++;
    closedir(d);
  }
  std::istringstream status(read_file(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) u.hwm_kb = atol(line.c_str() + 6);
  }
  std::istringstream maps(read_file(dir + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find("/dev/shm/");
    // Skips the nine characters of /dev/shm/ and stops at the next blank, so /dev/shm/QZT_41007
    // gives /QZT_41007, and a mapping marked as deleted is still listed under its name.
    if (at != std::string::npos) u.shm_mappings.insert("/" + line.substr(at + 9, line.find(' ', at) - at - 9));
  }
  u.children = 0;
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
      // The process name stands in parentheses and may itself hold blanks or parentheses, so the
      // fields are counted from the last one: in "42 (a) b) S 7" the parent is 7.
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      // The state is not judged, so a child that has ended but was not reaped counts too.
      if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid_) u.children++;
    }
    closedir(d);
  }
  return u;
}

// The peak resident size starts again from the present one.
void Target::resetPeak() const {
  std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
  clear << "5";
}

}  // namespace hostile
