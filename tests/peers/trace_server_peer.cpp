// A stand-in trace server: a separate process that drives a decoder service
// over the TracePlugin protocol as the trace server does, with a codec of its
// own written from the wire format (u8, u32, u64, string and struct fields
// here; frames and the negotiation text in peer_wire.h), sharing no code with
// the library.
//
// Usage: trace_server_peer <scenario> <port>|listen [arguments]
// (--help prints it; an unknown scenario, a port that is neither "listen"
// nor a decimal number, or too few words are refused with it before
// anything is read or connected, exit 2.)
//
// It connects to 127.0.0.1:<port>, negotiates as role "server", then runs
// the scenario. With "listen" instead of a port, it listens on a port of the
// system's choice, prints "listening port N", and takes the connection the
// service opens to it (60 s at most); there the service speaks first, and
// the peer answers on the RN pair of the service's NEGOTIATE. Scenarios:
//   decode <chunks> <packets> [arch]
//       Initialize (architecture arch, default 37), Configure,
//       AppInfoUpdated with one address space and two memory ranges,
//       AddMemoryRanges with a third, then <chunks> Decodes of <packets>
//       8-byte words each (word i of chunk c is c << 32 | i, timestamp
//       1000 * c + i). Each input segment has room for twice the packets;
//       the chunk sits in its second half. Every response's packet segment
//       is read and given back with ShmDone; each chunk's end cookie is the
//       next one's start cookie.
//   faults
//       A Decode before Initialize, then after Initialize: a Decode naming a
//       segment that does not exist, one with an invalid start cookie, two
//       whose packets run past their segment, and a good one.
//   stall
//       Initialize and Configure, then a Decode whose start cookie carries
//       8 MiB of padding, which its answer echoes; from then on the peer
//       reads nothing (its receive buffer is held to 4 KiB), so the answer
//       waits for the socket. It prints "stalled" and ends when its standard
//       input ends.
//   flood
//       Initialize, Configure and a Decode, then Decodes, each with that
//       Decode's end cookie as start cookie, sent as fast as the other side
//       takes them while nothing is read (its receive buffer is held to
//       64 KiB). It prints "flooding"; a line on standard input stops the
//       Decodes and makes it read the answers, and once every Decode sent is
//       answered it prints "answers N of D Decodes, B bytes" (B: the
//       answers' bodies) and ends when its standard input ends.
//   await
//       Initialize and Configure; it prints "ready", then, for each line on
//       standard input, sends one Decode of 8 words and prints its response.
//   file <trace> [<ranges> [<items> [<chunk words> [<tasks>]]]]
//       Initialize (big-endian target and code), Configure with the target
//       items of the items file (lines "NAME=VALUE": "On" and "Off" make a
//       Bool item, anything else a Num; "NAME=VALUE|CHOICE:CODE|..." a
//       Choice item with its choices and codes), AppInfoUpdated with the memory
//       ranges of the ranges file (lines "address size host-file offset",
//       numbers in C notation, "#" starting a comment line) and the tasks of
//       the tasks file (lines "task TID NAME", each a thread of the one
//       address space, "tid_write_address ADDRESS", and "cpu_major N", the
//       CPU's major type sent with Initialize), then the trace
//       file in chunks of <chunk words> (default 4096) words, each with its
//       timestamps 0, 1, 2 ...; prints every packet as well. A chunk that
//       stops for a full packet buffer is sent again from where it stopped,
//       before the full buffer is read: the decoder fills its other buffer
//       meanwhile. Each packet segment is mapped once. The trace is read and
//       its first chunk put in its segment before the peer connects; each
//       further chunk's segment is made while the decoder works on the one
//       before.
//   count <trace> [<ranges> [<items> [<chunk words> [<tasks>]]]]
//       As file, but the packets are only read, not printed; ends with
//       "packets N".
//   demand <trace> <ranges> <items> <chunk words>
//       As file, but the decoder is told to ask for missing opcodes and the
//       memory ranges are held back: AppInfoUpdated names none, and a chunk
//       that stops for a missing opcode (stop reason 2) gets the range
//       holding it through AddMemoryRanges and is sent again from where it
//       stopped.
//   Both end with "summary instructions=I decodes=D trace_bytes=B
//   seconds=S MB/s=R": the instruction packets read, the Decode requests
//   sent, and the time from the first Decode to the last response, apart
//   from the time spent printing records and responses, with the trace
//   bytes per second of it: the round trips through whatever lies between
//   this peer and the decoder are part of it.
//
// Output, one line each on standard output:
//   init result=R arch=NAME
//   configure result=R raw_packet_size=S
//   appinfo have_plugin_info=H
//   response shm_key=K num_packets=N stop_reason=S error="E" first=A last=B
//   packet type=T address=A opcode=O     (file scenario only)
//   packet type=1 address=A value=V access=C size=S     (a data packet, there)
//   packet type=5 tid=T aid=A     (a PID packet, there)
//   pane error=E message="M"    (every PrintToCommandPane; line feeds as \n)
// where A and B are the address fields of the first and last packet read
// from the packet segment (0 without packets).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_wire.h"

using namespace peer;

