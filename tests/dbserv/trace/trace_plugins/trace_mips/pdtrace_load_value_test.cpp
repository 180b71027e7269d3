// Each load gets the value it read. Values come back out of order, each
// with its data order (how many older loads' values are still to come), on
// a 16-bit bus in pieces of which only the last carries the data order.
// Loads pending at a synchronisation have their values arrive after the
// sync, where no instruction frame claims them: the sync's TMOAS word counts
// them and the decoder sets that many of the oldest values aside. Each trace
// below once gave a load another load's value, or none (event 43); each is
// decoded whole and in the ways a trace server stops it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

using namespace pdtrace_test;

const uint32_t BASE = 0x00400000, RESYNC = 0x00401000;
const uint32_t LW = 0x8D280004;  // lw t0, 4(t1)
const uint32_t PROGRAM_WORDS = 0x1000;

// A trace of instructions from BASE on, built frame by frame; the program
// holds a load wherever a load frame is added.
struct LoadTrace {
  explicit LoadTrace(uint32_t bus) : bus_bits(bus) {}
  uint32_t bus_bits;
  std::vector<Frame> frames;
  std::vector<uint32_t> program = std::vector<uint32_t>(PROGRAM_WORDS, 0);
  uint32_t pc = BASE;  // of the next instruction

  // Most significant piece first, the count of a SYNC word in its first.
  void word(uint32_t inscomp, uint32_t ttype, uint32_t value, uint32_t width) {
    if (width > bus_bits) frames.push_back(tf3(inscomp, ttype, value >> 16, 16, false));
    frames.push_back(tf3(width > bus_bits ? (uint32_t)NI : inscomp, ttype, value, bus_bits));
  }
  // An IPC at `at` whose TMOAS counts `pending` loads, on the IPC frame
  // itself or on an NI frame after a TF2 IPC.
  void sync(uint32_t at, uint32_t pending, bool on_the_ipc = true) {
    pc = at;
    uint32_t tmoas = 0x8000 | pending << 16, width = pending != 0 ? 32 : 16;
    if (on_the_ipc) {
      word(IPC, TMOAS, tmoas, width);
    } else {
      frames.push_back(tf2(IPC));
      word(NI, TMOAS, tmoas, width);
    }
    word(NI, TPC, at, 32);
    pc += 4;
  }
  void instructions(int n) {
    for (int i = 0; i < n; ++i) frames.push_back(tf2(I));
    pc += 4 * n;
  }
  void load() {
    program[(pc - BASE) / 4] = LW;
    frames.push_back(tf2(IL));
    pc += 4;
  }
  // A load whose value rides on its own frame.
  void load(uint32_t v, uint32_t data_order) {
    program[(pc - BASE) / 4] = LW;
    value(v, IL, data_order);
    pc += 4;
  }
  // A 32-bit value whose first piece rides on a frame of `inscomp` (an I
  // frame is an instruction), the rest on NI frames; its data order counts
  // the older loads whose values are still to come.
  void value(uint32_t v, uint32_t inscomp = NI, uint32_t data_order = 0) {
    if (bus_bits == 16) frames.push_back(tf3(inscomp, TD, v >> 16, 16, false));
    frames.push_back(tf4(bus_bits == 16 ? (uint32_t)NI : inscomp, v, bus_bits, data_order));
    if (inscomp == I) pc += 4;
  }
  // Two loads, each value right behind its load, then plain instructions.
  void two_loads() {
    for (uint32_t v : {0x11110001u, 0x22220002u}) {
      load();
      value(v);
    }
    instructions(12);
  }
  void idle(int n) {
    for (int i = 0; i < n; ++i) frames.push_back(tf2(NI));
  }
  void overflow() { frames.push_back(Frame{6, 3}); }
};

bool has_event(const Records &r, uint32_t event) {
  for (const std::string &e : r.events)
    if (e.compare(0, std::to_string(event).size() + 1, std::to_string(event) + " ") == 0) return true;
  return false;
}

struct Case {
  const char *what;
  void (*build)(LoadTrace *t);
  std::vector<std::string> data;  // what the loads read ("19 ...": their value never came)
  bool narrow_only;               // the shape needs values in pieces
};

