// A stand-in for the suite's router program "svc_router", as a router proxy
// launches it or finds it running: the tests put it into a temporary
// installation as "svc_router". It serves any number of plugins at once
// over loopback sockets, with the codec of router_peer_fields.h.
//
// Usage: svc_router [-connect_servicerouter <port>] [-log <file>]
//                   [-sr_log_internal <file>] [-not_shared] [-sr_zone <zone>]
//                   [--fail-setup] [--mute]
//
// With -connect_servicerouter it first connects to the program that
// launched it; without, it prints "port N" on standard output. Either way it
// listens on 127.0.0.1 for more plugins. Unless -not_shared is given it
// announces itself in the instance files of its identity before it connects
// back: the zone, else the digest of its own directory (the installation),
// the user and the host, in both variants, each file holding "Port" and
// "Pid". It removes the files that still name it when it ends.
//
// Each plugin is negotiated with and given a plugin id (from 11 on).
// RequestLocation is answered with LocationEvent ("localhost" and the
// listening port); NumPersistentServices and GetConnectedPluginInfo with
// their replies (a plugin counts as persistent until it says otherwise; the
// launching program is listed as "launcher" with its pid);
// RegisterServiceList with one RN per name; ShutdownNow sends
// ShutdownNowEvent to every other plugin and ends the router;
// RequestServiceRouterDisconnect closes that plugin's connection. The router
// ends when its last plugin has gone, unless QZT_SVC_ROUTER_STAYS is set in
// its environment; then only SIGTERM ends it.
//
// --fail-setup, or QZT_SVC_ROUTER_FAIL_SETUP in the environment, makes it a
// router that accepts plugins but closes each one's connection as soon as
// its NEGOTIATE arrives. --mute makes it one that accepts plugins and keeps
// their connections but never answers a NEGOTIATE; it prints "unanswered
// NEGOTIATE" for each it leaves so.
//
// QZT_SVC_ROUTER_FAULT in the environment makes a launched router fail its
// start: "silent" never connects back (SIGTERM still ends it), "exit-early"
// ends before connecting back, "exit-connected" ends once connected back,
// "exit-negotiating" ends when the launcher's NEGOTIATE arrives. Each ends
// as a router does, removing its instance files.
//
// QZT_SVC_ROUTER_OTHER_USER_FIRST=<file> in the environment of a launched
// router (run as root) has a process of the user 65534 connect to the
// launcher's port first; the router connects back once that one is
// connected. That process writes "closed" to the file when the launcher
// closes its connection.
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "other_user_first.h"
#include "peer_wire.h"
#include "router_peer_fields.h"

using namespace peer;