namespace {

unsigned next_sequence = 1;
// This side's RNs.
unsigned own_rn = 2, service_rn = 1;
// Packets read from packet segments so far, the instruction packets among
// them, and the Decode requests sent.
unsigned long long packets_read = 0, instructions_read = 0, decodes_sent = 0;
// Time spent writing records and responses to standard output.
double printing_seconds = 0;

double monotonic_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + now.tv_nsec / 1e9;
}

// Our own field names, sorted, and the messages we receive.
const std::vector<std::string> own_tags = {
    "aid",           "app_info",       "arch",         "arch_name",      "as_info",       "addr",
    "end_cookie",    "error",          "error_description", "file_offset", "file_offset_64", "flags",
    "have_plugin_info", "host_exec_name", "init_data",  "last_chunk",     "max_packets",   "mem_range_info",
    "mem_ranges",    "message",        "name",         "num",            "num_address_spaces", "num_mem_ranges",
    "num_packets",   "packet_offset",  "raw_packet_size", "result",      "shm_key",       "size",
    "start_cookie",  "stop_reason",    "first_chunk",  "tgt_options_in", "is_virtual",    "_aid_tcs_id",
    "bigendian",     "bigendian_code", "items",        "type",           "value",         "num_choices",
    "choices",       "num_choice_ints", "choice_ints", "read_target_opcodes", "opcode_miss_addr",
    "num_tasks",     "task_info",      "tid_write_address", "_tid_tcs_id",   "num_map_items", "cpu_type",
    "cpuMajorType"};
const char *const own_msgs[] = {"DecodeResponse", "NotifyUserOfTraceProblem", "PrintToCommandPane"};