// Decodes each case's trace on both buses (or the 16-bit one only).
void expect_loads_read(const Case *cases, size_t count) {
  for (const Case *c = cases; c != cases + count; ++c) {
    for (uint32_t bus_bits : {32u, 16u}) {
      if (c->narrow_only && bus_bits == 32) continue;
      LoadTrace t(bus_bits);
      c->build(&t);
      std::string items = std::string("Data Value Capture=Loads\nHas 32 bit AD bus=") + (bus_bits == 32 ? "On" : "Off");
      std::vector<uint8_t> raw = raw_bytes(pack_frames(t.frames, 0, 4));
      Records r;
      std::string what = std::string(c->what) + ", " + std::to_string(bus_bits) + "-bit bus";
      EXPECT_EQ(differences_from_whole(items, BASE, t.program, raw, stop_ways(raw.size() / 8, false), &r), "") << what;
      EXPECT_EQ(r.data, c->data) << what;
      bool missing = false;  // a value that never came
      for (const std::string &d : c->data) missing |= d.compare(0, 2, "19") == 0;
      EXPECT_EQ(has_event(r, 43), missing) << what;
      EXPECT_FALSE(has_event(r, 45)) << what;  // no value left over
      EXPECT_FALSE(has_event(r, 31)) << what;  // no instruction lost
    }
  }
}

const Case OUT_OF_ORDER[] = {
    {"values of younger loads before older ones', one on its load's own frame",
     [](LoadTrace *t) {
       t->sync(BASE, 0);
       t->load();  // A, its value late
       t->load(0xBBBB0002, 1);  // B, its value on its own frame, A's to come
       t->load();               // C, late
       t->load();               // D, late
       t->value(0xDDDD0004, NI, 2);  // A's and C's to come
       t->value(0xAAAA0001);
       t->value(0xCCCC0003);
       t->instructions(12);
     },
     {"11 00000000 4 aaaa0001", "11 00000000 4 bbbb0002", "11 00000000 4 cccc0003", "11 00000000 4 dddd0004"},
     false},
    {"a younger load's value in two pieces before the older one's",
     [](LoadTrace *t) {
       t->sync(BASE, 0);
       t->load();  // A, late
       t->load();
       t->value(0xBBBB0002, NI, 1);
       t->value(0xAAAA0001);
       t->instructions(12);
     },
     {"11 00000000 4 aaaa0001", "11 00000000 4 bbbb0002"},
     true},
};

// The trace ends before an older load's value comes: the values of the
// younger loads counted it, and are theirs all the same.
const Case NEVER_COMING[] = {
    {"a younger load's value before an older one's that never comes",
     [](LoadTrace *t) {
       t->sync(BASE, 0);
       t->load();
       t->load();
       t->value(0xBBBB0002, NI, 1);
       t->instructions(3);
     },
     {"19 00000000 4 00000000", "11 00000000 4 bbbb0002"},
     false},
    {"a load after a sync whose pending load's value never comes",
     [](LoadTrace *t) {
       t->sync(BASE, 1);
       t->instructions(1);
       t->load();
       t->value(0xBBBB0002, NI, 1);
       t->instructions(3);
     },
     {"11 00000000 4 bbbb0002"},
     false},
};

TEST(PDtraceLoadValues, ValuesThatNeverComeAreNotWaitedFor) {
  expect_loads_read(NEVER_COMING, sizeof NEVER_COMING / sizeof *NEVER_COMING);
}

TEST(PDtraceLoadValues, EachLoadGetsItsValueOutOfOrder) {
  expect_loads_read(OUT_OF_ORDER, sizeof OUT_OF_ORDER / sizeof *OUT_OF_ORDER);
}

const std::vector<std::string> TWO_LOADS = {"11 00000000 4 11110001", "11 00000000 4 22220002"};

