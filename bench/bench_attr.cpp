// Parsing generated attribute files of 1 MB and 10 MB, against a plain read
// of the same bytes, and the parse time per MiB of the larger file against
// the smaller's, which shows whether anything grows faster than the input:
// the files hold many blocks, and one node that gains an attribute per block.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "genout.h"
#include "ut_attrfile.h"

namespace {

std::string block(int i) {
  std::string n = std::to_string(i);
  return "plugin_" + n + " {\n    Name = \"plugin \\\"" + n + "\\\"\\tv1\"\n    Count = " + n +
         "\n    Mask = 0xFFFF0000\n    Big = 0x1" + std::to_string(100000000 + i) + "\n    Enabled = yes\n" +
         "    Libs = { \"liba.so\", \"libb.so\"\n           , \"libc.so\" }\n    Offset = -" + n +
         "\n    sub.deep.value = \"x\" # comment\n}\nall.entry_" + n + " = " + n + "\n";
}

// The generated files, removed when the program ends.
struct Generated {
  std::string paths[2];
  ~Generated() {
    for (const std::string &path : paths)
      if (!path.empty()) unlink(path.c_str());
  }
};

// A file of about the given size in a temporary directory; its path.
const std::string &generated(size_t bytes) {
  static Generated files;
  std::string &path = files.paths[bytes > (1u << 20) ? 1 : 0];
  if (!path.empty()) return path;
  char name[] = "/tmp/benchattrXXXXXX";
  int fd = mkstemp(name);
  FILE *f = fdopen(fd, "w");
  std::string text = "%define HOST ${__KORVO_HOST__}\n";
  for (int i = 0; text.size() < bytes; i++) text += block(i);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  path = name;
  return path;
}

void quiet(int, const char *, va_list) {}

void parse_file(benchmark::State &state, size_t bytes) {
  const std::string &path = generated(bytes);
  gen_output_fn saved = gen_output_hook;
  gen_output_hook = quiet;
  for (auto _ : state) {
    AttrFile file("bench", nullptr, 0);
    if (!file.parseFile(path.c_str())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(file.root()->firstChild(0));
  }
  gen_output_hook = saved;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

// The parse time of a file per MiB it holds, so that the ratio of the 10 MB
// case to the 1 MB case is the ratio of their per-byte costs.
void parse_per_mib(benchmark::State &state, size_t bytes) {
  const std::string &path = generated(bytes);
  gen_output_fn saved = gen_output_hook;
  gen_output_hook = quiet;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    AttrFile *file = new AttrFile("bench", nullptr, 0);
    if (!file->parseFile(path.c_str())) state.SkipWithError("parse failed");
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    delete file;
    state.SetIterationTime(spent.count() * (double)(1u << 20) / (double)bytes);
  }
  gen_output_hook = saved;
}

void read_file(benchmark::State &state, size_t bytes) {
  const std::string &path = generated(bytes);
  std::vector<char> buffer(bytes + 4096);
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "r");
    size_t n = 0;
    for (int c; (c = getc(f)) != EOF;) buffer[n++ % buffer.size()] = (char)c;
    fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

const size_t kSmall = 1u << 20, kLarge = 10u << 20;

void BM_attr_1MB_ours(benchmark::State &state) { parse_file(state, kSmall); }
void BM_attr_1MB_read(benchmark::State &state) { read_file(state, kSmall); }
void BM_attr_10MB_ours(benchmark::State &state) { parse_file(state, kLarge); }
void BM_attr_10MB_read(benchmark::State &state) { read_file(state, kLarge); }
void BM_attr_per_mib_10MB(benchmark::State &state) { parse_per_mib(state, kLarge); }
void BM_attr_per_mib_1MB(benchmark::State &state) { parse_per_mib(state, kSmall); }

}  // namespace

BENCHMARK(BM_attr_1MB_ours)->Name("attr parse 1MB|ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_1MB_read)->Name("attr parse 1MB|getc")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_10MB_ours)->Name("attr parse 10MB|ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_10MB_read)->Name("attr parse 10MB|getc")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_per_mib_10MB)->Name("attr parse per MiB|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_per_mib_1MB)->Name("attr parse per MiB|1MB file")->UseManualTime()->Unit(benchmark::kMillisecond);
