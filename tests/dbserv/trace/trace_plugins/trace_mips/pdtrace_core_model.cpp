/*
 * Simulates a processor running a random MIPS program, writes the trace frames it would send, and
 * keeps the truth a decoder's output is checked against. Each executed instruction emits a frame,
 * and its addresses, values and sync data wait as groups in a queue until a frame carries them,
 * often much later. An overflow drops the queue and closes a truth segment; nothing enters the
 * truth again until the next sync. FrameStream packs the frames into 64-bit words, and
 * model_differences compares decoded records with the segments. All choices come from one seeded
 * generator, so adding, removing or reordering a draw changes the traces that existing seeds give.
 */
#include "pdtrace_core_model.h"

#include <stdio.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

namespace pdtrace_model {
namespace {

constexpr uint32_t kProgramBase = 0x00400000;
constexpr size_t kProgramWords = 2048;
constexpr uint32_t kDataBase = 0x10000000;
constexpr size_t kNever = SIZE_MAX;
// Frames a decoder may still hold at an overflow without fault: the IPC
// look-ahead (39) and a branch frame waiting for the next one.
constexpr size_t kOverflowMargin = 45;
// An outstanding count of at most 8 fits the four data-order bits of a TF4 frame.
constexpr unsigned kMaxOutstandingLoads = 8;

// Adding 4 to I, IL or IS gives the form for the first instruction after a taken branch (IB, ILB,
// ISB), so `inscomp >= IB` is the test for a branch frame.
enum InsComp : uint32_t { NI = 0, I = 1, IL = 2, IS = 3, IPC = 4, IB = 5 };
enum TType : uint32_t { NT = 0, TPC = 1, TLA = 2, TSA = 3, TD = 4, TMOAS = 5, TU1 = 6, TU2 = 7 };
enum Kind { ALU, LOAD, STORE, BEQ, JUMP, JR };
const char *const inscomp_names[] = {"NI", "I", "IL", "IS", "IPC", "IB", "ILB", "ISB"};

// What one frame carries of a group. tend marks the last piece, and tmode is false only for an
// address sent as a difference from the previous one.
struct Piece {
  uint32_t ttype = NT;
  uint64_t ad = 0;
  bool tend = true, tmode = true;
  bool counter = false;
};

enum GroupKind { ADDRESS, VALUE, SYNC_WORD, SYNC_PC, BRANCH_PC, USER, COUNTER };

struct Group {
  GroupKind kind = USER;
  size_t access = kNever;  // index into the accesses
  size_t truth = kNever;   // instruction of the current segment it completes
  size_t ready = 0;        // first frame it may ride on
  uint32_t epoch = 0;
  std::vector<Piece> pieces;
  // Index of the next piece to send. Above 0 the group has started, and choose() then lets no
  // other group in between.
  size_t next = 0;
  uint32_t sync_pc = 0;
};

struct Access {
  bool load = false;
  bool traced_value = false;
  // True once the value no longer counts as outstanding: its last piece was sent, an untraced
  // load's time came, or an overflow dropped it.
  bool value_left = false;
  size_t value_ready = 0;
  uint32_t epoch = 0;
};

struct Text {
  std::string text;
  size_t frame;
};

// The segment being built, with the frame at which each instruction has all
// it needs.
struct OpenSegment {
  TruthSegment segment;
  // These three vectors run parallel to segment.instructions, so add_truth must extend them
  // together.
  std::vector<size_t> done_frame;
  std::vector<unsigned> open_groups;
  std::vector<size_t> instruction_frame;
  std::vector<Text> user, counter;
};

// A shift by 64 is undefined in C++, so widths of 64 and more return the value unchanged.
uint64_t low_bits(uint64_t v, int n) { return n >= 64 ? v : v & ((uint64_t(1) << n) - 1); }

class CoreModel {
 public:
  CoreModel(uint64_t seed, const ModelConfig &config)
      : rng_(seed), config_(config), out_(config.bus32, config.counter_trace) {
    trace_.config = config;
    trace_.base = kProgramBase;
    trace_.program.assign(kProgramWords, 0);
    // -1 marks a word not yet executed; kind_at() fills it on the first visit. Words never reached
    // stay 0 in the program.
    kinds_.assign(kProgramWords, -1);
    width_ = config.bus32 ? 32 : 16;
  }

  ModelTrace run(size_t instructions) {
    pc_ = kProgramBase + 4 * pick(0, 64);
    size_t before_first_sync = pick(0, 6);
    // Instructions before the first sync are sent as frames but get no truth, as a decoder cannot
    // know their addresses yet.
    sync_in_ = before_first_sync;
    for (size_t n = 0; n < instructions; ++n) step();
    finish();
    trace_.raw = out_.raw(&trace_.words);
    // The trace is moved out, so a model can run only once.
    return std::move(trace_);
  }

 private:
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  uint32_t word32() { return uint32_t(rng_()); }

  size_t index_of(uint32_t pc) const { return (pc - kProgramBase) / 4; }
  bool is_branch_kind(int k) const { return k == BEQ || k == JUMP || k == JR; }

  uint32_t random_code_address(size_t margin) {
    return kProgramBase + 4 * uint32_t(pick(0, kProgramWords - margin));
  }

