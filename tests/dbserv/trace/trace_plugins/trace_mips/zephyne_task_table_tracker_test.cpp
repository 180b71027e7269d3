/*
 * Checks how the task tracker turns executed addresses, exceptions and exception returns into the
 * task switches of a decoded trace. A test builds a TrackedTarget, which sets the switches,
 * installs the tracker, has a driver build the decoder and fills a fake trace server. Its answer()
 * delivers the symbols and then the task table, and the driver's decode() runs a list of steps and
 * returns the packets as short strings. One driver writes the steps directly as packets, the other
 * encodes them as PDtrace frames over a small memory image, and both must agree with the same
 * scenario table.
 */
#include "zephyne_task_table_tracker.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_trace_server.h"
#include "gen_alloc.h"
#include "output_capture.h"
#include "pdtrace_test_encoder.h"
#include "scoped_hook.h"
#include "trace_events.h"
#include "trace_plugin.h"
#include "trace_plugin_pdtrace.h"
#include "xswitch.h"

namespace {

// The kernel image the fake trace server resolves: every task slot, the
// task-enter routine, the task return and the rescheduler.
u64 index_address(u32 slot) { return 0x1000 + 0x10 * (u64)slot; }
// The 64 slots take 0x1000 to 0x13f0, below the task-enter range, so an executed address has one
// role unless a scenario moves the rescheduler onto a slot.
const u64 TASK_ENTER = 0x2000, TASK_ENTER_END = 0x2040, TASK_RETURN = 0x2100, RESCHEDULE = 0x2200;
// Plain code and the return-from-exception instruction outside the kernel's
// task switch.
const u64 CODE = 0x4000, ERET_AT = 0x4100;
// Slot 0's task id has a high word, which PID packets leave out.
const char *const TASK_TABLE = "{ \"task_table\" : [ 4294967457, 178, 195, 212 ] }";
// B, C and D are 178, 195 and 212 of the table in hex. A is the low word of slot 0's id,
// 0x1000000A1. KERNEL is the id that the expected packets show as fffffffe.
const u64 A = 0xA1, B = 0xB2, C = 0xC3, D = 0xD4, KERNEL = 0xFFFFFFFE;
// The bridge recognises an exception return by this opcode alone; the address plays no part.
const u32 MIPS_ERET = 0x42000018;
const u32 INTERRUPT = 25;  // an event of the exception kind

// Lower case, with no prefix and no leading zeros, as the expected strings are written. The buffer
// has room for the 16 digits of the largest value and the terminator.
std::string hex(u64 value) {
  char text[24];
  snprintf(text, sizeof text, "%llx", (unsigned long long)value);
  return text;
}

// What the trace shows, as a decoder reports it to the frame.
struct TraceStep {
  enum Kind { INSTRUCTION, EXCEPTION_RETURN, EXCEPTION, FIFO_OVERFLOW } kind;
  // Stays 0 for exceptions and overflows, which have no address of their own. The drivers read it
  // only for the two instruction kinds.
  u64 address;
};
TraceStep insn(u64 address) { return {TraceStep::INSTRUCTION, address}; }
TraceStep eret(u64 address) { return {TraceStep::EXCEPTION_RETURN, address}; }
const TraceStep EXCEPTION = {TraceStep::EXCEPTION, 0};
const TraceStep OVERFLOW = {TraceStep::FIFO_OVERFLOW, 0};

// The packets a decode wrote: "I <address>", "E <event>", "P <tid>",
// "S <text>" for a whole string.
class PacketLog : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override {
    // The packets are read from the plugin's current buffer while the plugin hands them over, so
    // the plugin pointer must be set before the first decode.
    const TS_Packet *p = (const TS_Packet *)plugin->cur_buf()->base;
    for (u32 i = 0; i < response.num_packets; i++) add(p[i]);
  }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  // Filled in by the driver afterwards, because the decoder needs the sink in its constructor and
  // so cannot exist before it.
  TracePlugin *plugin = NULL;
  std::vector<std::string> packets;

