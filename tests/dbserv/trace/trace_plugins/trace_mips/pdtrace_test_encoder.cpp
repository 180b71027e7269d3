/*
 * Turns a run's steps and memory accesses into trace frames, and frames into 64-bit words and then
 * input bytes. encode_trace walks the steps once and appends either a sync or one instruction's
 * frames for each executed step; encode_pc_trace is the same walk with nothing captured. The
 * second pack_frames does the real packing, and the first one feeds it frames without stalls, CM
 * or TC. The frame builders, the item text and the packer share bit widths and layouts, so a
 * change to one has to be made in the others.
 */
#include "pdtrace_test_encoder.h"

#include <stdio.h>

namespace pdtrace_test {

namespace {

// The TMOAS of a sync: the SYNC bit, normal mode, no pending loads; it fits
// a 16-bit bus.
const uint32_t SYNC_TMOAS = 0x8000, SYNC_TMOAS_BITS = 16;
// Must agree with the width of 4 that encoding_items announces; in a TF4 it pushes the value up to
// bit 14.
const uint32_t DATA_ORDER_BITS = 4;

// A shift by 64 would be undefined, so full width is handled apart.
uint64_t mask(uint32_t width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// The word being filled: its payload bits after the nibble and the source.
struct WordBuilder {
  uint32_t payload_bits;
  uint64_t payload = 0;
  uint32_t used = 0;
  uint32_t room() const { return payload_bits - used; }
  // Bits above width are dropped, which lets the packer pass a whole frame when only its start
  // fits. The caller keeps width within room(); nothing is checked here.
  void put(uint64_t bits, uint32_t width) {
    if (width == 0) return;
    payload |= (bits & mask(width)) << used;
    used += width;
  }
};

// The log holds the slot either way, so the step after it decides: a slot at 0x400004 followed by
// 0x400008 counts as annulled. A slot that ends the log has no such step and is kept as executed.
bool follows_annulled_slot(const std::vector<QemuStep> &steps, size_t i) {
  return slot_kind(steps[i].flags) == SLOT_LIKELY && i + 1 < steps.size() && steps[i + 1].pc == steps[i].pc + 4;
}

}  // namespace

// For example 0x110E2 >> 11 is 34, and 34 & 7 is 2, a conditional branch's slot. Values 5 to 7
// count as no slot.
SlotKind slot_kind(uint32_t flags) {
  switch ((flags >> 11) & 7) {
    case 1: return SLOT_JUMP;
    case 2: return SLOT_CONDITIONAL;
    case 3: return SLOT_LIKELY;
    case 4: return SLOT_REGISTER;
    default: return SLOT_NONE;
  }
}

// Appends to *steps without clearing it, and stops at the first pair that does not parse.
bool read_qemu_steps(const std::string &path, std::vector<QemuStep> *steps) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  unsigned pc, flags;
  while (fscanf(f, "%x %x", &pc, &flags) == 2) steps->push_back(QemuStep{pc, flags});
  fclose(f);
  return true;
}

Frame tf2(uint32_t inscomp) { return Frame{1 | (uint64_t)inscomp << 1, 4}; }

// From bit 0: two zero bits, InsComp, TType, TEnd at bit 8, TMode at bit 9, then the bus bits.
// That makes 42 bits on a 32-bit bus and 26 on a 16-bit one.
Frame tf3(uint32_t inscomp, uint32_t ttype, uint32_t ad, uint32_t bus_bits, bool tend) {
  uint64_t bits = (uint64_t)inscomp << 2 | (uint64_t)ttype << 5 | (uint64_t)tend << 8 | 1ull << 9 |
                  ((uint64_t)ad & mask(bus_bits)) << 10;
  return Frame{bits, 10 + bus_bits};
}

Frame tf4(uint32_t inscomp, uint32_t value, uint32_t bus_bits, uint32_t data_order) {
  uint64_t bits = (uint64_t)inscomp << 2 | (uint64_t)TD << 5 | 1ull << 8 | 1ull << 9 |
                  ((uint64_t)data_order & mask(DATA_ORDER_BITS)) << 10 |
                  ((uint64_t)value & mask(bus_bits)) << (10 + DATA_ORDER_BITS);
  return Frame{bits, 10 + DATA_ORDER_BITS + bus_bits};
}

namespace {

// The frames of one instruction: its own frame carries the first piece of
// trace data, NI frames the rest; without data it is a TF2.
struct InstructionFrames {
  std::vector<Frame> *frames;
  uint32_t bus_bits;
  uint32_t inscomp;
  bool written = false;

