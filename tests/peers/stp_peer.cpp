// A stand-in STP peer: a separate process with a codec of its own (frames,
// the negotiation text, u32 and string binary fields), written from the wire
// format and sharing no code with the library, so that one misreading of the
// format cannot pass on both sides.
//
// Usage: stp_peer <scenario> tcp <port> | stp_peer <scenario> fd <descriptor>
//
// The peer speaks the "Echo" protocol as role "server". Its fields, sorted:
// aaa_peer_only count text value. Its incoming messages, sorted, with ids:
// Add 0 (call), Post 1 (one-way), Trigger 2 (call), TriggerUnrelated 3
// (call); it lacks Missing and Zzz. It sends Callback (call), Notify
// (one-way) and Unrelated (call) under the ids our side announces.
//
// Scenarios:
//   serve        Add replies value + 1; Post answers with Notify carrying the
//                text (text "renegotiate" first sends a NEGOTIATE without
//                Add); Trigger sends Callback(value x 2) in the same
//                conversation one level deeper, waits for its reply and
//                answers with its value; TriggerUnrelated sends Unrelated in
//                a conversation of its own, then answers value 5.
//   close:N      answers the first Add with only N bytes of the reply frame,
//                then closes.
//   stop         negotiates, then never reads again (until killed).
//   garbage      negotiates, then sends a frame header of size 30.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_wire.h"

using namespace peer;

