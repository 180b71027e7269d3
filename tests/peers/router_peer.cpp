// A stand-in service router: a separate process that plays the router's side
// of the ServiceRouter protocol towards one plugin, with the codec of
// peer_wire.h and the few binary writers below, sharing no code with the
// library.
//
// Usage: router_peer [--whiteboard accept|refuse|silent] [--changes answer|never|other]
//                    [--bool group/name=0|1 ...] [--back-pressure]
//                    [plugin_id | close-after-negotiate | shutdown-after-negotiate |
//                     mute-after-negotiate]
//                    [--launch <program> [args]]
// (--help prints it; an argument it does not know is refused with it, exit
// 2; the plugin id is decimal.)
//
// With --launch it starts the program itself, as the suite's router does,
// and reports its end (router_peer_launch.h). With --back-pressure it
// queues what it writes and applies the forwarding back-pressure of the
// suite's router (router_peer_relay.h).
//
// It listens on 127.0.0.1 at a port of the system's choice and prints
// "port N" on standard output, then accepts one plugin (60 s at most),
// negotiates as the router and sends PluginId (default 7); with
// close-after-negotiate it closes instead of sending PluginId, with
// shutdown-after-negotiate it sends ShutdownNowEvent instead, with
// mute-after-negotiate nothing at all. Every
// RegisterServiceList is answered with an RNBlockReservedEvent holding one
// new service RN per announced name, counting from 100.
//
// RequestServiceConnection is answered with ConnectionReplyEvent by the
// service's name: "WhiteBoard" as --whiteboard says (accepted: the stand-in
// then plays the state manager on the new RN pair, see
// router_peer_state_manager.h); "Missing" is not found ("No such
// service."); "Refused" is found but refused ("Refused by the provider.");
// "Silent" gets no answer; "Vanish" makes the stand-in close and end;
// "Late" gets a refused reply ("A reply that came too late.") only with the
// next request for it, which is answered first; "SameRN" is accepted with
// the same RN for both ends; "Shared:<path>" is a shared
// object in the library <path>; any other is accepted on new RNs (client
// from 500, service from 600) and its NEGOTIATE answered, except "Hold",
// whose NEGOTIATE is not.
//
// Commands, one per line on standard input:
//   connect <requester> <serviceRN> <remoteRN> answer|hold|relay [direct [port]]
//                                 sends ConnectionRequestedEvent from plugin
//                                 <requester> (pid 4242, name/value pairs
//                                 "cwd" "/"); on the connection's RN pair
//                                 the stand-in then plays the service's
//                                 peer: it answers the service's NEGOTIATE
//                                 with one of its own (answer) or not (hold),
//                                 or passes the frames to the trace server
//                                 of a relay (relay); direct asks for a
//                                 connection to 127.0.0.1:<port> (default 1)
//   relay <serviceRN> <remoteRN>  see router_peer_relay.h
//   start <cookie> <dir|-> <args> [<envs>]
//                                 sends StartPlugin; args and envs are comma-
//                                 separated lists, "-" is none
//   forward <requester> <name>    sends ForwardedRequestValueOfNameOnPlugin
//                                 (direct: to 127.0.0.1 at port, 1 by default)
//   drop <serviceRN> <remoteRN>   sends ConnectionDroppedEvent
//   startlogging                  sends StartLogging
//   logdump <dir> <size|->        sends RequestLogDump (trace set, the
//                                 history in dir, the buffer size or none)
//   setbool <group> <name> <0|1>  the state manager sends SetBoolValue
//   shutdown <message>            sends ShutdownNowEvent
//   syncs <count> [<serviceRN> <remoteRN>]
//                                 sends that many sync frames (type 5), on
//                                 its own RN pair or as the trace server of
//                                 that connection would
//   unknown-names <count> <serviceRN> <remoteRN>
//                                 sends a NEGOTIATE listing that many
//                                 message names the plugin does not know, as
//                                 the trace server of that connection would
//   unclaimed <count> <bytes> <serviceRN> <remoteRN>
//                                 sends that many messages of type 3 (which
//                                 nobody listens for) with bodies of that
//                                 many bytes, as the trace server of that
//                                 connection would
//   close                         closes the plugin's connection and ends
// End of input closes as well.
//
// Output, one line each on standard output:
//   port N
//   negotiated peer=NAME
//   recv PersistentService persistent=P
//   recv RegisterServiceList names=A,B
//   reserved rn=R
//   recv ConnectionAcceptedEvent serviceRN=S remoteRN=R accept=A
//   recv LogMessageEvent message=TEXT   (line feeds written as \n)
//   recv RequestPluginIdForService service=S start=B (answered: "Missing"
//     is not found, "Silent" gets no answer, any other is plugin 21)
//   recv RequestValueOfNameOnPlugin plugin=P name=N (answered "/P/N")
//   recv RequestPluginLaunch A,B / recv RequestPluginConnect HOST (answered
//     with plugin 33; a launch of "fail" or a connect to "nohost" fails)
//   recv StartPluginEvent cookie=C success=S error=TEXT
//   recv ValueOfNameOnPluginResponseEvent requesting=R plugin=P name=N value=V
//   recv DumpPluginLog flags=0xF plugin_id=P reason=R trace=T trace_filename=F
//     history_dir=D history_buf_size=S
//   recv DebugPlugin flags=0xF plugin_name=N do_debug=D debugger=G
//     debugger_opts=O debug_format=A,B
//   recv SetEnvironmentVariable flags=0xF variable=V value=X
//     (flags: the frame header's; a missing string is "(null)")
//   recv <other message name>
//   recv RequestServiceConnection service=S cookie=C provider=P direct=D pairs=A,B
//   recv DropServiceConnection localRN=L serviceRN=R (a relay of that pair
//     closes its trace server's connection: "relay dropped the server")
//   service negotiate from=S to=R peer=NAME
//   state manager negotiated, recv RegisterGroup group=G broadcast=B
//     use_disk=U, recv RequestChangesInGroup group=G,
//     recv ChangeBoolValue group=G name=N value=V
//   closed by plugin
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "peer_wire.h"
#include "router_peer_fields.h"
#include "router_peer_launch.h"
#include "router_peer_relay.h"
#include "router_peer_state_manager.h"