  // Hands out the instruction's InsComp once and NI from then on, so exactly one frame completes
  // the instruction however many pieces follow.
  uint32_t next_inscomp() {
    if (written) return NI;
    written = true;
    return inscomp;
  }
  // A value width bits wide, most significant piece first.
  void send(uint32_t ttype, uint64_t value, uint32_t width) {
    // Rounds up: 32 bits on a 16-bit bus make 2 pieces, 64 bits on a 32-bit bus also 2, and a byte
    // makes 1.
    uint32_t count = width > bus_bits ? (width + bus_bits - 1) / bus_bits : 1;
    for (uint32_t k = count; k-- > 0;) {
      uint32_t piece = (uint32_t)(value >> (k * bus_bits) & mask(bus_bits));
      // Only the last piece of a data value is a TF4; the earlier ones are TF3 frames of type TD
      // with TEnd clear.
      if (ttype == TD && k == 0)
        frames->push_back(tf4(next_inscomp(), piece, bus_bits));
      else
        frames->push_back(tf3(next_inscomp(), ttype, piece, bus_bits, k == 0));
    }
  }
  void finish() {
    if (!written) frames->push_back(tf2(inscomp));
  }
};

// The TMOAS goes first so that it takes the IPC frame and the PC lands on NI frames: one on a
// 32-bit bus, two on a 16-bit one.
void add_sync(std::vector<Frame> *frames, uint32_t pc, uint32_t bus_bits) {
  InstructionFrames sync{frames, bus_bits, IPC};
  sync.send(TMOAS, SYNC_TMOAS, SYNC_TMOAS_BITS);
  sync.send(TPC, pc, 32);
}

// The access of step i, if any; *next walks the accesses in step order.
const MemoryAccess *access_at(const std::vector<MemoryAccess> &accesses, size_t *next, size_t i) {
  while (*next < accesses.size() && accesses[*next].step < i) ++*next;
  // The accesses must be sorted by step, since *next moves only forward. The pointer returned
  // points into the caller's vector.
  return *next < accesses.size() && accesses[*next].step == i ? &accesses[*next] : nullptr;
}

uint32_t data_inscomp(uint32_t inscomp, const MemoryAccess &a) {
  if (inscomp == IB) return a.store ? ISB : ILB;
  return a.store ? IS : IL;
}

}  // namespace

DataPacket expected_packet(const MemoryAccess &a, bool address, bool value, size_t instruction) {
  // Starts with both "not captured" bits set, 0x19 for a load and 0x1A for a store; the two
  // branches below clear them, down to 0x01 or 0x02.
  DataPacket p{(uint8_t)(0x18 | (a.store ? 2 : 1)), 0, (uint8_t)a.size, 0, instruction};
  if (address) {
    p.access &= (uint8_t)~0x10;
    p.address = a.address;
  }
  if (value) {
    p.access &= (uint8_t)~0x08;
    // An 8-byte access keeps only its low word here, though its frames carry all 64 bits.
    p.value = (uint32_t)a.value;
  }
  return p;
}

PcTrace encode_pc_trace(const std::vector<QemuStep> &steps) { return encode_trace(steps, {}, Encoding()); }

DataTrace encode_trace(const std::vector<QemuStep> &steps, const std::vector<MemoryAccess> &accesses,
                       const Encoding &encoding) {
  DataTrace trace;
  bool capturing = encoding.addresses != CAPTURE_NONE || encoding.values != CAPTURE_NONE;
  SlotKind after = SLOT_NONE;  // the kind of the delay slot that just ran
  bool annulled = false;       // a not-taken branch-likely skipped its slot
  uint32_t previous = 0;
  size_t next_access = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Skipping the slot leaves previous at the branch itself, so the next step lies at previous +
    // 8. The annulled flag lets the sync test below accept that gap.
    if (follows_annulled_slot(steps, i)) {
      annulled = true;
      continue;
    }
    uint32_t pc = steps[i].pc;
    uint32_t fallthrough = previous + 4;
    const MemoryAccess *access = capturing ? access_at(accesses, &next_access, i) : nullptr;
    // After a delay slot the PC may go anywhere without a sync, because the branch explains it.
    bool sync = trace.executed.empty() ||
                (after == SLOT_NONE && pc != fallthrough && !(annulled && pc == fallthrough + 4));
    if (sync) {
      add_sync(&trace.frames, pc, encoding.bus_bits);
    } else {
      // A register jump counts as taken even when it lands on the next address. So do a jump and a
      // branch-likely whose slot ran; only a conditional branch that falls through does not.
      bool taken = after == SLOT_REGISTER || (after != SLOT_NONE && !(after == SLOT_CONDITIONAL && pc == fallthrough));
      uint32_t inscomp = taken ? (uint32_t)IB : (uint32_t)I;
      InstructionFrames frames{&trace.frames, encoding.bus_bits, access != nullptr ? data_inscomp(inscomp, *access) : inscomp};
      // The target must be sent before any data, so that it rides on the instruction's own frame.
      if (after == SLOT_REGISTER) frames.send(TPC, pc, 32);
      if (access != nullptr) {
        uint32_t kind = access->store ? CAPTURE_STORES : CAPTURE_LOADS;
        bool address = (encoding.addresses & kind) != 0, value = (encoding.values & kind) != 0;
        if (address) frames.send(access->store ? TSA : TLA, access->address, 32);
        if (value) frames.send(TD, access->value, 8 * access->size);
        // The instruction is pushed to executed only further down, so the current size is already
        // its index.
        trace.data.push_back(expected_packet(*access, address, value, trace.executed.size()));
      }
      frames.finish();
    }
    trace.executed.push_back(pc);
    after = slot_kind(steps[i].flags);
    annulled = false;
    previous = pc;
  }
  return trace;
}

