// Random traces of the core model decode into what the core ran, whole and
// however a trace server cuts or stops the decode: cut once at every word,
// one word a chunk (with and without opcodes on demand), and with packet
// buffers so small that the decode stops for room; the cookie travels as
// text between chunks. Seeds are printed on failure; QZT_MODEL_SEED=n runs
// that one seed alone and QZT_MODEL_TRACES=n runs n seeds. Every fourth
// trace is also cut once at every word (all of them with QZT_MODEL_CUTS=1).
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

// Decodes the trace whole and every way; the whole decode against the
// model, the ways against the whole. Empty when all agree.
std::string check_trace(const ModelTrace &t, bool single_cuts) {
  std::vector<pdtrace_test::DecodeWay> ways = pdtrace_test::stop_ways(t.words, single_cuts);
  pdtrace_test::Records whole;
  std::string d = pdtrace_test::differences_from_whole(t.config.items(), t.base, t.program, t.raw, ways, &whole);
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

TEST(PdtraceCoreModel, RandomTracesDecodeAsTheCoreRanThemWholeAndCut) {
  uint64_t first = env_number("QZT_MODEL_SEED", 1), count = getenv("QZT_MODEL_SEED") ? 1 : 24;
  count = env_number("QZT_MODEL_TRACES", count);
  bool all_cuts = env_number("QZT_MODEL_CUTS", 0) != 0;
  size_t loads = 0, pending = 0, riding = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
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

}  // namespace
