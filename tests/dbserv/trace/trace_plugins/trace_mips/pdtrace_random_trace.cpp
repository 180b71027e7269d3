// Random traces drawn from a model of the core: a random program of loads,
// stores and other plain instructions runs, and the model follows what the
// core does and what its trace carries. Every load and store has the address
// and the value it really read or wrote; a load's value comes back at once
// or some instructions later, out of order with its data order (the older
// loads still outstanding), and a store's value only after every older
// load's. A sync (at the start, after a jump that is no branch, after a FIFO
// overflow) counts in its TMOAS the loads whose values are still to come
// (while load values are not traced, the loads in flight), their values
// following on the IPC frame, before or after the TMOAS word, on NI frames
// or on later instructions' frames. User-trace words and counter values
// ride on any frame. An overflow loses the frames of some instructions and
// the values due then.
// The frames are then dressed in cycle-accurate stalls, TC numbers and CM
// extensions. The model reads the frame formats on its own: nothing here
// comes from the decoder.
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <random>

#include "pdtrace_test_encoder.h"

namespace pdtrace_test {

namespace {

using Draw = const std::function<uint32_t()>;
const uint32_t PROGRAM_WORDS = 1024;
const uint32_t DATA_BASE = 0x10000000;
// The decoder handles a sync once the frames of its look-ahead have come
// (at most 39 after it): an instruction is surely reported before an
// overflow when everything it waits for came this many frames before it.
const size_t SETTLE_FRAMES = 40;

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

struct Config {
  Encoding encoding;
  bool cycle_accurate, cm_present, cm_trace, overflows;
  uint32_t late_percent;  // of load values
  bool perf_counters;     // TF3 frames carry the counter flag
  uint32_t riding_percent;  // of instructions with a user-trace word or counter value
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
  c.overflows = r() % 3 == 0;
  c.late_percent = r() % 4 * 20;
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
  c.perf_counters = r() % 3 == 0;
  c.riding_percent = r() % 3 * 5;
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
  items += "\nPerformance Counter Trace Enable=" + on_off(c.perf_counters);
  return items;
}

// A load's value on its way back, or a store's to be written.
struct Value {
  size_t order;   // issue order of its access, over the whole run
  size_t record;  // its instruction's record in the segment, or NO_RECORD
  uint64_t value;
  uint32_t width;  // bits
  size_t due;      // the step at which the trace carries it
};
const size_t NO_RECORD = (size_t)-1;
const size_t NEVER = (size_t)-1;

bool captured(uint32_t capture, bool store) { return (capture & (store ? CAPTURE_STORES : CAPTURE_LOADS)) != 0; }

// What the core did and what its trace carries, built step by step.
class CoreModel {
 public:
  CoreModel(Draw &r, const Config &c, RandomTrace *t) : r_(r), c_(c), t_(t) {}
  // Runs `steps` instructions of the program whose opcode kinds are given;
  // the frames go to *frames.
  void run(const std::vector<uint32_t> &kinds, size_t steps, std::vector<Frame> *frames);

 private:
  // The instruction frame of this step: while free it may carry the first
  // piece of a value, its own instruction's or any other (a load's or
  // store's frame too: the data order tells whose).
  struct Carrier {
    Carrier(bool is_free, uint32_t code) : free(is_free), inscomp(code) {}
    bool free;
    uint32_t inscomp;
    size_t frame = NEVER;  // where it went
  };
  void release(Carrier *carrier);
  void sync(uint32_t pc);
  void instruction(uint32_t pc, const Opcode &op);
  void lose_instruction(const Opcode &op);
  void overflow();
  void issue_load(const Opcode &op, size_t record);
  void emit_due(Carrier *carrier);
  void emit(Value v, Carrier *carrier);
  size_t send(uint32_t ttype, uint64_t value, uint32_t width, uint32_t data_order, Carrier *carrier);
  void push_tf3(Frame f, bool counter);
  // Now and then a user-trace word or counter value, on the carrier while
  // it is free, else on an NI frame; record: the carrier's instruction.
  void maybe_ride(Carrier *carrier, size_t record);
  void settle();
  ModelSegment &segment() { return t_->segments.back(); }