// Succeeds only if the scan ends at the end of the file: a short line leaves n below 5 and a kind
// other than L or S leaves it at 5, and both return false. Accesses read before that stay in the
// vector.
bool read_memory_accesses(const std::string &path, std::vector<MemoryAccess> *accesses) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  unsigned long long step, value;
  char kind;
  unsigned address, size;
  int n;
  while ((n = fscanf(f, "%llx %c %x %x %llx", &step, &kind, &address, &size, &value)) == 5 &&
         (kind == 'L' || kind == 'S'))
    accesses->push_back(MemoryAccess{(size_t)step, kind == 'S', address, size, value});
  fclose(f);
  return n == EOF;
}

std::string encoding_items(const Encoding &encoding) {
  // Indexed by the Capture values, so the order must follow that enum.
  static const char *const captures[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  std::string items = "TW src width=2\nHas 32 bit AD bus=";
  items += encoding.bus_bits == 32 ? "On" : "Off";
  items += "\nData Order Bit Width=4\nTrace PC=On\n";
  if (encoding.addresses != CAPTURE_NONE) items += std::string("Data Address Capture=") + captures[encoding.addresses] + "\n";
  if (encoding.values != CAPTURE_NONE) items += std::string("Data Value Capture=") + captures[encoding.values] + "\n";
  return items;
}

std::vector<uint64_t> pack_frames(const std::vector<Frame> &frames, uint32_t source, uint32_t source_bits) {
  std::vector<PackedFrame> packed;
  packed.reserve(frames.size());
  for (const Frame &f : frames) packed.push_back(PackedFrame{f, 0, 0, 0});
  Packing packing;
  packing.source = source;
  packing.source_bits = source_bits;
  return pack_frames(packed, packing);
}

namespace {

// The low two bits tell the formats apart: TF2 has bit 0 set, TF3 and TF4 have both clear.
bool is_tf5_or_tf6(const Frame &f) { return (f.bits & 3) == 2; }

// A frame's bits with its TC number and CM extension.
Frame with_cm(const PackedFrame &p, const Packing &packing) {
  if (is_tf5_or_tf6(p.frame)) return p.frame;
  Frame f = p.frame;
  f.bits |= ((uint64_t)p.tc & mask(packing.tc_bits)) << f.length;
  f.length += packing.tc_bits;
  if (!packing.cm_present) return f;
  uint32_t width = p.cm == 0 ? 1 : p.cm == 1 ? 2 : 4;
  // A long extension for cm 11 (3 | 2 << 2) comes out as 11 again, four bits wide.
  uint64_t extension = p.cm == 0 ? 0 : p.cm == 1 ? 1 : 3 | (uint64_t)(p.cm >> 2 & 3) << 2;
  return Frame{f.bits | extension << f.length, f.length + width};
}

}  // namespace

// Each pass of the outer loop builds one word. What a word end cuts is kept across passes: the
// tail of a frame in rest, an unfinished stall run in stalls_left and marker_left.
std::vector<uint64_t> pack_frames(const std::vector<PackedFrame> &frames, const Packing &packing) {
  std::vector<uint64_t> words;
  uint64_t rest = 0;  // the part of a frame the previous word cut
  uint32_t rest_bits = 0;
  uint32_t stalls_left = 0;   // of the next frame's stall run
  bool marker_left = false;   // the next frame's marker is still to come
  bool started = false;       // the next frame's run has begun
  size_t next = 0;
  uint32_t payload_bits = 60 - packing.source_bits;
  while (next < frames.size() || rest_bits > 0) {
    WordBuilder word{payload_bits};
    // A tail of 5 bits takes 8, the gap being zeros, so that the next frame starts on a nibble.
    uint32_t wrap_bits = (rest_bits + 3) / 4 * 4;
    word.put(rest, wrap_bits);
    rest_bits = 0;
    while (next < frames.size() && word.room() > 0) {
      const PackedFrame &p = frames[next];
      if (packing.cycle_accurate) {
        // Loads the run once per frame; without this flag a run cut by a word end would start
        // again in full.
        if (!started) {
          stalls_left = p.stalls;
          marker_left = true;
          started = true;
        }
        while (stalls_left > 0 && word.room() > 0) {
          word.put(1, 1);
          --stalls_left;
        }
        // The frame has not been taken yet, so it opens the next word.
        if (word.room() == 0) break;
        if (marker_left) {
          word.put(0, 1);
          marker_left = false;
          if (word.room() == 0) break;
        }
      }
      Frame frame = with_cm(p, packing);
      ++next;
      started = false;
      uint32_t present = frame.length < word.room() ? frame.length : word.room();
      word.put(frame.bits, present);
      if (present < frame.length) {
        rest = frame.bits >> present;
        rest_bits = frame.length - present;
      }
    }
    // Pads only when no cut tail remains; otherwise another word follows and is padded instead.
    if (next == frames.size() && rest_bits == 0) {
      if (packing.cycle_accurate) {
        while (word.room() > 0) word.put(1, 1);
      } else {
        // Padding frames carry the last frame's TC number and an empty CM extension, so they have
        // the same layout as real ones. Bits too few for another NI stay zero.
        Frame ni = with_cm(PackedFrame{tf2(NI), 0, 0, frames.empty() ? 0 : frames.back().tc}, packing);
        while (word.room() >= ni.length) word.put(ni.bits, ni.length);
      }
    }
    // Counts nibbles from 1: a word without a tail gets 1, a 28-bit tail gives 8.
    uint32_t start = wrap_bits / 4 + 1;
    words.push_back(word.payload << (4 + packing.source_bits) | (uint64_t)packing.source << 4 | start);
  }
  return words;
}

// Shifts rather than copies memory, so the result does not depend on the host's byte order.
std::vector<uint8_t> raw_bytes(const std::vector<uint64_t> &words) {
  std::vector<uint8_t> raw;
  raw.reserve(words.size() * 8);
  for (uint64_t w : words)
    for (uint32_t half : {(uint32_t)(w >> 32), (uint32_t)w})
      for (int b = 0; b < 4; ++b) raw.push_back((uint8_t)(half >> (8 * b)));
  return raw;
}

}  // namespace pdtrace_test