std::vector<std::string> sorted_tags() {
  std::vector<std::string> tags = own_tags;
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::string make_frame(unsigned type, unsigned id, unsigned flags, std::string body, unsigned *sequence_out) {
  while (body.size() % 4 != 0) body.push_back('\0');
  body += std::string(4, '\0');
  std::string out;
  le32(&out, 44);
  le32(&out, (unsigned)body.size());
  unsigned sequence = ++next_sequence;
  if (sequence_out != nullptr) *sequence_out = sequence;
  unsigned words[9] = {own_rn, service_rn, sequence, 0, type, id, flags, 0x55550000 | (sequence & 0xFFFF), 1};
  for (unsigned w : words) le32(&out, w);
  return out + body;
}

// ---- writing binary fields; the body starts 44 bytes into the frame, so
// alignment within the body is alignment within the frame.

class Body {
 public:
  void pad() {
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
  }
  void tag(const char *name, unsigned type) {
    pad();
    le32(&bytes, own_tag(name) << 8 | type);
  }
  void u8(const char *name, unsigned value) {
    pad();
    le32(&bytes, own_tag(name) << 8 | 0x21);
    bytes.push_back((char)value);
  }
  void u32(const char *name, unsigned value) {
    tag(name, 0x24);
    le32(&bytes, value);
  }
  void u32_id(unsigned id, unsigned value) {
    pad();
    le32(&bytes, id << 8 | 0x24);
    le32(&bytes, value);
  }
  // High word first: the byte-order flag is never set.
  void u64(const char *name, unsigned long long value) {
    tag(name, 0x28);
    le32(&bytes, (unsigned)(value >> 32));
    le32(&bytes, (unsigned)value);
  }
  void string(const char *name, const std::string &text) { string_id(own_tag(name), text); }
  void string_id(unsigned id, const std::string &text) {
    pad();
    le32(&bytes, id << 8 | 0x10);
    le32(&bytes, (unsigned)text.size() + 1);
    bytes += text;
    bytes.push_back('\0');
  }
  // A counted array of u32 under its own field: its byte length, the
  // element count, then the values.
  void u32_array(const char *name, const std::vector<unsigned> &values) {
    tag(name, 0x50);
    le32(&bytes, 4 + (unsigned)values.size() * 4);
    le32(&bytes, (unsigned)values.size());
    for (unsigned v : values) le32(&bytes, v);
  }
  // A struct: the length word is patched by end().
  size_t begin(unsigned id) {
    pad();
    le32(&bytes, id << 8 | 0x40);
    size_t at = bytes.size();
    le32(&bytes, 0);
    return at;
  }
  size_t begin(const char *name) { return begin(own_tag(name)); }
  void end(size_t at) {
    unsigned length = (unsigned)(bytes.size() - at - 4);
    for (int i = 0; i < 4; i++) bytes[at + (size_t)i] = (char)((length >> (8 * i)) & 0xFF);
  }
  static unsigned own_tag(const char *name) {
    static std::vector<std::string> tags = sorted_tags();
    for (unsigned i = 0; i < tags.size(); i++)
      if (tags[i] == name) return i;
    die("unknown own tag");
  }
  std::string bytes;
};

// ---- reading the top-level fields of a body: name -> raw value bytes.

std::map<std::string, std::string> read_fields(const Frame &frame) {
  std::map<std::string, std::string> fields;
  const std::string &body = frame.body;
  size_t at = 0;
  auto align = [&](size_t n) {
    while ((at + frame.body_offset) % n != 0) at++;
  };
  while (true) {
    align(4);
    if (at + 4 > body.size()) break;
    unsigned tag = get32(body, at);
    if (tag == 0) break;
    at += 4;
    unsigned type = tag & 0xFF;
    size_t size;
    if ((type & 0x0F) != 0) {
      size = type & 0x0F;
      if (size == 2) align(2);
      if (size >= 4) align(4);
    } else {
      size = 4 + get32(body, at);
    }
    if (at + size > body.size()) break;
    auto known = their_tag_names.find(tag >> 8);
    if (known != their_tag_names.end()) fields[known->second] = body.substr(at, size);
    at += size;
  }
  return fields;
}

unsigned field_u32(const std::map<std::string, std::string> &fields, const char *name) {
  auto found = fields.find(name);
  if (found == fields.end()) return 0;
  if (found->second.size() == 1) return (unsigned char)found->second[0];
  return get32(found->second, 0);
}

// High word first: the byte-order flag is never set.
unsigned long long field_u64(const std::map<std::string, std::string> &fields, const char *name) {
  auto found = fields.find(name);
  if (found == fields.end() || found->second.size() != 8) return 0;
  return (unsigned long long)get32(found->second, 0) << 32 | get32(found->second, 4);
}

std::string field_string(const std::map<std::string, std::string> &fields, const char *name) {
  auto found = fields.find(name);
  if (found == fields.end() || get32(found->second, 0) == 0) return "";
  return found->second.substr(4, get32(found->second, 0) - 1);
}

// ---- negotiation

std::string negotiate_body() {
  std::vector<std::string> tags = sorted_tags();
  char hex[32];
  snprintf(hex, sizeof hex, "%zx", tags.size());
  std::string body = std::string("name:server vstamp:\"1\" flags:0x0 tags:(0x") + hex + " )[ ";
  for (const std::string &tag : tags) body += tag + " ";
  body += " ] msgs:(0x3 )[ ";
  for (unsigned i = 0; i < 3; i++) {
    char item[128];
    snprintf(item, sizeof item, "{ id:0x%x name:%s flags:0x2 } ", i, own_msgs[i]);
    body += item;
  }
  return body + " ] ";
}

bool read_service_negotiate() {
  Frame frame;
  while (read_frame(&frame)) {
    if (frame.type() == 12 && frame.id() == 1) {
      read_their_negotiate(frame);
      own_rn = frame.words[3];
      service_rn = frame.sender();
      return true;
    }
  }
  return false;
}

void negotiate(bool service_first) {
  if (service_first && !read_service_negotiate()) die("no negotiation from the service");
  write_all(make_frame(12, 1, 2, negotiate_body(), nullptr));
  if (!service_first && !read_service_negotiate()) die("no negotiation from the service");
}

int accept_service() {
  int port = 0;
  int listen_fd = listen_loopback_at(&port);
  printf("listening port %d\n", port);
  fflush(stdout);
  pollfd waiting = {listen_fd, POLLIN, 0};
  if (poll(&waiting, 1, 60000) != 1) die("no service connected within 60 s");
  int fd = accept_nodelay(listen_fd);
  if (fd < 0) die("accept failed");
  close(listen_fd);
  return fd;
}

// ---- the conversation

std::vector<Frame> early_responses;

bool is_decode_response(const Frame &frame) { return frame.type() == 15 && frame.id() == 0; }

// Prints a PrintToCommandPane; false for any other frame.
bool took_pane_message(const Frame &frame) {
  if (frame.type() != 15 || frame.id() != 2) return false;
  auto fields = read_fields(frame);
  std::string text;
  for (char c : field_string(fields, "message")) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  printf("pane error=%u message=\"%s\"\n", field_u32(fields, "error"), text.c_str());
  return true;
}

// Sends a call and waits for its reply, keeping one-way messages that come
// meanwhile.
Frame call(const char *name, const Body &body) {
  unsigned sequence;
  write_all(make_frame(15, their_id(name), 1, body.bytes, &sequence));
  Frame frame;
  while (read_frame(&frame)) {
    if (frame.type() == 0xFFFFFFFFu && frame.answered() == sequence) return frame;
    if (is_decode_response(frame)) early_responses.push_back(frame);
    took_pane_message(frame);
  }
  die("the service closed the connection during a call");
}

void post(const char *name, const Body &body) { write_all(make_frame(15, their_id(name), 2, body.bytes, nullptr)); }

Frame await_decode_response() {
  if (!early_responses.empty()) {
    Frame frame = early_responses.front();
    early_responses.erase(early_responses.begin());
    return frame;
  }
  Frame frame;
  while (read_frame(&frame)) {
    if (is_decode_response(frame)) {
      if (frame.flags() != 0xA) die("DecodeResponse without header flags 0xA");
      return frame;
    }
    took_pane_message(frame);
  }
  die("the service closed the connection before a DecodeResponse");
}

void initialize(unsigned arch, bool big_endian = false, unsigned cpu_major = 0) {
  Body body;
  size_t at = body.begin("init_data");
  body.u32("arch", arch);
  if (cpu_major != 0) {
    size_t cpu = body.begin("cpu_type");
    body.u32("cpuMajorType", cpu_major);
    body.end(cpu);
  }
  body.u8("bigendian", big_endian);
  body.u8("bigendian_code", big_endian);
  body.end(at);
  auto fields = read_fields(call("Initialize", body));
  printf("init result=%u arch=%s\n", field_u32(fields, "result"), field_string(fields, "arch_name").c_str());
}

struct Item {
  std::string name, value;
  std::vector<std::pair<std::string, unsigned>> choices;  // a Choice item's
};

void configure(const std::vector<Item> &items = {}, bool read_target_opcodes = false) {
  Body body;
  if (read_target_opcodes) body.u8("read_target_opcodes", 1);
  size_t at = body.begin("tgt_options_in");
  body.u32("num", (unsigned)items.size());
  body.u32_id(22, (unsigned)items.size());
  for (const Item &item : items) {
    size_t one = body.begin(23);
    body.u32("type", !item.choices.empty() ? 3 : item.value == "On" || item.value == "Off" ? 0 : 2);
    body.string("name", item.name);
    body.string("value", item.value);
    if (!item.choices.empty()) {
      body.u32("num_choices", (unsigned)item.choices.size());
      body.u32_id(22, (unsigned)item.choices.size());
      std::vector<unsigned> codes;
      for (const auto &choice : item.choices) {
        body.string_id(23, choice.first);
        codes.push_back(choice.second);
      }
      body.u32("num_choice_ints", (unsigned)codes.size());
      body.u32_array("choice_ints", codes);
    }
    body.end(one);
  }
  body.end(at);
  auto fields = read_fields(call("Configure", body));
  printf("configure result=%u raw_packet_size=%u\n", field_u32(fields, "result"),
         field_u32(fields, "raw_packet_size"));
}

struct Range {
  unsigned long long addr, size, offset;
  std::string file;
};

void put_range(Body *body, const Range &range) {
  size_t at = body->begin(23);
  body->u64("addr", range.addr);
  body->u64("size", range.size);
  body->u32("flags", 4);
  body->u32("file_offset", range.offset <= 0xFFFFFFFFull ? (unsigned)range.offset : 0);
  body->u64("file_offset_64", range.offset > 0xFFFFFFFFull ? range.offset : 0);
  body->string("host_exec_name", range.file);
  body->end(at);
}

// An entity id: its 64-bit id low word first, its entity type, no
// uniquifier.
void put_entity(Body *body, const char *name, unsigned long long id, unsigned type) {
  size_t at = body->begin(name);
  for (unsigned word : {(unsigned)id, (unsigned)(id >> 32), type, 0u}) le32(&body->bytes, word);
  body->end(at);
}

const unsigned ENTITY_ADDRESS_SPACE = 8, ENTITY_THREAD = 9;

struct Tasks {
  unsigned cpu_major = 0;
  unsigned long long tid_write_address = 0;
  std::vector<std::pair<unsigned long long, std::string>> threads;  // id, name
};

// Threads of the one address space, aid 0. The arrays of a record are
// read in turn, so the empty map of physical and virtual addresses comes
// before them.
void put_tasks(Body *body, const Tasks &tasks) {
  if (tasks.tid_write_address != 0) body->u64("tid_write_address", tasks.tid_write_address);
  if (tasks.threads.empty()) return;
  body->u32("num_map_items", 0);
  body->u32_id(22, 0);
  body->u32("num_tasks", (unsigned)tasks.threads.size());
  body->u32_id(22, (unsigned)tasks.threads.size());
  for (const auto &thread : tasks.threads) {
    size_t one = body->begin(23);
    put_entity(body, "_tid_tcs_id", thread.first, ENTITY_THREAD);
    put_entity(body, "_aid_tcs_id", 0, ENTITY_ADDRESS_SPACE);
    body->string("name", thread.second);
    body->end(one);
  }
}

void app_info(const std::vector<Range> &ranges, const Tasks &tasks = Tasks()) {
  Body body;
  size_t info = body.begin("app_info");
  put_tasks(&body, tasks);
  body.u32("num_address_spaces", 1);
  body.u32_id(22, 1);
  size_t space = body.begin(23);
  put_entity(&body, "_aid_tcs_id", 0, ENTITY_ADDRESS_SPACE);
  body.string("name", "kernel");
  body.u32("num_mem_ranges", (unsigned)ranges.size());
  body.u32_id(22, (unsigned)ranges.size());
  for (const Range &range : ranges) put_range(&body, range);
  body.end(space);
  body.end(info);
  auto fields = read_fields(call("AppInfoUpdated", body));
  printf("appinfo have_plugin_info=%u\n", field_u32(fields, "have_plugin_info"));
}

void add_memory_range(const Range &range) {
  Body body;
  body.u64("aid", 0);
  body.u32("num", 1);
  body.u32_id(22, 1);
  put_range(&body, range);
  post("AddMemoryRanges", body);
}

// An input segment of the trace server: raw words, then their timestamps.
struct Segment {
  unsigned key = 0;
  std::string name;
  size_t length = 0;
  unsigned char *base = nullptr;
};

// Names of the segments made and not yet freed, removed should the peer
// end early.
std::vector<std::string> live_segments;

void remove_live_segments() {
  for (const std::string &name : live_segments) shm_unlink(name.c_str());
}

Segment create_segment(size_t length) {
  static bool cleanup_registered = false;
  if (!cleanup_registered) cleanup_registered = atexit(remove_live_segments) == 0;
  Segment segment;
  for (unsigned key = 20000 + (unsigned)getpid() % 10000;; key++) {
    segment.name = "/QZT_" + std::to_string(key);
    int fd = shm_open(segment.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) live_segments.push_back(segment.name);
    if (fd < 0 || ftruncate(fd, (off_t)length) != 0) die("cannot make an input segment");
    segment.key = key;
    segment.length = length;
    segment.base = (unsigned char *)mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (segment.base == MAP_FAILED) die("cannot map an input segment");
    return segment;
  }
}

void free_segment(const Segment &segment) {
  munmap(segment.base, segment.length);
  shm_unlink(segment.name.c_str());
  auto live = std::find(live_segments.begin(), live_segments.end(), segment.name);
  if (live != live_segments.end()) live_segments.erase(live);
}

struct DecodeCall {
  unsigned shm_key, packet_offset, num_packets, max_packets;
  bool first, last;
  std::string start_cookie;
};

void send_decode(const DecodeCall &call) {
  Body body;
  body.u32("shm_key", call.shm_key);
  body.u32("packet_offset", call.packet_offset);
  body.u32("num_packets", call.num_packets);
  body.u32("max_packets", call.max_packets);
  body.u8("first_chunk", call.first);
  body.u8("last_chunk", call.last);
  body.string("start_cookie", call.start_cookie);
  post("Decode", body);
  decodes_sent++;
}

struct Outcome {
  std::string end_cookie;
  unsigned stop_reason;
  unsigned end_offset;
};

// The decoder keeps its packet segments for the whole session, so each is
// mapped once, as a trace server would; a segment made anew under the same
// key (another inode or size) is mapped again.
struct PacketMapping {
  ino_t inode;
  size_t size;
  const unsigned char *base;
};
std::map<unsigned, PacketMapping> packet_mappings;

const unsigned char *map_packet_segment(unsigned key, unsigned count) {
  std::string name = "/QZT_" + std::to_string(key);
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || (size_t)info.st_size < (size_t)count * 32) die("bad packet segment");
  auto known = packet_mappings.find(key);
  if (known != packet_mappings.end() && known->second.inode == info.st_ino &&
      known->second.size == (size_t)info.st_size) {
    close(fd);
    return known->second.base;
  }
  if (known != packet_mappings.end()) munmap((void *)known->second.base, known->second.size);
  auto *base = (const unsigned char *)mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) die("cannot map the packet segment");
  packet_mappings[key] = {info.st_ino, (size_t)info.st_size, base};
  return base;
}