  // The instruction at pc, made when first executed: never a branch in a
  // delay slot nor before another branch.
  Kind kind_at(uint32_t pc) {
    size_t i = index_of(pc);
    // A word keeps its first kind and opcode, so loops and repeated jumps see an unchanged
    // program.
    if (kinds_[i] >= 0) return Kind(kinds_[i]);
    bool delay_slot = i > 0 && is_branch_kind(kinds_[i - 1]);
    bool before_branch = i + 1 < kProgramWords && is_branch_kind(kinds_[i + 1]);
    bool may_branch = !delay_slot && !before_branch;
    Kind k;
    // Forces a jump near the end so that execution cannot run past the program. Word 2008 is the
    // first one affected (2008 + 40 = 2048), while random targets reach at most word 2000. Where a
    // branch is not allowed an ALU instruction stands in, and a later word jumps.
    if (i + 40 >= kProgramWords) {
      k = may_branch ? JUMP : ALU;
    } else {
      size_t r = pick(0, 99);
      k = r < 40 ? ALU : r < 62 ? LOAD : r < 76 ? STORE : r < 86 ? BEQ : r < 93 ? JUMP : JR;
      if (is_branch_kind(k) && !may_branch) k = ALU;
    }
    kinds_[i] = k;
    trace_.program[i] = encode(k, pc);
    return k;
  }

  uint32_t encode(Kind k, uint32_t pc) {
    uint32_t rs = 4 + uint32_t(pick(0, 3)), rt = 8 + uint32_t(pick(0, 7)), imm = word32() & 0x7FFC;
    static const uint32_t load_ops[] = {0x20, 0x21, 0x23, 0x24, 0x25};
    static const uint32_t store_ops[] = {0x28, 0x29, 0x2B};
    switch (k) {
      case ALU: return (9u << 26) | (rs << 21) | (rt << 16) | imm;
      case LOAD: return (load_ops[pick(0, 4)] << 26) | (rs << 21) | (rt << 16) | imm;
      case STORE: return (store_ops[pick(0, 2)] << 26) | (rs << 21) | (rt << 16) | imm;
      case BEQ: {
        uint32_t target = random_code_address(48);
        // pc + 4 is the branch's own delay slot, so such a target moves one word on.
        if (target == pc + 4) target += 4;
        // Offsets count words from the delay slot. From pc 0x00400100 to target 0x00400080 it is
        // (-0x80 - 4) / 4 = -33, stored as 0xFFDF; advance() sign-extends it to get the target
        // back.
        int32_t offset = (int32_t(target) - int32_t(pc) - 4) / 4;
        return (4u << 26) | (rs << 21) | (rt << 16) | (uint32_t(offset) & 0xFFFF);
      }
      case JUMP: return (2u << 26) | ((random_code_address(48) >> 2) & 0x03FFFFFF);
      case JR: return (31u << 21) | 8;
    }
    return 0;
  }

  static uint32_t access_size(uint32_t opcode) {
    switch (opcode >> 26) {
      case 0x20: case 0x24: case 0x28: return 1;
      case 0x21: case 0x25: case 0x29: return 2;
      default: return 4;
    }
  }

  // Pieces of a value of `bits` significant bits, most significant first.
  std::vector<Piece> pieces_of(uint32_t ttype, uint64_t value, bool tmode, bool may_be_short) {
    std::vector<Piece> out;
    int count = 1;
    // The 32-bit bus needs one piece. On the 16-bit bus 0x00400120 goes as 0x0040 and then 0x0120,
    // the second with tend set. A value up to 0xFFFF may go as one piece if may_be_short allows
    // it, though it sometimes still takes two.
    if (!config_.bus32 && (value > 0xFFFF || !may_be_short || chance(0.3))) count = 2;
    for (int p = count - 1; p >= 0; --p) {
      Piece piece;
      piece.ttype = ttype;
      piece.ad = low_bits(value >> (p * width_), width_);
      piece.tend = p == 0;
      piece.tmode = tmode;
      out.push_back(piece);
    }
    return out;
  }

  // --- Frames ---

  // A line about the frame just sent, for a failure's report.
  void note(const char *what) {
    char line[200];
    // The frame is already in the stream, hence frames() - 1. noted_ points into the queue, so
    // emit() must call this before it erases the group.
    if (noted_ == nullptr) {
      snprintf(line, sizeof line, "%zu: %s", out_.frames() - 1, what);
    } else {
      static const char *const kinds[] = {"address", "value", "sync word", "sync pc", "branch pc", "user", "counter"};
      snprintf(line, sizeof line, "%zu: %s with %s of access %zu, piece %llx, tend %d, order %u", out_.frames() - 1,
               what, kinds[noted_->kind], noted_->access, (unsigned long long)noted_piece_->ad, noted_piece_->tend,
               noted_order_);
    }
    char pc[24];
    snprintf(pc, sizeof pc, ", pc %08x", pc_);
    trace_.frame_notes.push_back(line + std::string(pc));
    noted_ = nullptr;
  }

  // A TF2 frame tells that the data of an IPC frame before it is over, so
  // none comes while a sync's word or PC is still to leave.
  void frame_without_data(uint32_t inscomp) {
    if (!sync_pending() && chance(0.7)) {
      out_.tf2(inscomp);
    } else {
      out_.tf3(inscomp, NT, 0, false, false);
    }
  }

