// The splay map's exact and floor lookups against std::map, on keys probed
// in ascending order and in random order. The map holds as many entries as
// the largest address tree of the opcode cache (4 MiB of 1 KiB blocks),
// inserted in random order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "ut_splay.h"

namespace {

const u64 kKeys = 4096;
const u64 kStride = 16;  // floor probes fall between stored keys

struct Probes {
  std::vector<u64> sequential;
  std::vector<u64> random;
};

const Probes &probes() {
  static Probes p = [] {
    Probes made;
    for (u64 i = 0; i < kKeys; i++) made.sequential.push_back(i * kStride);
    made.random = made.sequential;
    std::shuffle(made.random.begin(), made.random.end(), std::mt19937_64(7));
    return made;
  }();
  return p;
}

UTSplayMap<u64, u64> &our_map() {
  static UTSplayMap<u64, u64> *map = [] {
    auto *made = new UTSplayMap<u64, u64>;
    for (u64 key : probes().random) made->insert(key, key);
    return made;
  }();
  return *map;
}

std::map<u64, u64> &std_map() {
  static std::map<u64, u64> map = [] {
    std::map<u64, u64> made;
    for (u64 key : probes().random) made.emplace(key, key);
    return made;
  }();
  return map;
}

// Runs lookup over the probes, one probe per iteration, cycling.
template <class Lookup>
void run(benchmark::State &state, const std::vector<u64> &keys, u64 offset, Lookup lookup) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup(keys[i] + offset));
    if (++i == keys.size()) i = 0;
  }
}

u64 ours_find(u64 key) { return our_map().find(key)->value; }

u64 ours_floor(u64 key) { return our_map().floor(key)->value; }

u64 std_find(u64 key) { return std_map().find(key)->second; }

u64 std_floor(u64 key) {
  auto it = std_map().upper_bound(key);
  return it == std_map().begin() ? 0 : std::prev(it)->second;
}

void find_sequential_ours(benchmark::State &s) { run(s, probes().sequential, 0, ours_find); }
void find_sequential_std(benchmark::State &s) { run(s, probes().sequential, 0, std_find); }
void find_random_ours(benchmark::State &s) { run(s, probes().random, 0, ours_find); }
void find_random_std(benchmark::State &s) { run(s, probes().random, 0, std_find); }
void floor_sequential_ours(benchmark::State &s) { run(s, probes().sequential, kStride / 2, ours_floor); }
void floor_sequential_std(benchmark::State &s) { run(s, probes().sequential, kStride / 2, std_floor); }
void floor_random_ours(benchmark::State &s) { run(s, probes().random, kStride / 2, ours_floor); }
void floor_random_std(benchmark::State &s) { run(s, probes().random, kStride / 2, std_floor); }

BENCHMARK(find_sequential_ours)->Name("splay find sequential|ours");
BENCHMARK(find_sequential_std)->Name("splay find sequential|std::map");
BENCHMARK(find_random_ours)->Name("splay find random|ours");
BENCHMARK(find_random_std)->Name("splay find random|std::map");
BENCHMARK(floor_sequential_ours)->Name("splay floor sequential|ours");
BENCHMARK(floor_sequential_std)->Name("splay floor sequential|std::map");
BENCHMARK(floor_random_ours)->Name("splay floor random|ours");
BENCHMARK(floor_random_std)->Name("splay floor random|std::map");

}  // namespace
