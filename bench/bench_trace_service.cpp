// Decode turnaround of the trace-plugin service: a child process runs the
// service in the real event loop with a decoder that writes a fixed number
// of packets; this process, as the trace server, sends Decode over loopback
// TCP (TCP_NODELAY), waits for DecodeResponse and gives the packet buffer
// back with ShmDone. Reference: a raw send/recv ping-pong of the same frame
// sizes whose child opens, maps and unmaps the same input segment once per
// request, as the service does.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "gen_shm.h"
#include "gen_string.h"
#include "stp_dispatch.h"
#include "stp_record_codec.h"
#include "stp_specclass.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_records.h"
#include "trace_plugin_stp.h"
#include "ut_idle.h"

namespace {

const u32 ARCH = 37;
const u32 PACKETS_PER_DECODE = 64;
const u32 CHUNK_WORDS = 1024;

// Frame sizes seen by the service case, for the reference.
size_t decode_frame = 0, response_frame = 0, done_frame = 0;

class FixedDecoder : public TracePlugin {
 public:
  FixedDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "Fixed"; }
  const char *getInfoString() override { return gen_strdup("fixed"); }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *args, DecodeResult *result) override {
    for (u32 i = 0; i < PACKETS_PER_DECODE; i++) {
      u64 word;
      memcpy(&word, args->raw_data + 8 * (size_t)i, 8);
      addInstructionPacket(word, 0, 4, 0, 1, 0, 0);
    }
    endChunk(result);
  }
};

TracePlugin *create_fixed(TraceFrameSink *sink, const TraceInitData *init) { return new FixedDecoder(sink, init); }

[[noreturn]] void run_service_child(int fd) {
  TracePlugin_RegisterDecoder(ARCH, create_fixed);
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(fd, nullptr);
  STPSocketListener *listener = new STPSocketListener(transport);
  TracePluginSTP *service = new TracePluginSTP(transport, 1, 2);
  service->sendNegotiate(true, nullptr, nullptr);
  IdleNotifier *notifier = IdleNotifier::instance();
  while (transport->isConnected()) {
    notifier->notifyIdlers(false);
    notifier->runTimers(false);
    notifier->wait(1000, true, false);
  }
  // The service goes before _exit, which runs no exit handler: its decoder's
  // packet segments lose their names with it instead of staying in /dev/shm.
  service->markDown();
  service->release();
  delete listener;
  transport->disconnect(nullptr);
  transport->release();
  _exit(0);
}

// The trace server's end, speaking through the library's transport.
const STPMessageEntry server_incoming[] = {
    {"DecodeResponse", "", 0, STP_ENTRY_ONE_WAY},
    {"NotifyUserOfTraceProblem", "", 1, STP_ENTRY_ONE_WAY},
    {"PrintToCommandPane", "", 2, STP_ENTRY_ONE_WAY},
};
const STPMessageEntry server_outgoing[] = {
    {"AddMemoryRanges", "", 0, STP_ENTRY_ONE_WAY}, {"AppInfoUpdated", "", 1, STP_ENTRY_REPLY},
    {"CheckConfigItemChange", "", 2, STP_ENTRY_REPLY}, {"Configure", "", 3, STP_ENTRY_REPLY},
    {"Decode", "", 4, STP_ENTRY_ONE_WAY}, {"Initialize", "", 5, STP_ENTRY_REPLY},
    {"LoadRawHeader", "", 6, STP_ENTRY_REPLY}, {"ShmDone", "", 7, STP_ENTRY_ONE_WAY},
    {"SymbolLookupResult", "", 8, STP_ENTRY_ONE_WAY}, {"ValidateReconstructorSetup", "", 9, STP_ENTRY_ONE_WAY},
};
const STPSpec server_spec = {"TracePlugin", "server", "1", 0, TRACEPLUGIN_FIELD_COUNT, TracePlugin_field_names,
                             3, server_incoming, 10, server_outgoing};

class BenchServer : public STPSpecClass {
 public:
  BenchServer() : STPSpecClass(server_spec) {}
  u32 getDefaultLocalRN() override { return 2; }
  u32 getDefaultRemoteRN() override { return 1; }
  STPMessage *newRequest(const char *name) {
    const STPMessageEntry *entry = findOutgoing(name);
    u32 flags = entry->flags & STP_ENTRY_REPLY ? STP_FLAG_REPLY_WANTED : STP_FLAG_NO_RESPONSE;
    return getTransport()->newBinaryMessage(getLocalRN(), getRemoteRN(), STP_MSG_BINARY, (u32)entry->id, flags);
  }
  u32 packets = 0;
};

bool write_all(int fd, const char *bytes, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    n -= (size_t)sent;
  }
  return true;
}

bool read_all(int fd, char *bytes, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, bytes, n, 0);
    if (got <= 0) return false;
    bytes += got;
    n -= (size_t)got;
  }
  return true;
}

