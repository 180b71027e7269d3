// The bridge's per-Decode reset against a memset of the same bytes, and
// shadow-memory page lookups at 10, 1,000 and 20,000 pages: the index beside
// the page list keeps a lookup's cost nearly flat in the number of pages.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "trace_cpu_bridge.h"

namespace {

// Global because answer takes no context pointer; answer returns a pointer into this text, so it
// must not change while that pointer is in use.
std::string reply;

// Ignores the request, so every dispatch gets the same register description.
const char *answer(const char *) { return reply.c_str(); }

class NullSink : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &) override {}
  void notifyUserOfTraceProblem(const char *, const char *) override {}
};

class NullDecoder : public TracePlugin {
 public:
  NullDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "Null"; }
  const char *getInfoString() override { return "null decoder"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *) override {}
};

// A bridge configured with 64 registers, as a MIPS plugin might describe.
struct ConfiguredBridge {
  // sink and init are declared ahead of plugin, so both are constructed before plugin's
  // constructor receives their addresses.
  ConfiguredBridge() : plugin(&sink, &init) {
    reply = "{ \"result\" : { \"PC Register number\" : 32, \"Registers\" : [ ";
    // The comma goes before every entry but the first: i = 0 appends { "Name" : "r0", "Num" : 0 }
    // and i = 1 appends the same form with a leading comma.
    for (int i = 0; i < 64; i++)
      reply += (i ? ", " : "") + std::string("{ \"Name\" : \"r") + std::to_string(i) + "\", \"Num\" : " +
               std::to_string(i) + " }";
    reply += " ] } }";
    TraceCpuPluginOps ops = {};
    ops.dispatch = answer;
    // reply is complete by now, so a dispatch made during construction or configure already finds
    // the whole text.
    bridge = new TraceCpuBridge(&plugin, init.cpu_type, NULL, 1, ops);
    u8 mva = 0;
    bridge->configure(init.cpu_type, 0, 0, 0, 0, &plugin.plugin_info, &mva);
  }
  // The body runs before members are destroyed, so plugin outlives the bridge that was given its
  // address.
  ~ConfiguredBridge() { delete bridge; }
  NullSink sink;
  TraceInitData init = {};
  NullDecoder plugin;
  TraceCpuBridge *bridge;
};

// The 64 must match the register count that ConfiguredBridge describes, or the two resets cover
// different amounts.
const size_t RESET_BYTES = (size_t)TRACE_INSN_CACHE_ENTRIES * sizeof(InsnCacheEntry) + 64 * sizeof(TraceRegisterRecord);

void reset_ours(benchmark::State &state) {
  ConfiguredBridge configured;
  for (auto _ : state) {
    configured.bridge->resetState();
    benchmark::ClobberMemory();
  }
}

void reset_memset(benchmark::State &state) {
  std::vector<u8> bytes(RESET_BYTES);
  for (auto _ : state) {
    memset(bytes.data(), 0, bytes.size());
    benchmark::ClobberMemory();
  }
}

// Finds a random page of n, in an order fixed ahead.
void page_lookups(benchmark::State &state, u32 pages) {
  TraceShadowMemory shadow;
  const u8 byte = 1;
  // Touches one byte at offset 8 of each page, so every address drawn below falls in a written
  // page.
  for (u64 p = 0; p < pages; p++) shadow.write(p * SHADOW_PAGE_BYTES + 8, &byte, 1);
  std::mt19937_64 random(7);
  // Drawn before timing starts, with a fixed seed, so generator cost stays out and runs repeat the
  // same order. With 20,000 pages, at most 4096 distinct ones are looked up.
  std::vector<u64> addresses(4096);
  for (u64 &a : addresses) a = (random() % pages) * SHADOW_PAGE_BYTES + 8;
  size_t i = 0;
  // The mask wraps the index because 4096 is a power of two: 4095 is followed by 0.
  for (auto _ : state) benchmark::DoNotOptimize(shadow.findPage(addresses[i++ & 4095]));
}

void lookups_20000(benchmark::State &state) { page_lookups(state, 20000); }
void lookups_1000(benchmark::State &state) { page_lookups(state, 1000); }
void lookups_10(benchmark::State &state) { page_lookups(state, 10); }

}  // namespace

BENCHMARK(reset_ours)->Name("per-Decode bridge reset (800 KB)|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(reset_memset)->Name("per-Decode bridge reset (800 KB)|memset")->Unit(benchmark::kMicrosecond);
BENCHMARK(lookups_20000)->Name("shadow page lookup at 20000 pages|ours");
BENCHMARK(lookups_1000)->Name("shadow page lookup at 20000 pages|1000 pages");
BENCHMARK(lookups_10)->Name("shadow page lookup at 20000 pages|10 pages");