  void frame_with(uint32_t inscomp, const Piece &p, bool value_end, uint32_t data_order) {
    // Only the last piece of a value goes as TF4, which has room for the order; earlier pieces are
    // TF3 frames of type TD with tend clear.
    if (value_end) {
      out_.tf4(inscomp, p.ad, data_order);
    } else {
      out_.tf3(inscomp, p.ttype, p.ad, p.tend, p.tmode, p.counter);
    }
  }

  bool has_older(const Group &g, GroupKind kind) const {
    for (const Group &o : groups_) {
      // Groups stand oldest first, except a branch target pushed to the front. The scan stops at g
      // by its address, so g has to be the element in the queue and not a copy.
      if (&o == &g) return false;
      if (o.kind == kind) return true;
    }
    return false;
  }

  bool eligible(const Group &g) const {
    if (g.ready > out_.frames()) return false;
    // Accesses made after a sync wait until the sync's PC has left; load values from before it may
    // still go.
    bool after_open_sync = g.epoch == epoch_ && !sync_done_;
    switch (g.kind) {
      case ADDRESS: return !has_older(g, ADDRESS) && !after_open_sync;
      case VALUE:
        if (after_open_sync) return false;
        for (const Group &o : groups_) {
          if (&o == &g) break;
          if (o.access == g.access && o.kind == ADDRESS) return false;
          // A load value may overtake older load values of the same epoch, and its data order then
          // tells which load it belongs to. It may not overtake a store's value or a value from
          // before the latest sync.
          if (o.kind == VALUE && (!accesses_[o.access].load || o.epoch < g.epoch)) return false;
        }
        return true;
      case SYNC_PC: return !has_older(g, SYNC_WORD);
      default: return true;
    }
  }

  // A sync's word and PC never ride on a branch frame, whose own they would
  // be.
  std::deque<Group>::iterator choose(uint32_t inscomp) {
    // A started group must finish first, or its pieces would mix with another's. The front is
    // tested first because a register jump's target is put there.
    if (!groups_.empty() && groups_.front().next > 0) return groups_.begin();
    for (auto it = groups_.begin(); it != groups_.end(); ++it)
      if (it->next > 0) return it;
    // Sometimes nothing is sent although groups wait, so the queue grows and data falls further
    // behind its instruction.
    if (chance(0.15)) return groups_.end();
    std::vector<std::deque<Group>::iterator> ok;
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
      bool sync_part = it->kind == SYNC_WORD || it->kind == SYNC_PC;
      if (!eligible(*it) || (sync_part && inscomp >= IB)) continue;
      // Sync parts are favoured, but not always, so other groups can also leave between a sync's
      // frame and its word or PC.
      if (sync_part && chance(0.75)) return it;
      ok.push_back(it);
    }
    if (ok.empty()) return groups_.end();
    return chance(0.7) ? ok.front() : ok[pick(0, ok.size() - 1)];
  }

  // The count of loads before the sync whose values are still to leave at
  // its IPC frame: a value on that frame or after it is one of theirs.
  void build_sync_word(Group &g) {
    unsigned pending = 0;
    for (const Access &a : accesses_)
      if (a.load && !a.value_left && a.epoch < g.epoch) ++pending;
    // The count starts at bit 16. With three loads pending the word is 0x380xx, which the 16-bit
    // bus sends as 0x0003 and 0x80xx. With none pending the upper piece is zero and may be left
    // out, as the next lines do.
    uint64_t word = 0x8000 | (uint64_t(pending) << 16) | (word32() & 0xFF);
    g.pieces = pieces_of(TMOAS, word, true, true);
    if (!config_.bus32 && pending == 0 && chance(0.6)) g.pieces = {g.pieces.back()};
    if (pending > 0) ++trace_.pending_syncs;
  }

  unsigned outstanding_traced_loads_before(size_t access) const {
    unsigned n = 0;
    // The position among the traced loads still waiting. If loads A, B and C wait and C's value
    // leaves first, its order is 2; A and then B follow with order 0 each.
    for (size_t i = 0; i < access; ++i)
      if (accesses_[i].load && accesses_[i].traced_value && !accesses_[i].value_left) ++n;
    return n;
  }

  void group_done(const Group &g) {
    if (g.kind == VALUE) accesses_[g.access].value_left = true;
    if (g.kind == SYNC_PC) sync_done_ = true;
    if (g.truth == kNever) return;
    size_t t = g.truth;
    // The frame has been pushed already, so its number is frames() - 1. The instruction is
    // complete once open_groups reaches 0.
    seg_.done_frame[t] = std::max(seg_.done_frame[t], out_.frames() - 1);
    --seg_.open_groups[t];
  }