// Reads the response's packet segment, prints it, answers ShmDone. The
// printing is timed apart: it is the stand-in's work, not the decoder's.
void consume_response(const std::map<std::string, std::string> &fields, bool print_packets) {
  unsigned key = field_u32(fields, "shm_key");
  unsigned count = field_u32(fields, "num_packets");
  const unsigned char *packets = count > 0 ? map_packet_segment(key, count) : nullptr;
  unsigned long long first = 0, last = 0;
  for (unsigned i = 0; i < count; i++) {
    memcpy(&last, packets + 32 * (size_t)i + 8, 8);
    if (i == 0) first = last;
    if (packets[32 * (size_t)i] == 0) instructions_read++;
  }
  packets_read += count;
  double printing_since = monotonic_seconds();
  for (unsigned i = 0; print_packets && i < count; i++) {
    const unsigned char *packet = packets + 32 * (size_t)i;
    unsigned long long address;
    memcpy(&address, packet + 8, 8);
    if (packet[0] == 1) {
      unsigned long long value;
      memcpy(&value, packet + 16, 8);
      printf("packet type=1 address=0x%llx value=0x%llx access=0x%02x size=%u\n", address, value, packet[24],
             packet[25]);
    } else if (packet[0] == 5) {
      unsigned long long tid, aid;
      memcpy(&tid, packet + 16, 8);
      memcpy(&aid, packet + 24, 8);
      printf("packet type=5 tid=0x%llx aid=0x%llx\n", tid, aid);
    } else {
      unsigned opcode;
      memcpy(&opcode, packet + 24, 4);
      printf("packet type=%u address=0x%llx opcode=0x%08x\n", packet[0], address, opcode);
    }
  }
  printf("response shm_key=%u num_packets=%u stop_reason=%u error=\"%s\" first=0x%llx last=0x%llx\n", key, count,
         field_u32(fields, "stop_reason"), field_string(fields, "error_description").c_str(), first, last);
  fflush(stdout);
  printing_seconds += monotonic_seconds() - printing_since;
  Body done;
  done.u32("shm_key", key);
  post("ShmDone", done);
}

