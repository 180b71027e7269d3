/*
 * Answers a client's text messages about named Bool values over the socket to the plugin. The
 * options are read first, then open sets the RN pair, and from then on take_frame claims the
 * frames that the client sends on that pair. The values live in one table, filled by the --bool
 * option, by the client's own changes and by the setbool command, and a request for changes is
 * answered from it. Whether the service is accepted at all is only stored here, for the caller to
 * ask.
 */
#include "router_peer_state_manager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "peer_ascii.h"
#include "router_peer_relay.h"

using namespace peer;

namespace state_manager {

namespace {

Behaviour chosen = Behaviour::accept;
Changes changes = Changes::answer;
// Zero means that no pair is open yet, and take_frame then claims nothing.
unsigned client = 0;
unsigned own = 0;
// Incremented before use, so the first frame carries 2.
unsigned next_sequence = 1;
// Both maps are sorted, so values go out ordered by group and then by name, whatever order they
// were set in.
std::map<std::string, std::map<std::string, unsigned>> values;  // group -> name -> value

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void send_ascii(unsigned type, unsigned id, const std::string &body) {
  to_plugin(ascii_frame(own, client, ++next_sequence, type, id, kOneWay, body));
}

// The Bool values of one group, or of all groups for "", as --changes
// says.
void send_changes(const std::string &only) {
  if (changes == Changes::never) return;
  std::string elements;
  size_t n = 0;
  for (const auto &group : values) {
    if (!only.empty() && group.first != only) continue;
    for (const auto &entry : group.second) {
      elements += bool_element(group.first, entry.first, entry.second);
      if (changes == Changes::other)
        send_ascii(kAscii, kByName, "SetBoolValue info:" + bool_element(group.first, entry.first, entry.second));
    }
    // Counts the elements collected so far: a group holding x and y adds 2.
    n += group.second.size();
  }
  // An unknown or empty group still gets a Changes message, with a count of 0, so the client is
  // not left waiting.
  if (changes == Changes::answer) send_ascii(kAscii, kByName, changes_body(elements, n));
}

unsigned number(const std::string &text) { return (unsigned)strtoul(text.c_str(), nullptr, 0); }

void take_message(const std::string &body) {
  // Without a space, find gives npos and the whole body is the name.
  std::string name = body.substr(0, body.find(' '));
  if (name == "RegisterGroup") {
    say("recv RegisterGroup group=" + field(body, "groupname") + " broadcast=" +
        std::to_string(number(field(body, "broadcast_changes"))) +
        " use_disk=" + std::to_string(number(field(body, "use_disk"))));
  } else if (name == "RequestChangesInGroup") {
    std::string group = field(body, "groupname");
    say("recv RequestChangesInGroup group=" + group);
    send_changes(group);
  } else if (name == "RequestAllChanges") {
    say("recv RequestAllChanges");
    send_changes("");
  } else if (name == "ChangeBoolValue") {
    std::string group = field(body, "_group");
    std::string value_name = field(body, "_name");
    unsigned value = number(field(body, "_value"));
    // The new value is stored and reported but not sent back; the client sees it in the next
    // answer to a request for changes.
    values[group][value_name] = value;
    say("recv ChangeBoolValue group=" + group + " name=" + value_name + " value=" + std::to_string(value));
  } else {
    say("recv " + name);
  }
}

}  // namespace

bool take_option(int argc, char **argv, int *i) {
  std::string option = argv[*i];
  // An option that lacks its value is refused here too, before *i has moved.
  if ((option != "--whiteboard" && option != "--changes" && option != "--bool") || *i + 1 >= argc) return false;
  std::string value = argv[++*i];
  if (option == "--changes") {
    if (value == "answer") changes = Changes::answer;
    else if (value == "never") changes = Changes::never;
    else if (value == "other") changes = Changes::other;
    else die("--changes takes answer, never or other");
    return true;
  }
  if (option == "--whiteboard") {
    if (value == "accept") chosen = Behaviour::accept;
    else if (value == "refuse") chosen = Behaviour::refuse;
    else if (value == "silent") chosen = Behaviour::silent;
    else die("--whiteboard takes accept, refuse or silent");
    return true;
  }
  // For "net/on=1" the slash is at 3 and the equals sign at 6, which gives group "net", name "on"
  // (6 - 3 - 1 = 2 characters) and value 1. The first slash splits, so a name may hold more of
  // them.
  size_t slash = value.find('/'), equals = value.find('=');
  if (slash == std::string::npos || equals == std::string::npos || equals < slash) die("--bool takes group/name=0|1");
  values[value.substr(0, slash)][value.substr(slash + 1, equals - slash - 1)] = number(value.substr(equals + 1));
  return true;
}

Behaviour behaviour() { return chosen; }

void open(unsigned client_rn, unsigned own_rn) {
  client = client_rn;
  own = own_rn;
}

bool take_frame(const Frame &frame) {
  if (client == 0 || frame.sender() != client || frame.words[3] != own) return false;
  if (frame.type() == kNegotiate && frame.id() == 1) {
    send_ascii(kNegotiate, 1, state_manager_negotiate_body());
    say("state manager negotiated");
  } else if (frame.type() == kAscii) {
    // Frame bodies can carry NUL padding, so the text ends at the first NUL.
    take_message(frame.body.substr(0, frame.body.find('\0')));
  }
  // Frames of other types on this pair are claimed as well, and dropped without an answer.
  return true;
}

bool run_command(const std::vector<std::string> &words) {
  if (words.size() != 4 || words[0] != "setbool") return false;
  unsigned value = number(words[3]);
  // Stored before sending, so later requests for changes include it. The message goes out whatever
  // --changes says.
  values[words[1]][words[2]] = value;
  send_ascii(kAscii, kByName, "SetBoolValue info:" + bool_element(words[1], words[2], value));
  return true;
}

}  // namespace state_manager
