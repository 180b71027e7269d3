#include "hostile_attacks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace hostile {

namespace {

long long clock_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string items_body(const Names &n, const char *field, bool absent, unsigned count);

// Bytes a program that handles its input in linear time takes in time, with
// room for a loaded machine: two seconds and 4 MB a second on top, at the
// pace of the build.
int linear_ms(size_t bytes) { return allowed_ms(2000 + (int)(bytes / 4000)); }

bool send(Ctx &c, Conn *conn, const std::string &bytes) {
  c.sent += bytes.size();
  return c.t.write(conn, bytes, linear_ms(bytes.size()));
}

// The same for an attack whose point is the cost of its bytes: a program
// that does not take them in time has stalled.
std::string flood(Ctx &c, Conn *conn, const std::string &bytes) {
  if (send(c, conn, bytes) || !c.t.running() || conn->closed) return "";
  return "stalled: " + std::to_string(bytes.size()) + " bytes not taken within " +
         std::to_string(linear_ms(bytes.size())) + " ms";
}

// A call answered, or its connection closed, within a second; else how the
// program stalled.
std::string timed_call(Ctx &c, Conn *conn, const char *name, const std::string &body) {
  c.sent += body.size();
  long long began = clock_ms();
  bool answered = !c.t.call(conn, name, body, allowed_ms(1000)).empty();
  if (answered || conn->closed || !c.t.running()) return "";
  return "hang: no answer to " + std::string(name) + " within " + std::to_string(clock_ms() - began) + " ms";
}

// The flood, and then a call that must be answered: both within the time
// linear in the flood's bytes.
std::string flood_then_call(Ctx &c, Conn *conn, const std::string &bytes) {
  long long began = clock_ms();
  std::string stalled = flood(c, conn, bytes);
  if (!stalled.empty()) return stalled;
  int left = (int)std::max(100LL, began + linear_ms(bytes.size()) - clock_ms());
  if (!c.t.call(conn, "Configure", items_body(c.t.serverNames(), "tgt_options_in", false, 1), left).empty()) return "";
  return "stalled: " + std::to_string(bytes.size()) + " bytes not handled within " +
         std::to_string(linear_ms(bytes.size())) + " ms";
}

// A trace server's connection, past Initialize and Configure when asked.
Conn *server(Ctx &c, bool ready = true) {
  Conn *conn = c.t.openServer();
  if (conn != nullptr && ready) {
    c.t.initialize(conn);
    c.t.configure(conn);
  }
  return conn;
}

std::string control(Conn *conn, Target &t, uint32_t type, uint32_t id, const std::string &body) {
  Header h{conn->own_rn, conn->their_rn, t.nextSequence(conn), 0, type, id, 2, 0, 0};
  return frame(h, body);
}

// A call after an attack on a connection's NEGOTIATE, so that the drop
// cannot overtake the attack: answered (or the connection closed) within a
// second, or the program has stalled.
std::string follow_up(Ctx &c, Conn *conn) {
  Body b(c.t.serverNames());
  size_t at = b.open("init_data");
  b.u32("arch", 37);
  b.close(at);
  return timed_call(c, conn, "Initialize", b.bytes);
}

// The program's NEGOTIATE on a fresh connection, which is then answered
// by the attack.
Conn *unnegotiated_server(Ctx &c) {
  Conn *conn = c.t.openServer(false);
  if (conn == nullptr) return nullptr;
  for (int i = 0; i < 500 && conn->frames.empty() && !conn->closed; i++) c.t.pump(10);
  if (conn->frames.empty()) return nullptr;
  conn->peer.read(conn->frames.front().body);
  conn->frames.clear();
  return conn;
}

const char *const kNoConnection = "no trace-server connection";

// A configuration-items struct whose one item has its name before its type
// and a choices array announcing 0x80000000 strings before one long one;
// the whole body is about `total` bytes.
void runaway_items(Body *b, const char *field, size_t total) {
  size_t outer = b->open(field);
  b->u32("num", 1).u32(kCountId, 1);
  size_t item = b->open(kElementId);
  b->str("name", "runaway").u32("type", 2).u32("num_choices", 0x80000000u);
  size_t left = total > b->bytes.size() + 64 ? total - b->bytes.size() - 64 : 1;
  b->strings({std::string(left, 'c')}, 0x80000000u);
  b->close(item);
  b->close(outer);
}

std::string runaway_choices(Ctx &c, const char *message) {
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  Body b(c.t.serverNames());
  if (std::string(message) == "Configure") {
    runaway_items(&b, "tgt_options_in", 128 * 1024 * c.scale);
  } else {
    b.str("changed_item_name", "runaway");
    runaway_items(&b, "items_in", 128 * 1024 * c.scale);
  }
  std::string stalled = timed_call(c, conn, message, b.bytes);
  c.t.dropServer(conn);
  return stalled;
}

std::string configure_runaway_choices(Ctx &c) { return runaway_choices(c, "Configure"); }
std::string check_item_runaway_choices(Ctx &c) { return runaway_choices(c, "CheckConfigItemChange"); }

std::string negotiate_unclosed_struct(Ctx &c) {
  Conn *conn = unnegotiated_server(c);
  if (conn == nullptr) return kNoConnection;
  std::string text =
      "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x7fffffff )[ { id:0x0 name:DecodeResponse ";
  while (text.size() < 96 * 1024 * c.scale) text += "flags:0x2 ";
  send(c, conn, control(conn, c.t, kTypeControl, kNegotiateId, text));
  std::string stalled = follow_up(c, conn);
  c.t.dropServer(conn);
  return stalled;
}

std::string negotiate_unknown_names(Ctx &c) {
  Conn *conn = unnegotiated_server(c);
  if (conn == nullptr) return kNoConnection;
  unsigned n = 40000 * c.scale;
  char item[96];
  snprintf(item, sizeof item, "msgs:(0x%x )[ ", n);
  std::string text = std::string("name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] ") + item;
  for (unsigned i = 0; i < n; i++) {
    snprintf(item, sizeof item, "{ id:0x%x name:Unknown%08u flags:0x2 } ", i, i);
    text += item;
  }
  send(c, conn, control(conn, c.t, kTypeControl, kNegotiateId, text + " ] "));
  std::string stalled = follow_up(c, conn);
  c.t.dropServer(conn);
  return stalled;
}

std::string sync_flood(Ctx &c) {
  Conn *conn = server(c, false);
  if (conn == nullptr) return kNoConnection;
  std::string many;
  for (unsigned i = 0; i < 600000 * c.scale; i++) many += control(conn, c.t, kTypeSync, 0, "");
  std::string stalled = flood(c, conn, many);
  c.t.dropServer(conn);
  return stalled;
}

// While the program waits for the state manager's answer at start-up: 1024
// replies it never asked for, then small one-way messages flagged to be held
// during waits, then the answer.
std::string stray_replies_during_wait(Ctx &c) {
  Target &t = c.t;
  long long answered = 0;
  const unsigned replies = 1024, drops = 50000 * c.scale;
  Body drop(t.routerNames());
  drop.u32("serviceRN", 999).u32("remoteRN", 999);
  LaunchOptions options;
  // Registration follows once the burst is taken in; how soon after it is
  // checked against the run's own start-up time.
  size_t burst_bytes = replies * frame(Header(), "").size() + drops * frame(Header(), drop.bytes).size();
  options.step_ms = linear_ms(burst_bytes) + allowed_ms(2000);
  options.on_state_manager_request = [&] {
    std::string burst;
    for (uint32_t i = 0; i < replies; i++) {
      Header h{1, 2, t.nextSequence(&t.router()), 900000 + i, kTypeReply, kTypeReply, 0, 0, 0};
      burst += frame(h, "");
    }
    for (unsigned i = 0; i < drops; i++) {
      Header h{1, 2, t.nextSequence(&t.router()), 0, kTypeBinary, t.router().peer.msg("ConnectionDroppedEvent"),
               0x6, 0, 0};
      burst += frame(h, drop.bytes);
    }
    send(c, &t.router(), burst);
    answered = clock_ms();
  };
  std::string failed = t.start(options);
  c.stalled_ms = clock_ms() - answered;
  return failed.empty() ? "" : "start-up: " + failed;
}

// Past the 128 MiB bound of unclaimed messages the program closes the router
// connection, and a program whose router connection is gone ends normally:
// a send refused after that is what the bound is for.
std::string unclaimed_large_messages(Ctx &c) {
  Target &t = c.t;
  std::string big(48u << 20, 'u');
  for (int i = 0; i < 8; i++) {
    Header h{1, 6000, t.nextSequence(&t.router()), 0, kTypeBinary, 3, 2, 0, 0};
    if (!send(c, &t.router(), frame(h, big))) return "";
    Header r{1, 2, t.nextSequence(&t.router()), 800000u + (uint32_t)i, kTypeReply, kTypeReply, 0, 0, 0};
    if (!send(c, &t.router(), frame(r, big))) return "";
  }
  return "the program took 768 MiB of unclaimed messages without closing the connection";
}

// Calls answered with replies far bigger than themselves, never read: the
// replies waiting for the socket must stay within a bound of their own (as
// forwarding's 10 MiB), and the other connections must still be served.
std::string never_reading_caller(Ctx &c) {
  const long kQueuedKb = 64 * 1024;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  conn->unread = true;
  long rss_before = c.t.usage().rss_kb;
  Body b(c.t.serverNames());
  size_t at = b.open("tgt_options_in");
  b.u32("num", 0).u32(kCountId, 0);
  b.close(at);
  std::string calls;
  for (unsigned i = 0; i < 200000 * c.scale; i++) calls += c.t.message(conn, "Configure", 1, b.bytes);
  // A program that stops reading from this connection is sound: the writes
  // may then not all go through.
  c.sent += calls.size();
  c.t.write(conn, calls, 8000);
  std::string stalled = c.t.probe(allowed_ms(1000));
  long grown = c.t.usage().hwm_kb - rss_before;
  c.t.dropServer(conn);
  if (!stalled.empty()) return "stalled while a trace server does not read: " + stalled;
  if (grown > kQueuedKb) return "replies queued for a peer that does not read: +" + std::to_string(grown / 1024) + " MiB";
  return "";
}

std::string make_segment(uint32_t key, size_t bytes) {
  std::string name = "/QZT_" + std::to_string(key);
  shm_unlink(name.c_str());
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return "";
  bool sized = ftruncate(fd, (off_t)bytes) == 0;
  close(fd);
  return sized ? name : "";
}

// A trace server that stops reading while the program's answer to it waits
// for the socket (its Decode echoes an 8 MiB cookie), sends more meanwhile,
// and is dropped: nothing of it may stay.
std::string dropped_during_flush(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 46000 + (uint32_t)getpid() % 10000;
  std::string name = make_segment(key, 8 * 16);
  if (name.empty()) return "cannot make a segment";
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  conn->unread = true;
  std::string cookie = "{\"last_tid_write_address_value\":0,\"curr_tid\":0,\"curr_aid\":0,\"pad\":\"" +
                       std::string((8u << 20) * c.scale, 'x') + "\"}";
  Body b(t.serverNames());
  b.u32("shm_key", key).u32("packet_offset", 0).u32("num_packets", 8).u32("max_packets", 8);
  b.u8("first_chunk", 0).u8("last_chunk", 0).str("start_cookie", cookie);
  send(c, conn, t.message(conn, "Decode", 2, b.bytes));
  t.pump(300);
  Body done(t.serverNames());
  done.u32("shm_key", 7);
  for (int i = 0; i < 8; i++) send(c, conn, t.message(conn, "ShmDone", 2, done.bytes));
  t.pump(100);
  // The drop waits behind the answer; the trace server then reads again.
  t.sendDrop(conn);
  conn->unread = false;
  t.pump(1000);
  t.closeServer(conn);
  shm_unlink(name.c_str());
  return "";
}

std::string make_empty_segment(uint32_t key) {
  std::string name = "/QZT_" + std::to_string(key);
  shm_unlink(name.c_str());
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0 ? name : "";
}

// Decodes of a segment that opens but holds nothing, as a trace server
// leaves one between creating and sizing it.
std::string zero_length_segment(Ctx &c) {
  uint32_t key = 43000 + (uint32_t)getpid() % 10000;
  std::string name = make_empty_segment(key);
  if (name.empty()) return "cannot make the empty segment";
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  unsigned n = 64 * c.scale;
  for (unsigned i = 0; i < n; i++) {
    Body b(c.t.serverNames());
    b.u32("shm_key", key).u32("packet_offset", 0).u32("num_packets", i % 2).u32("max_packets", i % 2);
    b.u8("first_chunk", 1).u8("last_chunk", 0).str("start_cookie", "");
    send(c, conn, c.t.message(conn, "Decode", 2, b.bytes));
  }
  size_t seen = conn->decode_responses;
  for (int i = 0; i < 300 && conn->decode_responses < seen + n && !conn->closed; i++) c.t.pump(10);
  c.t.dropServer(conn);
  shm_unlink(name.c_str());
  return "";
}

std::string string_array(const Names &names, const char *field, const std::vector<const char *> &texts) {
  Body b(names);
  size_t at = b.open(field);
  b.u32("count", (uint32_t)texts.size()).u32(kCountId, (uint32_t)texts.size());
  for (const char *text : texts) {
    if (text == nullptr) b.null_str(kElementId);
    else b.str(kElementId, text);
  }
  b.close(at);
  return b.bytes;
}

std::string start_plugin(Ctx &c, const std::vector<const char *> &args) {
  Target &t = c.t;
  Body b(t.routerNames());
  b.bytes = string_array(t.routerNames(), "args", args);
  b.u32("cookie", 5).str("working_dir", "");
  b.bytes += string_array(t.routerNames(), "envs", {});
  send(c, &t.router(), t.routerEvent("StartPlugin", b.bytes));
  t.routerRoundTrip(3000);
  std::vector<std::string> seen = t.startEvents();
  for (const std::string &e : seen)
    if (e == "StartPluginEvent") return "";
  return t.running() ? "no StartPluginEvent came back" : "";
}

std::string start_plugin_absent_program(Ctx &c) {
  return start_plugin(c, {nullptr, "-a", "b", "-c", "d", "-e", "f"});
}

// The connect option taken as the value of a router option before it.
std::string connect_option_swallowed(Ctx &c) {
  LaunchOptions options;
  options.args_before = {"-sr_zone"};
  options.expect_connection = false;
  return c.t.start(options);
}

std::string shutdown_during_start_up(Ctx &c) {
  LaunchOptions options;
  options.shutdown_instead_of_id = true;
  std::string failed = c.t.start(options);
  if (!failed.empty()) return failed;
  c.t.waitEnd(5000);
  if (c.t.errorText().find("warning") != std::string::npos)
    return "a warning on an ordered end: " + c.t.errorText();
  return "";
}

std::string standard_input_closed(Ctx &c) {
  LaunchOptions options;
  options.stdin_closed = true;
  std::string failed = c.t.start(options);
  return failed.empty() ? "" : "start-up: " + failed;
}

// ---- absent strings, zero lengths, closes mid-way

void range(Body *b, bool absent_name) {
  size_t at = b->open(kElementId);
  b->u64("addr", 0x80000000ull).u64("size", 0x1000).u32("flags", 4).u32("file_offset", 0).u64("file_offset_64", 0);
  if (absent_name) b->null_str("host_exec_name");
  else b->str("host_exec_name", "/nonexistent/vmlinux");
  b->close(at);
}

std::string app_info_body(const Names &n, bool absent) {
  Body b(n);
  size_t info = b.open("app_info");
  b.u32("num_address_spaces", 1).u32(kCountId, 1);
  size_t space = b.open(kElementId);
  size_t id = b.open("_aid_tcs_id");
  for (uint32_t w : {0u, 0u, 8u, 0u}) put_le32(&b.bytes, w);
  b.close(id);
  if (absent) b.null_str("name").null_str("host_exec_name");
  else b.str("name", "kernel").str("host_exec_name", "vmlinux");
  b.u32("num_mem_ranges", 2).u32(kCountId, 2);
  range(&b, absent);
  range(&b, false);
  b.close(space);
  b.close(info);
  return b.bytes;
}

std::string items_body(const Names &n, const char *field, bool absent, unsigned count) {
  Body b(n);
  size_t outer = b.open(field);
  b.u32("num", count).u32(kCountId, count);
  for (unsigned i = 0; i < count; i++) {
    size_t item = b.open(kElementId);
    b.u32("type", i % 3);
    for (const char *s : {"name", "config_name", "help_key", "parent", "requires_name", "requires_value",
                          "default_value", "value"}) {
      if (absent) b.null_str(s);
      else if (std::string(s) == "name") b.str(s, "item" + std::to_string(i));
    }
    b.u32("num_choices", 2);
    if (absent) {
      b.u32(kCountId, 2).null_str(kElementId).null_str(kElementId);
    } else {
      b.strings({"a", "b"}, 2);
    }
    b.close(item);
  }
  if (absent) b.null_str("gui_label");
  b.close(outer);
  return b.bytes;
}

std::string decode_body(const Names &n, uint32_t key, bool absent) {
  Body b(n);
  b.u32("shm_key", key).u32("packet_offset", 0).u32("num_packets", 0).u32("max_packets", 0);
  b.u8("first_chunk", 1).u8("last_chunk", 1);
  if (absent) b.null_str("start_cookie").null_str("end_cookie").null_str("secondary_sync_cookie");
  else b.str("start_cookie", "");
  return b.bytes;
}

std::string service_absent_strings(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  const Names &n = t.serverNames();
  Body configure(n);
  configure.bytes = items_body(n, "tgt_options_in", true, 3);
  configure.null_str("utdl_string_in");
  Body check(n);
  check.null_str("changed_item_name");
  check.bytes += items_body(n, "items_in", true, 2);
  Body add(n);
  add.u64("aid", 0).u32("num", 1).u32(kCountId, 1);
  range(&add, true);
  c.sent += configure.bytes.size() + check.bytes.size() + add.bytes.size();
  if (t.call(conn, "Configure", configure.bytes).empty()) return "no reply to Configure";
  if (t.call(conn, "CheckConfigItemChange", check.bytes).empty()) return "no reply to CheckConfigItemChange";
  if (t.call(conn, "AppInfoUpdated", app_info_body(n, true)).empty()) return "no reply to AppInfoUpdated";
  send(c, conn, t.message(conn, "AddMemoryRanges", 2, add.bytes));
  send(c, conn, t.message(conn, "Decode", 2, decode_body(n, 1, true)));
  Body init(n);
  init.null_str("init_data");
  if (t.call(conn, "Initialize", init.bytes).empty()) return "no reply to Initialize";
  t.dropServer(conn);
  return "";
}

std::string router_absent_strings(Ctx &c) {
  Target &t = c.t;
  const Names &n = t.routerNames();
  std::vector<std::pair<const char *, std::string>> events;
  Body b(n);
  b.u32("requesting_plugin_id", 9).u32("my_plugin_id", 7).null_str("name");
  events.push_back({"ForwardedRequestValueOfNameOnPlugin", b.bytes});
  b = Body(n);
  b.u32("plugin_id", 9).null_str("name").null_str("value");
  events.push_back({"ValueOfNameOnPluginEvent", b.bytes});
  b = Body(n);
  b.null_str("serviceName").u32("localRN", 0).u8("wasFound", 1).u8("is_shared_object", 1).u8("wasAccepted", 1);
  b.u32("serviceRN", 0).u32("plugin_id", 3).u32("plugin_pid", 3).null_str("shared_object_name");
  b.u32("client_cookie", 0).null_str("error_msg");
  events.push_back({"ConnectionReplyEvent", b.bytes});
  b = Body(n);
  b.u32("cookie", 0).null_str("service_name").u32("plugin_id", 1).u8("found", 1);
  events.push_back({"PluginIdForServiceReplyEvent", b.bytes});
  b = Body(n);
  b.u32("cookie", 0).u32("pluginID", 3).null_str("errors");
  events.push_back({"PluginConnectedEvent", b.bytes});
  b = Body(n);
  b.null_str("hostname").u32("port", 0);
  events.push_back({"LocationEvent", b.bytes});
  b = Body(n);
  b.null_str("reason").u8("trace", 1).null_str("trace_filename").null_str("history_dir");
  b.u64("history_buf_size", ~0ull);
  events.push_back({"RequestLogDump", b.bytes});
  // A direct connection to an absent address: refused, nothing kept.
  b = Body(n);
  b.u32("requesting_plugin_id", 9).u32("requesting_plugin_pid", 1).u32("serviceRN", 100).u32("remoteRN", 777);
  b.bytes += string_array(n, "name_value_pairs", {nullptr, nullptr});
  b.u8("direct_connect", 1).u32("direct_connect_port", 1).null_str("direct_connect_addr");
  events.push_back({"ConnectionRequestedEvent", b.bytes});
  b = Body(n);
  b.u32("serviceRN", 100).u32("remoteRN", 777);
  events.push_back({"ConnectionDroppedEvent", b.bytes});
  for (const auto &e : events) send(c, &t.router(), t.routerEvent(e.first, e.second));
  return "";
}

// Then the router goes: the end must still be the normal one.
std::string start_plugin_absent_later_argument(Ctx &c) {
  std::string failed = start_plugin(c, {"/nonexistent/program", "-a", nullptr, "-c", "d", "-e", "f"});
  shutdown(c.t.router().fd, SHUT_RDWR);
  return failed;
}

// Connections that end in the middle of a frame: in its header, in its
// body, in a NEGOTIATE.
std::string closed_mid_frame(Ctx &c) {
  Target &t = c.t;
  for (int cut : {6, 60, 0}) {
    Conn *conn = cut == 0 ? unnegotiated_server(c) : server(c);
    if (conn == nullptr) return kNoConnection;
    std::string whole = cut == 0 ? control(conn, t, kTypeControl, kNegotiateId, "name:server vstamp:\"1\" tags:(0x2 )[ a b ] ")
                                 : t.message(conn, "Configure", 1, items_body(t.serverNames(), "tgt_options_in", false, 4));
    send(c, conn, whole.substr(0, cut == 0 ? whole.size() / 2 : (size_t)cut));
    t.pump(50);
    close(conn->fd);
    conn->fd = -1;
    t.dropServer(conn);
  }
  return "";
}

std::string router_closed_mid_frame(Ctx &c) {
  Target &t = c.t;
  Body b(t.routerNames());
  b.u32("plugin_id", 7);
  std::string whole = t.routerEvent("PluginId", b.bytes);
  send(c, &t.router(), whole.substr(0, 30));
  t.pump(50);
  shutdown(t.router().fd, SHUT_RDWR);
  return "";
}

// A header announcing the largest body, a little of it, then the close.
std::string announced_body_then_close(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  std::string head = t.message(conn, "Configure", 1, "");
  set_le32(&head, 4, 64u << 20);
  send(c, conn, head.substr(0, 44) + std::string(4096, '\0'));
  t.pump(100);
  close(conn->fd);
  conn->fd = -1;
  t.dropServer(conn);
  return "";
}

std::string invalid_headers(Ctx &c) {
  Target &t = c.t;
  for (uint32_t header_size : {0u, 31u, 4096u, 0xFFFFFFFFu}) {
    Conn *conn = server(c);
    if (conn == nullptr) return kNoConnection;
    std::string f = t.message(conn, "Configure", 1, "");
    set_le32(&f, 0, header_size);
    send(c, conn, f);
    t.pump(50);
    t.dropServer(conn);
  }
  return "";
}

// Zero-length bodies (not even the closing word) for every message id and
// for ids past the table.
std::string zero_length_bodies(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c, false);
  if (conn == nullptr) return kNoConnection;
  for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 200u, 0xFFFFFFF0u}) {
    for (uint32_t flags : {1u, 2u}) {
      Header h{conn->own_rn, conn->their_rn, t.nextSequence(conn), 0, kTypeBinary, id, flags, 0, 0};
      send(c, conn, frame(h, "", true));
    }
  }
  t.pump(100);
  t.dropServer(conn);
  return "";
}

