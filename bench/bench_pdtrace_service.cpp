// A real PDtrace stream decoded through the trace-plugin service: qemu's PC
// log of a MIPS program, repeated and encoded by the test encoder, is fed by
// the stand-in trace server (a separate process, over loopback TCP and
// shared memory) in chunks, each end cookie carried to the next Decode; the
// service runs in this process in the real event loop with the PDtrace
// decoder, which reads its opcodes from the program's file. Reference: the
// same stream decoded in process in the same chunks, the cookies passed as
// text and every record read as the stand-in reads it (address and opcode).
// Both with the switch defaults the program starts with. Per iteration a
// whole session; the time is the service's part of it, from the accepted
// connection to the stand-in's close after it gave back its last buffer
// (its process start and its reading of the trace before it connects are
// the stand-in's own; the whole session is the counter "session_ms", and
// what the process read in it, the Decodes' input copies, "read_MB").
// pdtrace_service_long_decode does the same with a trace longer than the
// decode window, as one chunk: every Decode is handed a window of it and
// the decoder stops for room after a small part.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_decode_sink.h"
#include "json_parse.h"
#include "pdtrace_test_encoder.h"
#include "rne_log.h"
#include "stp_dispatch.h"
#include "stp_transport.h"
#include "trace_plugin_decoders.h"
#include "trace_plugin_factory.h"
#include "trace_plugin_pdtrace.h"
#include "trace_plugin_stp.h"
#include "ut_idle.h"
#include "xswitch.h"

extern char **environ;

namespace {

// How often the program's run is repeated, and the chunks the stand-in
// sends (0: the whole trace as one chunk).
struct TraceCase {
  int repeats;
  u32 chunk_words;
};
const TraceCase CHUNKED = {25, 65536};
// About 8.9 MB, more than the 8 MiB window.
const TraceCase LONG = {600, 0};
const char *const ITEMS[][2] = {
    {"TW src width", "2"}, {"Has 32 bit AD bus", "On"}, {"Data Order Bit Width", "4"}, {"Trace PC", "On"}};

struct Segment {
  u64 address, size, offset;
};

u32 be32(const std::vector<u8> &b, size_t at) {
  return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3];
}

std::vector<Segment> elf_segments(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<u8> elf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Segment> segments;
  if (elf.size() < 52) return segments;
  u32 phoff = be32(elf, 28), phnum = (u32)elf[44] << 8 | elf[45], phentsize = (u32)elf[42] << 8 | elf[43];
  for (u32 i = 0; i < phnum && phoff + (size_t)(i + 1) * phentsize <= elf.size(); ++i) {
    size_t ph = phoff + (size_t)i * phentsize;
    if (be32(elf, ph) == 1 && be32(elf, ph + 16) > 0) segments.push_back({be32(elf, ph + 8), be32(elf, ph + 16), be32(elf, ph + 4)});
  }
  return segments;
}

// The stream and the files the stand-in reads, in a directory of its own.
struct Workload {
  std::vector<u8> raw;
  std::string elf, dir, raw_path, ranges_path, items_path;
  std::vector<Segment> segments;
  ~Workload() {
    if (dir.empty()) return;
    for (const std::string &path : {raw_path, ranges_path, items_path}) unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

const Workload &workload(const TraceCase &c) {
  static std::map<int, Workload> made;
  Workload &w = made[c.repeats];
  if (!w.raw.empty()) return w;
  std::string base = std::string(PDTRACE_BENCH_PROGRAMS) + "/recursion";
  std::vector<pdtrace_test::QemuStep> steps, once;
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &once)) return w;
  for (int i = 0; i < c.repeats; ++i) steps.insert(steps.end(), once.begin(), once.end());
  w.raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(pdtrace_test::encode_pc_trace(steps).frames, 0, 4));
  w.elf = base + ".elf";
  w.segments = elf_segments(w.elf);
  char dir[] = "/tmp/qzt_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return w;
  w.dir = dir;
  w.raw_path = w.dir + "/trace.raw";
  w.ranges_path = w.dir + "/ranges.txt";
  w.items_path = w.dir + "/items.txt";
  std::ofstream(w.raw_path, std::ios::binary).write((const char *)w.raw.data(), (std::streamsize)w.raw.size());
  std::ofstream ranges(w.ranges_path);
  for (const Segment &s : w.segments) ranges << s.address << " " << s.size << " " << w.elf << " " << s.offset << "\n";
  std::ofstream items(w.items_path);
  for (const auto &item : ITEMS) items << item[0] << "=" << item[1] << "\n";
  return w;
}

