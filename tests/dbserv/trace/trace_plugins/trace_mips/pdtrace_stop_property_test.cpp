// The property that a stop, a cut or the end of the trace changes nothing,
// over random traces drawn from the test encoder's model of the core (see
// random_trace): each decodes to the same records whole, with every opcode
// supplied only when asked, in 64 KiB packet buffers with debug texts, one
// word per chunk and, for short traces, cut once at every word; and the
// whole decode says what the core did: the instructions between overflows,
// and each load and store with the address and value it read or wrote
// (event 43 only where a value never reached the trace), and each user-trace
// word and counter value where its frame puts it.
//
// CI runs a fixed set of seeds. QZT_PDTRACE_PROPERTY_SEED (the first seed)
// and QZT_PDTRACE_PROPERTY_SECONDS (how long to go on with the next seeds)
// run it longer: scripts/pdtrace-property.sh.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

using namespace pdtrace_test;

const uint32_t CI_SEEDS[] = {1, 2, 3, 4, 5, 6, 7, 8};
const size_t SHORT_STEPS = 24;  // cut at every word
const size_t LONG_STEPS = 400;

// Every way for one trace; an empty text when the property holds.
std::string check(uint32_t seed, size_t steps) {
  RandomTrace t = random_trace(seed, steps);
  std::vector<uint8_t> raw = raw_bytes(pack_frames(t.frames, t.packing));
  Records whole;
  std::string failures = differences_from_whole(t.items, RANDOM_PROGRAM_BASE, t.program, raw,
                                                stop_ways(raw.size() / 8, steps <= SHORT_STEPS), &whole);
  std::string model = differences_from_model(t, whole);
  if (!model.empty()) failures += "whole, against the trace's model: " + model + "\n";
  return failures.empty() ? "" : t.description + "\n" + failures;
}

uint32_t env_number(const char *name, uint32_t otherwise) {
  const char *value = getenv(name);
  return value != nullptr && *value != 0 ? (uint32_t)strtoul(value, nullptr, 0) : otherwise;
}

TEST(PDtraceStopProperty, AStopOrACutChangesNothing) {
  const char *seconds_text = getenv("QZT_PDTRACE_PROPERTY_SECONDS");
  if (seconds_text != nullptr && *seconds_text != 0) {
    uint32_t seed = env_number("QZT_PDTRACE_PROPERTY_SEED", 1);
    time_t end = time(nullptr) + (time_t)strtoul(seconds_text, nullptr, 0);
    size_t traces = 0, failures = 0;
    for (; time(nullptr) < end && failures < 20; ++seed, ++traces) {
      std::string failure = check(seed, seed % 4 == 0 ? SHORT_STEPS : LONG_STEPS);
      EXPECT_EQ(failure, "");
      failures += !failure.empty();
    }
    printf("%zu traces from seed %u, %zu failing\n", traces, env_number("QZT_PDTRACE_PROPERTY_SEED", 1), failures);
    return;
  }
  for (uint32_t seed : CI_SEEDS) {
    EXPECT_EQ(check(seed, SHORT_STEPS), "");
    EXPECT_EQ(check(seed, LONG_STEPS), "");
  }
}

}  // namespace