  // One frame of InsComp `inscomp`, with the given group's next piece, or
  // the piece the rules pick.
  void emit(uint32_t inscomp, std::deque<Group>::iterator forced) {
    update_returns();
    // groups_.end() as `forced` means that choose() decides, and the same iterator as its result
    // means a frame without data.
    auto it = forced != groups_.end() ? forced : choose(inscomp);
    if (it == groups_.end()) {
      frame_without_data(inscomp);
      note(inscomp_names[inscomp]);
      return;
    }
    Group &g = *it;
    const Piece &p = g.pieces[g.next++];
    bool last = g.next == g.pieces.size();
    bool value_end = g.kind == VALUE && last;
    // Worked out before group_done() marks this value as left.
    uint32_t order = value_end ? outstanding_traced_loads_before(g.access) : 0;
    // The frame is not pushed yet, so frames() is the number it is about to get.
    if (g.kind == USER) seg_.user.push_back({user_text(p), out_.frames()});
    if (g.kind == COUNTER) seg_.counter.push_back({counter_text(p.ad), out_.frames()});
    if ((g.kind == USER || g.kind == COUNTER) && inscomp >= IB) ++trace_.riding_on_branches;
    noted_ = &g;
    noted_piece_ = &p;
    noted_order_ = order;
    frame_with(inscomp, p, value_end, order);
    note(inscomp_names[inscomp]);
    if (last) {
      // The piece and the notes refer to the group, so erasing it comes last.
      group_done(g);
      groups_.erase(it);
    }
  }

  static std::string user_text(const Piece &p) {
    char text[64];
    snprintf(text, sizeof text, "User Trace %d: 0x%08x", p.ttype == TU1 ? 1 : 2, unsigned(p.ad));
    return text;
  }
  static std::string counter_text(uint64_t value) {
    char text[64];
    snprintf(text, sizeof text, "Performance Counter Value: 0x%llx", (unsigned long long)value);
    return text;
  }

  // Loads whose values are not traced return them at their time.
  void update_returns() {
    for (Access &a : accesses_)
      if (a.load && !a.traced_value && !a.value_left && a.value_ready <= out_.frames()) a.value_left = true;
  }

  unsigned outstanding_loads() const {
    unsigned n = 0;
    for (const Access &a : accesses_)
      if (a.load && !a.value_left) ++n;
    return n;
  }

  void stall() { emit(NI, groups_.end()); }

  bool sync_pending() const {
    for (const Group &g : groups_)
      if (g.kind == SYNC_WORD || g.kind == SYNC_PC) return true;
    return false;
  }

  bool any_sync_part_started() const {
    for (const Group &g : groups_)
      if (g.next > 0 && (g.kind == SYNC_WORD || g.kind == SYNC_PC)) return true;
    return false;
  }

  // Stall until the part of the queue a sync or a register jump may not
  // follow has left.
  template <typename Blocks> void stall_while(Blocks blocks) {
    for (size_t guard = 0;; ++guard) {
      bool blocked = false;
      // A started group blocks too, whatever the predicate says. The guard aborts if the queue
      // fails to drain rather than looping forever.
      for (const Group &g : groups_) blocked = blocked || g.next > 0 || blocks(g);
      if (!blocked) return;
      if (guard > 2000) abort();
      stall();
    }
  }

  Group new_group(GroupKind kind, size_t truth, size_t ready, size_t access = kNever) const {
    Group g;
    g.kind = kind;
    g.access = access;
    g.truth = truth;
    g.epoch = epoch_;
    g.ready = ready;
    return g;
  }

  void add_text_group(GroupKind kind) {
    Group g = new_group(kind, kNever, out_.frames());
    Piece p;
    if (kind == USER) {
      p.ttype = chance(0.5) ? TU1 : TU2;
      p.ad = low_bits(word32(), width_);
      ++trace_.user_words;
    } else {
      p.ad = low_bits(word32(), width_);
      // A counter value keeps type NT; the extra bit at the end of a TF3 frame marks it.
      p.counter = true;
      ++trace_.counter_values;
    }
    g.pieces = {p};
    groups_.push_back(g);
  }

  // --- Truth ---

  size_t add_truth(uint32_t pc, uint32_t opcode) {
    char line[32];
    snprintf(line, sizeof line, "%08x %08x", pc, opcode);
    seg_.segment.instructions.push_back({line, ""});
    // Callers send the instruction's frame right after this with no stall between, so frames() is
    // that frame's number.
    seg_.done_frame.push_back(out_.frames());
    seg_.open_groups.push_back(0);
    seg_.instruction_frame.push_back(out_.frames());
    return seg_.segment.instructions.size() - 1;
  }

  void close_segment(bool overflow) {
    TruthSegment &s = seg_.segment;
    s.ends_in_overflow = overflow;
    size_t end = out_.frames() - (overflow ? 1 : 0);  // the overflow's frame
    // For an overflow at frame 200 this gives 155, so only instructions complete by frame 154 must
    // be decoded.
    size_t margin_end = end > kOverflowMargin ? end - kOverflowMargin : 0;
    size_t first_waiting_frame = margin_end;
    s.required = s.instructions.size();
    if (overflow) {
      s.required = 0;
      // Stops at the first instruction that is incomplete or too recent. Decoded instructions are
      // checked as a prefix, so none behind it can be demanded either.
      while (s.required < s.instructions.size() && seg_.open_groups[s.required] == 0 &&
             seg_.done_frame[s.required] < margin_end)
        ++s.required;
      if (s.required < s.instructions.size())
        first_waiting_frame = std::min(first_waiting_frame, seg_.instruction_frame[s.required]);
    }
    for (const Text &t : seg_.user) {
      s.user_texts.push_back(t.text);
      // Every text is kept as possible output, but the ones close to the overflow are not
      // required. With the overflow at frame 200, user words up to frame 198 must appear.
      if (!overflow || t.frame + 1 < end) s.user_required = s.user_texts.size();
    }
    for (const Text &t : seg_.counter) {
      s.counter_texts.push_back(t.text);
      // Counter values follow a stricter limit, since they may still wait behind the first
      // instruction that is not required.
      if (!overflow || t.frame < first_waiting_frame) s.counter_required = s.counter_texts.size();
    }
    trace_.segments.push_back(std::move(s));
    seg_ = OpenSegment();
  }