// Both cases decode with the switch defaults the program starts with (its
// packet buffers among them), whatever the benchmarks before set; the
// switches are given back afterwards.
class ProgramSwitches {
 public:
  ProgramSwitches() : saved_(xswitch_values, xswitch_values + XSWITCH_COUNT) { xswitch_init_defaults(); }
  ~ProgramSwitches() { memcpy(xswitch_values, saved_.data(), saved_.size()); }

 private:
  std::vector<u8> saved_;
};

double seconds_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

struct Session {
  unsigned long long packets = 0;
  double served_seconds = 0, whole_seconds = 0;
};

// Bytes this process has read through read calls so far (the kernel's
// count): in a session nearly all are the Decodes' input copies.
double bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// One whole stand-in session against a service of this process.
Session serve_one_session(const Workload &w, u32 chunk_words, TracePlugin_ServiceFactory *factory) {
  Session session;
  struct timespec spawned, accepted;
  clock_gettime(CLOCK_MONOTONIC, &spawned);
  i32 port = 0;
  int listen_fd = STPTransport::getListenSocket(&port, nullptr, true);
  int out[2];
  if (pipe(out) != 0) return session;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = {TRACE_SERVER_PEER, "count", std::to_string(port), w.raw_path, w.ranges_path,
                                    w.items_path, std::to_string(chunk_words)};
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, TRACE_SERVER_PEER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  STPTransport *transport = new STPTransport(32768);
  STPRetryHandler accept(transport, 1000000 + 60000);
  transport->listenOnFD(listen_fd, true, &accept, nullptr);
  clock_gettime(CLOCK_MONOTONIC, &accepted);
  STPSocketListener *listener = new STPSocketListener(transport);
  STPSpecClass *service = factory->create(transport, 1, 2);
  service->sendNegotiate(true, nullptr, nullptr);
  IdleNotifier *notifier = IdleNotifier::instance();
  while (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
    // Once its connection is gone the stand-in is ending: a turn would wait
    // its whole second on no descriptor at all.
    if (transport->isDisconnected()) {
      session.served_seconds = seconds_since(accepted);
      waitpid(pid, nullptr, 0);
      break;
    }
    notifier->notifyIdlers(false);
    notifier->runTimers(false);
    notifier->wait(1000, true, false);
  }
  if (session.served_seconds == 0) session.served_seconds = seconds_since(accepted);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
  close(out[0]);
  service->markDown();
  service->release();
  delete listener;
  transport->disconnect(nullptr);
  transport->release();
  session.whole_seconds = seconds_since(spawned);
  size_t at = text.rfind("packets ");
  session.packets = at == std::string::npos ? 0 : strtoull(text.c_str() + at + 8, nullptr, 10);
  return session;
}

// The stand-in's chunks, in words.
u32 chunk_words_of(const TraceCase &c, const Workload &w) {
  return c.chunk_words != 0 ? c.chunk_words : (u32)(w.raw.size() / 8);
}

void decode_through_service(benchmark::State &state, TraceCase c) {
  const Workload &w = workload(c);
  if (w.raw.empty() || w.dir.empty()) return state.SkipWithError("no qemu trace of the MIPS program");
  trace_plugin_register_pdtrace();
  TracePlugin_ServiceFactory factory;
  ProgramSwitches switches;
  // The thread's event log (10 MiB, zero-filled) is made by its first event;
  // the program makes it when it first talks to the router, before any trace
  // server connects, so it is made here before the first session.
  rne_log_string("qzt_bench", "sessions start");
  Session session;
  double whole = 0, read_before = bytes_read_so_far();
  for (auto _ : state) {
    session = serve_one_session(w, chunk_words_of(c, w), &factory);
    state.SetIterationTime(session.served_seconds);
    whole += session.whole_seconds;
  }
  state.counters["read_MB"] = (bytes_read_so_far() - read_before) / 1e6 / (double)state.iterations();
  if (session.packets == 0) state.SkipWithError("the stand-in read no packets");
  state.SetBytesProcessed((int64_t)(state.iterations() * w.raw.size()));
  state.counters["packets"] = (double)session.packets;
  state.counters["session_ms"] = 1e3 * whole / (double)state.iterations();
}