void BM_DecodeTurnaround(benchmark::State &state) {
  int ours, theirs;
  if (!tcp_pair(&ours, &theirs)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    close(ours);
    run_service_child(theirs);
  }
  close(theirs);
  u32 key = 0;
  int handle = gen_shmget(&key, CHUNK_WORDS * 16, 1);
  u64 *words = (u64 *)gen_shmat(handle, 0);
  for (u32 i = 0; i < CHUNK_WORDS; i++) words[i] = 0x80000000ull + 4 * i;
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(ours, nullptr);
  BenchServer *server = new BenchServer();
  server->attach(transport, 2, 1, 0);
  server->setRetryHandler(new STPRetryHandler(transport, 1000000 + 30000));
  server->negotiate(server->getRetryHandler(), nullptr);
  STPMessage *initialize = server->newRequest("Initialize");
  TraceInitData init = TraceInitData();
  init.arch = ARCH;
  u32 mark;
  initialize->binBeginStruct(TracePlugin_field_init_data, &mark);
  TracePlugin_encode_init_data(&init, initialize);
  initialize->binEndStruct(&mark);
  u32 sequence = transport->sendMessage(initialize, server->getRetryHandler(), nullptr);
  delete transport->awaitResponse(sequence, server->getRetryHandler(), nullptr, nullptr);
  delete initialize;
  // From here on the trace server's end speaks raw bytes, so that only the
  // service's side differs from the reference.
  STPMessage *decode = server->newRequest("Decode");
  decode->binPutU32(TracePlugin_field_shm_key, key);
  decode->binPutU32(TracePlugin_field_packet_offset, 0);
  decode->binPutU32(TracePlugin_field_num_packets, CHUNK_WORDS);
  decode->binPutU32(TracePlugin_field_max_packets, CHUNK_WORDS);
  decode->binPutU8(TracePlugin_field_first_chunk, 1);
  decode->setSequence(1000);
  u32 header_size, body_size;
  const u8 *bytes = decode->frameBytes(&header_size, &body_size);
  std::string decode_bytes((const char *)bytes, header_size + body_size);
  delete decode;
  u32 done_id = (u32)server->findOutgoing("ShmDone")->id;
  u32 done_words[14] = {44, 12, 2, 1, 1001, 0, STP_MSG_BINARY, done_id, STP_FLAG_NO_RESPONSE, 0x7, 1,
                        TracePlugin_field_shm_key << 8 | 0x24, 0, 0};
  decode_frame = decode_bytes.size();
  done_frame = sizeof done_words;
  // The transport's socket is non-blocking; the raw end waits in recv.
  int fd = transport->getSocket();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<char> response(65536);
  u32 sequence_word = 1000;
  for (auto _ : state) {
    sequence_word += 2;
    memcpy(&decode_bytes[16], &sequence_word, 4);
    done_words[4] = sequence_word + 1;
    write_all(fd, decode_bytes.data(), decode_bytes.size());
    u32 head[2];
    read_all(fd, (char *)head, 8);
    size_t rest = head[0] - 8 + head[1] + (4 - (head[0] + head[1]) % 4) % 4;
    read_all(fd, response.data(), rest);
    response_frame = 8 + rest;
    // shm_key is the response's first field.
    memcpy(&done_words[12], response.data() + head[0] - 8 + 4, 4);
    memcpy(&server->packets, response.data() + head[0] - 8 + 12, 4);
    write_all(fd, (const char *)done_words, sizeof done_words);
  }
  if (server->packets != PACKETS_PER_DECODE) state.SkipWithError("the service wrote no packets");
  server->release();
  transport->disconnect(nullptr);
  transport->release();
  waitpid(child, nullptr, 0);
  gen_shmdt(words);
}

// Per request: read it, open, map and unmap the segment, answer, read the
// buffer's release.
[[noreturn]] void run_raw_child(int fd, const std::string &segment, size_t request, size_t reply, size_t done) {
  std::vector<char> buffer(request + reply + done);
  while (read_all(fd, buffer.data(), request)) {
    int shm = shm_open(segment.c_str(), O_RDONLY, 0);
    struct stat info;
    fstat(shm, &info);
    void *view = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_SHARED, shm, 0);
    close(shm);
    // Read into a local: DoNotOptimize may write its operand back, and the
    // mapping is read-only.
    char first = *(volatile const char *)view;
    benchmark::DoNotOptimize(first);
    munmap(view, (size_t)info.st_size);
    if (!write_all(fd, buffer.data(), reply) || !read_all(fd, buffer.data(), done)) break;
  }
  _exit(0);
}

void BM_DecodeTurnaroundRaw(benchmark::State &state) {
  size_t request = decode_frame != 0 ? decode_frame : 100;
  size_t reply = response_frame != 0 ? response_frame : 200;
  size_t done = done_frame != 0 ? done_frame : 56;
  u32 key = 0;
  int handle = gen_shmget(&key, CHUNK_WORDS * 16, 1);
  void *view = gen_shmat(handle, 0);
  int ours, theirs;
  if (!tcp_pair(&ours, &theirs)) {
    state.SkipWithError("no loopback pair");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    close(ours);
    run_raw_child(theirs, "/QZT_" + std::to_string(key), request, reply, done);
  }
  close(theirs);
  std::vector<char> buffer(request + reply + done, 'x');
  for (auto _ : state) {
    write_all(ours, buffer.data(), request);
    read_all(ours, buffer.data(), reply);
    write_all(ours, buffer.data(), done);
  }
  close(ours);
  waitpid(child, nullptr, 0);
  gen_shmdt(view);
}

}  // namespace

BENCHMARK(BM_DecodeTurnaround)->Name("trace_service_decode_turnaround|ours")->UseRealTime();
BENCHMARK(BM_DecodeTurnaroundRaw)->Name("trace_service_decode_turnaround|raw_pingpong_shm")->UseRealTime();