  // --- The core ---

  void overflow() {
    if (chance(0.5)) {
      out_.tf5();
    } else {
      out_.overflow_tf6();
    }
    note("FIFO overflow");
    // Dropped values will never arrive. Left as outstanding, they would make finish() stall until
    // it aborts, and would be counted in later sync words and data orders.
    for (const Group &g : groups_)
      if (g.kind == VALUE) accesses_[g.access].value_left = true;
    groups_.clear();
    // The PC of an open sync is dropped with the queue, so the sync must not go on holding back
    // accesses.
    sync_done_ = true;
    close_segment(true);
    decodable_ = false;
    // After the gap the next address of each kind has to be sent whole.
    base_valid_[0] = base_valid_[1] = false;
    sync_in_ = pick(0, 4);
    ++trace_.overflows;
  }

  void step() {
    if (chance(0.1)) stall();
    if (chance(0.08)) add_text_group(USER);
    if (config_.counter_trace && chance(0.06)) add_text_group(COUNTER);
    bool dense = config_.dense_syncs;
    // Keeps a distance between overflows, counted from frame 0 for the first one, so that segments
    // can grow beyond the margin in which nothing is required.
    if (chance(dense ? 0.03 : 0.008) && out_.frames() > last_overflow_ + (dense ? 20 : 60)) {
      last_overflow_ = out_.frames() + 1;
      overflow();
    }
    Kind k = kind_at(pc_);
    // A sync that falls due on a load or store waits for the next instruction of another kind,
    // with sync_in_ staying at 0.
    bool sync = sync_in_ == 0 && k != LOAD && k != STORE;
    if (sync_in_ > 0) --sync_in_;
    if (k == LOAD)
      while (outstanding_loads() >= kMaxOutstandingLoads) stall();
    if (sync) {
      execute_sync(k);
    } else {
      execute(k);
    }
    advance(k);
  }

  void execute_sync(Kind k) {
    (void)k;
    // Everything leaves before the sync except load values not yet started, which the sync word
    // counts.
    stall_while([this](const Group &g) { return !(g.kind == VALUE && accesses_[g.access].load); });
    // Raised before the groups are made, so they belong to the new epoch and older loads compare
    // as earlier.
    ++epoch_;
    ++trace_.syncs;
    sync_done_ = false;
    if (!decodable_) decodable_ = true;
    uint32_t opcode = trace_.program[index_of(pc_)];
    size_t truth = add_truth(pc_, opcode);
    ++trace_.instructions;
    Group word = new_group(SYNC_WORD, truth, out_.frames());
    build_sync_word(word);
    Group pc = new_group(SYNC_PC, truth, out_.frames());
    pc.pieces = pieces_of(TPC, pc_, true, false);
    // The instruction is complete only when both the word and the PC have left.
    seg_.open_groups[truth] = 2;
    groups_.push_back(word);
    groups_.push_back(pc);
    // The word rides on the IPC frame itself, or that frame is a TF2 without data, or choose()
    // picks. In the first case end() - 2 is the word, as word and PC were pushed last.
    size_t variant = pick(0, 2);
    if (variant == 0) {
      emit(IPC, groups_.end() - 2);
    } else if (variant == 1) {
      out_.tf2(IPC);
      note("IPC");
    } else {
      emit(IPC, groups_.end());
    }
    sync_in_ = config_.dense_syncs ? pick(1, 8) : pick(8, 50);
  }

  void execute(Kind k) {
    uint32_t opcode = trace_.program[index_of(pc_)];
    uint32_t inscomp = k == LOAD ? IL : k == STORE ? IS : I;
    if (after_taken_) inscomp += 4;
    // Targets of BEQ and JUMP follow from the opcode; only a JR target has to be sent as a PC. All
    // sync parts must be gone first, so that their pieces are not mixed with the target's.
    bool register_jump_target = after_taken_ && branch_kind_ == JR;
    if (register_jump_target)
      stall_while([](const Group &g) { return g.kind == SYNC_WORD || g.kind == SYNC_PC; });
    while (after_taken_ && any_sync_part_started()) stall();
    size_t truth = kNever;
    if (decodable_) truth = add_truth(pc_, opcode);
    ++trace_.instructions;
    if (k == LOAD || k == STORE) add_access(k == LOAD, opcode, truth);
    if (!register_jump_target) {
      emit(inscomp, groups_.end());
      return;
    }
    // The target rides on the branch frame, its other pieces right after.
    Group target = new_group(BRANCH_PC, truth, out_.frames());
    target.pieces = pieces_of(TPC, pc_, true, false);
    if (truth != kNever) ++seg_.open_groups[truth];
    // At the front, so that choose() sends its remaining piece on the very next frame.
    groups_.push_front(target);
    emit(inscomp, groups_.begin());
  }