// The decoder as the service sets it up: the same items, the program's file
// as host-file memory ranges.
std::unique_ptr<TracePlugin> make_decoder(const Workload &w, ResponseSink *sink) {
  TraceInitData init = {};
  init.arch = 37;
  init.bigendian = 1;
  init.bigendian_code = 1;
  std::unique_ptr<TracePlugin> d(TracePlugin_Create(sink, &init));
  for (const auto &item : ITEMS) {
    if (strcmp(item[1], "On") == 0)
      d->config_items.addBool(item[0], 1, 0);
    else
      d->config_items.addNum(item[0], strtoull(item[1], nullptr, 0), 0);
  }
  d->configure();
  TraceAppInfo &app = d->app_info;
  app.as_info = new AddressSpace[1];
  app.num_address_spaces = 1;
  std::vector<MemRangeInfo> ranges;
  for (const Segment &s : w.segments)
    ranges.push_back(MemRangeInfo{s.address, s.size, (u32)MEM_RANGE_FROM_HOST_FILE, 0, s.offset, (char *)w.elf.c_str()});
  app.as_info[0].addMemoryRanges(ranges.data(), (i32)ranges.size());
  d->appInfoUpdated();
  return d;
}

// One chunk, resumed after every stop for a full buffer; the records read.
void decode_chunk(TracePlugin *d, ResponseSink *sink, const u8 *raw, u32 words, bool first, bool last,
                  u64 *checksum, unsigned long long *packets) {
  u32 at = 0;
  for (;; first = false) {
    DecodeArgs args = {};
    args.raw_data = raw + 8 * (size_t)at;
    args.raw_size = (words - at) * 8;
    args.first_chunk = first;
    args.last_chunk = last;
    UTString error;
    args.start_cookie = sink->cookie.empty() ? nullptr : JsParse(sink->cookie.c_str(), error);
    d->runDecode(&args);
    JsFree(args.start_cookie);
    TS_Packet_Buf *buf = d->cur_buf();
    const TS_Packet *records = (const TS_Packet *)buf->base;
    for (i32 i = 0; i < buf->count(); i++) *checksum += records[i].instruction.address + records[i].instruction.opcode;
    *packets += buf->count();
    d->shmDone(buf->shm_key);
    u32 resume = words - (sink->end_offset < words ? sink->end_offset : words);
    if (sink->stop_reason != STOP_BUFFER_NEARLY_FULL || resume == at) return;
    at = resume;
  }
}

void decode_in_process(benchmark::State &state, TraceCase c) {
  const Workload &w = workload(c);
  if (w.raw.empty()) return state.SkipWithError("no qemu trace of the MIPS program");
  ProgramSwitches switches;
  u64 checksum = 0;
  unsigned long long packets = 0;
  size_t words = w.raw.size() / 8;
  u32 chunk = chunk_words_of(c, w);
  for (auto _ : state) {
    ResponseSink sink;
    std::unique_ptr<TracePlugin> d = make_decoder(w, &sink);
    packets = 0;
    for (size_t start = 0; start < words; start += chunk) {
      u32 n = (u32)(words - start < chunk ? words - start : chunk);
      decode_chunk(d.get(), &sink, w.raw.data() + 8 * start, n, start == 0, start + chunk >= words, &checksum,
                   &packets);
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed((int64_t)(state.iterations() * w.raw.size()));
  state.counters["packets"] = (double)packets;
}

}  // namespace

BENCHMARK_CAPTURE(decode_through_service, chunked, CHUNKED)
    ->Name("pdtrace_service_decode|ours")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(decode_in_process, chunked, CHUNKED)
    ->Name("pdtrace_service_decode|in_process")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode_through_service, long, LONG)
    ->Name("pdtrace_service_long_decode|ours")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(decode_in_process, long, LONG)
    ->Name("pdtrace_service_long_decode|in_process")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