std::string many_config_items(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  unsigned n = 4096 * c.scale;
  std::string items = items_body(t.serverNames(), "tgt_options_in", false, n);
  c.sent += items.size();
  if (t.call(conn, "Configure", items, allowed_ms(20000)).empty()) return "no reply to Configure";
  Body check(t.serverNames());
  check.str("changed_item_name", "item1");
  check.bytes += items_body(t.serverNames(), "items_in", false, n);
  c.sent += check.bytes.size();
  if (t.call(conn, "CheckConfigItemChange", check.bytes, allowed_ms(20000)).empty()) return "no reply to CheckConfigItemChange";
  t.dropServer(conn);
  return "";
}

std::string log_dump_huge_buffer(Ctx &c) {
  Target &t = c.t;
  Body b(t.routerNames());
  b.str("reason", "asked").u8("trace", 0).str("trace_filename", "").str("history_dir", "/nonexistent");
  b.u64("history_buf_size", 0xFFFFFFFFull);
  send(c, &t.router(), t.routerEvent("RequestLogDump", b.bytes));
  return "";
}

std::string several_trace_servers(Ctx &c) {
  std::vector<Conn *> conns;
  for (unsigned i = 0; i < 16 * c.scale; i++) {
    Conn *conn = server(c);
    if (conn == nullptr) return kNoConnection;
    conns.push_back(conn);
  }
  for (Conn *conn : conns) c.t.dropServer(conn);
  return "";
}