  void add_access(bool load, uint32_t opcode, size_t truth) {
    // Bits 2 and 4 select load and store addresses, 8 and 16 load and store values, the layout
    // random_config() makes and items() reads.
    uint32_t address_bit = load ? 2 : 4, value_bit = load ? 8 : 16;
    bool traced_address = config_.address_capture & address_bit, traced_value = config_.value_capture & value_bit;
    int kind = load ? 0 : 1;
    uint32_t size = access_size(opcode);
    uint32_t address = base_valid_[kind] && chance(0.5) ? last_address_[kind] + size * uint32_t(pick(0, 40))
                                                         : kDataBase + (word32() & 0x00FFFFFC);
    uint64_t value = size == 4 ? word32() : low_bits(word32(), int(size * 8));
    if (load) ++trace_.loads;
    Access a;
    a.load = load;
    a.traced_value = traced_value;
    a.epoch = epoch_;
    // A load's value may be up to 24 frames late, which lets values leave out of order; a store's
    // is ready at once.
    a.value_ready = out_.frames() + (load ? pick(0, 24) : 0);
    accesses_.push_back(a);
    size_t index = accesses_.size() - 1;
    if (traced_address) {
      Group g = new_group(ADDRESS, truth, out_.frames(), index);
      // Unsigned, so a step backwards wraps to a huge difference. The 16-bit bus then sends the
      // full address, while the 32-bit bus can carry the wrapped difference.
      uint32_t delta = address - last_address_[kind];
      bool relative = truth != kNever && base_valid_[kind] && (config_.bus32 || delta <= 0xFFFF) && chance(0.5);
      g.pieces = relative ? pieces_of(load ? TLA : TSA, delta, false, true)
                          : pieces_of(load ? TLA : TSA, address, true, false);
      // Bases are kept per kind and only for decodable accesses, since a decoder could not have
      // seen an earlier address.
      if (truth != kNever) {
        base_valid_[kind] = true;
        last_address_[kind] = address;
        ++seg_.open_groups[truth];
      }
      groups_.push_back(g);
    }
    if (traced_value) {
      Group g = new_group(VALUE, truth, a.value_ready, index);
      g.pieces = pieces_of(TD, value, true, true);
      if (truth != kNever) ++seg_.open_groups[truth];
      groups_.push_back(g);
    }
    if (truth == kNever || (config_.address_capture | config_.value_capture) == 0) return;
    // Bit 0x10 means no address and bit 0x08 no value; the low bits are 1 for a load and 2 for a
    // store. A load with both traced gives 01, with the address only 09; a store with the value
    // only gives 12. With some capture on, an access with neither still gets a line.
    uint32_t access = 0x18 + (load ? 1 : 2) - (traced_address ? 0x10 : 0) - (traced_value ? 0x08 : 0);
    char line[80];
    snprintf(line, sizeof line, "%02x %08x %u %08x", access, traced_address ? address : 0, size,
             traced_value ? unsigned(value) : 0);
    seg_.segment.instructions[truth].data = line;
  }

  void advance(Kind k) {
    uint32_t opcode = trace_.program[index_of(pc_)];
    uint32_t next = pc_ + 4;
    after_taken_ = false;
    // A branch takes effect after its delay slot: the branch stores taken_ and target_, the next
    // call moves pc_ there, and after_taken_ then marks the target for one instruction.
    if (in_delay_slot_) {
      in_delay_slot_ = false;
      if (taken_) {
        next = target_;
        after_taken_ = true;
      }
    } else if (is_branch_kind(k)) {
      in_delay_slot_ = true;
      branch_kind_ = k;
      taken_ = k != BEQ || chance(0.5);
      if (k == BEQ) target_ = pc_ + 4 + uint32_t(int32_t(int16_t(opcode & 0xFFFF)) * 4);
      if (k == JUMP) target_ = (pc_ & 0xF0000000) | ((opcode & 0x03FFFFFF) << 2);
      if (k == JR) target_ = random_code_address(48);
    }
    pc_ = next;
  }

  void finish() {
    // Drains the queue and waits for untraced loads too, so that the last segment is complete and
    // all of it can be required.
    for (size_t guard = 0; !groups_.empty() || outstanding_loads() > 0; ++guard) {
      if (guard > 5000) abort();
      stall();
    }
    for (int n = 0; n < 12; ++n) out_.tf2(NI);
    close_segment(false);
  }