const Case PENDING[] = {
    {"a pending value reaching the front of the queue alone",
     [](LoadTrace *t) {
       t->sync(BASE, 1);
       t->instructions(12);
       t->value(0xAAAA0001);  // the pending load's
       t->instructions(1);
       t->load();
       t->value(0x12345678, I);
       t->instructions(12);
     },
     {"11 00000000 4 12345678"},
     false},
    {"a two-piece pending value whose first piece reaches the front before its last arrives",
     [](LoadTrace *t) {
       t->sync(BASE, 1);
       t->instructions(12);
       if (t->bus_bits == 16) t->frames.push_back(tf3(NI, TD, 0xAAAA, 16, false));
       t->instructions(2);
       t->frames.push_back(tf4(NI, 0x0001, t->bus_bits));  // its last piece
       t->instructions(1);
       t->two_loads();
     },
     TWO_LOADS,
     false},
    {"a pending value out of order in the sync's look-ahead, the older one after it",
     [](LoadTrace *t) {
       t->sync(BASE, 2, false);
       t->value(0xAAAA0002, NI, 1);  // the younger pending load's: one older still to come
       t->instructions(10);
       t->value(0xAAAA0001);
       t->instructions(1);
       t->load();
       t->value(0x12345678);
       t->instructions(12);
     },
     {"11 00000000 4 12345678"},
     false},
    {"a count in two pieces after a TF2 IPC, then a sync with one on its IPC frame",
     [](LoadTrace *t) {
       t->sync(BASE, 1, false);
       t->value(0xAAAA0001);
       t->instructions(1);
       t->load();
       t->sync(t->pc, 1);  // in sync: its count is the load's, which waits anyway
       t->value(0x12345678);
       t->instructions(12);
     },
     {"11 00000000 4 12345678"},
     true},
    {"a count on the sync's own IPC frame with a later sync in its look-ahead",
     [](LoadTrace *t) {
       t->sync(BASE, 0);
       t->instructions(2);
       t->idle(22);
       t->overflow();
       t->sync(RESYNC, 0);
       t->instructions(1);
       t->load();  // its value comes after the next sync, which counts it
       t->instructions(1);
       t->sync(t->pc, 1);
       t->value(0xAAAA0001);
       t->instructions(12);
     },
     {"11 00000000 4 aaaa0001"},
     false},
    {"a count left from before an overflow",
     [](LoadTrace *t) {
       t->sync(BASE, 1);  // the pending value is lost in the overflow
       t->instructions(3);
       t->idle(22);
       t->overflow();
       t->sync(RESYNC, 0);
       t->instructions(1);
       t->two_loads();
     },
     TWO_LOADS,
     false},
    {"a count left from before an overflow, in sync again on a branch frame",
     [](LoadTrace *t) {
       t->sync(BASE, 1);
       t->instructions(3);
       t->idle(22);
       t->overflow();
       t->word(IB, TMOAS, 0, 16);  // no SYNC word: it counts nothing
       t->word(NI, TPC, RESYNC, 32);
       t->pc = RESYNC + 4;
       t->load();
       t->value(0x11110001);
       t->instructions(12);
     },
     {"11 00000000 4 11110001"},
     false},
    {"a surplus SYNC word counting none before the sync's own, which counts one",
     [](LoadTrace *t) {
       t->frames.push_back(tf2(IPC));
       t->word(NI, TMOAS, 0x8000, 16);  // the surplus word, set aside with the first PC two frames on
       t->word(NI, TMOAS, 0x8000 | 1 << 16, 32);
       t->word(NI, TPC, 0x1234, 16);
       t->word(NI, TPC, BASE, 32);
       t->pc = BASE + 4;
       t->value(0xAAAA0001);  // the pending load's
       t->instructions(1);
       t->load();
       t->value(0x12345678);
       t->instructions(12);
     },
     {"11 00000000 4 12345678"},
     false},
};

TEST(PDtraceLoadValues, EachLoadAfterASyncGetsTheValueItRead) {
  expect_loads_read(PENDING, sizeof PENDING / sizeof *PENDING);
}

// The state between chunks, mid-trace: a cookie the decoder writes after
// the first `cut` words of a case's trace on a 16-bit bus, and the records
// of decoding the rest from a cookie text.
struct CookieCut {
  std::string items;
  LoadTrace trace{16};
  std::vector<uint8_t> raw;
  explicit CookieCut(const Case &c) : items("Data Value Capture=Loads\nHas 32 bit AD bus=Off") {
    c.build(&trace);
    raw = raw_bytes(pack_frames(trace.frames, 0, 4));
  }
  size_t words() const { return raw.size() / 8; }
  void start(DecodeHarness *h) const {
    ASSERT_TRUE(h->setItems(items));
    h->configure();
    h->setProgram(BASE, trace.program, false);
  }
  std::string cookieAt(size_t cut) const {
    DecodeHarness h;
    start(&h);
    h.decodeChunk(raw.data(), cut, true, false);
    return h.cookie;
  }
  Records restAfter(size_t cut, const std::string &cookie) const {
    DecodeHarness h;
    start(&h);
    h.cookie = cookie;
    h.decodeChunk(raw.data() + cut * 8, words() - cut, false, true);
    return records_of(h.packets);
  }
};