 private:
  void add(const TS_Packet &p) {
    // A text that fills the field has no terminator, so the length is capped at the size of the
    // field.
    std::string text(p.text.text, strnlen(p.text.text, TSP_TEXT_BYTES));
    switch (p.type) {
      case TSP_INSTRUCTION: packets.push_back("I " + hex(p.instruction.address)); break;
      case TSP_EVENT: packets.push_back("E " + std::to_string(p.event.event)); break;
      // A packet that names no task shows up as "P ffffffff" in the expected lists.
      case TSP_PID: packets.push_back("P " + hex(p.pid.tid)); break;
      case TSP_TEXT_START: packets.push_back("S " + text); break;
      // Long strings span several packets. A continuation is joined to the newest entry, so it has
      // to follow the start of its own string.
      case TSP_TEXT_MORE: packets.back() += text; break;
      default: packets.push_back("type " + std::to_string(p.type));
    }
  }
};

// Marks the MIPS return-from-exception instruction, as the trace CPU plugin
// does; everything else the frame asks of the bridge is left undone.
class EretMarkingBridge : public TraceCpuPluginBridge {
 public:
  void configure(const TraceCpuType &, u8, u8, u8, u32, const TracePluginInfo *, u8 *) override {}
  void resetForChunk() override {}
  void selectInsnAddressSpace(u64) override {}
  // The result points at a member that the next lookup overwrites, so a caller has to use it
  // before asking again.
  const TraceInsnInfo *lookupInsnInfo(const TS_Packet *instruction) override {
    info_.size = 4;
    info_.flags = instruction->instruction.opcode == MIPS_ERET ? TRACE_INSN_EXCEPTION_RETURN : 0;
    return &info_;
  }
  void reconstruct_prev_inst(TracePlugin *) override {}
  void onEventPacket(PacketNumber, const TS_Packet *) override {}
  void onPidPacket(const TS_Packet *) override {}

 private:
  TraceInsnInfo info_ = {};
};

// Runs traces through a decoder on the frame and reads back the packets.
// The scenarios below hold for any decoder; this driver's decoder writes
// the steps straight through the packet writers.
class TrackerDriver {
 public:
  // TrackedTarget deletes its driver through this base class, which needs a virtual destructor.
  virtual ~TrackerDriver() {}
  virtual TracePlugin *plugin() = 0;
  virtual std::vector<std::string> decode(const std::vector<TraceStep> &steps, const DecodeArgs &args) = 0;
};

// Takes no notice of the raw data: decode() replays the steps that the driver stored in it just
// before, and ends the chunk after the last one.
class StepDecoder : public TracePlugin {
 public:
  StepDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "steps"; }
  const char *getInfoString() override { return "steps"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *result) override {
    for (const TraceStep &step : steps) {
      switch (step.kind) {
        // Opcode 0 differs from MIPS_ERET, so the bridge gives this instruction no
        // exception-return flag.
        case TraceStep::INSTRUCTION: addInstructionPacket(step.address, 0, 4, 1, 1, 0, 0); break;
        case TraceStep::EXCEPTION_RETURN: addInstructionPacket(step.address, MIPS_ERET, 4, 1, 1, 0, 0); break;
        case TraceStep::EXCEPTION: addEventPacket(INTERRUPT); break;
        case TraceStep::FIFO_OVERFLOW: addEventPacket(TRACE_EVENT_FIFO_OVERFLOW); break;
      }
    }
    endChunk(result);
  }
  std::vector<TraceStep> steps;
};

class StepDriver : public TrackerDriver {
 public:
  explicit StepDriver(const TraceInitData &init) : init_(init), decoder_(&log_, &init_) {
    log_.plugin = &decoder_;
    // The replacement has to be in place before startCpuPlugin() is called, since that call is
    // where the plugin gets its bridge.
    ScopedHook bridge(trace_cpu_plugin_bridge_start_hook,
                      [](TracePlugin *, const TraceCpuType &, bool *described) -> TraceCpuPluginBridge * {
                        *described = true;
                        // The plugin side receives a newly allocated bridge; the driver keeps no
                        // pointer to it.
                        return new EretMarkingBridge;
                      });
    decoder_.startCpuPlugin();
  }
  TracePlugin *plugin() override { return &decoder_; }
  std::vector<std::string> decode(const std::vector<TraceStep> &steps, const DecodeArgs &given) override {
    // runDecode() takes a pointer to its arguments, so it works on a copy and the caller can use
    // the same arguments again.
    DecodeArgs args = given;
    decoder_.steps = steps;
    // Only the log starts afresh. The decoder and its tracker live on, so a second call can stand
    // for a later chunk of the same trace.
    log_.packets.clear();
    decoder_.runDecode(&args);
    return log_.packets;
  }

 private:
  // init_ and log_ are declared before decoder_ because its constructor takes their addresses;
  // members are built in this order and destroyed in reverse.
  TraceInitData init_;
  PacketLog log_;
  StepDecoder decoder_;
};