// Good messages of every kind with random bytes changed, cut or added.
std::string mutated_messages(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  const Names &n = t.serverNames();
  std::vector<std::pair<const char *, std::string>> good;
  Body init(n);
  size_t at = init.open("init_data");
  init.u32("arch", 37).u8("bigendian", 1).u8("bigendian_code", 1).u32("os", 10);
  init.close(at);
  good.push_back({"Initialize", init.bytes});
  good.push_back({"Configure", items_body(n, "tgt_options_in", false, 3)});
  good.push_back({"AppInfoUpdated", app_info_body(n, false)});
  Body check(n);
  check.str("changed_item_name", "item1");
  check.bytes += items_body(n, "items_in", false, 2);
  good.push_back({"CheckConfigItemChange", check.bytes});
  Body add(n);
  add.u64("aid", 0).u32("num", 1).u32(kCountId, 1);
  range(&add, false);
  good.push_back({"AddMemoryRanges", add.bytes});
  good.push_back({"Decode", decode_body(n, 1, false)});
  Body lookup(n);
  lookup.u32("num_address_pairs", 2).words("start_addresses", {0x123456789ull, 2}, true);
  lookup.words("end_addresses", {0x223456789ull, 4}, true);
  good.push_back({"SymbolLookupResult", lookup.bytes});
  Body done(n);
  done.u32("shm_key", 12345);
  good.push_back({"ShmDone", done.bytes});
  std::string all;
  for (unsigned i = 0; i < 200 * c.scale; i++) {
    const auto &pick = good[c.rng() % good.size()];
    std::string body = pick.second;
    switch (c.rng() % 3) {
      case 0:
        for (unsigned k = 1 + (unsigned)(c.rng() % 8); k > 0 && !body.empty(); k--) body[c.rng() % body.size()] = (char)c.rng();
        break;
      case 1:
        body.resize(body.empty() ? 0 : c.rng() % body.size());
        break;
      default: {
        std::string word;
        put_le32(&word, (uint32_t)c.rng());
        body.insert(body.empty() ? 0 : (c.rng() % body.size()) & ~(size_t)3, word);
      }
    }
    std::string name = pick.first;
    bool is_call = name != "AddMemoryRanges" && name != "Decode" && name != "SymbolLookupResult" && name != "ShmDone";
    all += t.message(conn, name, is_call ? 1 : 2, body);
  }
  send(c, conn, all);
  t.pump(200);
  t.dropServer(conn);
  return "";
}