namespace {

// The fields this side writes, sorted.
const std::vector<std::string> own_tags = {
    "_exec", "_onSameHostAsCaller", "_persistent", "_pid", "_pluginID", "count", "data", "hostname",
    "num_persistent", "num_total", "plugin_id", "plugin_info", "port", "rn_list", "shutdown_message"};

struct Plugin {
  int fd;
  unsigned id = 0;
  bool persistent = true;
  bool launcher = false;
};

std::vector<Plugin> plugins;
unsigned next_plugin_id = 11;
unsigned next_service_rn = 100;
int listen_port = 0;
bool fail_setup = false;
bool mute = false;
std::string fault;
std::vector<std::string> instance_files;
volatile sig_atomic_t terminated = 0;

void on_term(int) { terminated = 1; }

// ---- identity and instance files

std::string temp_dir() {
  for (const char *name : {"TMP", "TEMP", "TMPDIR"}) {
    const char *value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

// md5sum's digest, written low nibble first as the router's names are.
std::string md5_hex(const std::string &text) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("no pipe");
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execlp("md5sum", "md5sum", (char *)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (write(in[1], text.data(), text.size()) != (ssize_t)text.size()) die("md5sum did not take the text");
  close(in[1]);
  char digest[32];
  size_t have = 0;
  for (ssize_t n = 1; have < sizeof digest && n > 0; have += n > 0 ? (size_t)n : 0)
    n = read(out[0], digest + have, sizeof digest - have);
  close(out[0]);
  waitpid(child, nullptr, 0);
  if (have < sizeof digest) die("md5sum gave no digest");
  std::string swapped;
  for (size_t i = 0; i < sizeof digest; i += 2) {
    swapped.push_back(digest[i + 1]);
    swapped.push_back(digest[i]);
  }
  return swapped;
}

std::string user_name() {
  passwd *entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The identity of the installation in dir, in one variant: the folded one
// looks for "svc_router" in the lower-cased directory, the exact one for
// "servicerouter".
std::string identity(std::string dir, bool folded) {
  if (folded) std::transform(dir.begin(), dir.end(), dir.begin(), [](unsigned char c) { return (char)tolower(c); });
  std::string text = dir;
  struct stat status;
  if (stat((dir + (folded ? "/svc_router" : "/servicerouter")).c_str(), &status) == 0)
    text = std::to_string((int)(unsigned)status.st_mtime) + text;
  return md5_hex(text + user_name() + host_name());
}

std::string file_of(const std::string &id) { return temp_dir() + "/svc" + (id.empty() ? "" : "_" + id); }

void write_instance_files(const std::string &dir, const char *zone) {
  if (zone != nullptr) {
    instance_files = {file_of(zone)};
  } else {
    instance_files = {file_of(identity(dir, true)), file_of(identity(dir, false))};
    if (instance_files[0] == instance_files[1]) instance_files.pop_back();
  }
  std::string text = "Port = " + std::to_string(listen_port) + ";\nPid = " + std::to_string(getpid()) + ";\n";
  for (const std::string &path : instance_files) {
    std::string part = path + ".part";
    FILE *file = fopen(part.c_str(), "w");
    if (file == nullptr) die("cannot write the instance file");
    fputs(text.c_str(), file);
    fclose(file);
    rename(part.c_str(), path.c_str());
  }
}

// A router launched later for the same identity may have replaced them.
void remove_own_instance_files() {
  std::string mine = "Pid = " + std::to_string(getpid()) + ";";
  for (const std::string &path : instance_files) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    char content[256] = {};
    size_t n = fread(content, 1, sizeof content - 1, file);
    fclose(file);
    if (std::string(content, n).find(mine) != std::string::npos) unlink(path.c_str());
  }
}

[[noreturn]] void end_router() {
  remove_own_instance_files();
  for (const Plugin &plugin : plugins) close(plugin.fd);
  exit(0);
}

// ---- plugins

// A plugin that has gone is dropped at the next turn; writing to it fails
// quietly.
void send_to(const Plugin &plugin, const std::string &frame) {
  size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = send(plugin.fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += (size_t)n;
  }
}

void send_event(const Plugin &plugin, const char *name, const std::string &body) {
  send_to(plugin, make_frame(15, their_id(name), 0x12, body));
}

// A reply answers the call's sequence and carries no message id.
void send_reply(const Plugin &plugin, const Frame &call, const std::string &body) {
  std::string padded = body;
  while (padded.size() % 4 != 0) padded.push_back('\0');
  padded += std::string(4, '\0');
  std::string out;
  unsigned words[11] = {44, (unsigned)padded.size(), 1, 2, ++router_sequence, call.sequence(), 0xFFFFFFFFu,
                        0xFFFFFFFFu, 0, call.conversation(), call.depth()};
  for (unsigned w : words) le32(&out, w);
  send_to(plugin, out + padded);
}

void answer_connected_plugin_info(const Plugin &asker, const Frame &call) {
  std::string list;
  put_u32(&list, "count", (unsigned)plugins.size());
  le32(&list, 22 << 8 | 0x24);
  le32(&list, (unsigned)plugins.size());
  for (const Plugin &plugin : plugins) {
    std::string info;
    put_u8(&info, "_persistent", plugin.persistent ? 1 : 0);
    put_string(&info, "_exec", plugin.launcher ? "launcher" : "");
    put_u32(&info, "_pid", plugin.launcher ? (unsigned)getppid() : 0);
    put_u32(&info, "_pluginID", plugin.id);
    put_u8(&info, "_onSameHostAsCaller", 1);
    pad(&info);
    pad(&list);
    le32(&list, 23 << 8 | 0x40);
    le32(&list, (unsigned)info.size());
    list += info;
  }
  std::string body;
  pad(&list);
  le32(&body, own_tag("plugin_info") << 8 | 0x40);
  le32(&body, (unsigned)list.size());
  body += list;
  send_reply(asker, call, body);
}

void answer_num_persistent(const Plugin &asker, const Frame &call) {
  unsigned persistent =
      (unsigned)std::count_if(plugins.begin(), plugins.end(), [](const Plugin &p) { return p.persistent; });
  std::string body;
  put_u32(&body, "num_persistent", persistent);
  put_u32(&body, "num_total", (unsigned)plugins.size());
  send_reply(asker, call, body);
}

void shut_everyone_down(const Plugin &asker, const std::vector<Field> &fields) {
  std::string body;
  put_string(&body, "shutdown_message", text_value(fields, "shutdown_message"));
  for (const Plugin &plugin : plugins)
    if (plugin.fd != asker.fd) send_event(plugin, "ShutdownNowEvent", body);
  end_router();
}

// False when the plugin's connection is to close.
bool handle_message(Plugin *plugin, const Frame &frame) {
  std::vector<std::string> msgs = router_incoming_msgs();
  if (frame.id() >= msgs.size()) return true;
  const std::string &name = msgs[frame.id()];
  std::vector<Field> fields = read_scope(frame.body);
  std::string body;
  if (name == "PersistentService") {
    plugin->persistent = small_value(fields, "persistent") != 0;
  } else if (name == "RegisterServiceList") {
    std::string names = string_list(fields, "name_list");
    std::vector<unsigned> rns;
    size_t count = names.empty() ? 0 : 1 + (size_t)std::count(names.begin(), names.end(), ',');
    for (size_t i = 0; i < count; i++) rns.push_back(next_service_rn++);
    put_rn_list(&body, rns);
    send_event(*plugin, "RNBlockReservedEvent", body);
  } else if (name == "RequestLocation") {
    put_string(&body, "hostname", "localhost");
    put_u32(&body, "port", (unsigned)listen_port);
    send_event(*plugin, "LocationEvent", body);
  } else if (name == "NumPersistentServices") {
    answer_num_persistent(*plugin, frame);
  } else if (name == "GetConnectedPluginInfo") {
    answer_connected_plugin_info(*plugin, frame);
  } else if (name == "ShutdownNow") {
    shut_everyone_down(*plugin, fields);
  } else if (name == "RequestServiceRouterDisconnect") {
    return false;
  }
  return true;
}

// False when the plugin has gone or is sent away.
bool read_from(Plugin *plugin) {
  Frame frame;
  if (!read_frame(&frame, plugin->fd)) return false;
  if (frame.type() == 12 && frame.id() == 1) {
    if (plugin->launcher && fault == "exit-negotiating") end_router();
    if (fail_setup) return false;
    if (mute) {
      printf("unanswered NEGOTIATE\n");
      fflush(stdout);
      return true;
    }
    read_their_negotiate(frame);
    send_to(*plugin, make_frame(12, 1, 2, router_negotiate_body(own_tags)));
    plugin->id = next_plugin_id++;
    std::string body;
    put_u32(&body, "plugin_id", plugin->id);
    send_event(*plugin, "PluginId", body);
    return true;
  }
  return frame.type() != 15 || handle_message(plugin, frame);
}

// Until the last plugin has gone; a router started by hand first waits for
// its first one.
void serve(int listen_fd) {
  bool stays = getenv("QZT_SVC_ROUTER_STAYS") != nullptr;
  bool served = !plugins.empty();
  while (!terminated && (stays || !served || !plugins.empty())) {
    std::vector<pollfd> ready = {{listen_fd, POLLIN, 0}};
    for (const Plugin &plugin : plugins) ready.push_back({plugin.fd, POLLIN, 0});
    if (poll(ready.data(), ready.size(), -1) < 0) continue;
    std::vector<Plugin> staying;
    for (size_t i = 1; i < ready.size(); i++) {
      Plugin &plugin = plugins[i - 1];
      if (ready[i].revents != 0 && !read_from(&plugin)) {
        close(plugin.fd);
        continue;
      }
      staying.push_back(plugin);
    }
    plugins.swap(staying);
    if (ready[0].revents != 0) {
      int fd = accept_nodelay(listen_fd);
      if (fd >= 0) plugins.push_back(Plugin{fd});
      served = true;
    }
  }
}

std::string own_directory(const char *argv0) {
  std::string path = argv0;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

unsigned peer::own_tag(const char *name) {
  for (unsigned i = 0; i < own_tags.size(); i++)
    if (own_tags[i] == name) return i;
  die("unknown own tag");
}

int main(int argc, char **argv) {
  program = "svc_router";
  int launcher_port = 0;
  bool shared = true;
  const char *zone = nullptr;
  fail_setup = getenv("QZT_SVC_ROUTER_FAIL_SETUP") != nullptr;
  if (getenv("QZT_SVC_ROUTER_FAULT") != nullptr) fault = getenv("QZT_SVC_ROUTER_FAULT");
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    if (option == "-connect_servicerouter" && i + 1 < argc) {
      launcher_port = atoi(argv[++i]);
    } else if (option == "-sr_zone" && i + 1 < argc) {
      zone = argv[++i];
    } else if ((option == "-log" || option == "-sr_log_internal") && i + 1 < argc) {
      i++;
    } else if (option == "-not_shared") {
      shared = false;
    } else if (option == "--fail-setup") {
      fail_setup = true;
    } else if (option == "--mute") {
      mute = true;
    } else {
      die(("unknown option " + option).c_str());
    }
  }
  struct sigaction action = {};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, nullptr);
  int listen_fd = listen_loopback_at(&listen_port);
  if (shared) write_instance_files(own_directory(argv[0]), zone);
  if (launcher_port != 0 && fault == "exit-early") end_router();
  const char *other_user_first = getenv("QZT_SVC_ROUTER_OTHER_USER_FIRST");
  if (launcher_port != 0 && other_user_first != nullptr &&
      connect_first_as_another_user(launcher_port, other_user_first) < 0)
    die("the other user's process did not connect");
  if (launcher_port != 0 && fault != "silent") {
    plugins.push_back(Plugin{connect_tcp(launcher_port)});
    plugins.back().launcher = true;
    if (fault == "exit-connected") end_router();
  } else if (launcher_port == 0) {
    printf("port %d\n", listen_port);
    fflush(stdout);
  }
  serve(listen_fd);
  end_router();
}
