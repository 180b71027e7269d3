// A small model of a MIPS core that runs a random program and emits the
// PDtrace words a continuous PC trace of it gives, with what a decoder must
// write for them. Written from the frame formats alone, apart from the
// project's other test encoders, so that the two do not share a mistake.
//
// The core runs ALU instructions, loads and stores (base registers 4 to 7,
// never the stack pointer), BEQ taken or not, J and JR. Loads return their
// values late and out of order; a value leaves with the count of older loads
// whose values are still to come (its data order). Every cycle gives one
// frame, which carries at most one piece of trace data: a data address or
// value, a sync's TMOAS word or PC, a register jump's target, a user-trace
// word or a performance-counter value. A value, address or PC wider than the
// bus leaves in pieces, most significant first, one right after another.
//
// Rules the model keeps, which the decoder relies on (a SYNC word counts the
// loads whose values leave on its IPC frame or after it):
// - addresses leave in program order, each before its access's value;
// - no value leaves before an older store's value;
// - the values of loads still pending at a sync leave before any value of an
//   access after it, and only they may leave before the sync's PC;
// - a sync is never at a load or store, and every address and store value of
//   the accesses before it has left before its IPC frame;
// - a FIFO overflow loses the data still waiting to leave, and the next sync
//   (a few instructions later) brings the decoder back.
#ifndef PDTRACE_CORE_MODEL_H
#define PDTRACE_CORE_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

namespace pdtrace_model {

// Frames of a continuous trace on either bus (4 source bits, core 0; no TC
// numbers, CM or function-call bits; DataOrder 4 bits wide), packed into
// trace words: what the model sends, and what a crafted case writes frame
// by frame.
class FrameStream {
 public:
  FrameStream(bool bus32, bool counter_trace) : width_(bus32 ? 32 : 16), counter_trace_(counter_trace) {}
  void tf2(uint32_t inscomp);
  // One piece of trace data; counter sets the performance-counter flag.
  void tf3(uint32_t inscomp, uint32_t ttype, uint64_t ad, bool tend, bool tmode, bool counter = false);
  void tf4(uint32_t inscomp, uint64_t ad, uint32_t data_order);
  void tf5();
  void overflow_tf6();
  size_t frames() const { return frames_.size(); }
  // A frame cut where a word ends goes on in the next word's wrap bits;
  // the last word is filled with zeros.
  std::vector<uint8_t> raw(size_t *words) const;

 private:
  struct Frame {
    uint64_t bits;
    int length;
  };
  std::vector<Frame> frames_;
  int width_;
  bool counter_trace_;
};

struct ModelConfig {
  bool bus32 = true;
  uint32_t address_capture = 0;  // 0, 2 (loads), 4 (stores), 6 (both)
  uint32_t value_capture = 0;    // 0, 8 (loads), 16 (stores), 24 (both)
  bool counter_trace = false;    // "Performance Counter Trace Enable"
  bool dense_syncs = false;      // syncs a few instructions apart, and more overflows
  // The configuration items for the decode harness, one "NAME=VALUE" a line.
  std::string items() const;
  std::string describe() const;
};

// One executed instruction as the decoder must report it: its "%08x %08x"
// line and, when anything is captured and it is a load or store, its data
// line "%02x %08x %u %08x" (access, address, size, value).
struct TruthInstruction {
  std::string line, data;
};

// The instructions between two FIFO overflows (or the trace's ends) that the
// decoder can know: from the first sync after the start or the overflow.
// An overflow may lose only what was still waiting at it: the first
// `required` instructions must be reported, the rest may be lost with
// everything after them up to the overflow. The same holds for the texts:
// user-trace words and counter values on frames before the overflow.
struct TruthSegment {
  std::vector<TruthInstruction> instructions;
  size_t required = 0;
  std::vector<std::string> user_texts, counter_texts;
  size_t user_required = 0, counter_required = 0;
  bool ends_in_overflow = false;
};

struct ModelTrace {
  ModelConfig config;
  uint32_t base = 0;
  std::vector<uint32_t> program;
  std::vector<uint8_t> raw;  // 8-byte trace words, each high half first, little-endian halves
  std::vector<TruthSegment> segments;
  size_t words = 0;
  size_t overflows = 0;
  // What the trace holds, for a report of what ran.
  size_t instructions = 0, loads = 0, user_words = 0, counter_values = 0, syncs = 0, pending_syncs = 0,
         riding_on_branches = 0;
  // One line a frame: what it carries, for a failure's report.
  std::vector<std::string> frame_notes;
};

// A random trace of about `instructions` instructions; the same seed gives
// the same trace.
ModelTrace generate_model_trace(uint64_t seed, const ModelConfig &config, size_t instructions);
// A configuration drawn from the seed: both buses, every capture mode, the
// counter trace on or off.
ModelConfig random_config(uint64_t seed);

// What a decoder wrote, as the harness's records give it.
struct DecodedRecords {
  std::vector<std::string> instructions, data, events, texts;
  std::vector<size_t> data_after;
};
// Where the decoded records depart from the trace's truth (empty: they agree).
std::string model_differences(const ModelTrace &trace, const DecodedRecords &got);

}  // namespace pdtrace_model

#endif