Outcome outcome_of(const std::map<std::string, std::string> &fields) {
  return {field_string(fields, "end_cookie"), field_u32(fields, "stop_reason"), field_u32(fields, "end_offset")};
}

Outcome take_outcome(bool print_packets) {
  auto fields = read_fields(await_decode_response());
  consume_response(fields, print_packets);
  return outcome_of(fields);
}

std::string take_response(bool print_packets) { return take_outcome(print_packets).end_cookie; }

void decode_chunks(unsigned chunks, unsigned packets) {
  std::string cookie;
  for (unsigned c = 0; c < chunks; c++) {
    unsigned max_packets = 2 * packets;
    Segment segment = create_segment((size_t)max_packets * 16);
    auto *words = (unsigned long long *)segment.base;
    for (unsigned i = 0; i < packets; i++) {
      words[packets + i] = (unsigned long long)c << 32 | i;
      words[max_packets + packets + i] = 1000ull * c + i;
    }
    send_decode({segment.key, packets, packets, max_packets, c == 0, c + 1 == chunks, cookie});
    cookie = take_response(false);
    free_segment(segment);
  }
}

void scenario_decode(unsigned chunks, unsigned packets, unsigned arch) {
  initialize(arch);
  configure();
  app_info({{0x80000000ull, 0x1000, 0x1000, "vmlinux"}, {0x80100000ull, 0x2000, 0x20000, "vmlinux"}});
  add_memory_range({0x80200000ull, 0x100, 0x3000, "extra.bin"});
  decode_chunks(chunks, packets);
}

