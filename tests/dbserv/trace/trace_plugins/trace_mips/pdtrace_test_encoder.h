// A PDtrace encoder for the tests, written from the trace formats alone and
// sharing no code with the decoder: it turns the instructions qemu-user
// executed into the frames of a continuous PC trace (32-bit address bus, no
// data, TC, CM or cycle bits) and packs frames into trace words.
#ifndef PDTRACE_TEST_ENCODER_H
#define PDTRACE_TEST_ENCODER_H

#include <stdint.h>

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
enum { NI = 0, I = 1, IPC = 4, IB = 5 };
Frame tf2(uint32_t inscomp);
// TType TPC 1, TMOAS 5; TEnd 1 (the only piece) and TMode 1 (absolute).
Frame tf3(uint32_t inscomp, uint32_t ttype, uint32_t ad);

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

// Packs frames into trace words of the given source (W source bits): each
// word starts with its frame-start nibble, then the rest of a frame the
// previous word cut (rounded up to whole nibbles), then frames, the last one
// cut at the word end. The last word is filled with NI frames.
std::vector<uint64_t> pack_frames(const std::vector<Frame> &frames, uint32_t source, uint32_t source_bits);

// The raw bytes of trace words as they lie in the decoder's input: the high
// half, then the low half, each little-endian.
std::vector<uint8_t> raw_bytes(const std::vector<uint64_t> &words);

}  // namespace pdtrace_test

#endif
