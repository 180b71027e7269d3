// A second, independent reading of PDtrace data tracing, to check the
// decoder against what the core did rather than against itself: a core that
// executes loads, stores and plain instructions and knows each access's
// address and the value it really read or wrote, the frames its trace port
// sends (written from the frame formats alone: no code of the decoder or of
// the other test encoder), the trace words they pack into, and what a
// decoder must report. Tests script the core step by step; truth_trace
// draws a random run.
//
// The core's trace port, as the frame formats allow it: a data address or
// value rides on the frame of the cycle it leaves in (any instruction's
// frame that carries nothing else, or an NI frame), most significant piece
// first on a bus narrower than it. Addresses leave in program order, at
// once or some instructions late; absolute, or relative to the previous
// address of their kind. Load values come back when memory answers, out of
// order, each with its data order: how many older loads' values are still
// to come (it must fit the DataOrder field, so with narrow fields values
// wait). A store's value leaves with the store or later. A sync is an IPC
// whose TMOAS word (SYNC bit, and in bits 16-19 the loads whose values are
// still to come) and then PC follow, the TMOAS on the IPC frame itself or
// after it, and values may leave between the IPC and its TMOAS word (on the
// IPC frame itself when the TMOAS follows on an NI frame). User-trace words
// (TType 6 and 7) and, with "Performance Counter Trace Enable", counter
// values ride on any frame as well. A FIFO overflow (TF5 or TF6) loses
// frames; the next sync counts the loads still outstanding, those issued
// before the overflow included.
#ifndef PDTRACE_TRUTH_TRACE_H
#define PDTRACE_TRUTH_TRACE_H

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"

namespace pdtrace_truth {

const uint32_t TRUTH_BASE = 0x00400000;
const uint32_t TRUTH_WORDS = 512;  // instructions in the program

struct TruthConfig {
  uint32_t bus = 32;              // AD bus width, 16 or 32
  uint32_t order_bits = 4;        // "Data Order Bit Width", 0 to 7
  uint32_t source_bits = 4;       // 2 to 8, even
  bool load_addresses = false, store_addresses = false, load_values = true, store_values = false;
  // Filtered Data Mode: no capture configured, the core sends the address
  // and value of every access all the same (those its filter passes), and
  // a decoder prints them rather than matching them.
  bool filtered = false;
  // "Performance Counter Trace Enable": every TF3 frame carries the counter
  // flag after its AD field.
  bool perf_counters = false;
};

// One bit string of the trace: a frame, first bit in bit 0.
struct TruthFrame {
  uint64_t bits;
  uint32_t length;
};

// What a decoder must report for one executed instruction.
struct TruthRecord {
  uint32_t pc = 0;
  bool access = false;  // a data packet follows
  uint8_t code = 0;     // its access byte
  uint32_t address = 0, value = 0;
  uint8_t size = 0;
  bool value_missing = false;  // event 43: its value never reached the trace
  size_t own_frame = 0;        // the frame of its InsComp
  size_t frame = 0;            // the same, for a sync its PC's last frame
  size_t accesses_before = 0;  // accesses issued up to it, its own included
};

// The instructions between FIFO overflows. Before an overflow the decoder
// drops the frames it still holds: it must report the first
// `surely_reported` (those whose frames and data, and the data of every
// older access, came a sync's look-ahead before the overflow) and may report
// more; after the last overflow, all of them.
struct TruthSegment {
  std::vector<TruthRecord> records;
  size_t surely_reported = (size_t)-1;
  std::vector<pdtrace_test::RidingText> texts;  // in the order they rode
};

class TruthCore {
 public:
  explicit TruthCore(const TruthConfig &config, uint32_t seed = 1);

  // The program: opcodes from TRUTH_BASE on. A jump (J), a branch (BEQ,
  // taken or not as the core decides) or a register jump (JR, to where the
  // core decides; the PC rides on the frame at the target) goes after its
  // delay slot; the first instruction after a taken one completes as IB,
  // ILB or ISB.
  enum Kind {
    PLAIN, LOAD_WORD, LOAD_HALF, LOAD_BYTE, STORE_WORD, STORE_HALF, STORE_BYTE, JUMP, BRANCH, JUMP_REGISTER, KINDS
  };
  // target: the index a jump or branch goes to.
  void setKind(uint32_t index, Kind kind, uint32_t target = 0);
  const std::vector<uint32_t> &program() const { return program_; }

