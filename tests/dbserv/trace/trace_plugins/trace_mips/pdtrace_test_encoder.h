// A PDtrace encoder for the tests, written from the trace formats alone and
// sharing no code with the decoder: it turns the instructions qemu-user
// executed, and the loads and stores among them, into the frames of a
// continuous PC trace (a 32-bit or 16-bit address bus, data addresses and
// values captured or not; no TC, CM or cycle bits) and packs frames into
// trace words.
#ifndef PDTRACE_TEST_ENCODER_H
#define PDTRACE_TEST_ENCODER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace pdtrace_test {

// One executed instruction as qemu logs it: its address and translation
// flags; bits 11-13 of the flags mark a delay slot and its branch kind.
struct QemuStep {
  uint32_t pc;
  uint32_t flags;
};

enum SlotKind { SLOT_NONE = 0, SLOT_JUMP = 1, SLOT_CONDITIONAL = 2, SLOT_LIKELY = 3, SLOT_REGISTER = 4 };
SlotKind slot_kind(uint32_t flags);

// Reads "PC FLAGS" lines (hex); false when the file cannot be read.
bool read_qemu_steps(const std::string &path, std::vector<QemuStep> *steps);

// A frame's bits, first bit in bit 0, and its length.
struct Frame {
  uint64_t bits;
  uint32_t length;
  bool operator==(const Frame &o) const { return bits == o.bits && length == o.length; }
};

// InsComp values.
enum { NI = 0, I = 1, IL = 2, IS = 3, IPC = 4, IB = 5, ILB = 6, ISB = 7 };
// TType values.
enum { TPC = 1, TLA = 2, TSA = 3, TD = 4, TMOAS = 5 };
Frame tf2(uint32_t inscomp);
// One piece of a value on a bus of bus_bits (32 or 16), TMode 1 (absolute);
// tend marks the last piece. The defaults: a whole value on a 32-bit bus.
Frame tf3(uint32_t inscomp, uint32_t ttype, uint32_t ad, uint32_t bus_bits = 32, bool tend = true);
// The last piece of a data value, with a 4-bit DataOrder.
Frame tf4(uint32_t inscomp, uint32_t value, uint32_t bus_bits, uint32_t data_order = 0);

// The trace of a run: its frames and the instructions a decoder must report
// (delay slots that a not-taken branch-likely annulled are left out: qemu
// logs them though they do not execute).
struct PcTrace {
  std::vector<Frame> frames;
  std::vector<uint32_t> executed;
};

// One instruction frame per executed instruction: a sync (IPC with the sync
// TMOAS, then the PC in an NI frame) at the start and after every
// discontinuity that is not a branch; IB after a taken branch's delay slot,
// carrying the target when it came from a register; I otherwise.
PcTrace encode_pc_trace(const std::vector<QemuStep> &steps);

// One load or store as qemu's register log shows it: the index of its step,
// its effective address, its size in bytes and the value moved (the bytes
// of the access, as the register holds them).
struct MemoryAccess {
  size_t step;
  bool store;
  uint32_t address;
  uint32_t size;
  uint64_t value;
};

// Reads "STEP KIND ADDRESS SIZE VALUE" lines (KIND L or S, numbers in hex);
// false when the file cannot be read or a line is malformed.
bool read_memory_accesses(const std::string &path, std::vector<MemoryAccess> *accesses);

// What the trace carries: the bus width and, for loads and stores, whether
// their data addresses and values are captured.
enum Capture { CAPTURE_NONE = 0, CAPTURE_LOADS = 1, CAPTURE_STORES = 2, CAPTURE_BOTH = 3 };
struct Encoding {
  uint32_t bus_bits = 32;
  uint32_t addresses = CAPTURE_NONE;
  uint32_t values = CAPTURE_NONE;
};

// A data packet as the decoder must write it for one load or store, right
// after the instruction packet of executed[instruction].
struct DataPacket {
  uint8_t access;
  uint32_t address;
  uint8_t size;
  uint32_t value;
  size_t instruction;
};

// The data packet of an access: access 0x18 plus 1 for a load or 2 for a
// store, less 0x10 with the address and 0x08 with the value; what was not
// captured reads 0.
DataPacket expected_packet(const MemoryAccess &a, bool address, bool value, size_t instruction);

struct DataTrace : PcTrace {
  std::vector<DataPacket> data;  // in execution order
};

// As encode_pc_trace, on the given bus. While anything is captured, loads
// and stores complete as IL/IS (ILB/ISB after a taken branch) and every one
// gets a data packet; the captured address and value follow the
// instruction frame, the first piece on that frame when it carries nothing
// else, the rest on NI frames. Every value wider than the bus goes most
// significant piece first, TEnd on the last; a data value ends in a TF4.
// A load or store at a sync point is an IPC frame and has no data.
DataTrace encode_trace(const std::vector<QemuStep> &steps, const std::vector<MemoryAccess> &accesses,
                       const Encoding &encoding);

