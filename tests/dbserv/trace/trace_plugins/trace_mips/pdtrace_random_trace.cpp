// Random traces for the property that a stop, a cut or the end of a trace
// changes nothing: a random run of a random program goes through
// encode_trace, and the frames it gives are then dressed in what the qemu
// programs never reach (see random_trace in the header).
#include <functional>
#include <random>

#include "pdtrace_test_encoder.h"

namespace pdtrace_test {

namespace {

using Draw = const std::function<uint32_t()>;
const uint32_t PROGRAM_WORDS = 1024;
const uint32_t DATA_BASE = 0x10000000;

// Plain instructions and accesses: rt 8, base 9, offset 0.
struct Opcode {
  uint32_t opcode;
  uint32_t size;  // bytes accessed; 0: none
  bool store;
};
const Opcode OPCODES[] = {
    {0x00000000, 0, false},  // nop
    {0x01095021, 0, false},  // addu t2, t0, t1
    {0x8D280000, 4, false},  // lw
    {0xAD280000, 4, true},   // sw
    {0x85280000, 2, false},  // lh
    {0xA5280000, 2, true},   // sh
    {0x81280000, 1, false},  // lb
    {0xA1280000, 1, true},   // sb
};

const Frame TF5_OVERFLOW = {6, 3};
const Frame TF6_OVERFLOW = {2 | 15u << 3 | 1u << 7, 15};

uint32_t field(const Frame &f, uint32_t at, uint32_t width) { return (uint32_t)(f.bits >> at) & ((1u << width) - 1); }
bool is_tf2(const Frame &f) { return f.bits & 1; }
bool is_tf3_or_tf4(const Frame &f) { return (f.bits & 3) == 0; }
uint32_t inscomp_of(const Frame &f) { return is_tf2(f) ? field(f, 1, 3) : field(f, 2, 3); }
bool is_sync(const Frame &f) { return is_tf3_or_tf4(f) && field(f, 2, 3) == IPC && field(f, 5, 3) == TMOAS; }
bool is_value_on_ni(const Frame &f) { return is_tf3_or_tf4(f) && field(f, 2, 3) == NI && field(f, 5, 3) == TD && field(f, 8, 1); }
// The same frame with another InsComp.
Frame with_inscomp(Frame f, uint32_t inscomp) {
  uint32_t at = is_tf2(f) ? 1 : 2;
  f.bits = (f.bits & ~(7ull << at)) | (uint64_t)inscomp << at;
  return f;
}

struct Config {
  Encoding encoding;
  bool cycle_accurate, cm_present, cm_trace, pending_syncs, late_values, overflows;
  uint32_t source_bits, core, tc_bits, tc_number;
};

Config draw_config(Draw &r) {
  Config c;
  c.encoding.bus_bits = r() % 2 ? 32 : 16;
  c.encoding.addresses = r() % 4;
  c.encoding.values = r() % 4;
  c.cycle_accurate = r() % 2;
  c.cm_present = r() % 2;
  c.cm_trace = r() % 2;
  c.pending_syncs = c.encoding.bus_bits == 32 && (c.encoding.values & CAPTURE_LOADS) && r() % 2;
  c.late_values = r() % 2;
  c.overflows = r() % 3 == 0;
  c.source_bits = 2 * (1 + r() % 4);
  // Core 0's source: the per-core items are read for the core it names.
  c.core = 0;
  c.tc_bits = r() % 2 ? 1 + r() % 4 : 0;
  c.tc_number = c.tc_bits > 0 ? r() % (1u << c.tc_bits) : 0;
  if (c.tc_number >= 10) c.tc_number = 9;
  // Every frame's rest fits one word's wrap bits.
  uint32_t longest = (c.encoding.bus_bits == 32 ? 46 : 30) + c.tc_bits + (c.cm_present ? 4 : 0);
  uint32_t room = 60 - c.source_bits < 56 ? 60 - c.source_bits : 56;
  while (c.tc_bits > 0 && (longest - 1 + 3) / 4 * 4 > room) {
    --c.tc_bits;
    --longest;
  }
  if (c.tc_bits == 0) c.tc_number = 0;
  if (c.tc_number >= (1u << c.tc_bits)) c.tc_number = (1u << c.tc_bits) - 1;
  return c;
}

std::string items_of(const Config &c) {
  static const char *const captures[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  auto on_off = [](bool on) { return on ? std::string("On") : std::string("Off"); };
  std::string items = "TW src width=" + std::to_string(c.source_bits / 2);
  items += "\nHas 32 bit AD bus=" + on_off(c.encoding.bus_bits == 32);
  items += "\nData Order Bit Width=4\nTrace PC=On";
  items += std::string("\nData Address Capture=") + captures[c.encoding.addresses];
  items += std::string("\nData Value Capture=") + captures[c.encoding.values];
  items += "\nCycle Accurate Trace=" + on_off(c.cycle_accurate);
  items += "\nCM Present=" + on_off(c.cm_present);
  items += "\nCM Trace Enable=" + on_off(c.cm_trace);
  items += "\nTrace TC numbers=" + on_off(c.tc_bits > 0);
  items += "\nTCbits=" + std::to_string(c.tc_bits);
  items += "\nPDtrace TC ID Number=" + std::to_string(c.tc_number);
  items += "\nPDtrace Core ID Number=" + std::to_string(c.core);
  return items;
}

// A run through the program: straight on, now and then a jump elsewhere
// (a discontinuity that is no branch, so a re-synchronisation).
void draw_run(Draw &r, size_t count, const std::vector<uint32_t> &kinds, std::vector<QemuStep> *steps,
              std::vector<MemoryAccess> *accesses) {
  uint32_t index = r() % PROGRAM_WORDS;
  for (size_t i = 0; i < count; ++i) {
    if (index >= PROGRAM_WORDS || r() % 40 == 0) index = r() % PROGRAM_WORDS;
    steps->push_back(QemuStep{RANDOM_PROGRAM_BASE + 4 * index, 0});
    const Opcode &op = OPCODES[kinds[index]];
    if (op.size != 0) {
      uint32_t address = DATA_BASE + (r() % 0x10000) * op.size;
      uint64_t value = op.size == 4 ? r() : r() & ((1u << (8 * op.size)) - 1);
      accesses->push_back(MemoryAccess{i, op.store, address, op.size, value});
    }
    ++index;
  }
}

uint32_t draw_stalls(Draw &r) {
  uint32_t k = r() % 16;
  return k < 10 ? 0 : k < 15 ? 1 + r() % 4 : 1 + r() % 90;
}

uint32_t draw_cm(Draw &r) {
  uint32_t k = r() % 8;
  return k < 5 ? 0 : k < 7 ? 1 : 3 | (r() % 4) << 2;
}

// The frames of the encoding, dressed: pending-load syncs, late values,
// overflows, then stalls, TC numbers and CM extensions on every frame.
// Loads pending at a sync are counted only where the decoder is out of
// sync (at the start, after an overflow): elsewhere their own frames wait
// for their values.
std::vector<PackedFrame> dress(Draw &r, const Config &c, const std::vector<Frame> &plain, bool *overflowed) {
  std::vector<Frame> frames;
  bool out_of_sync = true;
  for (size_t i = 0; i < plain.size(); ++i) {
    const Frame &f = plain[i];
    bool sync = is_sync(f);
    if (sync && out_of_sync && c.pending_syncs && i + 1 < plain.size() && r() % 2) {
      uint32_t pending = 1 + r() % 3;
      frames.push_back(tf2(IPC));
      frames.push_back(tf3(NI, TMOAS, 0x8000 | pending << 16, 32));
      frames.push_back(plain[++i]);  // the PC
      for (uint32_t k = 0; k < pending; ++k) frames.push_back(tf4(NI, r(), 32));
      out_of_sync = false;
      continue;
    }
    if (sync) out_of_sync = false;
    if (c.late_values && is_value_on_ni(f) && r() % 2) {
      // Over the plain instructions that follow, onto the last of them.
      size_t j = i + 1, later = 1 + r() % 3;
      while (j < plain.size() && j - i <= later && is_tf2(plain[j]) && inscomp_of(plain[j]) == I) ++j;
      if (j > i + 1) {
        for (size_t k = i + 1; k + 1 < j; ++k) frames.push_back(plain[k]);
        frames.push_back(with_inscomp(f, I));
        i = j - 1;
        continue;
      }
    }
    frames.push_back(f);
    if (c.overflows && r() % 60 == 0) {
      frames.push_back(r() % 2 ? TF5_OVERFLOW : TF6_OVERFLOW);
      *overflowed = true;
      out_of_sync = true;
    }
  }
  std::vector<PackedFrame> dressed;
  for (const Frame &f : frames)
    dressed.push_back(PackedFrame{f, c.cycle_accurate ? draw_stalls(r) : 0, c.cm_present ? draw_cm(r) : 0, c.tc_number});
  return dressed;
}

}  // namespace

RandomTrace random_trace(const std::function<uint32_t()> &r, size_t steps) {
  Config c = draw_config(r);
  RandomTrace t;
  std::vector<uint32_t> kinds(PROGRAM_WORDS);
  for (uint32_t &k : kinds) k = r() % 5 < 3 ? r() % 2 : 2 + r() % 6;
  for (uint32_t k : kinds) t.program.push_back(OPCODES[k].opcode);
  std::vector<QemuStep> run;
  std::vector<MemoryAccess> accesses;
  draw_run(r, steps, kinds, &run, &accesses);
  DataTrace encoded = encode_trace(run, accesses, c.encoding);
  bool overflowed = false;
  t.frames = dress(r, c, encoded.frames, &overflowed);
  t.packing.source = c.core;
  t.packing.source_bits = c.source_bits;
  t.packing.cycle_accurate = c.cycle_accurate;
  t.packing.cm_present = c.cm_present;
  t.packing.tc_bits = c.tc_bits;
  t.items = items_of(c);
  t.known = !overflowed;
  t.executed = encoded.executed;
  t.data = encoded.data;
  t.description = t.items;
  for (char &ch : t.description)
    if (ch == '\n') ch = ',';
  return t;
}

RandomTrace random_trace(uint32_t seed, size_t steps) {
  std::mt19937 engine(seed);
  RandomTrace t = random_trace([&engine] { return (uint32_t)engine(); }, steps);
  t.description = "seed " + std::to_string(seed) + ": " + t.description;
  return t;
}

}  // namespace pdtrace_test
