// What a crowd of trace servers makes the trace-plugin service hold, in the
// manner of the doubling table: each row runs its case at N and at 2N and
// reports the ratio of the processor time, of the peak of memory held, and
// the descriptors the process holds while the Decodes wait.
//
// - "waiting_decodes_peers": N trace servers (services with the fake
//   decoder) each get a burst of 16 Decodes of one input segment, all of
//   which wait for the same top-level turn of the event loop and then run;
// - "waiting_decodes_requests": 16 trace servers, each a burst of N
//   Decodes (past 16 waiting, a connection's Decodes are refused in their
//   turn);
// - "sparse_claim": one Decode of a segment sized to claim N bytes and never
//   written; the counters raw_n and raw_2n are the bytes the decoder was
//   given, which the claim does not raise;
// - "waiting_decodes_connections": N trace servers, one Decode each, of a
//   segment nobody made: every connection's Decode waits with its alarm for
//   the same turn and is answered there, without a packet ring, so that
//   thousands of connections cost no shared memory.
//
// Each case first makes its packet rings with one burst. Memory and
// descriptors are those of the next burst, with the case alone; time is the
// least of nine bursts, N and 2N in turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doubling_memory.h"
#include "doubling_table.h"
#include "fake_decoder.h"
#include "gen_shm.h"
#include "genout.h"
#include "open_descriptors.h"
#include "trace_plugin_stp.h"
#include "ut_idle.h"

namespace {

const u32 FAKE_ARCH = 37;

void quiet(int, const char *, va_list) {}

double thread_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// Trace servers' connections to the service, each initialised with the fake
// decoder; their answers go nowhere.
class Services {
 public:
  explicit Services(u32 count) {
    for (u32 i = 0; i < count; i++) {
      STPTransport *transport = new STPTransport(32768);
      TracePluginSTP *service = new TracePluginSTP(transport, 1, 2);
      service->negotiateIdentity();
      initialize_service(service, FAKE_ARCH);
      transports_.push_back(transport);
      services_.push_back(service);
    }
  }
  ~Services() {
    for (TracePluginSTP *service : services_) {
      service->markDown();
      service->release();
    }
    for (STPTransport *transport : transports_) transport->release();
  }
  Services(const Services &) = delete;
  Services &operator=(const Services &) = delete;

  // Each service gets its burst, then the turn of the loop runs them; the
  // descriptors held while they wait.
  int burst(u32 key, u32 count, u32 max, u32 decodes) {
    TraceTargetState state = TraceTargetState();
    for (TracePluginSTP *service : services_)
      for (u32 i = 0; i < decodes; i++)
        service->Decode(key, 0, count, max, 0, &state, 1, 0, NULL, NULL, NULL, 0, 0);
    int waiting = open_descriptors();
    IdleNotifier::instance()->runTimers(false);
    return waiting;
  }

 private:
  std::vector<STPTransport *> transports_;
  std::vector<TracePluginSTP *> services_;
};

// A key the program never gives its own segments, under which nobody made
// one.
const u32 NO_SEGMENT = 0xFFFFFFFFu;

// An input segment of `words` raw words (and as many timestamps), written
// or, when sparse, only sized.
class Input {
 public:
  Input(u64 words, bool sparse, bool absent) {
    if (absent) {
      key = NO_SEGMENT;
      return;
    }
    handle_ = gen_shmget(&key, (u32)(16 * words), 1);
    view_ = handle_ < 0 ? NULL : (u64 *)gen_shmat(handle_, 0);
    for (u64 i = 0; view_ != NULL && !sparse && i < words; i++) view_[i] = 0x80000000ull + 4 * i;
  }
  ~Input() {
    if (view_ != NULL) gen_shmdt(view_);
  }
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  u32 key = 0;