// Cookies saved mid-trace by an earlier version of the decoder, with loads
// pending at a sync, values set aside and first pieces held ("@ case cut",
// then the cookie text), from the cases above: the decoder writes the same
// cookie at that word, and the rest decodes from either alike.
TEST(PDtraceLoadValues, SavedCookiesRestoreAndDecodeTheSame) {
  std::ifstream file(PENDING_COOKIES);
  ASSERT_TRUE(file.good()) << PENDING_COOKIES;
  std::vector<std::pair<std::string, std::string>> saved;  // "case cut", cookie
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, 2, "@ ") == 0)
      saved.push_back({line.substr(2), ""});
    else if (!saved.empty())
      saved.back().second += (saved.back().second.empty() ? "" : "\n") + line;
  }
  ASSERT_FALSE(saved.empty());
  for (const auto &entry : saved) {
    size_t index = 0, cut = 0;
    ASSERT_EQ(sscanf(entry.first.c_str(), "%zu %zu", &index, &cut), 2) << entry.first;
    ASSERT_LT(index, sizeof PENDING / sizeof *PENDING) << entry.first;
    CookieCut c(PENDING[index]);
    ASSERT_LT(cut, c.words()) << entry.first;
    std::string own = c.cookieAt(cut);
    while (!own.empty() && own.back() == '\n') own.pop_back();
    EXPECT_EQ(own, entry.second) << PENDING[index].what << ", cut at word " << cut;
    Records from_saved = c.restAfter(cut, entry.second);
    EXPECT_TRUE(from_saved == c.restAfter(cut, own)) << PENDING[index].what << ", cut at word " << cut;
    EXPECT_FALSE(from_saved.instructions.empty()) << PENDING[index].what << ", cut at word " << cut;
  }
}

// A branch frame may carry data that is not its own (a user-trace word, a
// counter value) while its next instruction is a sync whose SYNC word, on a
// 16-bit bus with a pending count, comes in two pieces. The branch frame
// never takes that word, whole or in pieces: it is reported at its own
// target and the sync is not lost.
const uint32_t JUMP_TARGET = 0x0040004C, SYNC_AT = 0x00402000;
const uint32_t J_TO_TARGET = 0x08000000 | (JUMP_TARGET >> 2 & 0x03FFFFFF);
const uint32_t COUNTER = 8;  // not a TType: the frame carries a counter value

// With counter values traced every TF3 frame has one more bit, the flag
// that says whether it carries a counter value.
Frame with_counter_flag(Frame f, bool flag) {
  bool tf3 = (f.bits & 3) == 0 && (f.bits & 0x1E3) != 0x180;
  if (!tf3) return f;
  return Frame{f.bits | (uint64_t)flag << f.length, f.length + 1};
}

struct RidingCase {
  const char *what;
  uint32_t riding;        // TType of the user-trace word, or COUNTER
  bool load_before_jump;  // its value is pending at the sync when the count is not 0
  bool load_at_target;    // the branch frame is an ILB, its value pending likewise
  bool tf2_ipc;           // the SYNC word comes on NI frames after a TF2 IPC
};

const RidingCase RIDING[] = {
    {"a user-trace word (TType 6) on an IB", 6, false, false, false},
    {"a user-trace word (TType 7) on an IB", 7, false, false, false},
    {"a counter value on an IB", COUNTER, false, false, false},
    {"a user-trace word on an IB, a load before the jump", 6, true, false, false},
    {"a user-trace word on an ILB", 6, false, true, false},
    {"a user-trace word on an ILB, the sync on a TF2 IPC", 6, false, true, true},
};

// The frame at JUMP_TARGET: a frame of `inscomp` carrying `riding` (a
// user-trace word's TType, COUNTER, LOAD_VALUE, or NOTHING). Returns its
// index.
const uint32_t NOTHING = 0;
const uint32_t LOAD_VALUE = 9;  // not a TType: the frame carries an older load's value
const uint32_t OLDER_VALUE = 0xAAAA0001;
size_t branch_frame(LoadTrace *t, uint32_t inscomp, uint32_t riding) {
  t->pc = JUMP_TARGET + 4;
  size_t at = t->frames.size();
  if (riding == LOAD_VALUE)
    t->value(OLDER_VALUE, inscomp);
  else if (riding == NOTHING)
    t->frames.push_back(tf2(inscomp));
  else
    t->frames.push_back(tf3(inscomp, riding == COUNTER ? 0 : riding, 0x1234, t->bus_bits));
  return at;
}

