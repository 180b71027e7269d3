// Bounded printing into a plain buffer, the way the decoder and the service
// code format their texts: ours against the C library's snprintf and {fmt}.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <inttypes.h>
#include <stdio.h>

#include "gen_format.h"

namespace {

// Receives the text of every case, one after another. Each library gets the same values and the
// same 256 bytes, and each result or the buffer itself is handed to DoNotOptimize so that the
// formatting cannot be dropped as unused. The inputs pass through trace_line() or opaque() first,
// which keeps the compiler from working out the text in advance.
char output[256];

// Our dialect's I64 is not the C library's; the check must not see it.
const char *const I64_FORMAT = "0x%I64x";

// 62 characters in the first piece and 38 in the second; with the terminator they fit the output
// buffer without being cut.
const char *const TEXT_100 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789abcdefghijklmnopqrstuvwxyzAB";

// The members stand in the order in which the format strings use them. The values from
// trace_line() print as "TF12 3, TC1: Inscomp: 1d(ld) Im: 0 Fcr: 7".
struct TraceLine {
  int frame;
  int count;
  int core;
  unsigned mode;
  const char *kind;
  int immediate;
  int fcr;
};

TraceLine trace_line() {
  TraceLine line = {12, 3, 1, 0x1d, "ld", 0, 7};
  // The compiler must assume that the members may have changed here, so it cannot treat them as
  // constants.
  benchmark::DoNotOptimize(line);
  return line;
}

// Does for a single value what trace_line() does for the record: the copy returned is one the
// compiler can no longer predict.
template <typename T>
T opaque(T value) {
  benchmark::DoNotOptimize(value);
  return value;
}

// format_to_n stops at the bound it was given and does not terminate.
void fmt_finish(const fmt::format_to_n_result<char *> &result) { *result.out = '\0'; }

void tf_line_ours(benchmark::State &state) {
  for (auto _ : state) {
    TraceLine l = trace_line();
    benchmark::DoNotOptimize(gen_snprintf(output, sizeof output, "TF%d %d, TC%d: Inscomp: %01x(%s) Im: %d Fcr: %d",
                                          l.frame, l.count, l.core, l.mode, l.kind, l.immediate, l.fcr));
  }
}

void tf_line_glibc(benchmark::State &state) {
  for (auto _ : state) {
    TraceLine l = trace_line();
    benchmark::DoNotOptimize(snprintf(output, sizeof output, "TF%d %d, TC%d: Inscomp: %01x(%s) Im: %d Fcr: %d",
                                      l.frame, l.count, l.core, l.mode, l.kind, l.immediate, l.fcr));
  }
}

void tf_line_fmt(benchmark::State &state) {
  for (auto _ : state) {
    TraceLine l = trace_line();
    // The bound is one less than the buffer, so even a text cut at 255 characters leaves the last
    // byte for the terminator that fmt_finish writes.
    fmt_finish(fmt::format_to_n(output, sizeof output - 1, "TF{} {}, TC{}: Inscomp: {:01x}({}) Im: {} Fcr: {}",
                                l.frame, l.count, l.core, l.mode, l.kind, l.immediate, l.fcr));
    benchmark::DoNotOptimize(output);
  }
}

// The value has four hex digits, so the width pads it with zeros to "0000beef".
void hex8_ours(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(gen_snprintf(output, sizeof output, "%08x", opaque(0xBEEFu)));
}

void hex8_glibc(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(snprintf(output, sizeof output, "%08x", opaque(0xBEEFu)));
}

void hex8_fmt(benchmark::State &state) {
  for (auto _ : state) {
    fmt_finish(fmt::format_to_n(output, sizeof output - 1, "{:08x}", opaque(0xBEEFu)));
    benchmark::DoNotOptimize(output);
  }
}

// The top bit is set, so all 16 hex digits are printed and a conversion that kept only 32 bits
// would lose half of them.
const u64 ADDRESS = 0x8000123456789ABCULL;

void hex64_ours(benchmark::State &state) {
  // Hidden once, before the loop, so that this step adds nothing to the timed work.
  const char *format = opaque(I64_FORMAT);
  for (auto _ : state) benchmark::DoNotOptimize(gen_snprintf(output, sizeof output, format, opaque(ADDRESS)));
}

void hex64_glibc(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(snprintf(output, sizeof output, "0x%" PRIx64, opaque(ADDRESS)));
}

void hex64_fmt(benchmark::State &state) {
  for (auto _ : state) {
    fmt_finish(fmt::format_to_n(output, sizeof output - 1, "0x{:x}", opaque(ADDRESS)));
    benchmark::DoNotOptimize(output);
  }
}

// Hiding the pointer also hides the length of the text, which has to be found anew on each pass.
void text_ours(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(gen_snprintf(output, sizeof output, "%s", opaque(TEXT_100)));
}

void text_glibc(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(snprintf(output, sizeof output, "%s", opaque(TEXT_100)));
}

void text_fmt(benchmark::State &state) {
  for (auto _ : state) {
    fmt_finish(fmt::format_to_n(output, sizeof output - 1, "{}", opaque(TEXT_100)));
    benchmark::DoNotOptimize(output);
  }
}

BENCHMARK(tf_line_ours)->Name("snprintf TF line|ours");
BENCHMARK(tf_line_glibc)->Name("snprintf TF line|glibc");
BENCHMARK(tf_line_fmt)->Name("snprintf TF line|fmt");
BENCHMARK(hex8_ours)->Name("snprintf %08x|ours");
BENCHMARK(hex8_glibc)->Name("snprintf %08x|glibc");
BENCHMARK(hex8_fmt)->Name("snprintf %08x|fmt");
BENCHMARK(hex64_ours)->Name("snprintf 0x%I64x|ours");
BENCHMARK(hex64_glibc)->Name("snprintf 0x%I64x|glibc");
BENCHMARK(hex64_fmt)->Name("snprintf 0x%I64x|fmt");
BENCHMARK(text_ours)->Name("snprintf %s 100 bytes|ours");
BENCHMARK(text_glibc)->Name("snprintf %s 100 bytes|glibc");
BENCHMARK(text_fmt)->Name("snprintf %s 100 bytes|fmt");

}  // namespace