// Counts past what a segment holds, and past 32 bits: each Decode is still
// answered.
std::string decode_overflowing_ranges(Ctx &c) {
  uint32_t key = 44000 + (uint32_t)getpid() % 10000;
  std::string name = make_segment(key, 8 * 16);
  if (name.empty()) return "cannot make a segment";
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  const uint32_t cases[][3] = {{0xFFFFFFFFu, 2, 8}, {4, 0xFFFFFFFFu, 8}, {0, 4, 0xFFFFFFFFu},
                               {0x80000000u, 0x80000000u, 0x80000000u}, {0, 0, 0}, {8, 0, 8}};
  size_t seen = conn->decode_responses;
  for (const auto &k : cases) {
    Body b(c.t.serverNames());
    b.u32("shm_key", key).u32("packet_offset", k[0]).u32("num_packets", k[1]).u32("max_packets", k[2]);
    b.u8("first_chunk", 1).u8("last_chunk", 1).str("start_cookie", "");
    send(c, conn, c.t.message(conn, "Decode", 2, b.bytes));
  }
  size_t want = sizeof cases / sizeof cases[0];
  for (int i = 0; i < 200 && conn->decode_responses < seen + want && !conn->closed; i++) c.t.pump(10);
  size_t answered = conn->decode_responses - seen;
  c.t.dropServer(conn);
  shm_unlink(name.c_str());
  return answered >= want ? "" : std::to_string(answered) + " of " + std::to_string(want) + " Decodes answered";
}

// A frame as ours, with a header of another size: shorter ones lose their
// last words, longer ones carry zeros.
std::string with_header_size(std::string whole, uint32_t size) {
  std::string head = whole.substr(0, 44), body = whole.substr(44);
  head.resize(size, '\0');
  set_le32(&head, 0, size);
  return head + body;
}

std::string odd_header_sizes(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c, false);
  if (conn == nullptr) return kNoConnection;
  Body init(t.serverNames());
  size_t at = init.open("init_data");
  init.u32("arch", 37);
  init.close(at);
  for (uint32_t size : {36u, 128u}) {
    uint32_t seq = 0;
    send(c, conn, with_header_size(t.message(conn, "Initialize", 1, init.bytes, &seq), size));
    bool answered = false;
    for (int i = 0; i < 200 && !answered && !conn->closed; i++) {
      t.pump(10);
      for (const Frame &f : conn->frames) answered = answered || (f.h.type == kTypeReply && f.h.answered == seq);
    }
    if (!answered) return "no reply to an Initialize with a " + std::to_string(size) + "-byte header";
  }
  Body done(t.serverNames());
  done.u32("shm_key", 7);
  send(c, conn, with_header_size(t.message(conn, "ShmDone", 2, done.bytes), 32));
  t.dropServer(conn);
  return "";
}

// One address space with many ranges, then `adds` small additions to it.
std::string memory_ranges(Ctx &c, unsigned adds) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  const Names &n = t.serverNames();
  unsigned count = 8192 * c.scale;
  Body b(n);
  size_t info = b.open("app_info");
  b.u32("num_address_spaces", 1).u32(kCountId, 1);
  size_t space = b.open(kElementId);
  b.str("name", "kernel").u32("num_mem_ranges", count).u32(kCountId, count);
  for (unsigned i = 0; i < count; i++) range(&b, false);
  b.close(space);
  b.close(info);
  c.sent += b.bytes.size();
  if (t.call(conn, "AppInfoUpdated", b.bytes, allowed_ms(5000)).empty()) return "no reply to AppInfoUpdated";
  Body add(n);
  add.u64("aid", 0).u32("num", 8).u32(kCountId, 8);
  for (int i = 0; i < 8; i++) range(&add, false);
  std::string burst;
  for (unsigned i = 0; i < adds * c.scale; i++) burst += t.message(conn, "AddMemoryRanges", 2, add.bytes);
  std::string stalled = flood_then_call(c, conn, burst);
  t.dropServer(conn);
  return stalled;
}

std::string many_memory_ranges(Ctx &c) { return memory_ranges(c, 1000); }
std::string ranges_in_small_messages(Ctx &c) { return memory_ranges(c, 16000); }

std::string renegotiate_midway(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  send(c, conn, control(conn, t, kTypeControl, kNegotiateId, "name:server vstamp:\"2\" flags:0x0 tags:(0x0 )[  ] msgs:(0x0 )[  ] "));
  send(c, conn, t.message(conn, "Decode", 2, decode_body(t.serverNames(), 1, false)));
  t.call(conn, "Configure", items_body(t.serverNames(), "tgt_options_in", false, 2), 1000);
  t.dropServer(conn);
  return "";
}

std::string messages_before_negotiate(Ctx &c) {
  Target &t = c.t;
  Conn *conn = unnegotiated_server(c);
  if (conn == nullptr) return kNoConnection;
  // Our message ids are not known to this side before our NEGOTIATE: the
  // program's table gives them.
  conn->peer.msg_ids = {{"Configure", 3}, {"Decode", 4}, {"Initialize", 5}};
  Body init(t.serverNames());
  size_t at = init.open("init_data");
  init.u32("arch", 37);
  init.close(at);
  send(c, conn, t.message(conn, "Initialize", 1, init.bytes));
  send(c, conn, t.message(conn, "Decode", 2, decode_body(t.serverNames(), 1, false)));
  t.pump(100);
  t.dropServer(conn);
  return "";
}

// A socket bound to a free loopback port, with the address.
int bound_loopback(sockaddr_in *address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  *address = {};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *address;
  bind(fd, (sockaddr *)address, sizeof *address);
  getsockname(fd, (sockaddr *)address, &len);
  return fd;
}

// Connections whose NEGOTIATE never comes, and direct connections to a port
// that never accepts and to one that refuses: the probe is served meanwhile
// and nothing stays once they are dropped.
std::string waiting_connections(Ctx &c) {
  Target &t = c.t;
  std::vector<Conn *> waiting;
  for (int i = 0; i < 16; i++) {
    Conn *conn = t.openServer(false);
    if (conn == nullptr) return kNoConnection;
    waiting.push_back(conn);
  }
  sockaddr_in silent_address, refused_address;
  int silent = bound_loopback(&silent_address), refused = bound_loopback(&refused_address);
  int silent_port = ntohs(silent_address.sin_port), refused_port = ntohs(refused_address.sin_port);
  listen(silent, 16);
  close(refused);
  t.requestConnection(901, silent_port);
  t.requestConnection(902, refused_port);
  t.pump(300);
  std::string stalled = t.probe(allowed_ms(1000));
  for (Conn *conn : waiting) t.dropServer(conn);
  for (uint32_t rn : {901u, 902u}) {
    Body b(t.routerNames());
    b.u32("serviceRN", 100).u32("remoteRN", rn);
    send(c, &t.router(), t.routerEvent("ConnectionDroppedEvent", b.bytes));
  }
  t.routerRoundTrip(2000);
  close(silent);
  return stalled.empty() ? "" : "stalled by waiting connections: " + stalled;
}

// A direct connection to a port whose queue of connections to accept is
// full: the system drops the program's connection attempts, so the
// connection is never made. The program refuses it after its own limit
// (10 s) instead of the system's time-out of minutes, during which it served
// nothing else.
std::string direct_connection_never_made(Ctx &c) {
  Target &t = c.t;
  sockaddr_in a;
  int full = bound_loopback(&a);
  listen(full, 0);
  // One connection that is never accepted fills a queue of none.
  int queued = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(queued, (sockaddr *)&a, sizeof a);
  pollfd made = {queued, POLLOUT, 0};
  poll(&made, 1, 1000);
  t.requestConnection(903, ntohs(a.sin_port));
  // Between the program's own limit and the system's two minutes, whatever
  // the build and the load.
  bool served = t.routerRoundTrip(60000);
  close(queued);
  close(full);
  return served ? "" : "the router's requests waited for a connection that is never made";
}