// What the PDtrace driver writes: the general exception vector, the opcode
// of every executed instruction but ERET, TType codes and TMOAS words.
const u32 VECTOR = 0x80000180, MIPS_NOP = 0;
const u32 TTYPE_PC = 1, TTYPE_MODE = 5;
// Combined into the mode word of a sync: 0x8000 syncs in normal mode, 0x8000 | 0x100 = 0x8100 in
// exception mode.
const u32 SYNC_WORD = 0x8000, EXCEPTION_MODE = 0x100, NORMAL_MODE = 0;
const pdtrace_test::Frame TF5 = {6, 3};  // FIFO overflow
const size_t IDLE_FRAMES = 32;

// Runs the steps through the PDtrace decoder as a continuous PC trace over a
// memory image that holds a NOP at every address a step executes, ERET where
// a step returns from an exception. A jump between unrelated addresses is a
// sync; an exception enters the handler at the general exception vector.
class PdtraceDriver : public TrackerDriver {
 public:
  // The target is completed before decoder_ is built, because the decoder gets a pointer to init_
  // in its constructor.
  explicit PdtraceDriver(const TraceInitData &init) : init_(pdtrace_target(init)), decoder_(&log_, &init_) {
    log_.plugin = &decoder_;
    ScopedHook bridge(trace_cpu_plugin_bridge_start_hook,
                      [](TracePlugin *, const TraceCpuType &, bool *described) -> TraceCpuPluginBridge * {
                        *described = true;
                        return new EretMarkingBridge;
                      });
    decoder_.startCpuPlugin();
    // Set once here, ahead of the configure() call that begins each decode().
    TraceConfigItems &items = decoder_.config_items;
    items.addBool("Has 32 bit AD bus", 1, 0);
    items.addNum("TW src width", 2, 0);
    items.addNum("Data Order Bit Width", 4, 0);
    items.addBoolForCore("Trace PC", 1, 0, 0);
  }
  TracePlugin *plugin() override { return &decoder_; }
  std::vector<std::string> decode(const std::vector<TraceStep> &steps, const DecodeArgs &given) override {
    decoder_.configure();
    loadMemory(steps);
    std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames(steps), 0, 4));
    DecodeArgs args = given;
    // The arguments only point into raw, which therefore has to live until runDecode() returns.
    args.raw_data = raw.data();
    args.raw_size = (u32)raw.size();
    // All steps are encoded into a single buffer, so the chunk is also the last one. This and the
    // two raw data fields override what the caller passed.
    args.last_chunk = 1;
    log_.packets.clear();
    decoder_.runDecode(&args);
    return log_.packets;
  }

 private:
  static TraceInitData pdtrace_target(TraceInitData init) {
    init.arch = 37;
    init.bigendian_code = 1;
    return init;
  }
  void loadMemory(const std::vector<TraceStep> &steps) {
    // An exception step executes two handler instructions that no step names, at 0x80000180 and
    // 0x80000184, and the decoder needs an opcode for both.
    for (u32 pc : {VECTOR, VECTOR + 4}) decoder_.opcode_cache.pokeU32(pc, MIPS_NOP);
    for (const TraceStep &step : steps) {
      // The image is loaded before the run and holds one opcode per address. If a list used the
      // same address for plain code and for ERET, the later step would decide for both.
      if (step.kind == TraceStep::INSTRUCTION) decoder_.opcode_cache.pokeU32(step.address, MIPS_NOP);
      if (step.kind == TraceStep::EXCEPTION_RETURN) decoder_.opcode_cache.pokeU32(step.address, MIPS_ERET);
    }
  }
  // Encodes the steps while keeping track of where the decoder will be. Steps at 0x4000 and 0x4004
  // give a sync of two frames and then a single frame, since 0x4000 + 4 is the next address; steps
  // at 0x1010 and 0x4100 give two syncs, four frames in all.
  static std::vector<pdtrace_test::Frame> frames(const std::vector<TraceStep> &steps) {
    using namespace pdtrace_test;
    std::vector<Frame> out;
    bool known = false;  // the decoder is in sync
    u64 next = 0;
    for (const TraceStep &step : steps) {
      switch (step.kind) {
        case TraceStep::INSTRUCTION:
        case TraceStep::EXCEPTION_RETURN:
          // The address alone is not enough: after an overflow, next still holds the old position,
          // and a step there would go out as a plain sequential instruction to a decoder that has
          // lost its place.
          if (known && step.address == next) {
            out.push_back(tf2(I));
          } else {
            out.push_back(tf3(IPC, TTYPE_MODE, SYNC_WORD));
            // The frame carries 32 bits of address, so steps have to stay below 4 GiB.
            out.push_back(tf3(NI, TTYPE_PC, (uint32_t)step.address));
          }
          known = true;
          next = step.address + 4;
          break;
        case TraceStep::EXCEPTION:
          // The handler's first instruction is a sync in exception mode;
          // its second leaves that mode, so that a nested exception is
          // reported too.
          out.push_back(tf3(IPC, TTYPE_MODE, SYNC_WORD | EXCEPTION_MODE));
          out.push_back(tf3(NI, TTYPE_PC, VECTOR));
          out.push_back(tf3(I, TTYPE_MODE, NORMAL_MODE));
          known = true;
          // Two 4-byte instructions have run at the vector, so only a step at 0x80000188 would
          // continue without a sync.
          next = VECTOR + 8;
          break;
        case TraceStep::FIFO_OVERFLOW:
          // An overflow flushes the frames still waiting before it and those
          // already unpacked after it: idle cycles on both sides keep the
          // steps' frames out of its reach.
          out.insert(out.end(), IDLE_FRAMES, tf2(NI));
          out.push_back(TF5);
          out.insert(out.end(), IDLE_FRAMES, tf2(NI));
          known = false;
          break;
      }
    }
    return out;
  }

  TraceInitData init_;
  PacketLog log_;
  TracePluginPDtrace decoder_;
};

