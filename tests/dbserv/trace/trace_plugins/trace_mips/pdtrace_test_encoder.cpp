#include "pdtrace_test_encoder.h"

#include <stdio.h>

namespace pdtrace_test {

namespace {

const uint32_t TTYPE_TPC = 1, TTYPE_TMOAS = 5;
// The TMOAS of a sync: the SYNC bit, normal mode, no pending loads.
const uint32_t SYNC_TMOAS = 0x8000;

uint64_t mask(uint32_t width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// The word being filled: its payload bits after the nibble and the source.
struct WordBuilder {
  uint32_t payload_bits;
  uint64_t payload = 0;
  uint32_t used = 0;
  uint32_t room() const { return payload_bits - used; }
  void put(uint64_t bits, uint32_t width) {
    if (width == 0) return;
    payload |= (bits & mask(width)) << used;
    used += width;
  }
};

bool follows_annulled_slot(const std::vector<QemuStep> &steps, size_t i) {
  return slot_kind(steps[i].flags) == SLOT_LIKELY && i + 1 < steps.size() && steps[i + 1].pc == steps[i].pc + 4;
}

}  // namespace

SlotKind slot_kind(uint32_t flags) {
  switch ((flags >> 11) & 7) {
    case 1: return SLOT_JUMP;
    case 2: return SLOT_CONDITIONAL;
    case 3: return SLOT_LIKELY;
    case 4: return SLOT_REGISTER;
    default: return SLOT_NONE;
  }
}

bool read_qemu_steps(const std::string &path, std::vector<QemuStep> *steps) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  unsigned pc, flags;
  while (fscanf(f, "%x %x", &pc, &flags) == 2) steps->push_back(QemuStep{pc, flags});
  fclose(f);
  return true;
}

Frame tf2(uint32_t inscomp) { return Frame{1 | (uint64_t)inscomp << 1, 4}; }

Frame tf3(uint32_t inscomp, uint32_t ttype, uint32_t ad) {
  uint64_t bits = (uint64_t)inscomp << 2 | (uint64_t)ttype << 5 | 1ull << 8 | 1ull << 9 | (uint64_t)ad << 10;
  return Frame{bits, 42};
}

PcTrace encode_pc_trace(const std::vector<QemuStep> &steps) {
  PcTrace trace;
  SlotKind after = SLOT_NONE;  // the kind of the delay slot that just ran
  bool annulled = false;       // a not-taken branch-likely skipped its slot
  uint32_t previous = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (follows_annulled_slot(steps, i)) {
      annulled = true;
      continue;
    }
    uint32_t pc = steps[i].pc;
    uint32_t fallthrough = previous + 4;
    if (trace.executed.empty()) {
      trace.frames.push_back(tf3(IPC, TTYPE_TMOAS, SYNC_TMOAS));
      trace.frames.push_back(tf3(NI, TTYPE_TPC, pc));
    } else if (after == SLOT_REGISTER) {
      trace.frames.push_back(tf3(IB, TTYPE_TPC, pc));
    } else if (after != SLOT_NONE && !(after == SLOT_CONDITIONAL && pc == fallthrough)) {
      trace.frames.push_back(tf2(IB));
    } else if (pc == fallthrough || (annulled && pc == fallthrough + 4)) {
      trace.frames.push_back(tf2(I));
    } else {
      trace.frames.push_back(tf3(IPC, TTYPE_TMOAS, SYNC_TMOAS));
      trace.frames.push_back(tf3(NI, TTYPE_TPC, pc));
    }
    trace.executed.push_back(pc);
    after = slot_kind(steps[i].flags);
    annulled = false;
    previous = pc;
  }
  return trace;
}

std::vector<uint64_t> pack_frames(const std::vector<Frame> &frames, uint32_t source, uint32_t source_bits) {
  std::vector<uint64_t> words;
  uint64_t rest = 0;       // the part of a frame the previous word cut
  uint32_t rest_bits = 0;
  size_t next = 0;
  while (next < frames.size() || rest_bits > 0) {
    WordBuilder word{60 - source_bits};
    uint32_t wrap_bits = (rest_bits + 3) / 4 * 4;
    word.put(rest, wrap_bits);
    rest_bits = 0;
    while (next < frames.size() && word.room() > 0) {
      const Frame &frame = frames[next++];
      uint32_t present = frame.length < word.room() ? frame.length : word.room();
      word.put(frame.bits, present);
      if (present < frame.length) {
        rest = frame.bits >> present;
        rest_bits = frame.length - present;
      }
    }
    if (next == frames.size() && rest_bits == 0)
      while (word.room() >= 4) word.put(tf2(NI).bits, 4);
    uint32_t start = wrap_bits / 4 + 1;
    words.push_back(word.payload << (4 + source_bits) | (uint64_t)source << 4 | start);
  }
  return words;
}

std::vector<uint8_t> raw_bytes(const std::vector<uint64_t> &words) {
  std::vector<uint8_t> raw;
  raw.reserve(words.size() * 8);
  for (uint64_t w : words)
    for (uint32_t half : {(uint32_t)(w >> 32), (uint32_t)w})
      for (int b = 0; b < 4; ++b) raw.push_back((uint8_t)(half >> (8 * b)));
  return raw;
}

}  // namespace pdtrace_test
