// A stand-in service library: exports the four entry points a service in a
// shared library has, links its output queue with the host's in-process
// transport, and answers the host's NEGOTIATE with a frame of its own
// (written by hand, sharing no code with the library it is loaded by).
//
// initializeService fails (-1) for the service name "NoHandle"; negotiate
// fails for "NoNegotiate". stubFramesSeen and stubShutdowns tell a test
// what the host did. Built once whole and once without each entry point
// (STUB_WITHOUT_<name>).
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct Queue {
  int read_offset = 0;
  int length = 0;
  int capacity = 0;
  unsigned char *storage = nullptr;
};

Queue out;  // what the host reads
int *host_read_offset = nullptr;
int *host_length = nullptr;
unsigned char **host_storage = nullptr;
void (*host_data)(int) = nullptr;
int host_id = 0;
std::string service;
int frames_seen = 0;
int shutdowns = 0;

unsigned word_at(const unsigned char *bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (unsigned)bytes[3] << 24;
}

// The host wrote: count its whole frames and take them out of its queue.
[[maybe_unused]] void read_host(void *) {
  const unsigned char *at = *host_storage + *host_read_offset;
  unsigned left = (unsigned)*host_length;
  while (left >= 8) {
    unsigned size = word_at(at) + word_at(at + 4);
    size = (size + 3) & ~3u;
    if (size > left) break;
    frames_seen++;
    at += size;
    left -= size;
  }
  *host_length = 0;
  *host_read_offset = 0;
}

[[maybe_unused]] void put_word(std::string *out_bytes, unsigned value) {
  for (int i = 0; i < 4; i++) out_bytes->push_back((char)(value >> (8 * i)));
}

[[maybe_unused]] void append(const std::string &bytes) {
  int needed = out.read_offset + out.length + (int)bytes.size();
  if (needed > out.capacity) {
    out.storage = (unsigned char *)realloc(out.storage, (size_t)needed);
    out.capacity = needed;
  }
  memcpy(out.storage + out.read_offset + out.length, bytes.data(), bytes.size());
  out.length += (int)bytes.size();
}

// NEGOTIATE from the service's RN 2 to the client's RN 1: no fields, no
// messages, unlisted messages taken.
[[maybe_unused]] std::string negotiate_frame() {
  std::string body = "name:stub vstamp:\"1\" flags:0x1 tags:(0x0 )[  ]  msgs:(0x0 )[  ] ";
  body.push_back('\0');
  while (body.size() % 4 != 0) body.push_back('\0');
  std::string frame;
  const unsigned header[11] = {44, (unsigned)body.size(), 2, 1, 1, 0, 12, 1, 2, 0, 0};
  for (unsigned word : header) put_word(&frame, word);
  return frame + body;
}

}  // namespace

extern "C" {

#ifndef STUB_WITHOUT_initializeService
int initializeService(const char *name, int *read_offset, int *length, int *, unsigned char **storage, void (*)(void *), void *,
                      int **peer_read_offset, int **peer_length, int **peer_capacity, unsigned char ***peer_storage,
                      void (**peer_deliver)(void *), void **peer_context, void (*on_host_data)(int), int id,
                      const char *) {
  service = name != nullptr ? name : "";
  if (service == "NoHandle") return -1;
  host_read_offset = read_offset;
  host_length = length;
  host_storage = storage;
  host_data = on_host_data;
  host_id = id;
  *peer_read_offset = &out.read_offset;
  *peer_length = &out.length;
  *peer_capacity = &out.capacity;
  *peer_storage = &out.storage;
  *peer_deliver = read_host;
  *peer_context = nullptr;
  return 5;
}
#endif

#ifndef STUB_WITHOUT_negotiate
int negotiate(int) {
  if (service == "NoNegotiate") return 0;
  append(negotiate_frame());
  host_data(host_id);
  return 1;
}
#endif

#ifndef STUB_WITHOUT_shutdownService
void shutdownService(int) { shutdowns++; }
#endif

#ifndef STUB_WITHOUT_driveIdle
void driveIdle(int) {}
#endif

int stubFramesSeen() { return frames_seen; }
int stubShutdowns() { return shutdowns; }
}