using namespace peer;

namespace {

unsigned next_service_rn = 100;

// The fields this side writes, sorted.
const std::vector<std::string> own_tags = {
    "args", "client_cookie", "cookie", "count", "data", "direct_connect", "direct_connect_addr",
    "direct_connect_port", "envs", "error_msg", "errors", "found", "history_buf_size", "history_dir",
    "is_shared_object", "localRN", "my_plugin_id", "name", "name_value_pairs", "pluginID", "plugin_id", "plugin_pid",
    "reason", "remoteRN", "requesting_plugin_id", "requesting_plugin_pid", "rn_list", "serviceName", "serviceRN",
    "service_name", "shared_object_name", "shutdown_message", "trace", "trace_filename", "value", "wasAccepted",
    "wasFound", "working_dir"};

// RN pair -> whether to answer a service's NEGOTIATE on it.
std::map<std::pair<unsigned, unsigned>, bool> answer_negotiate;

}  // namespace

unsigned peer::own_tag(const char *name) {
  for (unsigned i = 0; i < own_tags.size(); i++)
    if (own_tags[i] == name) return i;
  die("unknown own tag");
}

namespace {

void send_event(const char *name, const std::string &body) { to_plugin(make_frame(15, their_id(name), 0x12, body)); }

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

int accept_plugin(int port_fd) {
  pollfd waiting = {port_fd, POLLIN, 0};
  if (poll(&waiting, 1, 60000) != 1) die("no plugin connected within 60 s");
  int fd = accept_nodelay(port_fd);
  if (fd < 0) die("accept failed");
  close(port_fd);
  return fd;
}

int listen_loopback(int *port) {
  int fd = listen_loopback_at(port);
  say("port " + std::to_string(*port));
  return fd;
}

// The service "Missing" has no plugin; any other is served by plugin 21.
// A request for "Silent" goes unanswered.
void answer_plugin_id_request(const std::vector<Field> &fields) {
  std::string service = text_value(fields, "serviceName");
  say("recv RequestPluginIdForService service=" + service + " start=" +
      std::to_string(small_value(fields, "startup_if_not_running")));
  if (service == "Silent") return;
  bool found = service != "Missing";
  std::string body;
  put_u32(&body, "cookie", small_value(fields, "cookie"));
  put_string(&body, "service_name", service);
  put_u32(&body, "plugin_id", found ? 21 : 0xFFFFFFFFu);
  put_u8(&body, "found", found ? 1 : 0);
  send_event("PluginIdForServiceReplyEvent", body);
}

// A launch of "fail" or a connect to "nohost" fails with an error text;
// other launches and connects give plugin 33.
void answer_plugin_request(const std::string &name, const std::vector<Field> &fields) {
  std::string what = name == "RequestPluginLaunch" ? string_list(fields, "argv") : text_value(fields, "host");
  say("recv " + name + " " + what);
  bool fails = what == "fail" || what == "nohost";
  std::string body;
  put_u32(&body, "cookie", small_value(fields, "cookie"));
  put_u32(&body, "pluginID", fails ? 0xFFFFFFFFu : 33);
  put_string(&body, "errors", fails ? "no such plugin" : "");
  send_event("PluginConnectedEvent", body);
}

// The value of NAME in plugin P is "/P/NAME".
void answer_value_request(const std::vector<Field> &fields) {
  unsigned plugin = small_value(fields, "plugin_id");
  std::string name = text_value(fields, "name");
  say("recv RequestValueOfNameOnPlugin plugin=" + std::to_string(plugin) + " name=" + name);
  std::string body;
  put_u32(&body, "plugin_id", plugin);
  put_string(&body, "name", name);
  put_string(&body, "value", "/" + std::to_string(plugin) + "/" + name);
  send_event("ValueOfNameOnPluginEvent", body);
}

// ---- outgoing service connections of the plugin

unsigned next_client_rn = 500;
unsigned next_provider_rn = 600;

struct ServiceReply {
  std::string service;
  unsigned cookie = 0;
  unsigned found = 1;
  unsigned shared = 0;
  unsigned accepted = 0;
  unsigned local_rn = 0;
  unsigned service_rn = 0;
  std::string shared_name;
  std::string error;
};

std::vector<ServiceReply> late_replies;

void send_service_reply(const ServiceReply &reply) {
  std::string body;
  put_string(&body, "serviceName", reply.service);
  put_u32(&body, "localRN", reply.local_rn);
  put_u8(&body, "wasFound", reply.found);
  put_u8(&body, "is_shared_object", reply.shared);
  put_u8(&body, "wasAccepted", reply.accepted);
  put_u32(&body, "serviceRN", reply.service_rn);
  put_u32(&body, "plugin_id", 3);
  put_u32(&body, "plugin_pid", 3333);
  put_string(&body, "shared_object_name", reply.shared_name);
  put_u32(&body, "client_cookie", reply.cookie);
  put_string(&body, "error_msg", reply.error);
  send_event("ConnectionReplyEvent", body);
}

void accept_service(ServiceReply *reply) {
  reply->accepted = 1;
  reply->local_rn = next_client_rn++;
  reply->service_rn = next_provider_rn++;
}

// False when no reply goes out.
bool decide_service_reply(ServiceReply *reply) {
  const std::string &service = reply->service;
  if (service == "WhiteBoard") {
    if (state_manager::behaviour() == state_manager::Behaviour::silent) return false;
    if (state_manager::behaviour() == state_manager::Behaviour::refuse) {
      reply->found = 0;
      reply->error = "The state manager is not running.";
      return true;
    }
    accept_service(reply);
    state_manager::open(reply->local_rn, reply->service_rn);
  } else if (service == "Missing") {
    reply->found = 0;
    reply->error = "No such service.";
  } else if (service == "Refused") {
    reply->error = "Refused by the provider.";
  } else if (service == "Silent") {
    return false;
  } else if (service == "Vanish") {
    close(sock);
    exit(0);
  } else if (service == "SameRN") {
    accept_service(reply);
    reply->service_rn = reply->local_rn;
    answer_negotiate[{reply->local_rn, reply->service_rn}] = true;
  } else if (service.rfind("Shared:", 0) == 0) {
    reply->shared = 1;
    reply->shared_name = service.substr(7);
  } else {
    accept_service(reply);
    answer_negotiate[{reply->local_rn, reply->service_rn}] = service != "Hold";
  }
  return true;
}

void answer_service_request(const std::vector<Field> &fields) {
  ServiceReply reply;
  reply.service = text_value(fields, "serviceName");
  reply.cookie = small_value(fields, "client_cookie");
  say("recv RequestServiceConnection service=" + reply.service + " cookie=" + std::to_string(reply.cookie) +
      " provider=" + std::to_string((int)small_value(fields, "providingPluginID")) +
      " direct=" + std::to_string(small_value(fields, "direct_connect")) +
      " pairs=" + string_list(fields, "name_value_pairs"));
  if (reply.service == "Late") {
    for (const ServiceReply &late : late_replies) send_service_reply(late);
    bool first = late_replies.empty();
    late_replies.clear();
    if (first) {
      reply.error = "A reply that came too late.";
      late_replies.push_back(reply);
      return;
    }
    accept_service(&reply);
    answer_negotiate[{reply.local_rn, reply.service_rn}] = true;
    send_service_reply(reply);
    return;
  }
  if (decide_service_reply(&reply)) send_service_reply(reply);
}

void handle_plugin_message(const Frame &frame) {
  std::vector<std::string> msgs = router_incoming_msgs();
  if (frame.id() >= msgs.size()) die("message id out of range");
  const std::string &name = msgs[frame.id()];
  std::vector<Field> fields = read_scope(frame.body);
  if (name == "ConnectionAcceptedEvent") {
    say("recv ConnectionAcceptedEvent serviceRN=" + std::to_string(small_value(fields, "serviceRN")) +
        " remoteRN=" + std::to_string(small_value(fields, "remoteRN")) +
        " accept=" + std::to_string(small_value(fields, "accept")));
  } else if (name == "LogMessageEvent") {
    say("recv LogMessageEvent message=" + escaped_string(fields, "message"));
  } else if (name == "PersistentService") {
    say("recv PersistentService persistent=" + std::to_string(small_value(fields, "persistent")));
  } else if (name == "RegisterServiceList") {
    std::string names = string_list(fields, "name_list");
    say("recv RegisterServiceList names=" + names);
    std::vector<unsigned> rns;
    size_t count = names.empty() ? 0 : 1 + (size_t)std::count(names.begin(), names.end(), ',');
    for (size_t i = 0; i < count; i++) rns.push_back(next_service_rn++);
    std::string body;
    put_rn_list(&body, rns);
    send_event("RNBlockReservedEvent", body);
    for (unsigned rn : rns) say("reserved rn=" + std::to_string(rn));
  } else if (name == "RequestPluginIdForService") {
    answer_plugin_id_request(fields);
  } else if (name == "RequestServiceConnection") {
    answer_service_request(fields);
  } else if (name == "RequestValueOfNameOnPlugin") {
    answer_value_request(fields);
  } else if (name == "RequestPluginLaunch" || name == "RequestPluginConnect") {
    answer_plugin_request(name, fields);
  } else if (name == "StartPluginEvent") {
    say("recv StartPluginEvent cookie=" + std::to_string(small_value(fields, "cookie")) +
        " success=" + std::to_string(small_value(fields, "success")) + " error=" + text_value(fields, "error_message"));
  } else if (name == "DumpPluginLog") {
    say("recv DumpPluginLog flags=" + hex(frame.flags()) +
        " plugin_id=" + std::to_string(small_value(fields, "plugin_id")) + " reason=" + text_value(fields, "reason") +
        " trace=" + std::to_string(small_value(fields, "trace")) +
        " trace_filename=" + text_value(fields, "trace_filename") +
        " history_dir=" + text_value(fields, "history_dir") +
        " history_buf_size=" + std::to_string(wide_value(fields, "history_buf_size")));
  } else if (name == "DebugPlugin") {
    say("recv DebugPlugin flags=" + hex(frame.flags()) + " plugin_name=" + text_value(fields, "plugin_name") +
        " do_debug=" + std::to_string(small_value(fields, "do_debug")) + " debugger=" + text_value(fields, "debugger") +
        " debugger_opts=" + text_value(fields, "debugger_opts") +
        " debug_format=" + string_list(fields, "debug_format"));
  } else if (name == "SetEnvironmentVariable") {
    say("recv SetEnvironmentVariable flags=" + hex(frame.flags()) + " variable=" + text_value(fields, "variable") +
        " value=" + text_value(fields, "value"));
  } else if (name == "DropServiceConnection") {
    unsigned local = small_value(fields, "localRN"), remote = small_value(fields, "serviceRN");
    say("recv DropServiceConnection localRN=" + std::to_string(local) + " serviceRN=" + std::to_string(remote));
    relay_drop(local, remote);
  } else if (name == "ValueOfNameOnPluginResponseEvent") {
    say("recv ValueOfNameOnPluginResponseEvent requesting=" + std::to_string(small_value(fields, "requesting_plugin_id")) +
        " plugin=" + std::to_string(small_value(fields, "plugin_id")) + " name=" + text_value(fields, "name") +
        " value=" + text_value(fields, "value"));
  } else {
    say("recv " + name);
  }
}

// Traffic of a service connection: only its NEGOTIATE matters here. The
// answer lists no fields and no messages.
void play_service_peer(const Frame &frame) {
  if (relay_takes_plugin_frame(frame)) return;
  if (frame.type() != 12 || frame.id() != 1) return;
  std::string peer_name = frame.body.substr(5, frame.body.find(' ') - 5);
  say("service negotiate from=" + std::to_string(frame.sender()) + " to=" + std::to_string(frame.words[3]) +
      " peer=" + peer_name);
  auto answer = answer_negotiate.find({frame.sender(), frame.words[3]});
  if (answer == answer_negotiate.end() || !answer->second) return;
  std::string body = "name:server vstamp:\"1\" flags:0x1 tags:(0x0 )[  ]  msgs:(0x0 )[  ] ";
  to_plugin(make_frame(12, 1, 2, body, frame.words[3], frame.sender()));
}

// The plugin's frames until it closes; false at its close.
bool read_from_plugin() {
  Frame frame;
  if (!read_frame(&frame)) return false;
  if (frame.sender() != 2 || frame.words[3] != 1) {
    if (!state_manager::take_frame(frame)) play_service_peer(frame);
    return true;
  }
  if (frame.type() == 12 && frame.id() == 1) {
    read_their_negotiate(frame);
    to_plugin(make_frame(12, 1, 2, router_negotiate_body(own_tags)));
    say("negotiated peer=" + std::string(frame.body.substr(5, frame.body.find(' ') - 5)));
    return true;
  }
  if (frame.type() == 15) handle_plugin_message(frame);
  return true;
}

// "a,b,,c" -> a, b, "", c; "-" is the empty list.
std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> items;
  if (text == "-") return items;
  size_t at = 0;
  for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
    items.push_back(text.substr(at, comma - at));
  items.push_back(text.substr(at));
  return items;
}