// A burst of small one-way messages, handled one by one.
std::string one_way_flood(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  Body done(t.serverNames());
  done.u32("shm_key", 7);
  std::string burst;
  for (unsigned i = 0; i < 50000 * c.scale; i++) burst += t.message(conn, "ShmDone", 2, done.bytes);
  std::string stalled = flood_then_call(c, conn, burst);
  t.dropServer(conn);
  return stalled;
}

// Cookies nested past any sensible depth, and one of a mebibyte.
std::string deep_and_long_cookies(Ctx &c) {
  Target &t = c.t;
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  size_t n = 100000 * c.scale;
  std::string long_cookie = "{\"last_tid_write_address_value\":0,\"curr_tid\":0,\"curr_aid\":0,\"pad\":\"" +
                            std::string(1u << 20, 'x') + "\"}";
  size_t seen = conn->decode_responses;
  for (const std::string &cookie : {std::string(n, '['), std::string(n / 2, '{'), long_cookie}) {
    Body b(t.serverNames());
    b.u32("shm_key", 1).u32("packet_offset", 0).u32("num_packets", 0).u32("max_packets", 0);
    b.u8("first_chunk", 0).u8("last_chunk", 0).str("start_cookie", cookie);
    send(c, conn, t.message(conn, "Decode", 2, b.bytes));
  }
  for (int i = 0; i < 300 && conn->decode_responses < seen + 3 && !conn->closed; i++) t.pump(10);
  size_t answered = conn->decode_responses - seen;
  t.dropServer(conn);
  return answered >= 3 ? "" : std::to_string(answered) + " of 3 Decodes answered";
}

// With logging on, every message of a later connection is logged to the
// router: a Configure of 4096 items becomes a record far larger than it.
std::string logged_configure(Ctx &c) {
  Target &t = c.t;
  send(c, &t.router(), t.routerEvent("StartLogging", ""));
  t.routerRoundTrip(2000);
  return many_config_items(c);
}

// Decodes still waiting for their turn when their connection is dropped:
// ones that fail on their cookies, and one whose answer echoes a long one.
std::string decode_then_drop(Ctx &c) {
  Target &t = c.t;
  std::string long_cookie = "{\"last_tid_write_address_value\":0,\"curr_tid\":0,\"curr_aid\":0,\"pad\":\"" +
                            std::string(1u << 20, 'x') + "\"}";
  for (unsigned round = 0; round < 4 * c.scale; round++) {
    Conn *conn = server(c);
    if (conn == nullptr) return kNoConnection;
    std::string decodes;
    for (const std::string &cookie : {std::string(100000, '['), std::string(50000, '{'), long_cookie}) {
      Body b(t.serverNames());
      b.u32("shm_key", 1).u32("packet_offset", 0).u32("num_packets", 0).u32("max_packets", 0);
      b.u8("first_chunk", 0).u8("last_chunk", 0).str("start_cookie", cookie);
      decodes += t.message(conn, "Decode", 2, b.bytes);
    }
    send(c, conn, decodes);
    t.dropServer(conn);
  }
  return "";
}

// Trace servers that go while the packet buffers their decodes named are
// still theirs (no ShmDone): the buffers go with them.
std::string unreleased_buffers_then_drop(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 47000 + (uint32_t)getpid() % 10000;
  std::string name = make_segment(key, 8 * 16);
  if (name.empty()) return "cannot make a segment";
  std::string problem;
  for (unsigned round = 0; round < 4 * c.scale && problem.empty(); round++) {
    Conn *conn = server(c);
    if (conn == nullptr) return kNoConnection;
    size_t seen = conn->decode_responses;
    for (int i = 0; i < 2; i++) {
      Body b(t.serverNames());
      b.u32("shm_key", key).u32("packet_offset", 0).u32("num_packets", 8).u32("max_packets", 8);
      b.u8("first_chunk", 1).u8("last_chunk", 0).str("start_cookie", "");
      send(c, conn, t.message(conn, "Decode", 2, b.bytes));
    }
    for (int i = 0; i < 300 && conn->decode_responses < seen + 2 && !conn->closed; i++) t.pump(10);
    if (conn->decode_responses < seen + 2) problem = "Decodes not answered";
    t.dropServer(conn);
  }
  shm_unlink(name.c_str());
  return problem;
}