// The names a plugin lists for the trace server, taken over from it.
std::vector<std::string> taken(TracePlugin *plugin, char **(TraceLookups::*list)(u32 *) const) {
  // The plugin hands over an allocated array of allocated strings. Each string is copied and then
  // freed, and the array goes last because the loop still reads from it.
  u32 count = 0;
  char **texts = (plugin->*list)(&count);
  std::vector<std::string> names;
  // A NULL array counts as an empty list, whatever the count says.
  for (u32 i = 0; texts != NULL && i < count; i++) {
    names.push_back(texts[i]);
    gen_free_hook(texts[i]);
  }
  gen_free_hook(texts);
  return names;
}

TraceInitData zephyne_target() {
  TraceInitData init = {};
  // The value that makes the tracker treat the target as Zephyne; the test for other systems uses
  // 9 instead.
  init.os = 10;
  return init;
}

// Arguments for the start of a trace that begins halted in the given task. The start task is
// reported before any step, which is where the leading "P a1" of the expected lists comes from.
DecodeArgs first_chunk_halted_in(u64 tid) {
  DecodeArgs args = {};
  args.first_chunk = 1;
  args.target_state.start_halted = 1;
  args.target_state.start_tid = TCS_ID::fromId64(tid, TCS_ENTITY_THREAD, 0, 0);
  return args;
}

// Both switches are off by default, so TrackedTarget target({}) gives the plain behaviour.
struct Switches {
  // When set, a switch due at an exception return is held back until the task return has run, and
  // its packets come just before the next instruction. A return inside the task-enter range is not
  // held back.
  u8 delay = 0;
  // When set, executing the rescheduler's address reports the kernel as the running task.
  u8 reschedule = 0;
};

enum class Decoder { STEPS, PDTRACE };