std::string padded_cookie(size_t padding) {
  return "{\"last_tid_write_address_value\":0,\"curr_tid\":0,\"curr_aid\":0,\"pad\":\"" +
         std::string(padding, 'x') + "\"}";
}

void scenario_stall() {
  initialize(37);
  configure();
  int small = 4096;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Segment segment = create_segment(16 * 8);
  send_decode({segment.key, 0, 8, 8, true, false, padded_cookie(8u << 20)});
  printf("stalled\n");
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  free_segment(segment);
}

bool read_input_line() {
  char byte;
  while (read(0, &byte, 1) > 0)
    if (byte == '\n') return true;
  return false;
}

void scenario_flood() {
  initialize(37);
  configure();
  Segment segment = create_segment(16 * 8);
  // A first decode's end cookie, which every Decode of the flood carries.
  send_decode({segment.key, 0, 8, 8, true, false, ""});
  std::string cookie = take_response(false);
  // What the socket holds unread is kept small, so that the answers soon
  // wait on the other side.
  int small = 64 << 10;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Only this thread writes; the main thread only reads, once told to.
  std::atomic<bool> stop(false), stopped(false);
  std::atomic<unsigned> sent(0);
  // The flood ends at about 32 MiB: enough for a relaying router's queue of
  // answers to pass its 10 MiB and stop reading the plugin, and within the
  // 64 MiB of held messages past which the plugin cuts a relayed connection
  // off.
  const size_t flood_bytes = 32u << 20;
  std::thread sender([&] {
    for (size_t bytes = 0; !stop && bytes < flood_bytes; sent++, bytes += cookie.size())
      send_decode({segment.key, 0, 8, 8, false, false, cookie});
    stopped = true;
  });
  printf("flooding\n");
  fflush(stdout);
  read_input_line();
  stop = true;
  unsigned answered = 0;
  unsigned long long bytes = 0;
  for (; !stopped || answered < sent; answered++) bytes += await_decode_response().body.size();
  sender.join();
  printf("answers %u of %u Decodes, %llu bytes\n", answered, (unsigned)sent, bytes);
  fflush(stdout);
  while (read_input_line()) {
  }
  free_segment(segment);
}

void scenario_await() {
  initialize(37);
  configure();
  Segment segment = create_segment(16 * 8);
  printf("ready\n");
  fflush(stdout);
  while (read_input_line()) {
    send_decode({segment.key, 0, 8, 8, true, false, ""});
    take_response(false);
  }
  free_segment(segment);
}

void scenario_faults() {
  Segment segment = create_segment(16 * 8);
  send_decode({segment.key, 0, 4, 8, true, false, ""});
  take_response(false);
  initialize(37);
  configure();
  send_decode({segment.key + 77777, 0, 4, 8, true, false, ""});
  take_response(false);
  send_decode({segment.key, 0, 4, 8, true, false, "{not json"});
  take_response(false);
  send_decode({segment.key, 6, 4, 8, true, false, ""});
  take_response(false);
  send_decode({segment.key, 0, 4, 0xFFFFFFFFu, true, false, ""});
  take_response(false);
  send_decode({segment.key, 2, 4, 8, true, true, ""});
  take_response(false);
  free_segment(segment);
}

// A file the scenario names, or the end of the peer with the file and the
// reason when it cannot be read: a mistyped name must not pass for an empty
// file.
std::ifstream open_input(const char *what, const char *path) {
  std::ifstream file(path);
  if (!file) {
    std::string why = std::string("cannot read the ") + what + " file " + path + ": " + strerror(errno);
    die(why.c_str());
  }
  return file;
}

std::vector<Range> read_ranges(const char *path) {
  std::vector<Range> ranges;
  std::ifstream file = open_input("memory-ranges", path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string addr, size, host, offset;
    if (!(words >> addr >> size >> host >> offset) || addr[0] == '#') continue;
    ranges.push_back({strtoull(addr.c_str(), nullptr, 0), strtoull(size.c_str(), nullptr, 0),
                      strtoull(offset.c_str(), nullptr, 0), host});
  }
  return ranges;
}

Tasks read_tasks(const char *path) {
  Tasks tasks;
  std::ifstream file = open_input("tasks", path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind, number, name;
    if (!(words >> kind >> number)) continue;
    unsigned long long value = strtoull(number.c_str(), nullptr, 0);
    if (kind == "tid_write_address") tasks.tid_write_address = value;
    if (kind == "cpu_major") tasks.cpu_major = (unsigned)value;
    if (kind == "task" && words >> name) tasks.threads.push_back({value, name});
  }
  return tasks;
}