// The trace server owns its segments: it may cut one to nothing while
// Decodes of it wait for their turn.
std::string segment_truncated_under_decode(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 48000 + (uint32_t)getpid() % 10000;
  const unsigned packets = 4096;
  std::string name = make_segment(key, packets * 16);
  if (name.empty()) return "cannot make a segment";
  int fd = shm_open(name.c_str(), O_RDWR, 0);
  auto *words = (uint64_t *)mmap(nullptr, packets * 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (words == MAP_FAILED) return "cannot map the segment";
  for (uint64_t i = 0; i < packets; i++) words[i] = 0x5678ull << 32 | i, words[packets + i] = i;
  munmap(words, packets * 16);
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  std::string decodes;
  for (int i = 0; i < 16; i++) {
    Body b(t.serverNames());
    b.u32("shm_key", key).u32("packet_offset", 0).u32("num_packets", packets).u32("max_packets", packets);
    b.u8("first_chunk", 1).u8("last_chunk", 0).str("start_cookie", "");
    decodes += t.message(conn, "Decode", 2, b.bytes);
  }
  size_t seen = conn->decode_responses;
  send(c, conn, decodes);
  for (int i = 0; i < 300 && conn->decode_responses == seen && !conn->closed; i++) t.pump(1);
  if (ftruncate(fd, 0) != 0) return "cannot cut the segment";
  close(fd);
  for (int i = 0; i < 300 && conn->decode_responses < seen + 16 && !conn->closed && t.running(); i++) t.pump(10);
  shm_unlink(name.c_str());
  if (t.running()) t.dropServer(conn);
  return "";
}

// The packet buffers are the trace server's to read: it may cut one to
// nothing and hand it back, so that the next decode writes into it.
std::string packet_buffer_truncated(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 49000 + (uint32_t)getpid() % 10000;
  const unsigned packets = 4096;
  std::string name = make_segment(key, packets * 16);
  if (name.empty()) return "cannot make a segment";
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  std::string problem;
  for (unsigned round = 0; round < 4 * c.scale && problem.empty(); round++) {
    std::set<std::string> known = t.answeredSegments();
    size_t seen = conn->decode_responses;
    Body b(t.serverNames());
    b.u32("shm_key", key).u32("packet_offset", 0).u32("num_packets", packets).u32("max_packets", packets);
    b.u8("first_chunk", 1).u8("last_chunk", 0).str("start_cookie", "");
    send(c, conn, t.message(conn, "Decode", 2, b.bytes));
    for (int i = 0; i < 300 && conn->decode_responses == seen && !conn->closed && t.running(); i++) t.pump(10);
    if (conn->decode_responses == seen) problem = "Decode not answered";
    for (const std::string &segment : t.answeredSegments()) {
      if (known.count(segment) != 0) continue;
      int fd = shm_open(segment.c_str(), O_RDWR, 0);
      if (fd >= 0 && ftruncate(fd, 0) != 0) problem = "cannot cut a packet buffer";
      if (fd >= 0) close(fd);
      Body done(t.serverNames());
      done.u32("shm_key", (uint32_t)atoi(segment.c_str() + 5));
      send(c, conn, t.message(conn, "ShmDone", 2, done.bytes));
    }
  }
  shm_unlink(name.c_str());
  if (t.running()) t.dropServer(conn);
  return problem;
}

// A segment of `packets` raw words of 0x5678 << 32 | i and as many
// timestamps, for Decodes that decode.
std::string make_trace_segment(uint32_t key, unsigned packets) {
  std::string name = make_segment(key, packets * 16);
  int fd = name.empty() ? -1 : shm_open(name.c_str(), O_RDWR, 0);
  auto *words = fd < 0 ? (uint64_t *)MAP_FAILED
                       : (uint64_t *)mmap(nullptr, packets * 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd >= 0) close(fd);
  if (words == MAP_FAILED) return "";
  for (uint64_t i = 0; i < packets; i++) words[i] = 0x5678ull << 32 | i, words[packets + i] = i;
  munmap(words, packets * 16);
  return name;
}

std::string decode_message(Target &t, Conn *conn, uint32_t key, unsigned offset, unsigned packets, unsigned max,
                           const std::string &cookie = "") {
  Body b(t.serverNames());
  b.u32("shm_key", key).u32("packet_offset", offset).u32("num_packets", packets).u32("max_packets", max);
  b.u8("first_chunk", cookie.empty() ? 1 : 0).u8("last_chunk", 0).str("start_cookie", cookie);
  return t.message(conn, "Decode", 2, b.bytes);
}

// Trace servers that each send a burst of Decodes in one write, all of one
// segment, so that many Decodes wait at once.
struct Crowd {
  std::vector<Conn *> conns;
  size_t answers_before = 0;
  size_t answered() const {
    size_t n = 0;
    for (Conn *conn : conns) n += conn->decode_responses;
    return n;
  }
};

std::string connect_crowd(Ctx &c, Crowd *crowd, unsigned servers) {
  for (unsigned i = 0; i < servers; i++) {
    Conn *conn = server(c);
    if (conn == nullptr) return kNoConnection;
    crowd->conns.push_back(conn);
  }
  return "";
}

// Sends each connection its burst and reads until every Decode is answered;
// the most descriptors the program held meanwhile go to *peak_fds.
std::string burst_and_answer(Ctx &c, Crowd *crowd, uint32_t key, unsigned per_server, int *peak_fds) {
  Target &t = c.t;
  crowd->answers_before = crowd->answered();
  for (Conn *conn : crowd->conns) {
    std::string burst;
    for (unsigned i = 0; i < per_server; i++) burst += decode_message(t, conn, key, 0, 8, 8);
    if (!send(c, conn, burst)) return "a burst was not taken";
  }
  size_t expected = crowd->answers_before + crowd->conns.size() * per_server;
  long long end = clock_ms() + linear_ms(c.sent) + allowed_ms(10000);
  while (crowd->answered() < expected && t.running() && clock_ms() < end) {
    t.pump(10);
    *peak_fds = std::max(*peak_fds, t.usage().fds);
  }
  if (!t.running()) return "the program ended";
  if (crowd->answered() < expected)
    return std::to_string(expected - crowd->answered()) + " of " + std::to_string(expected) + " Decodes not answered";
  return "";
}

// 40 trace servers, each a burst of 60 Decodes in one write, against a
// program that may hold 256 descriptors: the waiting Decodes hold none, so
// the program holds its connections and their packet rings, and serves.
std::string decode_crowd(Ctx &c) {
  LaunchOptions options;
  options.open_files = 256;
  std::string failed = c.t.start(options);
  if (!failed.empty()) return "start-up: " + failed;
  uint32_t key = 45000 + (uint32_t)getpid() % 10000;
  std::string name = make_trace_segment(key, 8);
  if (name.empty()) return "cannot make a segment";
  const unsigned servers = 40;
  const int before = c.t.usage().fds;
  Crowd crowd;
  std::string problem = connect_crowd(c, &crowd, servers);
  int peak = before;
  if (problem.empty()) problem = burst_and_answer(c, &crowd, key, 60 * c.scale, &peak);
  shm_unlink(name.c_str());
  // Each connection, and the two segments of its packet ring.
  const int bound = before + 3 * (int)servers + 8;
  if (problem.empty() && peak > bound)
    problem = "descriptors " + std::to_string(before) + " -> " + std::to_string(peak) + " (bound " +
              std::to_string(bound) + ")";
  for (Conn *conn : crowd.conns)
    if (c.t.running()) c.t.dropServer(conn);
  return problem;
}

// The program's messages go to the command pane of the trace server that
// Initialized last. That one pauses its reading for a while, as a busy trace
// server may, while another sends Decodes whose cookies fail to parse, each
// failure a message of about 8 KiB: the paused one is a live peer and must
// keep its connection; every Decode is answered.
std::string pane_flood_onto_a_paused_reader(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 62000 + (uint32_t)getpid() % 3000;
  std::string name = make_trace_segment(key, 8);
  if (name.empty()) return "cannot make a segment";
  Conn *flooder = server(c);
  Conn *paused = server(c);
  if (flooder == nullptr || paused == nullptr) return kNoConnection;
  paused->unread = true;
  const std::string cookie(990, '[');
  const unsigned rounds = 256 * c.scale, per_round = 16;
  std::string problem;
  size_t seen = flooder->decode_responses;
  for (unsigned r = 0; r < rounds && problem.empty(); r++) {
    std::string burst;
    for (unsigned i = 0; i < per_round; i++) burst += decode_message(t, flooder, key, 0, 8, 8, cookie);
    if (!send(c, flooder, burst)) problem = "a burst was not taken";
    seen += per_round;
    long long end = clock_ms() + allowed_ms(10000);
    while (problem.empty() && flooder->decode_responses < seen && t.running() && clock_ms() < end) t.pump(10);
    if (flooder->decode_responses < seen) problem = "Decodes not answered in round " + std::to_string(r);
  }
  shm_unlink(name.c_str());
  paused->unread = false;
  if (problem.empty() && t.call(paused, "Configure", items_body(t.serverNames(), "tgt_options_in", false, 1),
                                allowed_ms(30000))
                             .empty())
    problem = paused->closed ? "the paused trace server's connection was closed" : "the paused trace server got no reply";
  for (Conn *conn : {flooder, paused})
    if (t.running()) t.dropServer(conn);
  return problem;
}

// With logging on, every message of a trace server's connection is logged
// to the router. The router stops reading while a trace server on a direct
// connection goes on decoding: its Decodes are answered as before, and the
// records meant for the router do not make the program close the router
// connection; once the router reads again it is answered.
std::string logged_decodes_while_the_router_does_not_read(Ctx &c) {
  Target &t = c.t;
  std::string failed = t.start();
  if (!failed.empty()) return "start-up: " + failed;
  send(c, &t.router(), t.routerEvent("StartLogging", ""));
  t.routerRoundTrip(2000);
  uint32_t key = 65000 + (uint32_t)getpid() % 3000;
  std::string name = make_trace_segment(key, 8);
  if (name.empty()) return "cannot make a segment";
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  t.router().unread = true;
  const unsigned rounds = 640 * c.scale, per_round = 16;
  std::string problem;
  size_t seen = conn->decode_responses;
  for (unsigned r = 0; r < rounds && problem.empty() && t.running(); r++) {
    std::string burst;
    for (unsigned i = 0; i < per_round; i++) burst += decode_message(t, conn, key, 0, 8, 8);
    if (!send(c, conn, burst)) problem = "a burst was not taken";
    seen += per_round;
    long long end = clock_ms() + allowed_ms(10000);
    while (problem.empty() && conn->decode_responses < seen && t.running() && clock_ms() < end) t.pump(10);
    if (conn->decode_responses < seen) problem = "Decodes not answered in round " + std::to_string(r);
    for (const Frame &f : conn->frames) {
      if (f.h.type != kTypeBinary || f.h.id != 0) continue;
      Body done(t.serverNames());
      done.u32("shm_key", field_u32(read_fields(f.body, conn->peer), "shm_key"));
      send(c, conn, t.message(conn, "ShmDone", 2, done.bytes));
    }
    conn->frames.clear();
  }
  shm_unlink(name.c_str());
  t.router().unread = false;
  if (!t.running()) return "the program ended: " + t.errorText();
  if (problem.empty() && !t.routerRoundTrip(allowed_ms(30000))) problem = "no round trip once the router reads";
  if (t.running()) t.dropServer(conn);
  return problem;
}

// What one trace server of the crowd below sends after Initialize: Decodes
// of a good segment (g) and of missing keys (m, answered with the key in the
// error), Initializes sent without waiting for their replies (I), and whether
// the connection is dropped right after its burst.
struct OwedScript {
  const char *sends;
  bool dropped;
};

// The answer a Decode got, as a letter: its own key's error (m), packets (g),
// refused (f), cancelled (c); '?' for an answer that is none of these, or
// another Decode's.
char owed_letter(const std::map<std::string, std::string> &fields, uint32_t missing_key) {
  std::string error = field_str(fields, "error_description");
  if (error.rfind("Decode refused", 0) == 0) return 'f';
  if (error.rfind("Decode cancelled", 0) == 0) return 'c';
  if (error.empty()) return missing_key == 0 ? 'g' : '?';
  std::string own = "segment " + std::to_string(missing_key) + " cannot be opened";
  return missing_key != 0 && error.find(own) != std::string::npos ? 'm' : '?';
}

// A crowd of trace servers, each owing more answers than may wait, some
// sending Initialize or dropped in the middle: on every connection each
// Decode is answered exactly once, in the order the Decodes came (a missing
// key's answer names its own key), and the program serves on.
std::string owed_answers_in_a_crowd(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 58000 + (uint32_t)getpid() % 4000;
  std::string name = make_trace_segment(key, 8);
  if (name.empty()) return "cannot make a segment";
  static const OwedScript scripts[] = {
      {"mgmmgmmgmmgmmgmmgmmgmm", false},
      {"mmmmmmIgmgmmmmmmmmmmmmmmmmmm", false},
      {"gmmmmmmmmmmmmmmmmmIIgmm", false},
      {"mgmgmgmgmgmgmgmgmgmg", true},
  };
  const unsigned servers = 32;
  std::string problem;
  std::vector<Conn *> conns;
  std::vector<std::vector<uint32_t>> keys(servers);
  for (unsigned i = 0; i < servers && problem.empty(); i++) {
    Conn *conn = server(c);
    if (conn == nullptr) return kNoConnection;
    conns.push_back(conn);
  }
  c.rings = servers;
  for (unsigned i = 0; i < servers && problem.empty(); i++) {
    std::string burst;
    for (const char *at = scripts[i % 4].sends; *at != '\0'; at++) {
      if (*at == 'I') {
        Body b(t.serverNames());
        size_t init = b.open("init_data");
        b.u32("arch", 37).u8("bigendian", 0).u8("bigendian_code", 0);
        b.close(init);
        burst += t.message(conns[i], "Initialize", 1, b.bytes);
        continue;
      }
      uint32_t missing = *at == 'm' ? 0x7E000000u + ((uint32_t)getpid() % 1000) * 10000 + i * 100 +
                                          (uint32_t)keys[i].size()
                                    : 0;
      keys[i].push_back(missing);
      burst += decode_message(t, conns[i], missing != 0 ? missing : key, 0, 8, 8);
    }
    if (!send(c, conns[i], burst)) problem = "a burst was not taken";
  }
  for (unsigned i = 0; i < servers && problem.empty(); i++)
    if (scripts[i % 4].dropped) t.sendDrop(conns[i]);
  auto all_answered = [&] {
    for (unsigned i = 0; i < servers; i++)
      if (!scripts[i % 4].dropped && conns[i]->decode_responses < keys[i].size()) return false;
    return true;
  };
  long long end = clock_ms() + linear_ms(c.sent) + allowed_ms(10000);
  while (problem.empty() && !all_answered() && t.running() && clock_ms() < end) t.pump(10);
  if (!t.running()) return "the program ended";
  for (unsigned i = 0; i < servers && problem.empty(); i++) {
    std::string letters, odd;
    for (const Frame &f : conns[i]->frames) {
      if (f.h.type != kTypeBinary || f.h.id != 0) continue;
      size_t n = letters.size();
      auto fields = read_fields(f.body, conns[i]->peer);
      letters += n < keys[i].size() ? owed_letter(fields, keys[i][n]) : '+';
      if (odd.empty() && letters.back() != 'm' && letters.back() != 'g')
        odd = ", answer " + std::to_string(n) + " said \"" + field_str(fields, "error_description") + "\"";
    }
    bool dropped = scripts[i % 4].dropped;
    bool whole = dropped ? letters.size() <= keys[i].size() : letters.size() == keys[i].size();
    if (!whole || letters.find_first_of("?+") != std::string::npos)
      problem =
          "trace server " + std::to_string(i) + " sent " + scripts[i % 4].sends + ", was answered " + letters + odd;
  }
  shm_unlink(name.c_str());
  for (unsigned i = 0; i < servers; i++) {
    if (scripts[i % 4].dropped)
      t.closeServer(conns[i]);
    else if (t.running())
      t.dropServer(conns[i]);
  }
  return problem;
}

// The packet rings of a crowd cut under the decoder while Decodes of many
// connections wait: 30 of 40 trace servers have their rings, the crowd
// sends its bursts, every packet segment answered meanwhile is cut to
// nothing and handed back, and each sends one more Decode. A cut never ends
// the program, however many segments it holds.
std::string cut_rings_in_a_crowd(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 52000 + (uint32_t)getpid() % 10000;
  std::string name = make_trace_segment(key, 8);
  if (name.empty()) return "cannot make a segment";
  Crowd crowd;
  std::string problem = connect_crowd(c, &crowd, 40);
  c.rings = crowd.conns.size();
  int peak = 0;
  std::set<std::string> known = t.answeredSegments();
  Crowd first = crowd;
  first.conns.resize(30);
  if (problem.empty()) problem = burst_and_answer(c, &first, key, 1, &peak);
  if (problem.empty()) problem = burst_and_answer(c, &crowd, key, 60 * c.scale, &peak);
  std::vector<uint32_t> cut;
  for (const std::string &segment : t.answeredSegments()) {
    if (problem.empty() && known.count(segment) == 0 && t.ringSegments().count(segment) == 0 &&
        t.isAnsweredSegment(segment)) {
      int fd = shm_open(segment.c_str(), O_RDWR, 0);
      if (fd >= 0 && ftruncate(fd, 0) == 0) cut.push_back((uint32_t)atoi(segment.c_str() + 5));
      if (fd >= 0) close(fd);
    }
  }
  if (problem.empty() && cut.empty()) problem = "no packet segment to cut";
  for (Conn *conn : crowd.conns) {
    if (!problem.empty()) break;
    for (uint32_t done : cut) {
      Body b(t.serverNames());
      b.u32("shm_key", done);
      send(c, conn, t.message(conn, "ShmDone", 2, b.bytes));
    }
  }
  if (problem.empty()) problem = burst_and_answer(c, &crowd, key, 2, &peak);
  shm_unlink(name.c_str());
  for (Conn *conn : crowd.conns)
    if (t.running()) t.dropServer(conn);
  return problem;
}

// A segment sized to claim a chunk of 1 GiB and never written: no page of
// it costs the trace server anything. Each Decode copies what it can
// decode, not what the segment claims, and asks for the rest; three
// windows are taken.
std::string sparse_segment(Ctx &c) {
  Target &t = c.t;
  uint32_t key = 53000 + (uint32_t)getpid() % 10000;
  const unsigned packets = (1u << 30) / 8 * std::min(c.scale, 4u);
  std::string name = make_segment(key, (size_t)packets * 8);
  if (name.empty()) return "cannot make a segment";
  Conn *conn = server(c);
  if (conn == nullptr) return kNoConnection;
  std::string problem, cookie;
  unsigned offset = 0;
  for (int round = 0; round < 3 && problem.empty(); round++) {
    size_t seen = conn->frames.size();
    send(c, conn, decode_message(t, conn, key, offset, packets - offset, packets, cookie));
    Frame response;
    bool answered = false;
    long long end = clock_ms() + allowed_ms(20000);
    while (!answered && t.running() && clock_ms() < end) {
      t.pump(10);
      for (size_t i = seen; i < conn->frames.size() && !answered; i++) {
        answered = conn->frames[i].h.type == kTypeBinary && conn->frames[i].h.id == 0;
        if (answered) response = conn->frames[i];
      }
    }
    if (!answered) {
      problem = "Decode " + std::to_string(round) + " not answered";
      break;
    }
    auto fields = read_fields(response.body, conn->peer);
    if (field_u32(fields, "stop_reason") != 4) {
      problem = "stop reason " + std::to_string(field_u32(fields, "stop_reason")) + ": " +
                field_str(fields, "error_description");
      break;
    }
    unsigned left = field_u32(fields, "end_offset");
    if (left == 0 || left >= packets - offset) problem = "no progress: " + std::to_string(left) + " packets left";
    offset = packets - left;
    cookie = field_str(fields, "end_cookie");
    Body done(t.serverNames());
    done.u32("shm_key", field_u32(fields, "shm_key"));
    send(c, conn, t.message(conn, "ShmDone", 2, done.bytes));
  }
  shm_unlink(name.c_str());
  if (t.running()) t.dropServer(conn);
  return problem;
}

// The same RN pair asked for twice: both connections go with the drops.
std::string duplicate_connection_request(Ctx &c) {
  Target &t = c.t;
  Conn *first = server(c, false);
  if (first == nullptr) return kNoConnection;
  Conn *second = t.openServer(true, first->own_rn);
  if (second == nullptr) return "no second connection for the same RN pair";
  t.dropServer(second);
  t.dropServer(first);
  return "";
}

}  // namespace