// A Zephyne target with the tracker installed: the switches as given, a
// decoder built by the driver, and a trace server that knows the kernel
// image and answers the task table.
class TrackedTarget {
 public:
  // The reschedule_at parameter exists so that a scenario can put the rescheduler on the address
  // of a slot.
  explicit TrackedTarget(Switches switches, u64 reschedule_at = RESCHEDULE, Decoder decoder = Decoder::STEPS)
      : awareness_(xswitch_values[XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS], 1),
        delay_(xswitch_values[XSWITCH_ZEPH_TRACE_DELAY_TID], switches.delay),
        reschedule_(xswitch_values[XSWITCH_ZEPH_TRACE_KERNEL_RESCHEDULE_TID], switches.reschedule),
        hooks_(zephyne_task_tracker_hooks, zephyne_task_tracker_hooks) {
    // The switch overrides of the initialiser list are already in force here. The tracker has to
    // be installed before a driver builds its decoder, because the plugin's lists of symbols and
    // commands depend on both.
    installZephyneTaskTracker();
    if (decoder == Decoder::STEPS)
      driver = std::make_unique<StepDriver>(zephyne_target());
    else
      driver = std::make_unique<PdtraceDriver>(zephyne_target());
    // Long enough for names such as zp_kernel_task_trace_index_3f, 29 characters and the
    // terminator.
    char name[40];
    // All 64 slots resolve although the usual table fills four. A test that needs an unresolved
    // slot sets that symbol again afterwards.
    for (u32 slot = 0; slot < ZEPHYNE_TASK_SLOTS; slot++) {
      zephyneTaskIndexSymbol(slot, name);
      server.setSymbol(name, index_address(slot));
    }
    server.setSymbol("zp_cpu_task_enter", TASK_ENTER, TASK_ENTER_END);
    server.setSymbol("zp_cpu_task_return", TASK_RETURN);
    server.setSymbol("zp_kernel_reschedule", reschedule_at);
    server.setOsaAnswer("get_task_table", TASK_TABLE);
    for (u64 tid : {A, B, C, D, KERNEL}) server.addTask(tid);
  }
  // SymbolLookupResult, then AppInfoUpdated.
  void answer() {
    // Loading the table pairs each task with the address of its slot, so the symbols must have
    // arrived before the app info brings the table.
    server.answerSymbols(plugin());
    server.sendAppInfo(plugin());
  }
  TracePlugin *plugin() { return driver->plugin(); }
  // NULL after an answer without a usable table, so the tests check it before they read its
  // fields.
  ZephyneTaskTableTracker *tracker() { return (ZephyneTaskTableTracker *)plugin()->task_tracker; }

  FakeTraceServer server;
  std::unique_ptr<TrackerDriver> driver;

 private:
  // Set before the constructor body, where the decoder is built, and destroyed before the driver,
  // since members go in reverse order of declaration.
  ScopedHook<u8> awareness_, delay_, reschedule_;
  // Starts with the current pointer as its own replacement, so it changes nothing by itself; its
  // purpose is to bring that pointer back after installZephyneTaskTracker() has set another.
  ScopedHook<const ZephyneTaskTrackerHooks *> hooks_;
};

// The plugin lists the newest name first, so the names added by the switches lead and the slots
// follow from 3f down to 00. With both switches on, that makes 3 + 64 = 67 names.
TEST(ZephyneTaskTracker, RegistersTheCommandAndTheSymbolsItsSwitchesAskFor) {
  struct Case {
    Switches switches;
    std::vector<std::string> last_names;  // newest first, before the slots
  } cases[] = {
      {{0, 0}, {"zp_cpu_task_enter"}},
      {{1, 0}, {"zp_cpu_task_return", "zp_cpu_task_enter"}},
      {{0, 1}, {"zp_kernel_reschedule", "zp_cpu_task_enter"}},
      {{1, 1}, {"zp_kernel_reschedule", "zp_cpu_task_return", "zp_cpu_task_enter"}},
  };
  for (const Case &c : cases) {
    TrackedTarget target(c.switches);
    std::vector<std::string> expected = c.last_names;
    for (int slot = 63; slot >= 0; slot--) {
      char name[40];
      zephyneTaskIndexSymbol((u32)slot, name);
      expected.push_back(name);
    }
    std::vector<std::string> listed = taken(target.plugin(), &TracePlugin::getSymbolsToLookup);
    // The unary plus makes the u8 switches print as numbers instead of characters.
    EXPECT_EQ(listed, expected) << +c.switches.delay << +c.switches.reschedule;
    EXPECT_EQ(listed.back(), "zp_kernel_task_trace_index_00");
    EXPECT_EQ(listed[c.last_names.size()], "zp_kernel_task_trace_index_3f");
    EXPECT_EQ(taken(target.plugin(), &TracePlugin::getOsaCommands), std::vector<std::string>{"get_task_table"});
  }
}

// Each round breaks one of the two conditions: first another system with task awareness on, then
// Zephyne with it off. TrackedTarget always meets both, so the driver is built by hand.
TEST(ZephyneTaskTracker, NothingRegisteredOffZephyneOrWithTaskAwarenessOff) {
  for (bool zephyne : {false, true}) {
    ScopedHook<const ZephyneTaskTrackerHooks *> hooks(zephyne_task_tracker_hooks, zephyne_task_tracker_hooks);
    installZephyneTaskTracker();
    ScopedHook<u8> awareness(xswitch_values[XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS], zephyne ? 0 : 1);
    TraceInitData init = zephyne_target();
    if (!zephyne) init.os = 9;
    StepDriver driver(init);
    EXPECT_TRUE(taken(driver.plugin(), &TracePlugin::getSymbolsToLookup).empty());
    EXPECT_TRUE(taken(driver.plugin(), &TracePlugin::getOsaCommands).empty());
  }
}