namespace {

unsigned next_sequence = 1;

const std::vector<std::string> own_tags = {"aaa_peer_only", "count", "text", "value"};
const char *const own_msgs[] = {"Add", "Post", "Trigger", "TriggerUnrelated"};

std::string make_frame(unsigned type, unsigned id, unsigned answered, unsigned flags, unsigned conversation,
                       unsigned depth, std::string body, unsigned *sequence_out = nullptr) {
  while (body.size() % 4 != 0) body.push_back('\0');
  body += std::string(4, '\0');
  std::string out;
  le32(&out, 44);
  le32(&out, (unsigned)body.size());
  unsigned sequence = ++next_sequence;
  if (sequence_out != nullptr) *sequence_out = sequence;
  unsigned words[9] = {2, 1, sequence, answered, type, id, flags, conversation, depth};
  for (unsigned w : words) le32(&out, w);
  return out + body;
}

// ---- binary fields: tag = id << 8 | type, u32 values 4-aligned from the
// frame start (the body starts at 44, itself aligned).

void bin_u32(std::string *body, unsigned id, unsigned value) {
  while (body->size() % 4 != 0) body->push_back('\0');
  le32(body, id << 8 | 0x24);
  le32(body, value);
}

void bin_string(std::string *body, unsigned id, const std::string &text) {
  while (body->size() % 4 != 0) body->push_back('\0');
  le32(body, id << 8 | 0x10);
  le32(body, (unsigned)text.size() + 1);
  *body += text;
  body->push_back('\0');
}

unsigned own_tag(const char *name) {
  for (unsigned i = 0; i < own_tags.size(); i++)
    if (own_tags[i] == name) return i;
  die("unknown own tag");
}

// Walks the top-level fields of a body and returns the raw value bytes of
// the field whose sender-side name is wanted.
bool find_field(const std::string &body, const char *name, std::string *value) {
  size_t at = 0;
  while (at + 4 <= body.size()) {
    unsigned tag = get32(body, at);
    if (tag == 0) return false;
    unsigned type = tag & 0xFF, id = tag >> 8;
    at += 4;
    size_t size;
    size_t start = at;
    if (type == 0x21) {
      size = 1;
    } else if (type == 0x24) {
      size = 4;
    } else if (type == 0x10) {
      if (at + 4 > body.size()) return false;
      size = 4 + get32(body, at);
    } else {
      die("unexpected field type");
    }
    if (start + size > body.size()) return false;
    auto known = their_tag_names.find(id);
    if (known != their_tag_names.end() && known->second == name) {
      *value = body.substr(start, size);
      return true;
    }
    at = start + size;
    while (at % 4 != 0) at++;
  }
  return false;
}

unsigned field_u32(const std::string &body, const char *name) {
  std::string value;
  return find_field(body, name, &value) ? get32(value, 0) : 0;
}

std::string field_string(const std::string &body, const char *name) {
  std::string value;
  if (!find_field(body, name, &value) || get32(value, 0) == 0) return "";
  return value.substr(4, get32(value, 0) - 1);
}

// ---- negotiation text

std::string negotiate_body(bool with_add) {
  char hex[32];
  snprintf(hex, sizeof hex, "%zx", own_tags.size());
  std::string body = std::string("name:server vstamp:\"1\" flags:0x0 tags:(0x") + hex + " )[ ";
  for (const std::string &tag : own_tags) body += tag + " ";
  body += " ] ";
  std::vector<unsigned> listed;
  for (unsigned i = 0; i < 4; i++)
    if (with_add || i != 0) listed.push_back(i);
  snprintf(hex, sizeof hex, "%zx", listed.size());
  body += std::string("msgs:(0x") + hex + " )[ ";
  for (unsigned i : listed) {
    char item[128];
    snprintf(item, sizeof item, "{ id:0x%x name:%s flags:0x%x  } ", i, own_msgs[i], i == 1 ? 2 : 1);
    body += item;
  }
  return body + " ] ";
}

void send_negotiate(bool with_add) { write_all(make_frame(12, 1, 0, 2, 0, 1, negotiate_body(with_add))); }

// Negotiation both ways: ours goes out first, theirs may come at any time.
void negotiate() {
  send_negotiate(true);
  Frame frame;
  while (read_frame(&frame)) {
    if (frame.type() == 12 && frame.id() == 1) {
      read_their_negotiate(frame);
      return;
    }
  }
  exit(0);
}

std::string reply_frame(const Frame &request, unsigned value) {
  std::string body;
  bin_u32(&body, own_tag("value"), value);
  return make_frame(0xFFFFFFFFu, 0xFFFFFFFFu, request.sequence(), 0, request.conversation(), request.depth(), body);
}

// Waits for the reply to sequence, answering nothing else meanwhile.
Frame await_reply(unsigned sequence) {
  Frame frame;
  while (read_frame(&frame)) {
    if (frame.type() == 0xFFFFFFFFu && frame.answered() == sequence) return frame;
  }
  exit(0);
}

void serve() {
  Frame frame;
  unsigned own_conversation = 0x77770000;
  while (read_frame(&frame)) {
    if (frame.type() == 12 && frame.id() == 1) {
      read_their_negotiate(frame);
      continue;
    }
    if (frame.type() != 15) continue;
    unsigned value = field_u32(frame.body, "value");
    switch (frame.id()) {
      case 0:  // Add
        write_all(reply_frame(frame, value + 1));
        break;
      case 1: {  // Post
        std::string text = field_string(frame.body, "text");
        if (text == "renegotiate") send_negotiate(false);
        std::string body;
        bin_string(&body, own_tag("text"), text);
        write_all(make_frame(15, their_id("Notify"), 0, 2, 0x77770000 | 0x100, 1, body));
        break;
      }
      case 2: {  // Trigger
        std::string body;
        bin_u32(&body, own_tag("value"), value * 2);
        unsigned sequence;
        write_all(make_frame(15, their_id("Callback"), 0, 1, frame.conversation(), frame.depth() + 1, body,
                             &sequence));
        Frame reply = await_reply(sequence);
        write_all(reply_frame(frame, field_u32(reply.body, "value")));
        break;
      }
      case 3: {  // TriggerUnrelated
        std::string body;
        bin_u32(&body, own_tag("value"), 1);
        write_all(make_frame(15, their_id("Unrelated"), 0, 1, ++own_conversation, 1, body));
        write_all(reply_frame(frame, 5));
        break;
      }
      default:
        break;
    }
  }
}

void close_after(size_t cut) {
  Frame frame;
  while (read_frame(&frame)) {
    if (frame.type() == 15 && frame.id() == 0) {
      std::string reply = reply_frame(frame, field_u32(frame.body, "value") + 1);
      write_all(reply.substr(0, cut < reply.size() ? cut : reply.size()));
      close(sock);
      exit(0);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  program = "stp_peer";
  if (argc != 4) die("usage: stp_peer <scenario> tcp <port> | fd <descriptor>");
  std::string scenario = argv[1];
  sock = std::string(argv[2]) == "tcp" ? connect_tcp(atoi(argv[3])) : atoi(argv[3]);
  negotiate();
  if (scenario == "serve") {
    serve();
  } else if (scenario.rfind("close:", 0) == 0) {
    close_after((size_t)atoi(scenario.c_str() + 6));
  } else if (scenario == "stop") {
    for (;;) pause();
  } else if (scenario == "garbage") {
    std::string bad;
    le32(&bad, 30);
    le32(&bad, 0);
    write_all(bad + std::string(24, '\0'));
    Frame frame;
    while (read_frame(&frame)) {
    }
  } else {
    die("unknown scenario");
  }
  return 0;
}