// The form of each command, told when a line names one but does not fit it.
const struct {
  const char *name;
  const char *form;
} command_forms[] = {
    {"connect", "connect <requester> <serviceRN> <remoteRN> answer|hold|relay [direct [port]]"},
    {"relay", "relay <serviceRN> <remoteRN>"},
    {"start", "start <cookie> <dir|-> <args> [<envs>]"},
    {"forward", "forward <requester> <name>"},
    {"drop", "drop <serviceRN> <remoteRN>"},
    {"logdump", "logdump <dir> <size|->"},
    {"setbool", "setbool <group> <name> <0|1>"},
    {"startlogging", "startlogging"},
    {"shutdown", "shutdown <message>"},
    {"syncs", "syncs <count> [<serviceRN> <remoteRN>]"},
    {"unknown-names", "unknown-names <count> <serviceRN> <remoteRN>"},
    {"unclaimed", "unclaimed <count> <bytes> <serviceRN> <remoteRN>"},
    {"close", "close"},
};

[[noreturn]] void refuse_command(const std::string &line, const std::string &name) {
  for (const auto &command : command_forms)
    if (name == command.name) die(("\"" + line + "\" does not fit the command's form: " + command.form).c_str());
  die(("\"" + line + "\" is no command; the commands: connect, relay, start, forward, drop, logdump, setbool, "
       "startlogging, shutdown, syncs, unknown-names, unclaimed, close")
          .c_str());
}