// Slot 0's symbol decides whether the kernel counts as instrumented. Both 0 and all ones mean
// unresolved, even though the other 63 slots still have addresses.
TEST(ZephyneTaskTracker, AnInstrumentedKernelAsksForTheTaskList) {
  struct Case {
    u64 slot_00;
    u8 needs_task_list;
  } cases[] = {{index_address(0), 1}, {0, 0}, {~0ull, 0}};
  for (const Case &c : cases) {
    TrackedTarget target({});
    target.server.setSymbol("zp_kernel_task_trace_index_00", c.slot_00);
    target.server.answerSymbols(target.plugin());
    target.plugin()->configure();
    EXPECT_EQ(target.plugin()->plugin_info.needs_task_list, c.needs_task_list) << hex(c.slot_00);
  }
}

TEST(ZephyneTaskTracker, LoadsTheTaskTableOfTheAnswer) {
  TrackedTarget target({1, 1});
  target.answer();
  ZephyneTaskTableTracker *tracker = target.tracker();
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(target.plugin()->plugin_info.has_tids, 1);
  // Chunks depend on each other, because the stacked tasks carry over from one to the next.
  EXPECT_EQ(target.plugin()->plugin_info.can_decode_in_parallel, 0);
  ASSERT_EQ(tracker->tasks.size(), 4u);
  // The tracker keeps slot 0's full 64-bit id; only the PID packets shorten it to a1.
  const u64 ids[] = {0x1000000A1, B, C, D};
  for (u32 slot = 0; slot < 4; slot++) {
    EXPECT_EQ(tracker->tasks[slot].task_id, ids[slot]);
    EXPECT_EQ(tracker->tasks[slot].index_addr, index_address(slot));
  }
  EXPECT_EQ(tracker->min_index_addr, index_address(0));
  // The range covers the loaded slots, 0x1000 to 0x1030, and not the 64 slots that have symbols.
  EXPECT_EQ(tracker->max_index_addr, index_address(3));
  EXPECT_EQ(tracker->task_return_addr, TASK_RETURN);
  EXPECT_EQ(tracker->task_enter_start, TASK_ENTER);
  EXPECT_EQ(tracker->task_enter_end, TASK_ENTER_END);
  EXPECT_EQ(tracker->delay, 1);
  EXPECT_EQ(tracker->reschedule_addr, RESCHEDULE);
}

// The delay switch is on, yet an unresolved task return turns the delay off. Otherwise the switch
// to B would wait for an address that never runs; instead it goes out right at the exception
// return.
TEST(ZephyneTaskTracker, AnUnresolvedTaskReturnHoldsNoSwitchBack) {
  for (u64 unresolved : {0ull, ~0ull}) {
    TrackedTarget target({1, 0});
    target.server.setSymbol("zp_cpu_task_return", unresolved);
    target.answer();
    ASSERT_NE(target.tracker(), nullptr);
    EXPECT_EQ(target.tracker()->delay, 0) << hex(unresolved);
    EXPECT_EQ(target.driver->decode({insn(index_address(1)), eret(ERET_AT)}, first_chunk_halted_in(A)),
              (std::vector<std::string>{"P a1", "I 1010", "I 4100", "E 65", "P b2"}))
        << hex(unresolved);
  }
}