std::vector<Item> read_items(const char *path) {
  std::vector<Item> items;
  std::ifstream file = open_input("items", path);
  std::string line;
  while (std::getline(file, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::istringstream fields(line.substr(equals + 1));
    Item item{line.substr(0, equals), "", {}};
    std::getline(fields, item.value, '|');
    std::string choice;
    while (std::getline(fields, choice, '|')) {
      size_t colon = choice.rfind(':');
      if (colon != std::string::npos)
        item.choices.push_back({choice.substr(0, colon), (unsigned)strtoul(choice.c_str() + colon + 1, nullptr, 0)});
    }
    items.push_back(item);
  }
  return items;
}

const unsigned STOP_OPCODE_MISSING = 2, STOP_BUFFER_NEARLY_FULL = 4;

// The memory ranges the demand scenario holds back until the decoder asks.
std::vector<Range> held_back_ranges;

// Hands the decoder the held-back range holding address; false when none
// does.
bool supply_range(unsigned long long address) {
  for (auto at = held_back_ranges.begin(); at != held_back_ranges.end(); ++at) {
    if (address < at->addr || address - at->addr >= at->size) continue;
    add_memory_range(*at);
    held_back_ranges.erase(at);
    return true;
  }
  return false;
}

// Sends one chunk, again from where it stopped while the packet buffer
// fills or an opcode was missing (once its range is supplied); the cookie
// that goes on. The next Decode goes out before the full buffer is read, so
// that the decoder fills its other buffer meanwhile; and meanwhile() runs
// once the first Decode is out, while the decoder works on it.
template <typename Meanwhile>
std::string decode_chunk(const Segment &segment, unsigned n, unsigned max_packets, bool first, bool last,
                         const std::string &cookie, bool print_packets, Meanwhile meanwhile) {
  unsigned offset = 0;
  send_decode({segment.key, offset, n - offset, max_packets, first, last, cookie});
  meanwhile();
  for (int stalls = 0;;) {
    auto fields = read_fields(await_decode_response());
    Outcome outcome = outcome_of(fields);
    bool again = outcome.stop_reason == STOP_BUFFER_NEARLY_FULL;
    if (outcome.stop_reason == STOP_OPCODE_MISSING) {
      if (!supply_range(field_u64(fields, "opcode_miss_addr"))) die("an opcode is missing outside the ranges");
      again = true;
    }
    if (again) {
      unsigned resume = n - std::min(outcome.end_offset, n);
      stalls = resume == offset ? stalls + 1 : 0;
      if (stalls == 3) die("the decoder makes no progress in a chunk");
      offset = resume;
      send_decode({segment.key, offset, n - offset, max_packets, false, last, outcome.end_cookie});
    }
    consume_response(fields, print_packets);
    if (!again) return outcome.end_cookie;
  }
}

// The whole file in one read: taken a byte at a time through a stream, a
// trace of 0.6 MB cost milliseconds of the session the benchmarks time.
bool read_whole_file(const char *path, std::string *bytes) {
  int fd = open(path, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  bytes->resize((size_t)info.st_size);
  size_t done = 0;
  ssize_t n = 1;
  while (done < bytes->size() && n > 0) {
    n = read(fd, &(*bytes)[done], bytes->size() - done);
    if (n > 0) done += (size_t)n;
    if (n < 0 && errno == EINTR) n = 1;
  }
  close(fd);
  bytes->resize(done);
  return n >= 0;
}

// The trace file and the segment of its first chunk, made before the
// connection as a server has its trace before it asks for decoding.
struct TraceFile {
  std::string raw;
  size_t chunk_words = 0;
  Segment first;
  size_t words() const { return raw.size() / 8; }
};

// The pages of bytes [from, to) of a segment made present in one call
// rather than a fault each; only those, as the rest may be large and unused.
void populate(const Segment &segment, size_t from, size_t to) {
#ifdef MADV_POPULATE_WRITE
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  from &= ~(page - 1);
  if (to > from) madvise(segment.base + from, to - from, MADV_POPULATE_WRITE);
#else
  (void)segment;
  (void)from;
  (void)to;
#endif
}

// Chunk c of the trace in a segment of its own with room for a whole
// chunk, its timestamps 0, 1, 2 ... behind it.
Segment chunk_segment(const TraceFile &trace, size_t start) {
  size_t n = std::min(trace.chunk_words, trace.words() - start);
  Segment segment = create_segment(trace.chunk_words * 16);
  populate(segment, 0, n * 8);
  populate(segment, trace.chunk_words * 8, trace.chunk_words * 8 + n * 8);
  memcpy(segment.base, trace.raw.data() + start * 8, n * 8);
  auto *stamps = (unsigned long long *)(segment.base + trace.chunk_words * 8);
  for (size_t i = 0; i < n; i++) stamps[i] = start + i;
  return segment;
}

TraceFile load_trace(const char *path, size_t chunk_words) {
  TraceFile trace;
  if (!read_whole_file(path, &trace.raw)) {
    std::string why = std::string("cannot read the trace file ") + path + ": " + strerror(errno);
    die(why.c_str());
  }
  if (chunk_words == 0) die("chunks need at least one word");
  trace.chunk_words = chunk_words;
  trace.first = chunk_segment(trace, 0);
  return trace;
}

// The files a file scenario names besides the trace, read before the peer
// connects, so that one that cannot be read ends it before any session.
struct TargetFiles {
  std::vector<Range> ranges;
  std::vector<Item> items;
  Tasks tasks;
};

TargetFiles read_target_files(const char *ranges_path, const char *items_path, const char *tasks_path) {
  TargetFiles files;
  if (ranges_path != nullptr) files.ranges = read_ranges(ranges_path);
  if (items_path != nullptr) files.items = read_items(items_path);
  if (tasks_path != nullptr) files.tasks = read_tasks(tasks_path);
  return files;
}

void scenario_file(const TraceFile &trace, TargetFiles files, bool print_packets, bool on_demand = false) {
  initialize(37, true, files.tasks.cpu_major);
  configure(files.items, on_demand);
  if (on_demand) held_back_ranges.swap(files.ranges);
  app_info(files.ranges, files.tasks);
  size_t words = trace.words(), chunk_words = trace.chunk_words;
  std::string cookie;
  double started = monotonic_seconds();
  printing_seconds = 0;
  Segment segment = trace.first;
  for (size_t start = 0, c = 0; start < words || c == 0; start += chunk_words, c++) {
    unsigned n = (unsigned)std::min(chunk_words, words - start);
    bool last = start + chunk_words >= words;
    // The next chunk's segment is made while the decoder works on this one.
    Segment next;
    auto make_next = [&] {
      if (!last) next = chunk_segment(trace, start + chunk_words);
    };
    cookie = decode_chunk(segment, n, (unsigned)chunk_words, c == 0, last, cookie, print_packets, make_next);
    free_segment(segment);
    segment = next;
    if (n == 0) break;
  }
  double seconds = monotonic_seconds() - started - printing_seconds;
  printf("summary instructions=%llu decodes=%llu trace_bytes=%zu seconds=%.6f MB/s=%.3f\n", instructions_read,
         decodes_sent, trace.raw.size(), seconds, seconds > 0 ? (double)trace.raw.size() / seconds / 1e6 : 0.0);
}

// The scenarios, with the words each needs after the port and what it takes.
struct Scenario {
  const char *name;
  int words;
  const char *arguments;
};
const Scenario scenarios[] = {
    {"decode", 2, "<chunks> <packets> [arch]"},
    {"faults", 0, ""},
    {"stall", 0, ""},
    {"flood", 0, ""},
    {"await", 0, ""},
    {"file", 1, "<trace> [<ranges> [<items> [<chunk words> [<tasks>]]]]"},
    {"count", 1, "<trace> [<ranges> [<items> [<chunk words> [<tasks>]]]]"},
    {"demand", 4, "<trace> <ranges> <items> <chunk words>"},
};

std::string usage_text() {
  std::string text = "usage: trace_server_peer <scenario> <port>|listen [arguments], the scenario one of\n";
  for (const Scenario &s : scenarios) text += std::string("  ") + s.name + " <port>|listen " + s.arguments + "\n";
  return text;
}

[[noreturn]] void refuse(const std::string &why) {
  fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage_text().c_str());
  exit(2);
}

// The command line checked before anything is read or connected.
void check_arguments(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage_text().c_str(), stdout);
    exit(0);
  }
  if (argc < 3) refuse("a scenario and a port are needed");
  const Scenario *chosen = nullptr;
  for (const Scenario &s : scenarios)
    if (strcmp(argv[1], s.name) == 0) chosen = &s;
  if (chosen == nullptr) refuse(std::string("unknown scenario \"") + argv[1] + "\"");
  std::string port = argv[2];
  bool decimal = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (port != "listen" && (!decimal || atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535))
    refuse("the port \"" + port + "\" is neither \"listen\" nor a decimal number from 1 to 65535");
  if (argc - 3 < chosen->words)
    refuse(std::string("the scenario \"") + chosen->name + "\" needs " + chosen->arguments);
}

}  // namespace

