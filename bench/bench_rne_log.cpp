// One event-log record against a bare store of the same words into a plain
// ring with the time-stamp counter read: what the log's bookkeeping costs.
#include <benchmark/benchmark.h>

#include <string.h>
#include <x86intrin.h>

#include <vector>

#include "rne_log.h"

namespace {

const char category[] = "STP__TracePlugin [2,1]";
const char text[] = "Note: Delaying delivery";
// Read anew on each record, so that the reference cannot fold the texts'
// lengths at compile time: the log is handed them at run time too.
const char *volatile category_source = category;
const char *volatile text_source = text;

// A plain ring of the log's default size with the same room kept free.
class PlainRing {
 public:
  PlainRing() : words_(RNE_DEFAULT_BUFFER_SIZE / 4), limit_((RNE_DEFAULT_BUFFER_SIZE - RNE_RECORD_ROOM) / 4) {}

  u32 *start(void) {
    if (next_ > limit_) next_ = 0;
    u32 *word = &words_[next_];
    word[0] = (u32)__rdtsc();
    return word + 1;
  }

  void end(u32 *behind) { next_ = (size_t)(behind - words_.data()); }

 private:
  std::vector<u32> words_;
  size_t limit_;
  size_t next_ = 0;
};

u32 *pack(u32 *word, const char *source, size_t max_bytes, u32 *bytes) {
  size_t length = strnlen(source, max_bytes - 1);
  size_t count = length / 4 + 1;
  word[count - 1] = 0;
  memcpy(word, source, length);
  *bytes = (u32)(count * 4);
  return word + count;
}

void valueflag_ours(benchmark::State &state) {
  u32 value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rne_log_valueflag(value++, 1));
}

void valueflag_store(benchmark::State &state) {
  PlainRing ring;
  u32 value = 0;
  for (auto _ : state) {
    u32 *word = ring.start();
    word[0] = value++;
    word[1] = 20;
    ring.end(word + 2);
    benchmark::ClobberMemory();
  }
}

void string_ours(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(rne_log_string(category, text));
}

void string_store(benchmark::State &state) {
  PlainRing ring;
  for (auto _ : state) {
    u32 category_bytes, text_bytes;
    u32 *word = pack(ring.start(), category_source, RNE_CATEGORY_MAX_BYTES, &category_bytes);
    word = pack(word, text_source, RNE_TEXT_MAX_BYTES, &text_bytes);
    word[0] = text_bytes << 16 | category_bytes;
    word[1] = 4;
    ring.end(word + 2);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(valueflag_ours)->Name("event record valueflag|ours");
BENCHMARK(valueflag_store)->Name("event record valueflag|store");
BENCHMARK(string_ours)->Name("event record string|ours");
BENCHMARK(string_store)->Name("event record string|store");

}  // namespace