TEST(ZephyneTaskTracker, AnyOtherAnswerLeavesNoTracker) {
  // One entry more than there are slots. The last one has index 64, hex 40, for which no symbol
  // was registered, hence the warning about that name.
  std::string sixty_five = "{ \"task_table\" : [ 1";
  for (int i = 1; i < 65; i++) sixty_five += ", 1";
  sixty_five += " ] }";
  struct Case {
    std::string answer;
    std::string warning;  // "" for none
    // A hex address that replaces slot 3's symbol before the second answer. One unresolved slot is
    // enough to reject the whole table, although the other three tasks resolve.
    std::string slot_3 = "";
  } cases[] = {
      {"", ""},
      {"{}", ""},
      {"{ \"task_table\" : [] }", ""},
      {sixty_five, "Symbol zp_kernel_task_trace_index_40 not found in TracePlugin::getSymbolAddr"},
      {TASK_TABLE, "", "0"},
      {TASK_TABLE, "", "ffffffffffffffff"},
      {"[ 1, 2 ]", "Ignoring the answer to \"get_task_table\": it is not an object."},
      {"{ \"task_table\" : 5 }", "Ignoring the answer to \"get_task_table\": its \"task_table\" is not an array."},
      {"{ \"task_table\" : { \"0\" : 1 } }",
       "Ignoring the answer to \"get_task_table\": its \"task_table\" is not an array."},
      {"{ \"task_table\" : [ 1, \"2\" ] }",
       "Ignoring the answer to \"get_task_table\": slot 1 of its \"task_table\" is not an integer."},
      {"{ \"task_table\" : [ 1, null ] }",
       "Ignoring the answer to \"get_task_table\": slot 1 of its \"task_table\" is not an integer."},
  };
  for (const Case &c : cases) {
    TrackedTarget target({});
    // A table that loaded before goes with the tracker when a later one fails.
    target.answer();
    ASSERT_NE(target.tracker(), nullptr);
    target.server.setOsaAnswer("get_task_table", c.answer);
    if (!c.slot_3.empty()) target.server.setSymbol("zp_kernel_task_trace_index_03", std::stoull(c.slot_3, nullptr, 16));
    // Capturing starts after the good table has loaded, so only messages of the second answer are
    // compared.
    OutputCapture output;
    target.answer();
    EXPECT_EQ(target.tracker(), nullptr) << c.answer;
    std::string warnings;
    // Joined into one string, so an unexpected extra message fails the comparison as well.
    for (const OutputCapture::Message &m : output.messages()) warnings += m.text;
    EXPECT_EQ(warnings, c.warning) << c.answer;
  }
}

// The switch scenarios: each starts a trace halted in task A, with A's task
// id pushed by nothing.
struct Scenario {
  const char *name;
  Switches switches;
  std::vector<TraceStep> steps;
  std::vector<std::string> packets;  // after the start's "P a1"
  u64 reschedule_at = RESCHEDULE;
};

// In the nested case, each exception stacks the running task and writes the kernel's PID before
// event 25, so two exceptions stack A and then the kernel. The first return writes event 65 and
// fffffffe, the second event 65 and a1. If slot 3's address runs before the returns, it empties
// the stack and names D for the next return: the first gives d4, and the second finds nothing and
// gives ffffffff.
const Scenario scenarios[] = {
    {"an announced task goes out at the next exception return",
     {0, 0},
     {insn(index_address(1)), eret(ERET_AT)},
     {"I 1010", "I 4100", "E 65", "P b2"}},
    {"nested exceptions return to the tasks they interrupted",
     {0, 0},
     {EXCEPTION, EXCEPTION, eret(ERET_AT), eret(ERET_AT)},
     {"P fffffffe", "E 25", "P fffffffe", "E 25", "I 4100", "E 65", "P fffffffe", "I 4100", "E 65", "P a1"}},
    {"an announcement replaces what the exceptions stacked",
     {0, 0},
     {EXCEPTION, EXCEPTION, insn(index_address(3)), eret(ERET_AT), eret(ERET_AT)},
     {"P fffffffe", "E 25", "P fffffffe", "E 25", "I 1030", "I 4100", "E 65", "P d4", "I 4100", "E 65",
      "P ffffffff"}},
    {"a return with nothing stacked names no task", {0, 0}, {eret(ERET_AT)}, {"I 4100", "E 65", "P ffffffff"}},
    {"a FIFO overflow forgets the stacked tasks",
     {0, 0},
     {EXCEPTION, OVERFLOW, eret(ERET_AT)},
     {"P fffffffe", "E 25", "P ffffffff", "E 2", "I 4100", "E 65", "P ffffffff"}},
    {"without the delay switch the task return plays no part",
     {0, 0},
     {insn(index_address(1)), eret(ERET_AT), insn(TASK_RETURN), insn(CODE)},
     {"I 1010", "I 4100", "E 65", "P b2", "I 2100", "I 4000"}},
    {"with the delay switch the switch waits for the instruction after the task return",
     {1, 0},
     {insn(index_address(1)), eret(ERET_AT), insn(CODE), insn(TASK_RETURN), insn(CODE + 4)},
     {"I 1010", "I 4100", "I 4000", "I 2100", "E 65", "P b2", "I 4004"}},
    {"with the delay switch a return inside the task enter goes out at once",
     {1, 0},
     {insn(index_address(1)), eret(TASK_ENTER + 0x10)},
     {"I 1010", "I 2010", "E 65", "P b2"}},
    {"a waiting switch that goes out inside the task enter goes out once",
     {1, 0},
     {EXCEPTION, insn(index_address(2)), eret(ERET_AT), insn(TASK_RETURN), insn(TASK_ENTER + 4)},
     {"P fffffffe", "E 25", "I 1020", "I 4100", "I 2100", "E 65", "P c3", "I 2004"}},
    {"the rescheduler runs as the kernel", {0, 1}, {insn(RESCHEDULE)}, {"P fffffffe", "I 2200"}},
    {"without its switch the rescheduler is plain code", {0, 0}, {insn(RESCHEDULE)}, {"I 2200"}},
    {"the rescheduler wins over an index at the same address",
     {0, 1},
     {insn(index_address(1)), eret(ERET_AT)},
     {"P fffffffe", "I 1010", "I 4100", "E 65", "P ffffffff"},
     index_address(1)},
};