// Asked to end by a signal once a Decode was answered, the program ends
// through its clean-up: the exit code tells the signal, and the check finds
// its packet segments gone from /dev/shm.
template <int Signal>
std::string end_by_signal(Ctx &c) {
  return ::kill(c.t.pid(), Signal) == 0 ? "" : "the signal could not be sent";
}

// The same while the router reads nothing: it asks for values whose answers
// it then leaves unread, until the program's answers wait for it; a trace
// server on a direct connection is served meanwhile.
template <int Signal>
std::string end_by_signal_while_the_router_does_not_read(Ctx &c) {
  Target &t = c.t;
  std::string failed = t.start();
  if (!failed.empty()) return "start-up: " + failed;
  t.router().unread = true;
  std::string burst;
  for (unsigned i = 0; i < 4096 * c.scale; i++) {
    Body b(t.routerNames());
    b.u32("requesting_plugin_id", 9).u32("my_plugin_id", 7).str("name", std::string(2048, 'n'));
    burst += t.routerEvent("ForwardedRequestValueOfNameOnPlugin", b.bytes);
  }
  if (!send(c, &t.router(), burst)) return "the questions were not taken";
  t.pump(allowed_ms(3000));
  // A trace server on a direct connection is served meanwhile (after the
  // router's wait step in which its connection fell behind, up to 10 s).
  std::string probe = t.probe(allowed_ms(20000));
  if (!probe.empty()) return "the probe while the router does not read: " + probe;
  return ::kill(t.pid(), Signal) == 0 ? "" : "the signal could not be sent";
}

