// Putting and getting an array of u32 words through the byte buffer against
// a plain memcpy of the same bytes, the floor for any encoder.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "ut_bytebuffer.h"

namespace {

// 1024 words of four bytes make 4096 bytes an iteration. All four cases copy this amount and
// report it as bytes processed, so their rates compare directly.
const u32 kWords = 1024;
const size_t kBytes = kWords * sizeof(u32);

// Built on the first call and shared by reference afterwards. The u32 product wraps modulo 2^32,
// so the values begin 0, 2654435761, 1013904226.
const std::vector<u32> &words() {
  static const std::vector<u32> made = [] {
    std::vector<u32> values(kWords);
    for (u32 i = 0; i < kWords; i++) values[i] = i * 2654435761u;
    return values;
  }();
  return made;
}

void put_ours(benchmark::State &state) {
  UTByteBuffer buffer;
  // One put before the timing, so that any storage the buffer acquires for its first 4096 bytes is
  // not counted in the loop.
  buffer.putArray(words().data(), kWords, 4);
  for (auto _ : state) {
    // Back to the start, so that each iteration overwrites the same 4096 bytes instead of
    // appending another 4096.
    buffer.setWriteOffset(0);
    buffer.putArray(words().data(), kWords, 4);
    benchmark::DoNotOptimize(buffer.base());
    // Together with DoNotOptimize on the pointer, makes the compiler assume the stored bytes are
    // read, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

void put_memcpy(benchmark::State &state) {
  std::vector<u8> storage(kBytes);
  for (auto _ : state) {
    memcpy(storage.data(), words().data(), kBytes);
    benchmark::DoNotOptimize(storage.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

void get_ours(benchmark::State &state) {
  UTByteBuffer buffer;
  buffer.putArray(words().data(), kWords, 4);
  std::vector<u32> destination(kWords);
  for (auto _ : state) {
    // Without this rewind the second get would start after the 4096 bytes that were put.
    buffer.setReadOffset(0);
    buffer.getArray(destination.data(), kWords, 4);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

void get_memcpy(benchmark::State &state) {
  std::vector<u8> storage(kBytes);
  memcpy(storage.data(), words().data(), kBytes);
  std::vector<u32> destination(kWords);
  for (auto _ : state) {
    memcpy(destination.data(), storage.data(), kBytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(put_ours)->Name("bytebuffer put u32 array|ours");
BENCHMARK(put_memcpy)->Name("bytebuffer put u32 array|memcpy");
BENCHMARK(get_ours)->Name("bytebuffer get u32 array|ours");
BENCHMARK(get_memcpy)->Name("bytebuffer get u32 array|memcpy");