std::vector<std::string> expected_after_start(const Scenario &s) {
  std::vector<std::string> expected = {"P a1"};
  expected.insert(expected.end(), s.packets.begin(), s.packets.end());
  return expected;
}

TEST(ZephyneTaskTracker, SwitchScenarios) {
  for (const Scenario &s : scenarios) {
    // A new target for each scenario, so that no stacked or waiting task reaches the next one.
    TrackedTarget target(s.switches, s.reschedule_at);
    target.answer();
    ASSERT_NE(target.tracker(), nullptr) << s.name;
    EXPECT_EQ(target.driver->decode(s.steps, first_chunk_halted_in(A)), expected_after_start(s)) << s.name;
  }
}

// The packets a scenario names: PID and event packets, and the instructions
// at the addresses of its steps. The PDtrace stream adds the exception
// handler's instructions and the end-of-buffer string.
std::vector<std::string> named_by(const std::vector<TraceStep> &steps, const std::vector<std::string> &packets) {
  std::vector<std::string> named;
  for (const std::string &p : packets) {
    bool step_address = false;
    // Steps without an address compare as "I 0", which matches nothing here because no step
    // executes address 0.
    for (const TraceStep &step : steps) step_address |= p == "I " + hex(step.address);
    // PID and event packets are kept whatever caused them, so a surplus task switch still fails
    // the test. For an exception step, "I 80000180" and "I 80000184" are dropped.
    if (p[0] == 'P' || p[0] == 'E' || step_address) named.push_back(p);
  }
  return named;
}

// The same table must hold when the steps pass through real frame decoding; named_by() first
// removes what only this stream adds.
TEST(ZephyneTaskTracker, SwitchScenariosThroughThePdtraceDecoder) {
  for (const Scenario &s : scenarios) {
    TrackedTarget target(s.switches, s.reschedule_at, Decoder::PDTRACE);
    target.answer();
    ASSERT_NE(target.tracker(), nullptr) << s.name;
    std::vector<std::string> packets = target.driver->decode(s.steps, first_chunk_halted_in(A));
    EXPECT_EQ(named_by(s.steps, packets), expected_after_start(s)) << s.name;
  }
}

TEST(ZephyneTaskTracker, EachTraceStartsFromItsStartTaskWithNothingStacked) {
  TrackedTarget target({});
  target.answer();
  EXPECT_EQ(target.driver->decode({EXCEPTION}, first_chunk_halted_in(A)),
            (std::vector<std::string>{"P a1", "P fffffffe", "E 25"}));
  // A later chunk of the same trace keeps the stack.
  DecodeArgs next = {};
  // The a1 here was stacked by the exception of the previous decode() call.
  EXPECT_EQ(target.driver->decode({eret(ERET_AT)}, next), (std::vector<std::string>{"I 4100", "E 65", "P a1"}));
  // A new trace that starts running names no task and forgets the stack.
  target.driver->decode({EXCEPTION}, next);
  // With start_halted left at 0 there is no start task, so the trace opens with ffffffff. The
  // return then gives ffffffff too, although the exception just before had stacked a task.
  DecodeArgs running = {};
  running.first_chunk = 1;
  EXPECT_EQ(target.driver->decode({eret(ERET_AT)}, running),
            (std::vector<std::string>{"P ffffffff", "I 4100", "E 65", "P ffffffff"}));
}

}  // namespace
