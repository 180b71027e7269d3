// A stand-in state manager: a separate process with a codec of its own
// (frames from peer_wire.h, a few ascii messages by hand), playing the
// service "WhiteBoard" on one connected socket.
//
// Usage: whiteboard_peer <descriptor> [group/name=0|1 ...]
//
// The arguments are the state manager's Bool values. It answers the
// client's NEGOTIATE, answers RequestChangesInGroup with Changes carrying the
// group's values (RequestAllChanges with all of them), and keeps
// ChangeBoolValue values. Each message received is
// printed on stdout as one line: "recv RegisterGroup XSwitch broadcast=0
// use_disk=0", "recv RequestChangesInGroup XSwitch", "recv ChangeBoolValue
// XSwitch/219=1", or "recv <name>" for the others. Lines on stdin:
//   set <group> <name> <0|1>   sends SetBoolValue and prints "sent"
//   close                      closes the socket and ends
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "peer_ascii.h"

using namespace peer;

namespace {

// The client's RN pair, learnt from its NEGOTIATE: it sends as local ->
// remote, and is answered the other way.
unsigned client_rn = 0;
unsigned own_rn = 0;
unsigned next_sequence = 1;

std::map<std::string, std::map<std::string, unsigned>> values;  // group -> name -> value

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string make_frame(unsigned type, unsigned id, unsigned flags, const std::string &body) {
  return ascii_frame(own_rn, client_rn, ++next_sequence, type, id, flags, body);
}

// The Bool values of the groups named, or of all groups for "".
void send_changes(const std::string &only) {
  std::string elements;
  size_t n = 0;
  for (const auto &group : values) {
    if (!only.empty() && group.first != only) continue;
    for (const auto &entry : group.second) elements += bool_element(group.first, entry.first, entry.second);
    n += group.second.size();
  }
  write_all(make_frame(kAscii, kByName, kOneWay, changes_body(elements, n)));
}

void take_message(const std::string &body) {
  std::string name = body.substr(0, body.find(' '));
  if (name == "RegisterGroup") {
    say("recv RegisterGroup " + field(body, "groupname") + " broadcast=" +
        std::to_string(strtoul(field(body, "broadcast_changes").c_str(), nullptr, 0)) +
        " use_disk=" + std::to_string(strtoul(field(body, "use_disk").c_str(), nullptr, 0)));
  } else if (name == "RequestChangesInGroup") {
    std::string group = field(body, "groupname");
    say("recv RequestChangesInGroup " + group);
    send_changes(group);
  } else if (name == "RequestAllChanges") {
    say("recv RequestAllChanges");
    send_changes("");
  } else if (name == "ChangeBoolValue") {
    std::string group = field(body, "_group");
    std::string value_name = field(body, "_name");
    unsigned value = (unsigned)strtoul(field(body, "_value").c_str(), nullptr, 0);
    values[group][value_name] = value;
    say("recv ChangeBoolValue " + group + "/" + value_name + "=" + std::to_string(value));
  } else {
    say("recv " + name);
  }
}

// False when the client closed.
bool read_from_client() {
  Frame frame;
  if (!read_frame(&frame)) return false;
  if (frame.type() == kNegotiate && frame.id() == 1) {
    client_rn = frame.sender();
    own_rn = frame.words[3];
    write_all(make_frame(kNegotiate, 1, kOneWay, state_manager_negotiate_body()));
    say("negotiated");
  } else if (frame.type() == kAscii) {
    take_message(frame.body.substr(0, frame.body.find('\0')));
  }
  return true;
}

// False at "close" or the end of stdin.
bool read_command() {
  char line[512];
  if (fgets(line, sizeof line, stdin) == nullptr) return false;
  std::vector<std::string> words = split_words(std::string(line, strcspn(line, "\n")));
  if (words.size() == 1 && words[0] == "close") return false;
  if (words.size() == 4 && words[0] == "set") {
    unsigned value = (unsigned)strtoul(words[3].c_str(), nullptr, 0);
    values[words[1]][words[2]] = value;
    write_all(make_frame(kAscii, kByName, kOneWay, "SetBoolValue info:" + bool_element(words[1], words[2], value)));
    say("sent");
  }
  return true;
}

void take_initial_value(const char *text) {
  const char *slash = strchr(text, '/');
  const char *equals = strchr(text, '=');
  if (slash == nullptr || equals == nullptr || equals < slash) die("values are group/name=0|1");
  values[std::string(text, slash)][std::string(slash + 1, equals)] = (unsigned)strtoul(equals + 1, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  program = "whiteboard_peer";
  if (argc < 2) die("usage: whiteboard_peer <descriptor> [group/name=0|1 ...]");
  sock = atoi(argv[1]);
  for (int i = 2; i < argc; i++) take_initial_value(argv[i]);
  while (true) {
    pollfd waiting[2] = {{sock, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(waiting, 2, 60000) <= 0) die("nothing happened within 60 s");
    if (waiting[0].revents != 0 && !read_from_client()) break;
    if (waiting[1].revents != 0 && !read_command()) break;
  }
  close(sock);
  return 0;
}