const std::vector<Attack> &attacks() {
  static const std::vector<Attack> table = {
      // name, recipe, run, end, expected_to_fail, long_only, fresh
      {"configure-runaway-choices",
       "Configure of 128 KiB: an item's name before its type, choices announcing 0x80000000 strings, one long string",
       configure_runaway_choices, kStaysUp, false, false, false},
      {"check-item-runaway-choices", "CheckConfigItemChange of 128 KiB with the same item",
       check_item_runaway_choices, kStaysUp, false, false, false},
      {"negotiate-unclosed-struct", "a trace server's NEGOTIATE of 96 KiB whose msgs struct is never closed",
       negotiate_unclosed_struct, kStaysUp, false, false, false},
      {"negotiate-unknown-names", "a trace server's NEGOTIATE listing 40,000 unknown message names",
       negotiate_unknown_names, kStaysUp, false, false, false},
      {"sync-flood", "600,000 sync frames on a trace server's connection", sync_flood, kStaysUp, false, false, false},
      {"stray-replies-during-wait",
       "during the start-up wait for the state manager: 1024 unawaited replies, then 50,000 held one-way messages",
       stray_replies_during_wait, kStaysUp, false, false, true},
      {"unclaimed-large-messages",
       "the router sends 8 frames of 48 MiB to an RN pair nobody holds and 8 unawaited replies of 48 MiB",
       unclaimed_large_messages, 0, false, true, false},
      {"never-reading-caller", "200,000 Configure calls (72 bytes each) from a trace server that never reads",
       never_reading_caller, kStaysUp, false, false, false},
      {"dropped-during-flush",
       "a trace server stops reading while a Decode's answer echoing an 8 MiB cookie waits, sends more, is dropped",
       dropped_during_flush, kStaysUp, false, false, false},
      {"zero-length-segment", "64 Decodes naming a segment that opens but was never sized", zero_length_segment,
       kStaysUp, false, false, false},
      {"start-plugin-absent-program", "StartPlugin whose first argument is an absent string",
       start_plugin_absent_program, kStaysUp, false, false, false},
      {"start-plugin-absent-later-argument",
       "StartPlugin of a missing program whose third argument is an absent string, then the router closes",
       start_plugin_absent_later_argument, 0, false, false, false},
      {"connect-option-swallowed", "started as: -sr_zone -connect_servicerouter <port>",
       connect_option_swallowed, 1, false, false, true},
      {"shutdown-during-start-up", "ShutdownNowEvent instead of PluginId; no warning may be printed",
       shutdown_during_start_up, 0, false, false, true},
      {"standard-input-closed", "started with descriptor 0 closed", standard_input_closed, kStaysUp, false, false,
       true},
      {"service-absent-strings",
       "every string of Configure, CheckConfigItemChange, AppInfoUpdated, AddMemoryRanges, Decode absent; "
       "Initialize without init_data",
       service_absent_strings, kStaysUp, false, false, false},
      {"router-absent-strings", "every string of the router's events absent, and a direct connection to no address",
       router_absent_strings, kStaysUp, false, false, false},
      {"closed-mid-frame", "trace servers that close inside a header, inside a body, inside a NEGOTIATE",
       closed_mid_frame, kStaysUp, false, false, false},
      {"router-closed-mid-frame", "the router closes inside a frame: a normal end", router_closed_mid_frame, 0,
       false, false, false},
      {"announced-body-then-close", "a header announcing a 64 MiB body, 4 KiB of it, then the close",
       announced_body_then_close, kStaysUp, false, false, false},
      {"invalid-headers", "frames with header sizes 0, 31, 4096 and 0xFFFFFFFF", invalid_headers, kStaysUp, false,
       false, false},
      {"zero-length-bodies", "every message id, and ids past the table, with a zero-length body",
       zero_length_bodies, kStaysUp, false, false, false},
      {"many-config-items", "Configure and CheckConfigItemChange with 4096 items", many_config_items, kStaysUp,
       false, false, false},
      {"log-dump-huge-buffer", "RequestLogDump asking for a 4 GiB event-log buffer", log_dump_huge_buffer, kStaysUp,
       false, false, false},
      {"several-trace-servers", "16 trace servers connect, initialise, configure and go", several_trace_servers,
       kStaysUp, false, false, false},
      {"decode-overflowing-ranges", "Decodes whose offsets and counts pass the segment and 32 bits",
       decode_overflowing_ranges, kStaysUp, false, false, false},
      {"odd-header-sizes", "Initialize with 36- and 128-byte headers, ShmDone with a 32-byte one", odd_header_sizes,
       kStaysUp, false, false, false},
      {"many-memory-ranges", "AppInfoUpdated with 8192 ranges, then 1000 AddMemoryRanges of 8", many_memory_ranges,
       kStaysUp, false, false, false},
      {"ranges-in-small-messages", "AppInfoUpdated with 8192 ranges, then 16,000 AddMemoryRanges of 8",
       ranges_in_small_messages, kStaysUp, false, true, false},
      {"renegotiate-midway", "a second NEGOTIATE that lists nothing, then a Decode and a Configure",
       renegotiate_midway, kStaysUp, false, false, false},
      {"messages-before-negotiate", "Initialize and Decode before the trace server's NEGOTIATE",
       messages_before_negotiate, kStaysUp, false, false, false},
      {"waiting-connections",
       "16 connections never negotiated, direct connections to a port that never accepts and to a closed one",
       waiting_connections, kStaysUp, false, false, false},
      {"direct-connection-never-made", "a direct connection to a port whose queue of connections to accept is full",
       direct_connection_never_made, kStaysUp, false, false, false},
      {"duplicate-connection-request", "two ConnectionRequestedEvents for the same RN pair, both dropped",
       duplicate_connection_request, kStaysUp, false, false, false},
      {"one-way-flood", "50,000 ShmDone messages in one burst", one_way_flood, kStaysUp, false, false, false},
      {"deep-and-long-cookies", "Decodes whose start cookies nest 100,000 levels deep, and one of 1 MiB",
       deep_and_long_cookies, kStaysUp, false, false, false},
      {"pane-flood-onto-a-paused-reader",
       "the trace server taking the messages pauses its reading while another makes 4096 messages of 8 KiB",
       pane_flood_onto_a_paused_reader, kStaysUp, false, false, false},
      {"decode-then-drop", "Decodes with bad and 1 MiB cookies, the connection dropped before their turn, 4 times",
       decode_then_drop, kStaysUp, false, false, false},
      {"unreleased-buffers-then-drop", "two Decodes answered and never released, then the drop, four times",
       unreleased_buffers_then_drop, kStaysUp, false, false, false},
      {"segment-truncated-under-decode", "16 Decodes of a segment, which is cut to 0 bytes after the first answer",
       segment_truncated_under_decode, kStaysUp, false, false, false},
      {"packet-buffer-truncated", "a packet buffer an answer named cut to 0 bytes and handed back, 4 times",
       packet_buffer_truncated, kStaysUp, false, false, false},
      {"decode-crowd", "40 trace servers each send 60 Decodes in one write; the program may hold 256 descriptors",
       decode_crowd, kStaysUp, false, false, true},
      {"cut-rings-in-a-crowd",
       "40 trace servers send bursts of 60 Decodes; the packet segments answered are cut to 0 and handed back",
       cut_rings_in_a_crowd, kStaysUp, false, false, false},
      {"owed-answers-in-a-crowd",
       "32 trace servers each owe more answers than may wait, some send Initialize mid-burst or are dropped",
       owed_answers_in_a_crowd, kStaysUp, false, false, false},
      {"sparse-segment", "Decodes of a segment claiming 1 GiB, never written, three windows taken", sparse_segment,
       kStaysUp, false, false, false},
      {"mutated-messages", "200 good messages of every kind with bytes changed, cut or added", mutated_messages,
       kStaysUp, false, false, false},
      {"logged-decodes-while-the-router-does-not-read",
       "StartLogging, the router stops reading, a direct trace server sends 10,240 Decodes",
       logged_decodes_while_the_router_does_not_read, kStaysUp, false, false, true},
      {"ended-by-sigterm", "SIGTERM once a Decode was answered", end_by_signal<SIGTERM>, 128 + SIGTERM, false,
       false, false},
      {"ended-by-sigint", "SIGINT once a Decode was answered", end_by_signal<SIGINT>, 128 + SIGINT, false, false,
       false},
      {"ended-by-sighup", "SIGHUP once a Decode was answered", end_by_signal<SIGHUP>, 128 + SIGHUP, false, false,
       false},
      {"ended-by-sigterm-while-the-router-does-not-read",
       "SIGTERM once 4096 answers of 2 KiB to the router wait unread", end_by_signal_while_the_router_does_not_read<SIGTERM>,
       128 + SIGTERM, false, false, true},
      // Last: logging stays on for the connections after it.
      {"logged-configure", "StartLogging, then Configure and CheckConfigItemChange with 4096 items",
       logged_configure, kStaysUp, false, false, false},
  };
  return table;
}

}  // namespace hostile