  const Group *noted_ = nullptr;
  const Piece *noted_piece_ = nullptr;
  uint32_t noted_order_ = 0;
  std::mt19937_64 rng_;
  ModelConfig config_;
  ModelTrace trace_;
  std::vector<int> kinds_;
  int width_;
  FrameStream out_;
  std::deque<Group> groups_;
  std::vector<Access> accesses_;
  OpenSegment seg_;
  uint32_t pc_ = 0;
  bool in_delay_slot_ = false, taken_ = false, after_taken_ = false;
  Kind branch_kind_ = ALU;
  uint32_t target_ = 0;
  // Number of syncs so far; groups and accesses keep the value from their creation.
  uint32_t epoch_ = 0;
  bool sync_done_ = true;
  bool decodable_ = false;
  size_t sync_in_ = 0;
  size_t last_overflow_ = 0;
  // Index 0 is for loads and 1 for stores.
  bool base_valid_[2] = {false, false};
  uint32_t last_address_[2] = {0, 0};
};

// Whether got is a prefix of want at least `required` long; else the
// first line where they part.
std::string prefix_difference(const char *what, size_t segment, const std::vector<std::string> &got,
                              const std::vector<std::string> &want, size_t required) {
  char head[96];
  snprintf(head, sizeof head, "%s of segment %zu: ", what, segment);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i >= want.size()) return head + ("extra at " + std::to_string(i) + ": " + got[i]);
    if (got[i] != want[i])
      return head + ("at " + std::to_string(i) + " got '" + got[i] + "' want '" + want[i] + "'");
  }
  // required never exceeds want.size(), so want[got.size()] exists here.
  if (got.size() < required)
    return head + ("only " + std::to_string(got.size()) + " of the " + std::to_string(required) +
                   " that must be there; next '" + want[got.size()] + "'");
  return "";
}

// Texts of one kind: each decoded one is one of the trace's, and each
// segment's required ones are there. User-trace words are written as their
// frames arrive, so in order; a counter value is written when its frame is
// handled or dropped, and an NI frame behind a waiting one is dropped first.
std::string text_difference(const char *what, const ModelTrace &t, const std::vector<std::string> &got,
                            bool user) {
  size_t g = 0;
  std::multiset<std::string> unmatched(got.begin(), got.end());
  for (size_t s = 0; s < t.segments.size(); ++s) {
    const TruthSegment &seg = t.segments[s];
    const std::vector<std::string> &want = user ? seg.user_texts : seg.counter_texts;
    size_t required = user ? seg.user_required : seg.counter_required;
    for (size_t i = 0; i < want.size(); ++i) {
      // A text that is not required may be missing without using up a decoded one. With A, B, C
      // wanted, one required and A, C decoded, B is skipped and C still matches.
      bool found = user ? g < got.size() && got[g] == want[i] : unmatched.count(want[i]) > 0;
      if (found && user) ++g;
      // Erasing by iterator removes a single copy; erasing by value would drop equal counter
      // values as well.
      if (found && !user) unmatched.erase(unmatched.find(want[i]));
      if (!found && i < required)
        return std::string(what) + " of segment " + std::to_string(s) + ": missing '" + want[i] + "'";
    }
  }
  if (user && g < got.size()) return std::string(what) + ": unexpected '" + got[g] + "'";
  if (!user && !unmatched.empty()) return std::string(what) + ": unexpected '" + *unmatched.begin() + "'";
  return "";
}

}  // namespace

// Formats are told apart from the lowest bit up: TF2 starts with a 1, TF3 and TF4 with two zero
// bits, and TF5 and TF6 with 0, 1 and then a 1 or a 0.
void FrameStream::tf2(uint32_t inscomp) { frames_.push_back({1 | (uint64_t(inscomp) << 1), 4}); }

void FrameStream::tf3(uint32_t inscomp, uint32_t ttype, uint64_t ad, bool tend, bool tmode, bool counter) {
  uint64_t v = (uint64_t(inscomp) << 2) | (uint64_t(ttype) << 5) | (uint64_t(tend) << 8) | (uint64_t(tmode) << 9) |
               (low_bits(ad, width_) << 10);
  // With counter trace on, each TF3 frame is one bit longer, whether or not it holds a counter
  // value: 27 bits instead of 26 on the 16-bit bus.
  if (counter_trace_ && counter) v |= uint64_t(1) << (10 + width_);
  frames_.push_back({v, 10 + width_ + (counter_trace_ ? 1 : 0)});
}

void FrameStream::tf4(uint32_t inscomp, uint64_t ad, uint32_t data_order) {
  // The first ten bits are those of a TF3 frame of type TD with tend set, which frame_with() never
  // sends as TF3. The order follows at bit 10 and pushes the data up to bit 14.
  uint64_t v = (uint64_t(inscomp) << 2) | (uint64_t(TD) << 5) | (1u << 8) | (1u << 9) |
               (uint64_t(data_order & 15) << 10) | (low_bits(ad, width_) << 14);
  frames_.push_back({v, 14 + width_});
}

void FrameStream::tf5() { frames_.push_back({6, 3}); }

void FrameStream::overflow_tf6() { frames_.push_back({2 | (15u << 3) | (1u << 7), 15}); }

std::vector<uint8_t> FrameStream::raw(size_t *word_count) const {
  std::vector<uint8_t> raw;
  size_t fi = 0, words = 0;
  uint64_t rest = 0;
  int rest_bits = 0;
  while (fi < frames_.size() || rest_bits > 0) {
    // The rest of a split frame comes first and is padded to whole groups of four bits; the low
    // four bits of the word hold that number of groups plus one. With 27-bit frames the third has
    // room for 2 bits, so 25 are left over: wrap is 28, the field is 8, and the next frame starts
    // at bit 36.
    int wrap = (rest_bits + 3) / 4 * 4;
    uint64_t w = uint64_t(wrap / 4 + 1);  // source 0 in bits 4-7
    int pos = 8;
    if (rest_bits > 0) {
      w |= low_bits(rest, rest_bits) << pos;
      pos += wrap;
      rest_bits = 0;
    }
    while (pos < 64 && fi < frames_.size()) {
      const Frame &f = frames_[fi++];
      int room = 64 - pos;
      if (f.length <= room) {
        w |= low_bits(f.bits, f.length) << pos;
        pos += f.length;
      } else {
        w |= low_bits(f.bits, room) << pos;
        // The longest frame has 46 bits and at least one fits here, so the rest fits into the next
        // word.
        rest = f.bits >> room;
        rest_bits = f.length - room;
        pos = 64;
      }
    }
    // The upper half goes first, each half with its lowest byte first: 0x1122334455667788 becomes
    // 44 33 22 11 88 77 66 55.
    uint32_t halves[2] = {uint32_t(w >> 32), uint32_t(w)};
    for (uint32_t h : halves)
      for (int b = 0; b < 4; ++b) raw.push_back(uint8_t(h >> (8 * b)));
    ++words;
  }
  *word_count = words;
  return raw;
}