  // Loads issued before the trace begins: their values are still to come.
  void preload(uint32_t count, uint32_t width_bits = 32);
  // A sync at instruction `index` (a plain one): the IPC frame, with the
  // TMOAS word on it or (tmoas_on_ipc false) on an NI frame after a TF2 IPC,
  // then the PC. The TMOAS counts the loads still outstanding; while load
  // values are not traced, the loads in flight (a random count, or
  // in_flight when it is given).
  void sync(uint32_t index, bool tmoas_on_ipc, int in_flight = -1);
  // The same in two halves, so that data may leave between the TMOAS word
  // and the PC: the IPC and its TMOAS, then the PC.
  void syncStart(uint32_t index, bool tmoas_on_ipc, int in_flight = -1);
  void syncPc();
  // syncStart in two halves, so that data may leave between the IPC and its
  // TMOAS word: on the IPC frame itself (tmoas_on_ipc: the TMOAS then goes
  // on an NI frame) or after a TF2 IPC. The count is taken at the IPC.
  void syncIpc(uint32_t index, bool tmoas_on_ipc, int in_flight = -1);
  void syncTmoas();
  // A user-trace word (which: 1 or 2, TType 6 or 7) or a counter value
  // (with perf_counters) on the open instruction frame, else an NI frame.
  void userTrace(uint32_t which, uint32_t value);
  void counterValue(uint32_t value);
  // Executes the next instruction: its frame (IL/IS for an access with
  // anything captured, else I) is sent and stays open, so that the next
  // piece of data may ride on it. Returns the access's id (-1: none).
  int step();
  // Runs the next instruction without trace (its frame lost in an
  // overflow); its load value is still to come.
  int lose();
  // Sends the next address in program order; false when none waits.
  bool sendAddress(bool relative);
  // Sends an access's value: a load's (its data order counted now) or a
  // store's; false when it was sent already, its data order does not fit,
  // or an older store's value is still to go. With hold_last a value in
  // pieces keeps its last piece back until flushHeld (or the next value,
  // sync, overflow or the end): instruction frames and addresses may come
  // between, and the piece may ride on a later instruction's frame.
  bool sendValue(int id, bool hold_last = false);
  void flushHeld();
  // A load value that returns while the trace port overflows: it is gone.
  void dropValue(int id);
  void idle(uint32_t count);
  // A FIFO overflow frame (TF5, or a TF6 overflow message); the addresses
  // and store values not yet sent are lost with the frames.
  void overflow(bool tf6);
  // The trace ends: addresses still waiting go out; values not sent never
  // come.
  void finish();

  // The loads whose values are still to come, oldest first, and those of
  // all outstanding accesses (stores too) whose value may go now.
  std::vector<int> outstandingLoads() const;
  std::vector<int> sendableValues() const;
  size_t waitingAddresses() const { return address_queue_.size(); }
  uint32_t nextIndex() const { return next_; }
  // A jump or branch waits for its delay slot or its target.
  bool branchPending() const { return branch_ != NO_BRANCH; }
  bool accessIsStore(int id) const { return accesses_[id].store; }

  const TruthConfig &config() const { return config_; }
  const std::vector<TruthFrame> &frames() const { return frames_; }
  const std::vector<TruthSegment> &segments() const { return segments_; }
  // In Filtered Data Mode, the texts a decoder prints for the data sent.
  const std::vector<std::string> &texts() const { return texts_; }

 private:
  struct Access {
    bool store = false;
    uint32_t address = 0, value = 0, width = 32;
    bool value_sent = false, address_sent = false;
    size_t done = 0;      // the last frame of its traced address and value (NEVER: lost)
    long record = -1;     // in the current segment's records; -1: none
    size_t segment = 0;
  };
  // The index of the next instruction, after a taken jump or branch its
  // target (*after_taken set, and *after_register for a register jump).
  uint32_t advance(bool *after_taken, bool *after_register);
  void pushFrame(uint64_t bits, uint32_t length);
  // The next frame's InsComp: the open instruction frame's once, else NI.
  uint32_t takeInsComp();
  void closeFrame();
  void sendPieces(uint32_t ttype, uint32_t value, uint32_t width, bool absolute, int data_order,
                  bool hold_last = false);
  void pushTf3(uint64_t head, uint64_t piece, bool counter = false);
  void ride(uint32_t ttype, uint32_t value, bool counter, const std::string &text);
  // How many of the current segment's records a decoder surely reports
  // before an overflow at frame `at`.
  size_t surelyReported(size_t at) const;
  TruthRecord *recordOf(const Access &a);
  bool captures(bool store, bool value) const;

  TruthConfig config_;
  std::mt19937 draw_;
  std::vector<uint32_t> program_;
  std::vector<Kind> kinds_;
  std::vector<TruthFrame> frames_;
  std::vector<TruthSegment> segments_;
  std::vector<Access> accesses_;
  std::vector<int> address_queue_;  // ids, in program order
  std::vector<std::string> texts_;
  struct Held {
    bool waiting = false;
    uint32_t piece = 0;
    int data_order = 0;
    int id = -1;
    std::string text;  // what a decoder prints for it in Filtered Data Mode
  } held_;
  uint32_t next_ = 0;
  uint32_t open_inscomp_ = 0;  // of the instruction frame not sent yet
  bool open_ = false;
  long open_record_ = -1;  // its record in the current segment
  uint32_t sync_pending_ = 0;  // the count of the sync whose TMOAS is to go
  enum { NO_BRANCH, SLOT_NEXT, SLOT_DONE } branch_ = NO_BRANCH;
  bool taken_ = false, register_jump_ = false;
  uint32_t target_ = 0;
  // The previous address of each kind the decoder saw, for relative ones.
  bool have_last_[2] = {false, false};
  uint32_t last_address_[2] = {0, 0};
};

// Trace words of this core (source 0): each begins with its frame-start
// nibble and source, then the rest of the frame the previous word cut, then
// frames. Words that start no frame (null_words of them, here and there) are
// skipped by a decoder. The raw bytes as the decoder reads them.
std::vector<uint8_t> truth_words(const std::vector<TruthFrame> &frames, uint32_t source_bits,
                                 std::mt19937 *draw, uint32_t null_percent);

// The frames one a line ("IL TD 1234abcd order 1"), for a failure.
std::string truth_frames_text(const std::vector<TruthFrame> &frames, const TruthConfig &config);

// "NAME=VALUE" lines for the decode harness.
std::string truth_items(const TruthConfig &config);

// Where a whole decode departs from what the core did (empty: nowhere).
std::string truth_differences(const TruthCore &core, const pdtrace_test::Records &got);

// A random run: configuration, program and trace drawn from seed.
struct TruthRun {
  TruthCore core;
  std::vector<uint8_t> raw;
  std::string items, description;
};
TruthRun truth_run(uint32_t seed, size_t steps);

}  // namespace pdtrace_truth

#endif
