// The decoder against a core that knows what each load and store really
// read or wrote (pdtrace_truth_trace.h): scripted traces of shapes that once
// gave an access another's address or value, then random runs. Every trace
// is decoded whole and in the ways a trace server stops or cuts it, and all
// must give the records of the core.
//
// CI runs fixed seeds; QZT_PDTRACE_TRUTH_SEED (the first seed) and
// QZT_PDTRACE_TRUTH_SECONDS (how long to go on with the next ones) run it
// longer: scripts/pdtrace-property.sh --truth.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_truth_trace.h"

namespace {

using namespace pdtrace_test;
using namespace pdtrace_truth;

// The core's records against the whole decode (*whole), and the whole
// decode against every way of stopping and cutting it; empty when all agree.
std::string check_core(const TruthCore &core, const std::vector<uint8_t> &raw, const std::string &items,
                       bool every_cut, Records *whole) {
  std::string failures =
      differences_from_whole(items, TRUTH_BASE, core.program(), raw, stop_ways(raw.size() / 8, every_cut), whole);
  std::string truth = truth_differences(core, *whole);
  if (!truth.empty()) failures += "whole, against the core: " + truth + "\n";
  return failures;
}

// A failing short run shows its frames.
std::string check_run(uint32_t seed, size_t steps, bool every_cut) {
  TruthRun run = truth_run(seed, steps);
  Records whole;
  std::string failures = check_core(run.core, run.raw, run.items, every_cut, &whole);
  if (failures.empty()) return "";
  std::string frames = every_cut ? truth_frames_text(run.core.frames(), run.core.config()) : "";
  return run.description + "\n" + failures + frames;
}

uint32_t env_number(const char *name, uint32_t otherwise) {
  const char *value = getenv(name);
  return value != nullptr && *value != 0 ? (uint32_t)strtoul(value, nullptr, 0) : otherwise;
}

// A short trace the core plays: the instruction kinds of the program from
// index 1 on (the sync's own instruction is index 1), then its steps.
struct Shape {
  const char *what;
  TruthConfig config;  // the bus is set for each run
  std::vector<TruthCore::Kind> kinds;
  void (*play)(TruthCore *core);
};

TruthConfig values_of(bool loads, bool stores, uint32_t order_bits = 4) {
  TruthConfig c;
  c.load_values = loads;
  c.store_values = stores;
  c.order_bits = order_bits;
  return c;
}

// Plain instructions after the last access: the sync's look-ahead and the
// frames a load waits for have all come before the trace ends.
void tail(TruthCore *core) {
  for (int i = 0; i < 12; ++i) core->step();
  core->finish();
}

bool has_text(const Records &r, const std::string &text) {
  for (const std::string &t : r.texts)
    if (t == text) return true;
  return false;
}

// Each shape on both buses, whole and cut at every word.
template <size_t N>
void expect_core_records(const Shape (&shapes)[N]) {
  for (const Shape &s : shapes) {
    for (uint32_t bus : {32u, 16u}) {
      TruthConfig config = s.config;
      config.bus = bus;
      TruthCore core(config);
      for (size_t i = 0; i < s.kinds.size(); ++i) core.setKind((uint32_t)(1 + i), s.kinds[i]);
      s.play(&core);
      std::vector<uint8_t> raw = truth_words(core.frames(), config.source_bits, nullptr, 0);
      std::string what = std::string(s.what) + ", " + std::to_string(bus) + "-bit bus\n" +
                         truth_frames_text(core.frames(), config);
      Records whole;
      EXPECT_EQ(check_core(core, raw, truth_items(config), true, &whole), "") << what;
      EXPECT_FALSE(has_text(whole, "Waiting on a pending load for synchronization")) << what;
    }
  }
}

using K = TruthCore::Kind;

// After a sync that counts loads still pending, a pending load's value may
// leave in the cycle a later load or store completes, on that access's own
// frame: its data order (below the count of pending loads) says whose it is.
const Shape PENDING_ON_AN_ACCESS_FRAME[] = {
    {"one pending; its value on the next load's frame, the load's own on an I frame", values_of(true, false),
     {K::PLAIN, K::LOAD_WORD},
     [](TruthCore *c) {
       c->preload(1);
       c->sync(1, true);
       int load = c->step();  // IL, carrying the pending value (order 0)
       c->sendValue(0);
       c->step();
       c->sendValue(load);
       tail(c);
     }},
    {"one pending; its value on a store's frame, the store's own after it", values_of(true, true),
     {K::PLAIN, K::STORE_WORD},
     [](TruthCore *c) {
       c->preload(1);
       c->sync(1, false);
       int store = c->step();  // IS, carrying the pending value (order 0)
       c->sendValue(0);
       c->sendValue(store);
       tail(c);
     }},
    {"two pending; the younger's value (order 1) on the load's frame, the older's after it",
     values_of(true, false), {K::PLAIN, K::LOAD_HALF},
     [](TruthCore *c) {
       c->preload(2);
       c->sync(1, true);
       int load = c->step();  // IL, carrying the second pending value (order 1)
       c->sendValue(1);
       c->idle(1);
       c->sendValue(0);
       c->sendValue(load);
       tail(c);
     }},
    {"one pending; past the look-ahead a load's own value (order 1, the count) on its frame, the pending one later",
     values_of(true, false),
     {K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN,
      K::PLAIN, K::LOAD_WORD},
     [](TruthCore *c) {
       c->preload(1);
       c->sync(1, true);
       for (int i = 0; i < 11; ++i) c->step();
       c->sendValue(c->step());  // IL with its own value, order 1: the pending load is older
       c->step();
       c->step();
       c->sendValue(0);
       tail(c);
     }},
    {"load values not traced: a sync's count of loads in flight holds no store back", values_of(false, true),
     {K::PLAIN, K::STORE_WORD, K::PLAIN, K::STORE_BYTE},
     [](TruthCore *c) {
       c->sync(1, true, 2);
       c->sendValue(c->step());  // IS with its own value (order 0)
       c->step();
       c->sendValue(c->step());
       tail(c);
     }},
};

// A pending load's value may leave between the sync's TMOAS word and its PC,
// where the decoder, still out of sync, sets aside what it cannot place:
// what it sets aside there is counted as a pending value.
const Shape PENDING_BEFORE_THE_SYNC_PC[] = {
    {"two pending; the younger's value (order 1) before the PC, the older's beyond the look-ahead",
     values_of(true, false), {K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN,
                              K::PLAIN, K::PLAIN, K::PLAIN, K::PLAIN, K::LOAD_WORD},
     [](TruthCore *c) {
       c->preload(2);
       c->syncStart(1, true);
       c->sendValue(1);
       c->syncPc();
       for (int i = 0; i < 11; ++i) c->step();
       c->sendValue(0);
       c->sendValue(c->step());
       tail(c);
     }},
    {"one pending; its value before the PC", values_of(true, false, 0), {K::PLAIN, K::PLAIN, K::LOAD_BYTE},
     [](TruthCore *c) {
       c->preload(1, 16);
       c->syncStart(1, false);
       c->sendValue(0);
       c->syncPc();
       c->step();
       c->sendValue(c->step());
       tail(c);
     }},
};

TEST(PDtraceTruth, APendingValueBeforeTheSyncPcIsCounted) {
  expect_core_records(PENDING_BEFORE_THE_SYNC_PC);
}

TEST(PDtraceTruth, APendingValueOnAnAccessFrameIsThePendingLoads) {
  expect_core_records(PENDING_ON_AN_ACCESS_FRAME);
}

TruthConfig load_addresses_and_values() {
  TruthConfig c = values_of(true, false);
  c.load_addresses = true;
  return c;
}

// Addresses leave in program order, so a load whose address is late gets
// the one that rides on a younger load's own frame, and that load the next.
const Shape LATE_ADDRESSES[] = {
    {"a load's address late, on the next load's frame; relative ones after", load_addresses_and_values(),
     {K::PLAIN, K::LOAD_WORD, K::LOAD_BYTE, K::PLAIN, K::LOAD_HALF},
     [](TruthCore *c) {
       c->sync(1, true);
       int first = c->step();
       int second = c->step();  // IL, carrying the first load's address
       c->sendAddress(false);
       c->sendValue(second);  // order 1: the first load's value is still to come
       c->step();
       c->sendAddress(true);
       c->sendValue(first);
       c->sendValue(c->step());
       c->sendAddress(true);
       tail(c);
     }},
};

TEST(PDtraceTruth, ALateAddressIsTheOldestWaitingAccess) {
  expect_core_records(LATE_ADDRESSES);
}

// The first instruction after a taken jump may carry an older load's value
// on its own frame; the older load takes it, and the branch frame is left
// with no data of its own, not with its control data used: a sync that
// follows while its own value is still to come is the sync, not its PC.
const Shape VALUE_ON_A_BRANCH_FRAME[] = {
    {"a load's value on the ILB frame after a jump; the ILB's own value after a sync", values_of(true, false),
     {K::PLAIN, K::LOAD_WORD},
     [](TruthCore *c) {
       c->setKind(3, K::JUMP, 40);
       c->setKind(40, K::LOAD_BYTE);
       c->sync(1, true);
       int older = c->step();
       c->step();  // the jump
       c->step();  // its delay slot
       int branch_load = c->step();  // ILB at the target, carrying the older load's value
       c->sendValue(older);
       c->step();
       c->sync(60, true);  // counts the ILB's value, still to come
       c->sendValue(branch_load);
       tail(c);
     }},
};

TEST(PDtraceTruth, AValueOnABranchFrameLeavesItsControlDataAlone) {
  expect_core_records(VALUE_ON_A_BRANCH_FRAME);
}

TruthConfig filtered() {
  TruthConfig c;
  c.filtered = true;
  return c;
}

// In Filtered Data Mode the decoder prints the data rather than matching it:
// a value or an address sent in pieces is one, printed whole, also when its
// pieces lie in different chunks.
const Shape FILTERED[] = {
    {"filtered data: a load's and a store's address and value", filtered(),
     {K::PLAIN, K::LOAD_WORD, K::STORE_HALF, K::LOAD_WORD},
     [](TruthCore *c) {
       c->sync(1, true);
       int load = c->step();
       c->sendAddress(false);
       int store = c->step();
       c->sendAddress(false);
       c->sendValue(load);
       c->sendValue(store);
       c->step();
       c->sendAddress(false);
       tail(c);
     }},
};

TEST(PDtraceTruth, FilteredDataIsPrintedWhole) { expect_core_records(FILTERED); }

TruthConfig counters(bool loads) {
  TruthConfig c = values_of(loads, false);
  c.perf_counters = true;
  return c;
}

// A sync at 1, a jump at 3 to 40, its delay slot and the IB at 40, whose
// frame stays open.
void jump_to_40(TruthCore *c) {
  c->setKind(3, K::JUMP, 40);
  c->sync(1, true);
  for (int i = 0; i < 4; ++i) c->step();
}

// Nothing but idle cycles, past what a sync's look-ahead waits for, then an
// overflow: everything before them must be reported.
void idle_into_overflow(TruthCore *c) {
  c->idle(48);
  c->overflow(false);
  c->sync(100, true);
  tail(c);
}

// User-trace words and counter values ride on any frame: an instruction's
// own (a load's too, its data after it), an NI frame, a sync's IPC frame or
// between its IPC and TMOAS word, a branch frame followed by nothing but
// idle cycles before an overflow; each is written once, in order, where its
// frame says, and takes nothing from the instructions around it.
const Shape RIDING[] = {
    {"user-trace words on an I frame, a load's own frame and an NI frame", counters(true),
     {K::PLAIN, K::PLAIN, K::LOAD_WORD},
     [](TruthCore *c) {
       c->sync(1, true);
       c->step();
       c->userTrace(1, 0x12345678);
       c->sendValue(c->step());
       c->userTrace(2, 0xABCD);
       c->userTrace(1, 0x5A5A);
       tail(c);
     }},
    {"counter values on an I frame, a load's own frame (its value on an NI frame) and an NI frame", counters(true),
     {K::PLAIN, K::PLAIN, K::LOAD_HALF},
     [](TruthCore *c) {
       c->sync(1, true);
       c->step();
       c->counterValue(0x1111);
       int load = c->step();
       c->counterValue(0x2222);
       c->sendValue(load);
       c->counterValue(0x3333);
       tail(c);
     }},
    {"a user-trace word on a sync's IPC frame, its TMOAS on an NI frame", counters(false), {K::PLAIN},
     [](TruthCore *c) {
       c->syncIpc(1, true, 0);
       c->userTrace(1, 0x77);
       c->syncTmoas();
       c->syncPc();
       tail(c);
     }},
    {"a counter value between a TF2 IPC and its TMOAS word", counters(false), {K::PLAIN},
     [](TruthCore *c) {
       c->syncIpc(1, false, 0);
       c->counterValue(0x99);
       c->syncTmoas();
       c->syncPc();
       tail(c);
     }},
    {"a pending load's value on the sync's IPC frame, a counter value between TMOAS and PC", counters(true),
     {K::PLAIN, K::LOAD_WORD},
     [](TruthCore *c) {
       c->preload(1);
       c->syncIpc(1, true);
       c->sendValue(0);
       c->syncTmoas();
       c->counterValue(0x4444);
       c->syncPc();
       c->sendValue(c->step());
       tail(c);
     }},
    {"a pending load's value between a TF2 IPC and its TMOAS word", values_of(true, false),
     {K::PLAIN, K::LOAD_BYTE},
     [](TruthCore *c) {
       c->preload(2);
       c->syncIpc(1, false);
       c->sendValue(1);
       c->syncTmoas();
       c->sendValue(0);
       c->syncPc();
       c->sendValue(c->step());
       tail(c);
     }},
    {"load values not traced: a count of loads in flight, a counter value between TMOAS and PC", counters(false),
     {K::PLAIN, K::PLAIN},
     [](TruthCore *c) {
       c->syncIpc(1, true, 3);
       c->syncTmoas();
       c->counterValue(0x55);
       c->syncPc();
       c->step();
       tail(c);
     }},
    {"a user-trace word on the IB after a jump, then idle cycles past the look-ahead and an overflow",
     counters(false), {K::PLAIN},
     [](TruthCore *c) {
       jump_to_40(c);
       c->userTrace(1, 0x1234);
       idle_into_overflow(c);
     }},
    {"a counter value on the IB after a jump, then idle cycles past the look-ahead and an overflow",
     counters(false), {K::PLAIN},
     [](TruthCore *c) {
       jump_to_40(c);
       c->counterValue(0x1234);
       idle_into_overflow(c);
     }},
};

TEST(PDtraceTruth, UserTraceWordsAndCounterValuesAreWrittenWhereTheyRode) { expect_core_records(RIDING); }

// Before an overflow the decoder may lose only what it still held: a decode
// that lost everything before it is not what the core did.
TEST(PDtraceTruth, AnOverflowLosesOnlyWhatWasStillHeld) {
  TruthConfig config = values_of(true, false);
  TruthCore core(config);
  for (uint32_t i = 2; i < 80; i += 3) core.setKind(i, K::LOAD_WORD);
  core.sync(1, true);
  for (int i = 0; i < 60; ++i) {
    int id = core.step();
    if (id >= 0) core.sendValue(id);
  }
  core.overflow(false);
  core.sync(100, true);
  tail(&core);
  std::vector<uint8_t> raw = truth_words(core.frames(), config.source_bits, nullptr, 0);
  DecodeHarness h;
  ASSERT_TRUE(h.setItems(truth_items(config)));
  h.configure();
  h.setProgram(TRUTH_BASE, core.program(), false);
  ASSERT_TRUE(h.decodeAll(raw, 0)) << h.error;
  EXPECT_EQ(truth_differences(core, records_of(h.packets)), "");
  ASSERT_GT(core.segments()[0].surely_reported, 0u);

  std::vector<TS_Packet> after_overflow = h.packets;
  auto overflow = std::find_if(after_overflow.begin(), after_overflow.end(), [](const TS_Packet &p) {
    return p.type == TSP_EVENT && p.event.event == 2;
  });
  ASSERT_NE(overflow, after_overflow.end());
  after_overflow.erase(after_overflow.begin(), overflow);
  EXPECT_NE(truth_differences(core, records_of(after_overflow)), "");
}

const uint32_t CI_SEEDS[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
const size_t SHORT_STEPS = 20;  // cut at every word
const size_t LONG_STEPS = 300;

TEST(PDtraceTruth, RandomRunsDecodeToWhatTheCoreDid) {
  const char *seconds_text = getenv("QZT_PDTRACE_TRUTH_SECONDS");
  if (seconds_text != nullptr && *seconds_text != 0) {
    uint32_t first = env_number("QZT_PDTRACE_TRUTH_SEED", 1), seed = first;
    time_t end = time(nullptr) + (time_t)strtoul(seconds_text, nullptr, 0);
    size_t runs = 0, failures = 0;
    for (; time(nullptr) < end && failures < 20; ++seed, ++runs) {
      std::string failure = check_run(seed, seed % 4 == 0 ? SHORT_STEPS : LONG_STEPS, seed % 4 == 0);
      EXPECT_EQ(failure, "");
      failures += !failure.empty();
    }
    printf("%zu runs from seed %u, %zu failing\n", runs, first, failures);
    return;
  }
  for (uint32_t seed : CI_SEEDS) {
    EXPECT_EQ(check_run(seed, SHORT_STEPS, true), "");
    EXPECT_EQ(check_run(seed, LONG_STEPS, false), "");
  }
}

}  // namespace