std::string ModelConfig::items() const {
  static const char *const choices[] = {"Off", "Loads", "Stores", "Loads and Stores"};
  std::string s = std::string("Has 32 bit AD bus=") + (bus32 ? "On" : "Off") + "\n";
  // The shifts turn the capture bits into an index into choices, so address_capture 6 gives 3,
  // "Loads and Stores".
  s += std::string("Data Address Capture=") + choices[(address_capture >> 1) & 3] + "\n";
  s += std::string("Data Value Capture=") + choices[(value_capture >> 3) & 3] + "\n";
  s += std::string("Performance Counter Trace Enable=") + (counter_trace ? "On" : "Off") + "\n";
  return s;
}

std::string ModelConfig::describe() const {
  char text[128];
  snprintf(text, sizeof text, "%d-bit bus, address capture %u, value capture %u, counter trace %s%s", bus32 ? 32 : 16,
           address_capture, value_capture, counter_trace ? "on" : "off", dense_syncs ? ", dense syncs" : "");
  return text;
}

ModelConfig random_config(uint64_t seed) {
  // CoreModel seeds its generator with the plain seed, so the constant keeps the configuration
  // from being drawn from the same sequence as the trace.
  std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
  ModelConfig c;
  c.bus32 = rng() & 1;
  c.address_capture = uint32_t(rng() % 4) * 2;
  c.value_capture = uint32_t(rng() % 4) * 8;
  c.counter_trace = rng() & 1;
  c.dense_syncs = rng() % 3 == 0;
  return c;
}

ModelTrace generate_model_trace(uint64_t seed, const ModelConfig &config, size_t instructions) {
  return CoreModel(seed, config).run(instructions);
}

std::string model_differences(const ModelTrace &t, const DecodedRecords &got) {
  // The decoded instructions with their data lines, cut at the overflows.
  std::vector<std::string> entries;
  std::vector<std::string> data_of(got.instructions.size());
  for (size_t d = 0; d < got.data.size(); ++d) {
    // A count of instructions, not an index: data after 3 instructions belongs to entry 2. Zero or
    // a second packet for one instruction is a difference.
    size_t after = got.data_after[d];
    if (after == 0 || !data_of[after - 1].empty())
      return "data packet " + std::to_string(d) + " after no instruction or a second one: " + got.data[d];
    data_of[after - 1] = got.data[d];
  }
  std::vector<size_t> cuts;
  for (const std::string &e : got.events) {
    unsigned event = 0;
    size_t after = 0;
    if (sscanf(e.c_str(), "%u after %zu", &event, &after) != 2 || event != 2) return "unexpected event " + e;
    cuts.push_back(after);
  }
  if (cuts.size() != t.overflows)
    return std::to_string(cuts.size()) + " overflow events for " + std::to_string(t.overflows) + " overflows";
  // Each overflow closes a segment and finish() closes the last, so one more cut gives every
  // segment its end. Overflows after 10 and 25 of 40 instructions give entries 0-9, 10-24 and
  // 25-39.
  cuts.push_back(got.instructions.size());
  size_t from = 0;
  for (size_t s = 0; s < t.segments.size(); ++s) {
    const TruthSegment &seg = t.segments[s];
    std::vector<std::string> got_lines, want_lines;
    for (size_t i = from; i < cuts[s]; ++i)
      got_lines.push_back(got.instructions[i] + (data_of[i].empty() ? "" : " | " + data_of[i]));
    for (const TruthInstruction &w : seg.instructions)
      want_lines.push_back(w.line + (w.data.empty() ? "" : " | " + w.data));
    // Data is joined to its instruction's line, so a missing or wrong data packet shows up as a
    // difference at that instruction.
    std::string d = prefix_difference("instructions", s, got_lines, want_lines, seg.required);
    if (!d.empty()) return d;
    from = cuts[s];
  }
  std::vector<std::string> user, counter;
  for (const std::string &text : got.texts) {
    if (text.rfind("User Trace ", 0) == 0) {
      user.push_back(text);
    } else if (text.rfind("Performance Counter Value: ", 0) == 0) {
      counter.push_back(text);
    } else if (text != "EOB") {
      return "unexpected text '" + text + "'";
    }
  }
  std::string d = text_difference("user-trace words", t, user, true);
  if (d.empty()) d = text_difference("counter values", t, counter, false);
  return d;
}

}  // namespace pdtrace_model