// The configuration items of an encoding, as "NAME=VALUE" lines for core 0.
std::string encoding_items(const Encoding &encoding);

// Packs frames into trace words of the given source (W source bits): each
// word starts with its frame-start nibble, then the rest of a frame the
// previous word cut (rounded up to whole nibbles), then frames, the last one
// cut at the word end. The last word is filled with NI frames.
std::vector<uint64_t> pack_frames(const std::vector<Frame> &frames, uint32_t source, uint32_t source_bits);

// A frame as it goes into the words of a richer trace: the stall cycles
// before it (cycle-accurate trace: a one each, then a zero marker) and, with
// "CM Present", its CM extension after it: 0 none (one zero bit), 1 a short
// one (bits 1, 0), 3 | x << 2 a long one (bits 1, 1 and the two bits of x).
// TF5 and TF6 frames have no extension.
// With TC numbers traced, TF2 to TF4 frames end in tc, tc_bits wide (before
// the CM extension).
struct PackedFrame {
  Frame frame;
  uint32_t stalls = 0;
  uint32_t cm = 0;
  uint32_t tc = 0;
};
struct Packing {
  uint32_t source = 0;
  uint32_t source_bits = 4;
  bool cycle_accurate = false;
  bool cm_present = false;
  uint32_t tc_bits = 0;  // 0: no TC numbers
};
// As pack_frames; a stall run may be cut by a word end anywhere (it goes on
// in the next word, which continues nothing), and a marker that ends a word
// leaves its frame to start the next one. The last word is filled with
// stall ones in a cycle-accurate trace, else with NI frames.
std::vector<uint64_t> pack_frames(const std::vector<PackedFrame> &frames, const Packing &packing);

// A random trace drawn from a model of the core (pdtrace_random_trace.cpp):
// a random program of loads, stores and other plain instructions at
// RANDOM_PROGRAM_BASE runs with jumps that are no branches, in a random
// configuration (either bus, every capture mode, cycle-accurate stalls long
// enough to cross word ends, "CM Present" with CM extensions, TC numbers,
// source widths, "Performance Counter Trace Enable"). Load values come back
// late and out of order, syncs count the loads still pending or in flight
// (on the IPC frame or on an NI frame after a TF2 IPC; values may come on
// the IPC frame, before the TMOAS and between it and the PC), user-trace
// words and counter values ride on any frame, and FIFO overflows (TF5 or
// TF6) lose instructions and values.
const uint32_t RANDOM_PROGRAM_BASE = 0x00400000;

// One instruction as the decoder must report it: its address and, for a
// load or store with anything captured, its data packet (what it really
// read or wrote, of what the trace captures); value_missing when its value
// never reached the trace (event 43, the packet without the value).
struct ModelRecord {
  uint32_t pc = 0;
  bool access = false;
  DataPacket packet{};
  bool value_missing = false;
  size_t waits_until = 0;  // the last frame it waits for (SIZE_MAX: one that never comes)
  size_t frame = 0;        // the frame of its InsComp
};
// A user-trace word or counter value a trace carried, as a decoder writes
// it: the frame it rode on and the instruction (an index in its overflow
// segment) whose own frame that was (-1: an NI frame; then `after` is the
// last instruction whose frame came before it, or -1).
struct RidingText {
  std::string text;
  bool counter = false;
  size_t frame = 0;
  long own = -1, after = -1;
};
// The instructions between two FIFO overflows (the last: up to the end).
// The decoder drops what it still holds at an overflow: it must report at
// least the first `surely_reported` of them, all of them in the last one.
struct ModelSegment {
  std::vector<ModelRecord> records;
  size_t surely_reported = 0;
  std::vector<RidingText> texts;  // user-trace words and counter values
};
struct RandomTrace {
  std::vector<uint32_t> program;  // opcodes from RANDOM_PROGRAM_BASE on
  std::vector<PackedFrame> frames;
  Packing packing;
  std::string items;  // "NAME=VALUE" lines for core 0
  std::vector<ModelSegment> segments;
  std::string description;  // the configuration drawn, for a failure
};
RandomTrace random_trace(uint32_t seed, size_t steps);
// The same from any source of random numbers (a fuzzer's input).
RandomTrace random_trace(const std::function<uint32_t()> &draw, size_t steps);

// The raw bytes of trace words as they lie in the decoder's input: the high
// half, then the low half, each little-endian.
std::vector<uint8_t> raw_bytes(const std::vector<uint64_t> &words);

}  // namespace pdtrace_test

#endif