// The RNs of a frame from the peer of the connection <serviceRN> <remoteRN>.
void pair_of(const std::string &service, const std::string &remote, unsigned *sender, unsigned *receiver) {
  *sender = (unsigned)strtoul(remote.c_str(), nullptr, 0);
  *receiver = (unsigned)strtoul(service.c_str(), nullptr, 0);
}

// answer|hold|relay, then nothing, "direct" or "direct <port>".
bool connect_fits(const std::vector<std::string> &words) {
  bool mode = words.size() >= 5 && (words[4] == "answer" || words[4] == "hold" || words[4] == "relay");
  return mode && (words.size() == 5 || (words.size() <= 7 && words[5] == "direct"));
}

// False at end of input or "close".
bool run_command(const std::string &line) {
  std::vector<std::string> words = split_words(line);
  if (words.empty() || relay_command(words)) return true;
  std::string body;
  if (words[0] == "connect" && connect_fits(words)) {
    unsigned service_rn = (unsigned)strtoul(words[2].c_str(), nullptr, 0);
    unsigned remote_rn = (unsigned)strtoul(words[3].c_str(), nullptr, 0);
    answer_negotiate[{service_rn, remote_rn}] = words[4] == "answer";
    put_u32(&body, "requesting_plugin_id", (unsigned)strtoul(words[1].c_str(), nullptr, 0));
    put_u32(&body, "requesting_plugin_pid", 4242);
    put_u32(&body, "serviceRN", service_rn);
    put_u32(&body, "remoteRN", remote_rn);
    put_string_array(&body, "name_value_pairs", {"cwd", "/"});
    bool direct = words.size() > 5 && words[5] == "direct";
    put_u8(&body, "direct_connect", direct ? 1 : 0);
    put_u32(&body, "direct_connect_port", direct ? (words.size() > 6 ? (unsigned)strtoul(words[6].c_str(), nullptr, 0) : 1) : 0);
    put_string(&body, "direct_connect_addr", direct ? "127.0.0.1" : "");
    send_event("ConnectionRequestedEvent", body);
  } else if (words[0] == "start" && words.size() >= 4) {
    put_string_array(&body, "args", split_list(words[3]));
    put_u32(&body, "cookie", (unsigned)strtoul(words[1].c_str(), nullptr, 0));
    put_string(&body, "working_dir", words[2] == "-" ? "" : words[2]);
    put_string_array(&body, "envs", words.size() > 4 ? split_list(words[4]) : std::vector<std::string>());
    send_event("StartPlugin", body);
  } else if (words[0] == "forward" && words.size() == 3) {
    put_u32(&body, "requesting_plugin_id", (unsigned)strtoul(words[1].c_str(), nullptr, 0));
    put_u32(&body, "my_plugin_id", 7);
    put_string(&body, "name", words[2]);
    send_event("ForwardedRequestValueOfNameOnPlugin", body);
  } else if (words[0] == "drop" && words.size() == 3) {
    put_u32(&body, "serviceRN", (unsigned)strtoul(words[1].c_str(), nullptr, 0));
    put_u32(&body, "remoteRN", (unsigned)strtoul(words[2].c_str(), nullptr, 0));
    send_event("ConnectionDroppedEvent", body);
  } else if (words[0] == "shutdown") {
    put_string(&body, "shutdown_message", line.substr(line.find("shutdown") + 8));
    send_event("ShutdownNowEvent", body);
  } else if (words[0] == "startlogging") {
    send_event("StartLogging", body);
  } else if (words[0] == "syncs" && (words.size() == 2 || words.size() == 4)) {
    // In one write: the plugin may close the connection before it has read them all.
    unsigned sender = 1, receiver = 2;
    if (words.size() == 4) pair_of(words[2], words[3], &sender, &receiver);
    std::string syncs;
    for (unsigned long i = strtoul(words[1].c_str(), nullptr, 0); i > 0; i--)
      syncs += make_frame(5, 0, 0, "", sender, receiver);
    to_plugin(syncs);
  } else if (words[0] == "unknown-names" && words.size() == 4) {
    unsigned sender, receiver;
    pair_of(words[2], words[3], &sender, &receiver);
    unsigned long count = strtoul(words[1].c_str(), nullptr, 0);
    std::string body = "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(" + hex((unsigned)count) + " )[ ";
    for (unsigned long i = 0; i < count; i++) body += "{ id:" + hex((unsigned)i) + " name:Unknown" + std::to_string(i) + " flags:0x2 } ";
    to_plugin(make_frame(12, 1, 2, body + " ] ", sender, receiver));
  } else if (words[0] == "unclaimed" && words.size() == 5) {
    unsigned sender, receiver;
    pair_of(words[3], words[4], &sender, &receiver);
    std::string unclaimed = make_frame(3, 0, 0, std::string(strtoul(words[2].c_str(), nullptr, 0), 'u'), sender, receiver);
    for (unsigned long i = strtoul(words[1].c_str(), nullptr, 0); i > 0; i--) to_plugin(unclaimed);
  } else if (words[0] == "logdump" && words.size() == 3) {
    put_string(&body, "reason", "asked");
    put_u8(&body, "trace", 1);
    put_string(&body, "trace_filename", "trace.txt");
    put_string(&body, "history_dir", words[1]);
    put_u64(&body, "history_buf_size", words[2] == "-" ? ~0ull : strtoull(words[2].c_str(), nullptr, 0));
    send_event("RequestLogDump", body);
  } else if (state_manager::run_command(words)) {
    say("sent SetBoolValue");
  } else if (words[0] == "close") {
    return false;
  } else {
    refuse_command(line, words[0]);
  }
  return true;
}