  Draw &r_;
  const Config &c_;
  RandomTrace *t_;
  std::vector<Frame> *frames_ = nullptr;
  std::vector<Value> outstanding_;  // load values still to come, in issue order
  // The frame that carried the last piece of each access's value (by issue
  // order; NEVER until it comes), and the access of each record.
  std::vector<size_t> value_frame_;
  std::vector<std::pair<size_t, size_t>> record_orders_;  // (record, order) of the segment's value accesses
  size_t step_ = 0;
  size_t overflow_frame_ = NEVER;  // while an overflow loses what is sent
};

void CoreModel::run(const std::vector<uint32_t> &kinds, size_t steps, std::vector<Frame> *frames) {
  frames_ = frames;
  t_->segments.push_back(ModelSegment());
  // Loads issued before the trace starts: their values come after its
  // first sync.
  if (captured(c_.encoding.values, false))
    for (uint32_t k = r_() % 4; k > 0; --k) {
      value_frame_.push_back(NEVER);
      outstanding_.push_back(Value{value_frame_.size() - 1, NO_RECORD, r_(), 32, (size_t)(r_() % 6)});
    }
  uint32_t index = r_() % PROGRAM_WORDS;
  bool resync = true;
  for (step_ = 0; step_ < steps; ++step_) {
    if (index >= PROGRAM_WORDS || r_() % 40 == 0) {
      index = r_() % PROGRAM_WORDS;
      resync = true;
    }
    if (!resync && c_.overflows && r_() % 60 == 0) {
      overflow();
      // The instructions whose frames the overflow lost.
      for (uint32_t lost = r_() % 4; lost > 0 && step_ + 1 < steps && index < PROGRAM_WORDS; --lost, ++step_)
        lose_instruction(OPCODES[kinds[index++]]);
      overflow_frame_ = NEVER;
      resync = true;
      if (index >= PROGRAM_WORDS) index = 0;
    }
    uint32_t pc = RANDOM_PROGRAM_BASE + 4 * index;
    if (resync)
      sync(pc);
    else
      instruction(pc, OPCODES[kinds[index]]);
    ++index;
    resync = false;
  }
  settle();
}

// An IPC whose TMOAS counts the loads whose values are still to come, on
// the IPC frame or on an NI frame after a TF2 IPC, then its PC; the values
// due follow. Its own access, if any, is not traced.
void CoreModel::sync(uint32_t pc) {
  ModelRecord record;
  record.pc = pc;
  // Loads in flight are counted whether their values are traced or not.
  uint32_t pending = captured(c_.encoding.values, false) ? (uint32_t)outstanding_.size() : r_() % 4;
  uint32_t tmoas = 0x8000 | pending << 16;
  Carrier carrier{true, IPC};
  size_t index = segment().records.size();
  segment().records.push_back(record);
  if (r_() % 2) release(&carrier);
  maybe_ride(&carrier, index);
  if (r_() % 8 == 0) emit_due(&carrier);  // on the IPC frame, or between a TF2 IPC and the TMOAS
  send(TMOAS, tmoas, pending != 0 ? 32 : 16, 0, &carrier);
  maybe_ride(&carrier, index);
  if (r_() % 4 == 0) emit_due(&carrier);  // between the TMOAS and the PC
  segment().records[index].waits_until = send(TPC, pc, 32, 0, &carrier);
  segment().records[index].frame = carrier.frame;
  emit_due(&carrier);
}

void CoreModel::push_tf3(Frame f, bool counter) {
  if (c_.perf_counters) {
    f.bits |= (uint64_t)counter << f.length;
    ++f.length;
  }
  frames_->push_back(f);
}

void CoreModel::maybe_ride(Carrier *carrier, size_t record) {
  if (r_() % 100 >= c_.riding_percent) return;
  RidingText t;
  t.frame = frames_->size();
  if (carrier->free)
    t.own = (long)record;
  else
    t.after = (long)record;
  uint32_t inscomp = carrier->free ? carrier->inscomp : (uint32_t)NI;
  if (carrier->free) carrier->frame = frames_->size();
  carrier->free = false;
  uint32_t bus = c_.encoding.bus_bits;
  uint32_t value = r_() & (bus == 32 ? 0xFFFFFFFFu : 0xFFFFu);
  bool counter = c_.perf_counters && r_() % 2;
  uint32_t which = 1 + r_() % 2;
  char text[80];
  int n = counter ? snprintf(text, sizeof text, "Performance Counter Value: 0x%x", value)
                  : snprintf(text, sizeof text, "User Trace %u: 0x%08x", which, value);
  if (c_.tc_bits > 0) snprintf(text + n, sizeof text - (size_t)n, ", TC: %u", c_.tc_number);
  t.text = text;
  t.counter = counter;
  push_tf3(tf3(inscomp, counter ? 0 : 5 + which, value, bus), counter);
  segment().texts.push_back(t);
}

// One instruction frame; a load or store with anything captured completes
// as IL or IS, its address right after (the first piece on its own frame),
// its value as it comes back.
void CoreModel::instruction(uint32_t pc, const Opcode &op) {
  ModelRecord record;
  record.pc = pc;
  bool address = op.size != 0 && captured(c_.encoding.addresses, op.store);
  bool value = op.size != 0 && captured(c_.encoding.values, op.store);
  bool access = address || value;
  Carrier carrier{true, !access ? (uint32_t)I : op.store ? (uint32_t)IS : (uint32_t)IL};
  size_t index = segment().records.size();
  size_t address_frame = 0;
  if (r_() % 2) maybe_ride(&carrier, index);
  if (access) {
    MemoryAccess a{step_, op.store, DATA_BASE + (r_() % 0x10000) * op.size, op.size,
                   op.size == 4 ? r_() : r_() & ((1u << (8 * op.size)) - 1)};
    record.access = true;
    record.packet = expected_packet(a, address, value, 0);
    segment().records.push_back(record);
    if (address) address_frame = send(op.store ? TSA : TLA, a.address, 32, 0, &carrier);
    if (!value) release(&carrier);
    if (value) {
      value_frame_.push_back(NEVER);
      Value v{value_frame_.size() - 1, index, a.value, 8 * op.size, step_};
      record_orders_.push_back({index, v.order});
      if (op.store) {
        // A store's value goes after every older load's.
        for (Value &older : outstanding_) older.due = step_;
        emit_due(&carrier);
        emit(v, &carrier);
      } else {
        if (r_() % 100 < c_.late_percent) v.due += 1 + r_() % 4;
        outstanding_.push_back(v);
      }
    }
  } else {
    segment().records.push_back(record);
  }
  emit_due(&carrier);
  maybe_ride(&carrier, index);
  release(&carrier);
  segment().records[index].waits_until = std::max(carrier.frame, address_frame);
  segment().records[index].frame = carrier.frame;
}

// The instruction frame goes out carrying nothing, unless it has.
void CoreModel::release(Carrier *carrier) {
  if (!carrier->free) return;
  frames_->push_back(tf2(carrier->inscomp));
  carrier->free = false;
  carrier->frame = frames_->size() - 1;
}

void CoreModel::lose_instruction(const Opcode &op) {
  if (op.size != 0 && !op.store && captured(c_.encoding.values, false)) {
    value_frame_.push_back(NEVER);
    Value v{value_frame_.size() - 1, NO_RECORD, r_(), 8 * op.size, step_};
    if (r_() % 100 < c_.late_percent) v.due += 1 + r_() % 4;
    outstanding_.push_back(v);
  }
  Carrier none{false, NI};
  emit_due(&none);
}

void CoreModel::overflow() {
  frames_->push_back(r_() % 2 ? TF5_OVERFLOW : TF6_OVERFLOW);
  overflow_frame_ = frames_->size() - 1;
  settle();
  t_->segments.push_back(ModelSegment());
  record_orders_.clear();
}

// The values due now, in a random order: each carries the number of older
// loads whose values are still to come.
void CoreModel::emit_due(Carrier *carrier) {
  std::vector<size_t> due;  // orders
  for (const Value &v : outstanding_)
    if (v.due <= step_) due.push_back(v.order);
  for (size_t i = due.size(); i > 1; --i) std::swap(due[i - 1], due[r_() % i]);
  for (size_t order : due) {
    auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [order](const Value &v) { return v.order == order; });
    Value v = *it;
    outstanding_.erase(it);
    emit(v, carrier);
  }
}

void CoreModel::emit(Value v, Carrier *carrier) {
  uint32_t data_order = 0;
  for (const Value &o : outstanding_) data_order += o.order < v.order;
  if (overflow_frame_ != NEVER) {
    value_frame_[v.order] = overflow_frame_;  // sent while the FIFO overflows: lost
    return;
  }
  value_frame_[v.order] = send(TD, v.value, v.width, data_order, carrier);
}

// A value width bits wide, most significant piece first, the first on the
// carrier frame while it is free; a data value ends in a TF4. Returns the
// index of the last piece's frame.
size_t CoreModel::send(uint32_t ttype, uint64_t value, uint32_t width, uint32_t data_order, Carrier *carrier) {
  uint32_t bus = c_.encoding.bus_bits;
  uint32_t count = width > bus ? (width + bus - 1) / bus : 1;
  for (uint32_t k = count; k-- > 0;) {
    uint32_t inscomp = carrier->free ? carrier->inscomp : (uint32_t)NI;
    if (carrier->free) carrier->frame = frames_->size();
    carrier->free = false;
    uint32_t piece = (uint32_t)(value >> (k * bus)) & (bus == 32 ? 0xFFFFFFFFu : 0xFFFFu);
    if (ttype == TD && k == 0)
      frames_->push_back(tf4(inscomp, piece, bus, data_order));
    else
      push_tf3(tf3(inscomp, ttype, piece, bus, k == 0), false);
  }
  return frames_->size() - 1;
}

// The segment ends: what each instruction waits for is known as far as it
// will be, and so is what the decoder surely reported before the overflow.
void CoreModel::settle() {
  // A load or store waits for its own value and every older load's (its
  // data order counts them).
  std::vector<size_t> latest(value_frame_.size());
  size_t so_far = 0;
  for (size_t i = 0; i < value_frame_.size(); ++i) {
    so_far = std::max(so_far, value_frame_[i]);
    latest[i] = so_far;
  }
  ModelSegment &s = segment();
  for (const auto &ro : record_orders_) {
    ModelRecord &record = s.records[ro.first];
    record.waits_until = std::max(record.waits_until, latest[ro.second]);
    if (value_frame_[ro.second] == NEVER || value_frame_[ro.second] == overflow_frame_) {
      record.value_missing = true;
      record.packet.access |= 0x08;
      record.packet.value = 0;
    }
  }
  size_t waits = 0;
  s.surely_reported = 0;
  for (const ModelRecord &record : s.records) {
    waits = std::max(waits, record.waits_until);
    if (overflow_frame_ != NEVER && (waits >= overflow_frame_ || overflow_frame_ - waits <= SETTLE_FRAMES)) break;
    ++s.surely_reported;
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

}  // namespace

RandomTrace random_trace(const std::function<uint32_t()> &r, size_t steps) {
  Config c = draw_config(r);
  RandomTrace t;
  std::vector<uint32_t> kinds(PROGRAM_WORDS);
  for (uint32_t &k : kinds) k = r() % 5 < 3 ? r() % 2 : 2 + r() % 6;
  for (uint32_t k : kinds) t.program.push_back(OPCODES[k].opcode);
  std::vector<Frame> frames;
  CoreModel(r, c, &t).run(kinds, steps, &frames);
  // Stalls, TC numbers and CM extensions on every frame.
  for (const Frame &f : frames)
    t.frames.push_back(PackedFrame{f, c.cycle_accurate ? draw_stalls(r) : 0, c.cm_present ? draw_cm(r) : 0, c.tc_number});
  t.packing.source = c.core;
  t.packing.source_bits = c.source_bits;
  t.packing.cycle_accurate = c.cycle_accurate;
  t.packing.cm_present = c.cm_present;
  t.packing.tc_bits = c.tc_bits;
  t.items = items_of(c);
  t.description = t.items + "\nlate load values " + std::to_string(c.late_percent) + "%";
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
