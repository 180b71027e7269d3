// Memory ranges a trace server sends a few at a time: AppInfoUpdated with
// 8192 ranges in one address space, then AddMemoryRanges of 8 ranges each,
// through the service's handlers with the PDtrace decoder. Twice the messages
// against half as many shows whether the cost per message stays constant as
// the held ranges grow.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_pdtrace_initialize.h"
#include "genout.h"
#include "stp_record_codec.h"
#include "trace_plugin_decoders.h"
#include "trace_plugin_stp.h"

namespace {

const i32 HELD_RANGES = 8192;

void quiet(int, const char *, va_list) {}

void add_ranges(benchmark::State &state) {
  gen_output_fn saved = gen_output_hook;
  gen_output_hook = quiet;
  STPTransport *transport = new STPTransport(32768);
  TracePluginSTP *service = new TracePluginSTP(transport, 1, 2);
  initialize_with_pdtrace(service);

  std::vector<MemRangeInfo> ranges(HELD_RANGES, MemRangeInfo{0x80000000, 0x1000, 4, 0, 0, NULL});
  TraceAppInfo info;
  info.as_info = new AddressSpace[1];
  info.num_address_spaces = 1;
  info.as_info[0].addMemoryRanges(ranges.data(), HELD_RANGES);
  const i64 messages = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    TracePluginInfo plugin_info;
    u8 have = 0;
    service->AppInfoUpdated(&info, &plugin_info, &have);
    state.ResumeTiming();
    for (i64 i = 0; i < messages; i++) service->AddMemoryRanges(0, 8, ranges.data());
  }
  state.SetItemsProcessed(state.iterations() * messages);
  service->release();
  transport->release();
  gen_output_hook = saved;
}

}  // namespace

// Near 2 when each message costs the same however many ranges are held.
BENCHMARK(add_ranges)->Arg(32000)->Name("memory ranges, 32,000 vs 16,000 adds of 8|ours")->Unit(benchmark::kMillisecond);
BENCHMARK(add_ranges)->Arg(16000)->Name("memory ranges, 32,000 vs 16,000 adds of 8|16,000")->Unit(benchmark::kMillisecond);
