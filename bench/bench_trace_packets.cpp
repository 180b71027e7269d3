// The packet writers' inner loop: one million instruction packets into an
// 8 MiB packet buffer (emptied whenever it fills, as every decode does),
// against a bare loop storing the same 32-byte records into plain memory.
// Allocations through the hooks are counted while the writers run.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench_support.h"
#include "gen_alloc.h"
#include "ts_packet_buf.h"

namespace {

const u32 BUFFER_BYTES = 0x800000;
const int PACKETS = 1000000;

void instruction_packets_ours(benchmark::State &state) {
  TS_Packet_Buf buf(BUFFER_BYTES);
  count_allocations(true);
  for (auto _ : state) {
    buf.reset();
    for (int i = 0; i < PACKETS; i++) {
      if (buf.write == buf.end) buf.reset();
      buf.put(
          TS_Packet_instruction(0x80000000u + 4u * (u32)i, 0x27BD0000u | (u32)i, 4, 1, (u16)(i & 7), (u64)i, 0, false));
    }
    benchmark::DoNotOptimize(buf.base);
    benchmark::ClobberMemory();
  }
  count_allocations(false);
  state.counters["allocs/packet"] = (double)allocations / ((double)state.iterations() * PACKETS);
  if (allocations != 0) state.SkipWithError("the writers allocated");
}

// The same record stored field by field into plain memory.
struct Record {
  u8 type, flags, reserved[6];
  u64 address, timestamp;
  u32 opcode;
  u8 length_code, exec_flags;
  u16 cycles;
};

void instruction_packets_bare(benchmark::State &state) {
  std::vector<u8> memory(BUFFER_BYTES);
  Record *records = (Record *)memory.data();
  const u32 capacity = BUFFER_BYTES / sizeof(Record);
  for (auto _ : state) {
    u32 at = 0;
    for (int i = 0; i < PACKETS; i++) {
      if (at == capacity) at = 0;
      Record record = {};
      record.address = 0x80000000u + 4u * (u32)i;
      record.timestamp = (u64)i;
      record.opcode = 0x27BD0000u | (u32)i;
      record.exec_flags = 1;
      record.cycles = (u16)(i & 7);
      memcpy(&records[at++], &record, sizeof record);
    }
    benchmark::DoNotOptimize(records);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(instruction_packets_ours)->Name("1M instruction packets, 8 MiB buffer|ours")->Unit(benchmark::kMillisecond);
BENCHMARK(instruction_packets_bare)
    ->Name("1M instruction packets, 8 MiB buffer|bare loop")
    ->Unit(benchmark::kMillisecond);

}  // namespace
