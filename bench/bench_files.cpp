// Directory listings and line reading must scale linearly: the per-item
// cost of the larger case should stay close to the smaller's. Each case runs
// our code and the bare system calls side by side.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "gen_alloc.h"
#include "gen_dir.h"
#include "gen_textread.h"

namespace {

// Keeps the path of the one temporary directory that holds every fixture in this benchmark. It is
// empty until bench_root() first needs it, and the listing and text makers both build their paths
// on it. Since they add to it by name and size, the pair of cases that measures one size reads the
// very same files.
std::string root;

void remove_root() { system(("rm -rf '" + root + "'").c_str()); }

// The fixtures' directory, made once per process and removed at its end.
const std::string &bench_root() {
  if (root.empty()) {
    char pattern[] = "/tmp/qzt_bench_files_XXXXXX";
    if (mkdtemp(pattern) == NULL) return root;
    root = pattern;
    // Registered only once the directory exists, so the removal at exit has a path to work on.
    // Later calls find root filled in and skip this block, which keeps the handler from being
    // registered twice.
    atexit(remove_root);
  }
  return root;
}

// A directory of count empty files.
std::string listing_dir(int count) {
  std::string dir = bench_root() + "/list" + std::to_string(count);
  struct stat st;
  // The root is new for each process, so a directory found here was made earlier in this run, by
  // the other case of the pair or by an earlier call of the same one.
  if (stat(dir.c_str(), &st) == 0) return dir;
  mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; i++) {
    // 7919 is prime and shares no factor with 1000 or 10000, so the products modulo count visit
    // each number once: for 1000 the names run 0, 919, 838 and so on. The files are thus created
    // out of numeric order, yet exactly count of them exist, which the callers check.
    std::string name = dir + "/file_" + std::to_string((i * 7919) % count) + ".dat";
    fclose(fopen(name.c_str(), "w"));
  }
  return dir;
}

// A text of about megabytes MiB in lines of 1 to 120 characters.
std::string text_file(int megabytes) {
  std::string path = bench_root() + "/text" + std::to_string(megabytes);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return path;
  FILE *f = fopen(path.c_str(), "w");
  // The fixed seed gives the same text on every run, and the 10 MiB text starts with the same
  // lines as the 1 MiB one.
  std::mt19937 random(42);
  long total = 0;
  // The cast applies before the shift. A line is at most 122 bytes with its ending, so the text
  // passes the target by at most 121 bytes.
  while (total < (long)megabytes << 20) {
    int length = 1 + (int)(random() % 120);
    std::string line(length, 'a' + (char)(random() % 26));
    line += random() % 8 == 0 ? "\r\n" : "\n";
    fputs(line.c_str(), f);
    total += (long)line.size();
  }
  fclose(f);
  return path;
}

void listing_ours(benchmark::State &state, int count) {
  std::string dir = listing_dir(count);
  for (auto _ : state) {
    GenDirIter it;
    gen_diropen(&it, dir.c_str());
    int seen = 0;
    while (gen_dirnext(&it) != NULL) seen++;
    gen_dirclose(&it);
    if (seen != count) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void listing_readdir(benchmark::State &state, int count) {
  std::string dir = listing_dir(count);
  for (auto _ : state) {
    DIR *handle = opendir(dir.c_str());
    // Names that begin with a dot add zero, which leaves out the two entries for the directory
    // itself and its parent.
    int seen = 0;
    while (struct dirent *entry = readdir(handle)) seen += entry->d_name[0] != '.';
    closedir(handle);
    if (seen != count) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void lines_ours(benchmark::State &state, int megabytes) {
  std::string path = text_file(megabytes);
  long lines = 0;
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "rb");
    char *buffer = NULL;
    unsigned capacity = 0;
    // Reset on each pass, so that after the loop it holds the lines of one pass, to be multiplied
    // by the iterations.
    lines = 0;
    while (gen_readline(f, &buffer, &capacity) != NULL) lines++;
    gen_free_hook(buffer);
    fclose(f);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * ((long)megabytes << 20));
}

void lines_getline(benchmark::State &state, int megabytes) {
  std::string path = text_file(megabytes);
  long lines = 0;
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "rb");
    char *buffer = NULL;
    size_t capacity = 0;
    lines = 0;
    while (getline(&buffer, &capacity, f) >= 0) lines++;
    free(buffer);
    fclose(f);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * ((long)megabytes << 20));
}

BENCHMARK_CAPTURE(listing_ours, 1000, 1000)->Name("list dir 1000 files|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(listing_readdir, 1000, 1000)->Name("list dir 1000 files|readdir")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(listing_ours, 10000, 10000)->Name("list dir 10000 files|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(listing_readdir, 10000, 10000)->Name("list dir 10000 files|readdir")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lines_ours, 1, 1)->Name("read lines 1MB|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lines_getline, 1, 1)->Name("read lines 1MB|getline")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lines_ours, 10, 10)->Name("read lines 10MB|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lines_getline, 10, 10)->Name("read lines 10MB|getline")->Unit(benchmark::kMicrosecond);

}  // namespace
