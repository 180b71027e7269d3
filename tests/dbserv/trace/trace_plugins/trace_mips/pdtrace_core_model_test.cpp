// Random traces of the core model decode into what the core ran, whole and
// however a trace server cuts or stops the decode: cut once at every word,
// one word a chunk (with and without opcodes on demand), and with packet
// buffers so small that the decode stops for room; the cookie travels as
// text between chunks. Seeds are printed on failure; QZT_MODEL_SEED=n runs
// that one seed alone and QZT_MODEL_TRACES=n runs n seeds (both in the
// first block of seeds). Every fourth
// trace is also cut once at every word, and its rest decoded by a new
// decoder from the cookie (all of them with QZT_MODEL_CUTS=1).
#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "pdtrace_core_model.h"
#include "pdtrace_decode_harness.h"

namespace {

using pdtrace_model::ModelTrace;

pdtrace_model::DecodedRecords decoded(const pdtrace_test::Records &r) {
  pdtrace_model::DecodedRecords d;
  d.instructions = r.instructions;
  d.data = r.data;
  d.data_after = r.data_after;
  d.events = r.events;
  d.texts = r.texts;
  return d;
}

uint64_t env_number(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

// A trace server may hand the rest of a trace to another decoder: the
// first k words in one, then the rest in a new one from the first's end
// cookie, for every k. Empty when each gives the whole decode's records.
std::string restored_in_new_decoder(const ModelTrace &t, const pdtrace_test::Records &whole) {
  for (size_t k = 1; k < t.words; ++k) {
    pdtrace_test::DecodeHarness first, rest;
    for (pdtrace_test::DecodeHarness *h : {&first, &rest}) {
      h->setItems(t.config.items());
      h->configure();
      h->setProgram(t.base, t.program, false);
    }
    if (first.decodeChunk(t.raw.data(), k, true, false).stop_reason != 0)
      return "the first " + std::to_string(k) + " words stopped";
    rest.cookie = first.cookie;
    if (!rest.decodeAllCut(t.raw, {}, k, false)) return "rest after word " + std::to_string(k) + ": " + rest.error;
    std::vector<TS_Packet> packets = first.packets;
    packets.insert(packets.end(), rest.packets.begin(), rest.packets.end());
    pdtrace_test::Records got = pdtrace_test::records_of(packets);
    if (!(got == whole))
      return "new decoder after word " + std::to_string(k) + ": " + pdtrace_test::first_difference(got, whole);
  }
  return "";
}

// Decodes the trace whole and every way; the whole decode against the
// model, the ways against the whole. Empty when all agree.
std::string check_trace(const ModelTrace &t, bool single_cuts) {
  std::vector<pdtrace_test::DecodeWay> ways = pdtrace_test::stop_ways(t.words, single_cuts);
  pdtrace_test::Records whole;
  std::string d = pdtrace_test::differences_from_whole(t.config.items(), t.base, t.program, t.raw, ways, &whole);
  if (!d.empty()) return d;
  if (single_cuts) d = restored_in_new_decoder(t, whole);
  if (!d.empty()) return d;
  return pdtrace_model::model_differences(t, decoded(whole));
}

// With a single seed asked for, the frames the model sent follow.
std::string failure(uint64_t seed, const ModelTrace &t, const std::string &d) {
  std::string text = "seed " + std::to_string(seed) + " (" + t.config.describe() + ", " + std::to_string(t.words) +
                     " words): " + d;
  if (getenv("QZT_MODEL_SEED") != nullptr)
    for (const std::string &note : t.frame_notes) text += "\n  " + note;
  return text;
}

// The 24 seeds run as six tests of four seeds, side by side: each takes
// minutes under a sanitizer on a busy machine.
const uint64_t kSeedBlocks = 6, kSeedsPerBlock = 4;

struct Seeds {
  uint64_t first, count;
};

// The seeds of a block; the seeds the environment asks for run in the
// first block, and the others then run none.
Seeds seeds_of_block(uint64_t block) {
  bool asked = getenv("QZT_MODEL_SEED") != nullptr || getenv("QZT_MODEL_TRACES") != nullptr;
  if (!asked) return {1 + block * kSeedsPerBlock, kSeedsPerBlock};
  if (block != 0) return {0, 0};
  uint64_t first = env_number("QZT_MODEL_SEED", 1);
  return {first, env_number("QZT_MODEL_TRACES", getenv("QZT_MODEL_SEED") ? 1 : kSeedBlocks * kSeedsPerBlock)};
}

class RandomModelTraces : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomModelTraces, DecodeAsTheCoreRanThemWholeAndCut) {
  Seeds seeds = seeds_of_block(GetParam());
  if (seeds.count == 0) GTEST_SKIP() << "the seeds asked for run in the first block";
  bool all_cuts = env_number("QZT_MODEL_CUTS", 0) != 0;
  size_t loads = 0, pending = 0, riding = 0;
  for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
    ModelTrace t = pdtrace_model::generate_model_trace(seed, pdtrace_model::random_config(seed), 160);
    std::string d = check_trace(t, all_cuts || seed % 4 == 0);
    ASSERT_EQ(d, "") << failure(seed, t, d);
    loads += t.loads;
    pending += t.pending_syncs;
    riding += t.riding_on_branches;
  }
  // The model is only a proof when it sends what the property is about.
  EXPECT_GT(loads, 0u);
  EXPECT_GT(pending, 0u);
  EXPECT_GT(riding, 0u);
}

INSTANTIATE_TEST_SUITE_P(SeedBlocks, RandomModelTraces, ::testing::Range<uint64_t>(0, kSeedBlocks));

}  // namespace
