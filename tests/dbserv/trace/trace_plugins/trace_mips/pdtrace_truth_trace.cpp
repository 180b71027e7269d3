/*
 * Plays a small MIPS program on a simulated core, writes the trace frames such a core would send,
 * and checks a decoder's records against what was executed. A step or a sync leaves its
 * instruction's frame open, so the next address, value or riding word can leave on it; whatever
 * needs a fresh frame closes it first. Records, accesses and frames refer to each other by index,
 * and an overflow starts a new segment of records. truth_words packs the frames into trace words,
 * truth_run drives the core from a seed, and truth_differences compares the decoder's output
 * segment by segment.
 */
#include "pdtrace_truth_trace.h"

#include <stdio.h>

#include <algorithm>

namespace pdtrace_truth {

namespace {

// InsComp and TType codes of the frame formats.
enum { NI = 0, I = 1, IL = 2, IS = 3, IPC = 4 };
// Placed in bits 5 to 7 of a TF3 or TF4 head. Counter values use 0 there, and the two user-trace
// words use 6 and 7.
enum { TPC = 1, TLA = 2, TSA = 3, TD = 4, TMOAS = 5 };

// Accesses with rt 8, base 9 (no stack-pointer base), offset 0; J and BEQ
// t0, t1 with their targets 0; JR t9.
const uint32_t OPCODES[TruthCore::KINDS] = {0x01095021, 0x8D280000, 0x85280000, 0x81280000, 0xAD280000,
                                            0xA5280000, 0xA1280000, 0x08000000, 0x11090000, 0x03200008};
// In bits and indexed by Kind, in the same order as OPCODES; 0 where the instruction accesses no
// data.
const uint32_t WIDTHS[TruthCore::KINDS] = {0, 32, 16, 8, 32, 16, 8, 0, 0, 0};

template <typename... Args>
std::string text_of(const char *format, Args... args) {
  char text[64];
  snprintf(text, sizeof text, format, args...);
  return text;
}

// Both range tests need Kind to keep the loads together, directly followed by the stores.
bool is_access(TruthCore::Kind kind) { return kind >= TruthCore::LOAD_WORD && kind <= TruthCore::STORE_BYTE; }
bool is_store(TruthCore::Kind kind) { return kind >= TruthCore::STORE_WORD && kind <= TruthCore::STORE_BYTE; }
const uint32_t DATA_BASE = 0x10000000;
// The largest size_t, so it wins every std::max over frame numbers. Test for it before adding
// anything to it, because the sum would wrap to a small number.
const size_t NEVER = (size_t)-1;
// A sync's look-ahead waits for at most 39 frames after its IPC: what came
// this many frames before an overflow has been handled by then.
const size_t SETTLE_FRAMES = 40;

// A shift by 64 is undefined in C++, hence the separate case for full width.
uint64_t mask(uint32_t bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

}  // namespace

// One empty segment exists from the start, so segments_.back() is valid before the first sync.
TruthCore::TruthCore(const TruthConfig &config, uint32_t seed)
    : config_(config), draw_(seed), program_(TRUTH_WORDS, OPCODES[PLAIN]), kinds_(TRUTH_WORDS, PLAIN),
      segments_(1) {}

// Keeps kinds_, which the core executes, and program_, which the decoder is given, in step. A
// branch offset counts from the delay slot: a branch at 3 to 40 stores 36. The target is ignored
// for other kinds.
void TruthCore::setKind(uint32_t index, Kind kind, uint32_t target) {
  kinds_[index] = kind;
  program_[index] = OPCODES[kind];
  if (kind == JUMP) program_[index] |= ((TRUTH_BASE + 4 * target) >> 2) & 0x03FFFFFF;
  if (kind == BRANCH) program_[index] |= (target - index - 1) & 0xFFFF;
}

// Returns the index of the instruction to execute now and moves past it. A branch goes from
// SLOT_NEXT through SLOT_DONE, so that its delay slot runs before the target: with a jump at 3 to
// 40, three calls return 3, 4 and 40. An untaken branch passes through the same states but leaves
// next_ alone.
uint32_t TruthCore::advance(bool *after_taken, bool *after_register) {
  *after_taken = *after_register = false;
  if (branch_ == SLOT_DONE) {
    branch_ = NO_BRANCH;
    if (taken_) {
      next_ = target_;
      *after_taken = true;
      *after_register = register_jump_;
    }
  } else if (branch_ == SLOT_NEXT) {
    branch_ = SLOT_DONE;
  }
  uint32_t index = next_++ % TRUTH_WORDS;
  Kind kind = kinds_[index];
  if (kind == JUMP || kind == BRANCH || kind == JUMP_REGISTER) {
    branch_ = SLOT_NEXT;
    register_jump_ = kind == JUMP_REGISTER;
    taken_ = kind != BRANCH || draw_() % 2 != 0;
    if (kind == JUMP) target_ = (program_[index] & 0x03FFFFFF) - (TRUTH_BASE >> 2);
    // The sign extension allows backward branches: from 10 to 5 the stored offset is 0xFFFA, or
    // -6, and 10 + 1 - 6 gives 5.
    if (kind == BRANCH) target_ = index + 1 + (uint32_t)(int16_t)(program_[index] & 0xFFFF);
    // The program does not hold this target, so it is drawn here, and step() sends it as a TPC on
    // the frame of the instruction reached.
    if (kind == JUMP_REGISTER) target_ = (uint32_t)(draw_() % (TRUTH_WORDS - 16));
  }
  return index;
}

// Filtered mode sends the addresses and values of loads and stores alike, whatever the four flags
// say.
bool TruthCore::captures(bool store, bool value) const {
  if (config_.filtered) return true;
  if (value) return store ? config_.store_values : config_.load_values;
  return store ? config_.store_addresses : config_.load_addresses;
}

// Bits beyond the length are cleared because truth_words ORs neighbouring frames into one word,
// where a stray bit would corrupt the next frame.
void TruthCore::pushFrame(uint64_t bits, uint32_t length) {
  frames_.push_back(TruthFrame{bits & mask(length), length});
}

// Gives the InsComp of the open instruction and closes it, or NI when none is open. The record is
// given the number of the next frame to be pushed, so the caller must push that frame before any
// other.
uint32_t TruthCore::takeInsComp() {
  if (!open_) return NI;
  open_ = false;
  if (open_record_ >= 0) {
    TruthRecord &r = segments_.back().records[(size_t)open_record_];
    r.frame = r.own_frame = frames_.size();
  }
  return open_inscomp_;
}

void TruthCore::closeFrame() {
  if (open_) pushFrame(1 | takeInsComp() << 1, 4);  // TF2
}

// Ten head bits and one bus width of data. With performance counters on, every TF3 grows by one
// flag bit on top, so 42 bits become 43 on the 32-bit bus, also for addresses and value pieces.
void TruthCore::pushTf3(uint64_t head, uint64_t piece, bool counter) {
  uint32_t bus = config_.bus;
  if (!config_.perf_counters) return pushFrame(head | piece << 10, 10 + bus);
  pushFrame(head | piece << 10 | (uint64_t)counter << (10 + bus), 11 + bus);
}

// Most significant piece first; a value's last piece is a TF4 with its data
// order, every other piece a TF3 with TEnd clear.
void TruthCore::sendPieces(uint32_t ttype, uint32_t value, uint32_t width, bool absolute, int data_order,
                           bool hold_last) {
  // The width is rounded up to whole bus pieces: 32 bits on a 16-bit bus make two, 8 bits make
  // one. With hold_last the final piece of a split value is kept in held_, so that other frames
  // can come between the pieces; a value of one piece goes out at once.
  uint32_t bus = config_.bus;
  uint32_t pieces = (width + bus - 1) / bus;
  for (uint32_t k = pieces; k-- > 0;) {
    if (k == 0 && hold_last && pieces > 1) {
      held_ = Held{true, value & (uint32_t)mask(bus), data_order, -1, ""};
      return;
    }
    uint64_t piece = (uint64_t)(value >> (k * bus)) & mask(bus);
    // The first piece takes the open instruction's InsComp, and later ones go out as NI. Bit 8 is
    // TEnd and bit 9 marks an absolute value. For the last value piece on a load's own frame the
    // head is 2 << 2 | 4 << 5 | 1 << 8 | 1 << 9, which is 0x388.
    uint64_t head = (uint64_t)takeInsComp() << 2 | (uint64_t)ttype << 5 | (uint64_t)(k == 0) << 8 |
                    (uint64_t)absolute << 9;
    if (ttype == TD && k == 0)
      pushFrame(head | (uint64_t)data_order << 10 | piece << (10 + config_.order_bits),
                10 + config_.order_bits + bus);
    else
      pushTf3(head, piece);
  }
}

// Sends the kept last piece with the data order worked out when the value was started. That order
// still holds, because sendValue calls this before it starts another value. The access counts as
// done only from this frame on.
void TruthCore::flushHeld() {
  if (!held_.waiting) return;
  held_.waiting = false;
  sendPieces(TD, held_.piece, config_.bus, true, held_.data_order);
  accesses_[(size_t)held_.id].done = frames_.size() - 1;
  if (config_.filtered) texts_.push_back(held_.text);
}

// Null for an access that has no record to correct. The pointer is good only until another record
// is added to that segment.
TruthRecord *TruthCore::recordOf(const Access &a) {
  return a.record < 0 ? nullptr : &segments_[a.segment].records[(size_t)a.record];
}

// Loads issued before the trace began: they have no record and no address to send, but their
// values are outstanding and the next sync counts them.
void TruthCore::preload(uint32_t count, uint32_t width_bits) {
  for (uint32_t k = 0; k < count; ++k) {
    Access a;
    a.width = width_bits;
    a.value = (uint32_t)(draw_() & mask(width_bits));
    a.address_sent = true;
    accesses_.push_back(a);
  }
}

std::vector<int> TruthCore::outstandingLoads() const {
  std::vector<int> ids;
  for (size_t i = 0; i < accesses_.size(); ++i)
    if (!accesses_[i].store && !accesses_[i].value_sent) ids.push_back((int)i);
  return ids;
}

// A value's data order counts only the older loads still outstanding, so a
// store's value cannot be told from a younger access's: nothing younger
// than a store goes before its value.
std::vector<int> TruthCore::sendableValues() const {
  std::vector<int> ids;
  uint32_t older_loads = 0;
  for (size_t i = 0; i < accesses_.size(); ++i) {
    const Access &a = accesses_[i];
    if (a.value_sent) continue;
    // The order must fit its field: with one order bit and three loads outstanding, the orders
    // would be 0, 1 and 2, so only the first two may leave. With no order bits only the oldest
    // can.
    if (older_loads < (1u << config_.order_bits)) ids.push_back((int)i);
    if (a.store) break;
    ++older_loads;
  }
  return ids;
}

void TruthCore::sync(uint32_t index, bool tmoas_on_ipc, int in_flight) {
  syncStart(index, tmoas_on_ipc, in_flight);
  syncPc();
}

void TruthCore::syncStart(uint32_t index, bool tmoas_on_ipc, int in_flight) {
  syncIpc(index, tmoas_on_ipc, in_flight);
  syncTmoas();
}

// First part of a sync; syncTmoas and syncPc must follow with no step between, since syncPc takes
// the address from next_ and expects the sync's record to be the last. Values and riding words may
// leave in the gaps. With tmoas_on_ipc the IPC frame stays open for whatever is sent next. The
// instruction at index becomes PLAIN.
void TruthCore::syncIpc(uint32_t index, bool tmoas_on_ipc, int in_flight) {
  flushHeld();
  closeFrame();
  setKind(index, PLAIN);
  // A branch in progress is dropped; otherwise advance() would go to its old target soon after the
  // sync.
  branch_ = NO_BRANCH;
  // Loads in flight are counted whether their values are traced or not.
  if (config_.load_values) in_flight = (int)outstandingLoads().size();
  // A negative count asks for a random one from 0 to 3. This is reached only when load values are
  // not traced, as the count above is not negative.
  if (in_flight < 0) in_flight = (int)(draw_() % 4);
  sync_pending_ = std::min<uint32_t>((uint32_t)in_flight, 15);
  TruthRecord record;
  record.pc = TRUTH_BASE + 4 * index;
  record.accesses_before = accesses_.size();
  segments_.back().records.push_back(record);
  open_record_ = (long)segments_.back().records.size() - 1;
  open_ = true;
  open_inscomp_ = IPC;
  if (!tmoas_on_ipc) closeFrame();
  // The first load address and the first store address after a sync must be absolute, since there
  // is nothing yet to count from.
  have_last_[0] = have_last_[1] = false;
  next_ = index + 1;
}

void TruthCore::syncTmoas() {
  // The count lies above bit 16, so a count of zero needs only the low half. On the 16-bit bus a
  // count of 2 leaves as two pieces, 0x0002 and then 0x8000; a count of zero is the single piece
  // 0x8000.
  sendPieces(TMOAS, 0x8000 | sync_pending_ << 16, sync_pending_ != 0 ? 32 : 16, true, 0);
}

void TruthCore::syncPc() {
  closeFrame();
  sendPieces(TPC, TRUTH_BASE + 4 * (next_ - 1), 32, true, 0);
  TruthRecord &sync = segments_.back().records.back();
  // The sync can be reported only when its whole PC has come, so its frame moves to the last PC
  // piece. own_frame stays at the IPC frame, which is what riding words are placed by.
  sync.frame = std::max(sync.frame, frames_.size() - 1);
}

void TruthCore::ride(uint32_t ttype, uint32_t value, bool counter, const std::string &text) {
  pdtrace_test::RidingText t;
  t.text = text;
  t.counter = counter;
  t.frame = frames_.size();
  std::vector<TruthRecord> &records = segments_.back().records;
  // A word on an open frame belongs to that instruction; otherwise it comes after the last record
  // whose own frame was sent earlier. This must be settled before takeInsComp closes the frame.
  if (open_) t.own = open_record_;
  for (size_t i = records.size(); t.own < 0 && i-- > 0;)
    if (records[i].own_frame < t.frame) {
      t.after = (long)i;
      break;
    }
  uint64_t head = (uint64_t)takeInsComp() << 2 | (uint64_t)ttype << 5 | 3u << 8;
  pushTf3(head, value & mask(config_.bus), counter);
  segments_.back().texts.push_back(t);
}

// The expected text holds only what fits the bus: 0x12345678 is printed as 0x00005678 on a 16-bit
// bus.
void TruthCore::userTrace(uint32_t which, uint32_t value) {
  ride(5 + which, value, false, text_of("User Trace %u: 0x%08x", which, (uint32_t)(value & mask(config_.bus))));
}

// Needs performance counters on in the configuration, because pushTf3 otherwise sends no flag to
// tell the value apart.
void TruthCore::counterValue(uint32_t value) {
  uint64_t v = value & mask(config_.bus);
  ride(0, value, true, text_of("Performance Counter Value: 0x%llx", (unsigned long long)v));
}

// Executes one instruction and leaves its frame open, so that the first thing sent afterwards
// rides on it. Returns the id of its access for sendValue, or -1 if it made none.
int TruthCore::step() {
  closeFrame();
  bool after_taken = false, after_register = false;
  uint32_t index = advance(&after_taken, &after_register);
  Kind kind = kinds_[index];
  TruthRecord record;
  record.pc = TRUTH_BASE + 4 * index;
  bool store = is_store(kind);
  bool address = is_access(kind) && captures(store, false), value = is_access(kind) && captures(store, true);
  // An access with neither address nor value traced looks like a plain instruction in the trace.
  uint32_t inscomp = address || value ? (store ? IS : IL) : I;
  if (after_taken) inscomp += 4;  // IB, ILB, ISB
  bool traced = config_.load_addresses || config_.store_addresses || config_.load_values || config_.store_values;
  int id = -1;
  if (is_access(kind)) {
    Access a;
    a.store = store;
    a.width = WIDTHS[kind];
    a.address = DATA_BASE + (uint32_t)(draw_() % 0x10000) * (a.width / 8);
    a.value = (uint32_t)(draw_() & mask(a.width));
    a.value_sent = !value;  // a value that is not traced never comes
    a.address_sent = !address;
    a.segment = segments_.size() - 1;
    // In filtered mode the record stays without data, since the decoder prints addresses and
    // values there; texts_ holds what it must print.
    if (traced && (address || value) && !config_.filtered) {
      record.access = true;
      record.size = (uint8_t)(a.width / 8);
      // Bit 0x10 means no address and 0x08 no value, each cleared below when that part is traced.
      // A load with only its value traced gets 0x19 & ~0x08 = 0x11.
      record.code = (uint8_t)(0x18 | (store ? 2 : 1));
      if (address) {
        record.code &= (uint8_t)~0x10;
        record.address = a.address;
      }
      if (value) {
        record.code &= (uint8_t)~0x08;
        record.value = a.value;
      }
      a.record = (long)segments_.back().records.size();
    }
    id = (int)accesses_.size();
    accesses_.push_back(a);
    if (address) address_queue_.push_back(id);
  }
  // Taken after the instruction's own access was added, so surelyReported also waits for that
  // access's data.
  record.accesses_before = accesses_.size();
  segments_.back().records.push_back(record);
  open_ = true;
  open_inscomp_ = inscomp;
  open_record_ = (long)segments_.back().records.size() - 1;
  // The target of a register jump rides on the frame of the instruction there.
  if (after_register) sendPieces(TPC, record.pc, 32, true, 0);
  return id;
}

// Executes an instruction whose frames are lost, so it gets no record. A traced load still becomes
// outstanding: its value may come after the overflow, and the next sync has to count it.
int TruthCore::lose() {
  closeFrame();
  bool after_taken = false, after_register = false;
  Kind kind = kinds_[advance(&after_taken, &after_register)];
  if (!is_access(kind)) return -1;
  Access a;
  a.store = is_store(kind);
  a.width = WIDTHS[kind];
  a.value = (uint32_t)(draw_() & mask(a.width));
  a.value_sent = a.store || !config_.load_values;  // a store's value leaves with it, lost too
  a.address_sent = true;
  accesses_.push_back(a);
  return (int)accesses_.size() - 1;
}

bool TruthCore::sendAddress(bool relative) {
  if (address_queue_.empty()) return false;
  Access &a = accesses_[(size_t)address_queue_.front()];
  address_queue_.erase(address_queue_.begin());
  int kind = a.store ? 1 : 0;
  // A printed relative address counts from the last absolute one; the core
  // sends only absolute ones there.
  bool absolute = !relative || !have_last_[kind] || config_.filtered;
  if (config_.filtered)
    texts_.push_back(text_of(a.store ? "Store address: 0x%08x" : "Load address: 0x%08x", a.address));
  // The difference wraps when the address goes down: from 0x10000010 to 0x10000000 it is
  // 0xFFFFFFF0, which is sent at full width. Going up by 0x10 fits a single piece on either bus.
  uint32_t ad = absolute ? a.address : a.address - last_address_[kind];
  sendPieces(a.store ? TSA : TLA, ad, absolute || ad > mask(config_.bus) ? 32 : config_.bus, absolute, 0);
  a.done = std::max(a.done, frames_.size() - 1);
  have_last_[kind] = true;
  last_address_[kind] = a.address;
  a.address_sent = true;
  return true;
}

bool TruthCore::sendValue(int id, bool hold_last) {
  flushHeld();
  std::vector<int> sendable = sendableValues();
  if (std::find(sendable.begin(), sendable.end(), id) == sendable.end()) return false;
  Access &a = accesses_[(size_t)id];
  uint32_t order = 0;
  // The data order is the number of older loads whose values are still to come. With loads 0, 1
  // and 2 outstanding, load 2 has order 2; once load 0 has been sent, it has order 1.
  for (int i = 0; i < id; ++i) order += !accesses_[(size_t)i].store && !accesses_[(size_t)i].value_sent;
  sendPieces(TD, a.value, a.width, true, (int)order, hold_last);
  if (held_.waiting)
    held_.id = id;
  else
    a.done = std::max(a.done, frames_.size() - 1);
  // Printed when its last piece comes.
  if (config_.filtered) {
    std::string text = text_of("Data order: %d value: 0x%08x", (int)order, a.value);
    if (held_.waiting)
      held_.text = text;
    else
      texts_.push_back(text);
  }
  // Set even while the last piece is held: the value has started, so later data orders must no
  // longer count it.
  a.value_sent = true;
  return true;
}

// Marks a value that will not come, and changes the record to what the decoder should then report:
// the no-value bit, a zero value and event 43. It does nothing once the value was sent, so it can
// be called over all accesses.
void TruthCore::dropValue(int id) {
  Access &a = accesses_[(size_t)id];
  if (a.value_sent) return;
  a.value_sent = true;
  a.done = NEVER;
  if (TruthRecord *r = recordOf(a)) {
    r->value_missing = true;
    r->code |= 0x08;
    r->value = 0;
  }
}

void TruthCore::idle(uint32_t count) {
  closeFrame();
  for (uint32_t k = 0; k < count; ++k) pushFrame(1, 4);
}

void TruthCore::overflow(bool tf6) {
  flushHeld();
  closeFrame();
  // Must be worked out before the waiting addresses are marked as sent below, or accesses whose
  // address was lost would count as complete.
  segments_.back().surely_reported = surelyReported(frames_.size());
  if (tf6)
    pushFrame(2 | 15u << 3 | 1u << 7, 15);
  else
    pushFrame(6, 3);
  for (int id : address_queue_) accesses_[(size_t)id].address_sent = true;
  address_queue_.clear();
  // A store's value still to go is lost with the frames: no sync counts it.
  for (size_t i = 0; i < accesses_.size(); ++i)
    if (accesses_[i].store) dropValue((int)i);
  have_last_[0] = have_last_[1] = false;
  segments_.emplace_back();
  open_record_ = -1;
}

// Counts the records at the head of the current segment that must be reported before an overflow
// at frame at. Records come out in order, so waits is a running maximum: one late value holds back
// everything after it.
size_t TruthCore::surelyReported(size_t at) const {
  size_t waits = 0, accesses = 0, surely = 0;
  for (const TruthRecord &r : segments_.back().records) {
    waits = std::max(waits, r.frame);
    for (; accesses < r.accesses_before; ++accesses) {
      const Access &a = accesses_[accesses];
      waits = std::max(waits, a.address_sent && a.value_sent ? a.done : NEVER);
    }
    // With waits at 50, the overflow must come at frame 91 or later for the record to count. The
    // NEVER test stands first because the sum would wrap.
    if (waits == NEVER || waits + SETTLE_FRAMES >= at) break;
    ++surely;
  }
  return surely;
}

// Ends the trace and must come last. Remaining addresses are sent, but values still outstanding
// are given up, and their records then expect event 43.
void TruthCore::finish() {
  flushHeld();
  while (sendAddress(false)) {
  }
  closeFrame();
  for (size_t i = 0; i < accesses_.size(); ++i) dropValue((int)i);
}

std::vector<uint8_t> truth_words(const std::vector<TruthFrame> &frames, uint32_t source_bits, std::mt19937 *draw,
                                 uint32_t null_percent) {
  std::vector<uint64_t> words;
  size_t next = 0;
  uint64_t carry = 0;
  uint32_t carry_bits = 0;
  while (next < frames.size() || carry_bits > 0) {
    // null_percent must stay below 100, or no word would ever take a frame. A frame split across
    // words keeps its rest in carry over any such words.
    if (draw != nullptr && (*draw)() % 100 < null_percent) {
      // No frame starts here: the word is skipped whatever it holds (a set
      // source bit keeps it from reading as a marker word).
      words.push_back((((uint64_t)(*draw)() << 32 | (*draw)()) & ~0xFull) | 0x10);
      continue;
    }
    uint32_t pos = 4 + source_bits;
    uint32_t wrap = (carry_bits + 3) / 4 * 4;
    // The low four bits say where the first new frame starts. The rest of a split frame is padded
    // to a multiple of four bits: 10 carried bits take 12, giving 12 / 4 + 1 = 4.
    uint64_t word = (uint64_t)(wrap / 4 + 1);
    word |= carry << pos;
    pos += wrap;
    carry = 0;
    carry_bits = 0;
    for (; pos < 64 && next < frames.size(); ++next) {
      const TruthFrame &f = frames[next];
      uint32_t room = 64 - pos;
      word |= f.bits << pos;
      // With 20 bits of room, a 43-bit frame leaves its low 20 bits here and 23 for the next word.
      if (f.length > room) {
        carry = f.bits >> room;
        carry_bits = f.length - room;
      }
      pos += std::min(f.length, room);
    }
    // NI frames fill the last word.
    for (; pos + 4 <= 64 && next == frames.size() && carry_bits == 0; pos += 4) word |= 1ull << pos;
    words.push_back(word);
  }
  std::vector<uint8_t> raw;
  for (uint64_t w : words) {
    // The high half goes first, each half least significant byte first: 0x1122334455667788 becomes
    // 44 33 22 11 88 77 66 55.
    uint32_t halves[2] = {(uint32_t)(w >> 32), (uint32_t)w};
    for (uint32_t h : halves)
      for (int b = 0; b < 4; ++b) raw.push_back((uint8_t)(h >> (8 * b)));
  }
  return raw;
}

std::string truth_frames_text(const std::vector<TruthFrame> &frames, const TruthConfig &config) {
  static const char *const inscomps[] = {"NI", "I", "IL", "IS", "IPC", "IB", "ILB", "ISB"};
  static const char *const ttypes[] = {"NT", "TPC", "TLA", "TSA", "TD", "TMOAS", "TU1", "TU2"};
  std::string text;
  char line[96];
  for (size_t i = 0; i < frames.size(); ++i) {
    uint64_t b = frames[i].bits;
    // The low bits tell the formats apart: bit 0 set is a TF2, both low bits clear a TF3 or TF4,
    // and what remains is an overflow. In the output "+" marks a relative value and "(more)" a
    // piece with further ones to come.
    if ((b & 1) != 0) {
      snprintf(line, sizeof line, "%zu: %s\n", i, inscomps[(b >> 1) & 7]);
    } else if ((b & 3) == 0) {
      bool tf4 = ((b >> 5) & 7) == TD && ((b >> 8) & 1) != 0;
      uint32_t at = tf4 ? 10 + config.order_bits : 10;
      snprintf(line, sizeof line, "%zu: %s %s %s%llx%s order %u\n", i, inscomps[(b >> 2) & 7], ttypes[(b >> 5) & 7],
               ((b >> 9) & 1) != 0 ? "" : "+", (unsigned long long)((b >> at) & mask(config.bus)),
               ((b >> 8) & 1) != 0 ? "" : " (more)", tf4 ? (unsigned)((b >> 10) & mask(config.order_bits)) : 0u);
    } else {
      snprintf(line, sizeof line, "%zu: overflow\n", i);
    }
    text += line;
  }
  return text;
}

std::string truth_items(const TruthConfig &c) {
  static const char *const captures[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  // Bit 0 stands for loads and bit 1 for stores, which indexes captures. Filtered mode reports
  // both captures as Off, although the core then sends everything.
  int addresses = c.filtered ? 0 : (c.load_addresses ? 1 : 0) | (c.store_addresses ? 2 : 0);
  int values = c.filtered ? 0 : (c.load_values ? 1 : 0) | (c.store_values ? 2 : 0);
  return "TW src width=" + std::to_string(c.source_bits / 2) + "\nHas 32 bit AD bus=" + (c.bus == 32 ? "On" : "Off") +
         "\nData Order Bit Width=" + std::to_string(c.order_bits) + "\nTrace PC=On" +
         "\nData Address Capture=" + captures[addresses] + "\nData Value Capture=" + captures[values] +
         "\nFiltered Data Mode=" + (c.filtered ? "On" : "Off") +
         "\nPerformance Counter Trace Enable=" + (c.perf_counters ? "On" : "Off");
}

namespace {

// Must match the decoder's lines in truth_differences character for character, including the order
// of data before event 43.
std::string expected_line(const TruthRecord &r, const std::vector<uint32_t> &program) {
  char line[96];
  int n = snprintf(line, sizeof line, "%08x %08x", r.pc, program[(r.pc - TRUTH_BASE) / 4]);
  if (r.access)
    snprintf(line + n, sizeof line - (size_t)n, " data %02x %08x %u %08x", r.code, r.address, r.size, r.value);
  std::string text = line;
  return r.value_missing ? text + " event 43" : text;
}

}  // namespace

// Returns the first difference found, or an empty string when all agree. Each event 2 starts a new
// segment, and an event 43 is appended to the instruction just before it; any other event is a
// failure.
std::string truth_differences(const TruthCore &core, const pdtrace_test::Records &got) {
  // The decoder's lines, in segments split at its overflow events.
  std::vector<std::vector<std::string>> lines(1);
  std::vector<size_t> first_of(1, 0);
  size_t data = 0, event = 0;
  std::string unexplained;
  // Runs one past the last instruction, so that events after it are handled too.
  for (size_t i = 0; i <= got.instructions.size(); ++i) {
    for (; event < got.events.size(); ++event) {
      unsigned number = 0;
      size_t after = 0;
      sscanf(got.events[event].c_str(), "%u after %zu", &number, &after);
      if (after > i) break;
      if (number == 2) {
        lines.emplace_back();
        first_of.push_back(after);
      } else if (number == 43 && after == i && i > 0 && !lines.back().empty())
        lines.back().back() += " event 43";
      else
        unexplained += " " + got.events[event];
    }
    if (i == got.instructions.size()) break;
    lines.back().push_back(got.instructions[i]);
    for (; data < got.data.size() && got.data_after[data] == i + 1; ++data)
      lines.back().back() += " data " + got.data[data];
  }
  if (!unexplained.empty()) return "events the core gives no cause for:" + unexplained;
  std::vector<std::string> printed;
  // The core sends no relative address in filtered mode, so a line starting with "Relative "
  // matches nothing and shows up as a difference.
  for (const std::string &t : got.texts)
    if (t.rfind("Load address", 0) == 0 || t.rfind("Store address", 0) == 0 || t.rfind("Data order", 0) == 0 ||
        t.rfind("Relative ", 0) == 0)
      printed.push_back(t);
  for (size_t i = 0; i < printed.size() || i < core.texts().size(); ++i) {
    std::string want = i < core.texts().size() ? core.texts()[i] : "(none)";
    if (i >= printed.size() || printed[i] != want)
      return "printed data " + std::to_string(i) + ": got " + (i < printed.size() ? printed[i] : "(none)") +
             ", the core sent " + want;
  }
  const std::vector<TruthSegment> &want = core.segments();
  if (lines.size() != want.size())
    return std::to_string(lines.size() - 1) + " overflows decoded, " + std::to_string(want.size() - 1) + " sent";
  for (size_t s = 0; s < want.size(); ++s) {
    bool last = s + 1 == want.size();
    const std::vector<TruthRecord> &records = want[s].records;
    for (size_t i = 0; i < lines[s].size(); ++i) {
      std::string expected = i < records.size() ? expected_line(records[i], core.program()) : "(none)";
      if (lines[s][i] != expected)
        return "segment " + std::to_string(s) + " instruction " + std::to_string(i) + ": got " + lines[s][i] +
               ", the core did " + expected;
    }
    // The last segment must be complete. An earlier one may stop anywhere from surely_reported on:
    // with 60 executed and 45 sure, 45 to 60 lines pass.
    size_t least = last ? records.size() : std::min(records.size(), want[s].surely_reported);
    if (lines[s].size() < least || lines[s].size() > records.size())
      return "segment " + std::to_string(s) + ": " + std::to_string(lines[s].size()) + " instructions decoded, " +
             std::to_string(records.size()) + " executed" +
             (last ? "" : ", " + std::to_string(least) + " before the overflow's look-ahead");
  }
  std::vector<std::vector<pdtrace_test::RidingText>> texts;
  std::vector<size_t> bounds;
  for (size_t s = 0; s < want.size(); ++s) {
    texts.push_back(want[s].texts);
    // Riding words can be lost with the instructions around them, so the bound is the own frame of
    // the first record that is not sure to be reported, or NEVER when all are.
    bool all = s + 1 == want.size() || want[s].surely_reported >= want[s].records.size();
    bounds.push_back(all ? NEVER : want[s].records[want[s].surely_reported].own_frame);
  }
  return pdtrace_test::riding_differences(texts, bounds, got, first_of);
}

TruthRun truth_run(uint32_t seed, size_t steps) {
  // Every random choice comes from this generator or from the core's, which is seeded from it.
  // Adding, removing or reordering draws changes the trace a seed stands for.
  std::mt19937 r(seed);
  TruthConfig c;
  c.bus = r() % 2 ? 32 : 16;
  c.order_bits = r() % 8;
  c.source_bits = 2 * (1 + r() % 4);
  c.load_addresses = r() % 2;
  c.store_addresses = r() % 2;
  c.load_values = r() % 4 != 0;
  c.store_values = r() % 2;
  c.filtered = r() % 6 == 0;
  uint32_t late_values = r() % 5 * 20, late_addresses = r() % 4 * 20, relative = r() % 3 * 25;
  uint32_t syncs = 10 + r() % 90, overflows = r() % 2 ? 0 : 20 + r() % 80, null_words = r() % 3 * 5;
  bool late_stores = r() % 2;
  uint32_t split_values = r() % 3 * 25;
  c.perf_counters = r() % 3 == 0;
  uint32_t riding = r() % 3 * 5;  // percent of steps with a user-trace word or counter value

  TruthRun run{TruthCore(c, r()), {}, truth_items(c), ""};
  TruthCore &core = run.core;
  uint32_t branches = r() % 3 * 5;
  bool previous_control = false;
  for (uint32_t i = 0; i < TRUTH_WORDS; ++i) {
    uint32_t k = r() % 20;
    // Nine in twenty are plain; the rest fall on the six access kinds, as 1 + k % 6 runs from 1 to
    // 6.
    core.setKind(i, k < 9 ? TruthCore::PLAIN : (TruthCore::Kind)(1 + k % 6));
    // No jump in a delay slot, nor near the end.
    bool control = !previous_control && i + 1 < TRUTH_WORDS - 16 && r() % 100 < branches;
    if (control) core.setKind(i, (TruthCore::Kind)(TruthCore::JUMP + r() % 3), r() % (TRUTH_WORDS - 16));
    previous_control = control;
  }
  // syncIpc overwrites the instruction it lands on, and the decoder gets one program for the whole
  // trace. Choosing one that is already plain keeps the instructions executed earlier as they
  // were.
  auto plain_index = [&] {
    for (;;) {
      uint32_t i = r() % (TRUTH_WORDS - 8);
      if (core.program()[i] == OPCODES[TruthCore::PLAIN]) return i;
    }
  };
  std::vector<size_t> due(0);  // by access id: the step its value comes back
  // Sets the step at which a value comes back: this one, or 1 to 6 steps later when it is late.
  // The -1 of an instruction without an access is ignored.
  auto note = [&](int id, size_t step) {
    if (id < 0) return;
    if (due.size() <= (size_t)id) due.resize((size_t)id + 1, (size_t)-1);
    bool late = core.accessIsStore(id) ? late_stores && r() % 3 == 0 : r() % 100 < late_values;
    due[(size_t)id] = step + (late ? 1 + r() % 6 : 0);
  };
  // Values due by now, in a random order, as far as their data orders fit.
  auto send_due = [&](size_t step) {
    std::vector<int> ready;
    for (int id : core.sendableValues())
      if ((size_t)id < due.size() && due[(size_t)id] <= step) ready.push_back(id);
    std::shuffle(ready.begin(), ready.end(), r);
    for (int id : ready) core.sendValue(id, r() % 100 < split_values);
  };
  // A sync; values due may leave between its IPC and its TMOAS word, and
  // between that and its PC.
  auto resync = [&](size_t step) {
    core.syncIpc(plain_index(), r() % 2);
    if (r() % 8 == 0) send_due(step);
    core.syncTmoas();
    if (r() % 4 == 0) send_due(step);
    core.syncPc();
  };
  auto ride = [&] {
    if (r() % 100 >= riding) return;
    if (c.perf_counters && r() % 2)
      core.counterValue(r());
    else
      core.userTrace(1 + r() % 2, r());
  };
  if (c.load_values) {
    uint32_t before = r() % 4;
    core.preload(before, r() % 2 ? 32 : 16);
    for (int id : core.outstandingLoads()) note(id, 0);
  }
  resync(0);
  for (size_t step = 1; step < steps; ++step) {
    // A sync forgets a branch in progress, so syncs and overflows wait until none is pending. A
    // sync is also forced near the end of the program, before execution would wrap.
    bool free = !core.branchPending();
    if (free && (core.nextIndex() + 2 >= TRUTH_WORDS || r() % 1000 < syncs)) {
      resync(step);
    } else if (free && overflows != 0 && r() % 1000 < overflows / 4) {
      // Idle cycles past the look-ahead: what waits across them is no
      // longer excused by the overflow.
      if (r() % 4 == 0) core.idle(SETTLE_FRAMES + r() % 16);
      for (uint32_t lost = r() % 4; lost > 0; --lost) {
        note(core.lose(), step);
        // Values that come back meanwhile are gone with the frames.
        for (int id : core.sendableValues())
          if ((size_t)id < due.size() && due[(size_t)id] <= step && r() % 2) core.dropValue(id);
        ++step;
      }
      core.overflow(r() % 2);
      resync(step);
    } else {
      note(core.step(), step);
    }
    ride();
    // Too many loads outstanding for the TMOAS count: memory answers.
    std::vector<int> waiting = core.outstandingLoads();
    if (waiting.size() > 12)
      for (int id : waiting) due[(size_t)id] = std::min(due[(size_t)id], step);
    while (core.waitingAddresses() > 0 && r() % 100 >= late_addresses) core.sendAddress(r() % 100 < relative);
    send_due(step);
    if (r() % 8 == 0) core.idle(1 + r() % 3);
    // In the other half of the steps a held last piece stays back, so the next instruction's
    // frames can come between the pieces of a value.
    if (r() % 2 == 0) core.flushHeld();
  }
  core.finish();
  run.raw = truth_words(core.frames(), c.source_bits, &r, null_words);
  run.description = "seed " + std::to_string(seed) + ": " + run.items + "\nlate values " + std::to_string(late_values) +
                    "%, late addresses " + std::to_string(late_addresses) + "%, relative " + std::to_string(relative) +
                    "%, late stores " + std::to_string(late_stores) + ", split values " + std::to_string(split_values) +
                    "%, overflows " + std::to_string(overflows) + ", branches " + std::to_string(branches) +
                    "%, user trace and counters " + std::to_string(riding) + "%";
  for (char &ch : run.description)
    if (ch == '\n') ch = ',';
  return run;
}

}  // namespace pdtrace_truth