int main(int argc, char **argv) {
  program = "trace_server_peer";
  check_arguments(argc, argv);
  std::string scenario = argv[1];
  bool demand = scenario == "demand";
  bool file = scenario == "file" || scenario == "count";
  TraceFile trace;
  TargetFiles files;
  if (demand) {
    trace = load_trace(argv[3], (size_t)strtoul(argv[6], nullptr, 0));
    files = read_target_files(argv[4], argv[5], nullptr);
  }
  if (file) {
    trace = load_trace(argv[3], argc > 6 ? (size_t)strtoul(argv[6], nullptr, 0) : 4096);
    files = read_target_files(argc > 4 ? argv[4] : nullptr, argc > 5 ? argv[5] : nullptr, argc > 7 ? argv[7] : nullptr);
  }
  bool listening = strcmp(argv[2], "listen") == 0;
  sock = listening ? accept_service() : connect_tcp(atoi(argv[2]));
  negotiate(listening);
  if (scenario == "decode") {
    scenario_decode((unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]), argc > 5 ? (unsigned)atoi(argv[5]) : 37);
  } else if (scenario == "faults") {
    scenario_faults();
  } else if (scenario == "stall") {
    scenario_stall();
  } else if (scenario == "flood") {
    scenario_flood();
  } else if (scenario == "await") {
    scenario_await();
  } else if (demand) {
    scenario_file(trace, files, true, true);
  } else {
    scenario_file(trace, files, scenario == "file");
    if (scenario == "count") printf("packets %llu\n", packets_read);
  }
  // Closed before the exit unmaps everything: the service sees the end of
  // the session as soon as its last buffer is given back.
  close(sock);
  fflush(stdout);
  return 0;
}