// Decodes a case's trace whole and in the ways a trace server stops it; a
// counter value rides on the frame at riding_at.
Records decode_riding(const LoadTrace &t, uint32_t riding, size_t riding_at, bool loads, const std::string &what) {
  std::string items = std::string("Has 32 bit AD bus=") + (t.bus_bits == 32 ? "On" : "Off");
  if (loads) items += "\nData Value Capture=Loads";
  std::vector<Frame> frames = t.frames;
  if (riding == COUNTER) {
    items += "\nPerformance Counter Trace Enable=On";
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = with_counter_flag(frames[i], i == riding_at);
  }
  std::vector<uint8_t> raw = raw_bytes(pack_frames(frames, 0, 4));
  Records r;
  EXPECT_EQ(differences_from_whole(items, BASE, t.program, raw, stop_ways(raw.size() / 8, false), &r), "") << what;
  return r;
}

// The PCs a case's trace reports: BASE to the jump's delay slot, the
// jump's target, then `count` from `then` on.
std::vector<std::string> riding_pcs(uint32_t then = SYNC_AT, uint32_t count = 13) {
  std::vector<uint32_t> pcs = {BASE, BASE + 4, BASE + 8, BASE + 12, BASE + 16, JUMP_TARGET};
  for (uint32_t k = 0; k < count; ++k) pcs.push_back(then + 4 * k);
  std::vector<std::string> lines;
  for (uint32_t pc : pcs) {
    char line[16];
    snprintf(line, sizeof line, "%08x", pc);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> pcs_of(const Records &r) {
  std::vector<std::string> got;
  for (const std::string &line : r.instructions) got.push_back(line.substr(0, 8));
  return got;
}

// The trace of a case: a sync, a jump to JUMP_TARGET, the branch frame
// there, a sync at SYNC_AT whose word counts the pending loads (two when
// none is real), twelve instructions. Fills *data with what the loads read
// and returns the index of the branch frame.
size_t build_riding(const RidingCase &c, bool pending, LoadTrace *t, std::vector<std::string> *data) {
  const uint32_t before_value = OLDER_VALUE, target_value = 0xBBBB0002;
  t->sync(BASE, 0);
  if (c.load_before_jump) t->load(); else t->instructions(1);
  if (c.load_before_jump && !pending) t->value(before_value);
  t->instructions(1);
  t->program[(t->pc - BASE) / 4] = J_TO_TARGET;
  t->instructions(2);  // the jump and its delay slot
  if (c.load_at_target) t->program[(JUMP_TARGET - BASE) / 4] = LW;
  size_t riding_at = branch_frame(t, c.load_at_target ? (uint32_t)ILB : (uint32_t)IB, c.riding);
  if (c.load_at_target && !pending) t->value(target_value);
  uint32_t loads = (c.load_before_jump ? 1 : 0) + (c.load_at_target ? 1 : 0);
  t->sync(SYNC_AT, !pending ? 0 : loads != 0 ? loads : 2, !c.tf2_ipc);
  if (c.load_before_jump && pending) t->value(before_value);
  if (c.load_at_target && pending) t->value(target_value);
  t->instructions(12);
  if (c.load_before_jump) data->push_back("11 00000000 4 aaaa0001");
  if (c.load_at_target) data->push_back("11 00000000 4 bbbb0002");
  return riding_at;
}

TEST(PDtraceLoadValues, ABranchFrameNeverTakesASyncsWordWhateverItCarries) {
  for (const RidingCase &c : RIDING) {
    for (uint32_t bus_bits : {32u, 16u}) {
      for (bool pending : {false, true}) {
        LoadTrace t(bus_bits);
        std::vector<std::string> data;
        size_t riding_at = build_riding(c, pending, &t, &data);
        std::string what = std::string(c.what) + ", " + std::to_string(bus_bits) + "-bit bus, " +
                           (pending ? "loads pending" : "no load pending");
        Records r = decode_riding(t, c.riding, riding_at, c.load_before_jump || c.load_at_target, what);
        EXPECT_EQ(pcs_of(r), riding_pcs()) << what;
        EXPECT_EQ(r.data, data) << what;
        EXPECT_FALSE(has_event(r, 31)) << what;
        EXPECT_FALSE(has_event(r, 45)) << what;
        EXPECT_FALSE(has_event(r, 43)) << what;
      }
    }
  }
}

// A branch frame at a computed target carrying a user-trace word or a
// counter value, followed by idle cycles only and then a FIFO overflow: it
// has all its branch needs, so it is reported before the overflow, as a
// branch frame carrying nothing is.
const uint32_t BEQ_TO_TARGET = 0x10000000 | ((JUMP_TARGET - (BASE + 16)) >> 2 & 0xFFFF);  // beq zero, zero

struct BeforeOverflowCase {
  const char *what;
  uint32_t riding;  // TType of the user-trace word, COUNTER or NOTHING
  uint32_t branch;  // the opcode at BASE + 12
};

const BeforeOverflowCase BEFORE_OVERFLOW[] = {
    {"nothing on the IB after a jump", NOTHING, J_TO_TARGET},
    {"a user-trace word on the IB after a jump", 6, J_TO_TARGET},
    {"a counter value on the IB after a jump", COUNTER, J_TO_TARGET},
    {"a user-trace word on the IB after a taken BEQ", 7, BEQ_TO_TARGET},
    {"a counter value on the IB after a taken BEQ", COUNTER, BEQ_TO_TARGET},
};

TEST(PDtraceLoadValues, ABranchFrameCarryingDataIsReportedBeforeAnOverflow) {
  for (const BeforeOverflowCase &c : BEFORE_OVERFLOW) {
    for (uint32_t bus_bits : {32u, 16u}) {
      LoadTrace t(bus_bits);
      t.sync(BASE, 0);
      t.instructions(2);
      t.program[(t.pc - BASE) / 4] = c.branch;
      t.instructions(2);  // the branch and its delay slot
      size_t riding_at = branch_frame(&t, IB, c.riding);
      t.idle(22);
      t.overflow();
      t.sync(SYNC_AT, 0);
      t.instructions(12);
      std::string what = std::string(c.what) + ", " + std::to_string(bus_bits) + "-bit bus";
      Records r = decode_riding(t, c.riding, riding_at, false, what);
      EXPECT_EQ(pcs_of(r), riding_pcs()) << what;
      EXPECT_EQ(r.events, std::vector<std::string>{"2 after 6"}) << what;
      std::vector<std::string> texts;
      if (c.riding == COUNTER) texts = {"Performance Counter Value: 0x1234"};
      if (c.riding == 6 || c.riding == 7) texts = {"User Trace " + std::to_string(c.riding - 5) + ": 0x00001234"};
      texts.push_back("EOB");
      EXPECT_EQ(r.texts, texts) << what;
    }
  }
}

// The same branch frame followed by a TMOAS word that enters exception mode
// after its instruction: the word is not the branch frame's, whatever the
// frame carried (an older load's value taken from it included), so the
// interrupt is reported after the instruction at the target.
const uint32_t EXCEPTION_MODE = 0x0100;

TEST(PDtraceLoadValues, AModeWordAfterABranchFrameIsNotTheBranchFrames) {
  for (uint32_t riding : {NOTHING, LOAD_VALUE, 6u, COUNTER}) {
    for (uint32_t bus_bits : {32u, 16u}) {
      LoadTrace t(bus_bits);
      t.sync(BASE, 0);
      if (riding == LOAD_VALUE) t.load(); else t.instructions(1);
      t.instructions(1);
      t.program[(t.pc - BASE) / 4] = J_TO_TARGET;
      t.instructions(2);  // the jump and its delay slot
      size_t riding_at = branch_frame(&t, IB, riding);
      t.word(NI, TMOAS, EXCEPTION_MODE, 16);
      t.instructions(12);
      std::string what = "carrying " + std::to_string(riding) + ", " + std::to_string(bus_bits) + "-bit bus";
      Records r = decode_riding(t, riding, riding_at, riding == LOAD_VALUE, what);
      EXPECT_EQ(pcs_of(r), riding_pcs(JUMP_TARGET + 4, 12)) << what;
      EXPECT_EQ(r.events, std::vector<std::string>{"25 after 6"}) << what;
      std::vector<std::string> data;
      if (riding == LOAD_VALUE) data = {"11 00000000 4 aaaa0001"};
      EXPECT_EQ(r.data, data) << what;
    }
  }
}

}  // namespace