 private:
  int handle_ = -1;
  u64 *view_ = NULL;
};

struct Measure {
  double seconds = 1e30;
  long long bytes = 0;
  int descriptors = 0;
  u32 raw_bytes = 0;
};

struct Case {
  u32 services;
  u32 decodes;
  u64 words;
  bool sparse;
  // The Decodes name a segment nobody made (no input, no packet ring).
  bool absent = false;
};


// One case made ready: its trace servers and its input, the packet rings
// made by a first burst.
struct Scene {
  explicit Scene(const Case &c)
      : input(c.words, c.sparse, c.absent), services(c.services), count((u32)c.words), decodes(c.decodes) {
    burst();
  }
  int burst() { return services.burst(input.key, count, count, decodes); }

  Input input;
  Services services;
  u32 count, decodes;
};

// Memory and descriptors of one burst of each case alone, then the least
// time of nine bursts of each, taken in turns so that a spell of load
// elsewhere on the machine falls on both alike.
void measure(const Case &n, const Case &twice_n, Measure *small, Measure *large) {
  const Case *cases[2] = {&n, &twice_n};
  Measure *measures[2] = {small, large};
  for (int i = 0; i < 2; i++) {
    Scene alone(*cases[i]);
    doubling_memory_start();
    measures[i]->descriptors = alone.burst();
    measures[i]->bytes = doubling_memory_stop();
    measures[i]->raw_bytes = FakeDecoder::record.raw_size;
  }
  Scene scenes[2] = {Scene(n), Scene(twice_n)};
  for (int round = 0; round < 9; round++) {
    for (int i = 0; i < 2; i++) {
      double start = thread_seconds();
      scenes[i].burst();
      measures[i]->seconds = std::min(measures[i]->seconds, thread_seconds() - start);
    }
  }
}

// Memory below this counts as what any case holds: the ratio of two tiny
// peaks says nothing.
const long long kMemoryFloor = 64 * 1024;

void run_row(benchmark::State &state, const char *name, const Case &n, const Case &twice_n) {
  gen_output_hook = quiet;
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  fake_decoder_register(FAKE_ARCH);
  FakeDecoder::packets_per_decode = 2;
  Measure small, large;
  for (auto _ : state) measure(n, twice_n, &small, &large);
  if (small.raw_bytes == 0 && !n.sparse && !n.absent) {
    state.SkipWithError("no Decode ran");
    return;
  }
  double time = large.seconds / small.seconds;
  double memory = (double)(large.bytes + kMemoryFloor) / (double)(small.bytes + kMemoryFloor);
  state.counters["time_ratio"] = time;
  state.counters["memory_ratio"] = memory;
  state.counters["fds_n"] = small.descriptors;
  state.counters["fds_2n"] = large.descriptors;
  state.counters["held_n"] = (double)small.bytes;
  state.counters["held_2n"] = (double)large.bytes;
  if (n.sparse) {
    state.counters["raw_n"] = small.raw_bytes;
    state.counters["raw_2n"] = large.raw_bytes;
  }
  printf("doubling/%s: time %.2f (%.3f ms, %.3f ms) memory %.2f (%lld, %lld bytes) descriptors %d, %d%s\n", name,
         time, small.seconds * 1e3, large.seconds * 1e3, memory, small.bytes, large.bytes, small.descriptors,
         large.descriptors, time > DOUBLING_BOUND || memory > DOUBLING_BOUND ? " above the bound" : "");
  fflush(stdout);
}

void waiting_decodes_peers(benchmark::State &state) {
  run_row(state, "waiting_decodes_peers", {64, 16, 8, false}, {128, 16, 8, false});
}

void waiting_decodes_requests(benchmark::State &state) {
  run_row(state, "waiting_decodes_requests", {16, 128, 8, false}, {16, 256, 8, false});
}

void waiting_decodes_connections(benchmark::State &state) {
  run_row(state, "waiting_decodes_connections", {2048, 1, 8, false, true}, {4096, 1, 8, false, true});
}

void sparse_claim(benchmark::State &state) {
  run_row(state, "sparse_claim", {1, 1, 32u << 20, true}, {1, 1, 64u << 20, true});
}

BENCHMARK(waiting_decodes_peers)->Name("doubling/waiting_decodes_peers")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(waiting_decodes_requests)
    ->Name("doubling/waiting_decodes_requests")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(waiting_decodes_connections)
    ->Name("doubling/waiting_decodes_connections")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(sparse_claim)->Name("doubling/sparse_claim")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