const char usage_text[] =
    "usage: router_peer [--whiteboard accept|refuse|silent] [--changes answer|never|other]\n"
    "                   [--bool group/name=0|1 ...] [--back-pressure]\n"
    "                   [plugin_id | close-after-negotiate | shutdown-after-negotiate | mute-after-negotiate]\n"
    "                   [--launch <program> [args]]\n"
    "Plays the service router towards one plugin: prints \"port N\", takes the plugin's connection (or launches\n"
    "<program> with -connect_servicerouter N), gives it the plugin id (decimal, default 7) and reads commands\n"
    "from standard input, one a line:\n";

std::string usage() {
  std::string text = usage_text;
  for (const auto &command : command_forms) text += std::string("  ") + command.form + "\n";
  return text;
}

[[noreturn]] void refuse(const std::string &why) {
  fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage().c_str());
  exit(2);
}

bool is_decimal(const std::string &text) {
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

struct Arguments {
  unsigned plugin_id = 7;
  bool close_after_negotiate = false;
  bool shutdown_after_negotiate = false;
  bool mute_after_negotiate = false;
};

// The arguments before --launch: the state manager's options, then at most
// one word.
Arguments read_arguments(int argc, char **argv) {
  Arguments result;
  bool have_word = false;
  for (int i = 1; i < argc; i++) {
    if (state_manager::take_option(argc, argv, &i)) continue;
    std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      fputs(usage().c_str(), stdout);
      exit(0);
    }
    if (word == "--back-pressure") {
      relay_set_back_pressure(true);
      continue;
    }
    if (word[0] == '-') refuse("\"" + word + "\" is no option of router_peer, or its value is missing");
    if (have_word) refuse("one plugin id or behaviour at most, not also \"" + word + "\"");
    have_word = true;
    if (word == "close-after-negotiate") {
      result.close_after_negotiate = true;
    } else if (word == "shutdown-after-negotiate") {
      result.shutdown_after_negotiate = true;
    } else if (word == "mute-after-negotiate") {
      result.mute_after_negotiate = true;
    } else if (is_decimal(word)) {
      result.plugin_id = (unsigned)strtoul(word.c_str(), nullptr, 10);
    } else {
      refuse("\"" + word + "\" is neither a decimal plugin id nor a behaviour");
    }
  }
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  program = "router_peer";
  int launch_at = launch_option_index(argc, argv);
  Arguments args = read_arguments(launch_at, argv);
  if (launch_at == argc - 1) refuse("--launch needs the program to start");
  bool close_after_negotiate = args.close_after_negotiate;
  bool shutdown_after_negotiate = args.shutdown_after_negotiate;
  bool mute_after_negotiate = args.mute_after_negotiate;
  unsigned plugin_id = args.plugin_id;
  int port = 0;
  int port_fd = listen_loopback(&port);
  pid_t plugin = launch_at + 1 < argc ? launch_plugin(port, argv + launch_at + 1) : -1;
  sock = plugin > 0 ? accept_launched_plugin(port_fd, plugin) : accept_plugin(port_fd);
  bool sent_id = mute_after_negotiate;
  std::string input;
  for (;;) {
    if (close_after_negotiate && !their_msg_ids.empty()) break;
    if (!sent_id && !their_msg_ids.empty() && shutdown_after_negotiate) {
      run_command("shutdown before the plugin id");
      sent_id = true;
    }
    if (!sent_id && !their_msg_ids.empty()) {
      std::string body;
      put_u32(&body, "plugin_id", plugin_id);
      send_event("PluginId", body);
      sent_id = true;
    }
    std::vector<pollfd> ready = {{sock, relay_plugin_events(), 0}, {0, POLLIN, 0}};
    relay_poll_fds(&ready);
    if (poll(ready.data(), ready.size(), -1) < 0) continue;
    if (ready[0].revents & POLLOUT) relay_plugin_writable();
    if ((ready[0].revents & ~POLLOUT) != 0 && !read_from_plugin()) {
      say("closed by plugin");
      break;
    }
    relay_handle_ready(ready);
    if (ready[1].revents == 0) continue;
    char chunk[512];
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    input.append(chunk, (size_t)n);
    size_t end;
    bool open = true;
    while (open && (end = input.find('\n')) != std::string::npos) {
      open = run_command(input.substr(0, end));
      input.erase(0, end + 1);
    }
    if (!open) break;
  }
  close(sock);
  if (plugin > 0) report_plugin_end(plugin);
  return 0;
}
