// TracePluginPDtrace: the MIPS PDtrace decoder. Trace words become raw
// frames (PDtraceWordStream), raw frames become TraceFrame records
// (unpackTraceFrame), and the queue of unpacked frames becomes instruction,
// data, event and text packets once each frame's data has arrived.
#ifndef TRACE_PLUGIN_PDTRACE_H
#define TRACE_PLUGIN_PDTRACE_H

#include "gen_types.h"
#include "pdtrace_frame.h"
#include "pdtrace_pending.h"
#include "pdtrace_words.h"
#include "trace_plugin.h"

// What the decoder knows of one hardware thread context (TC).
struct PDtraceTCState {
  u32 curr_pc;
  u8 is_in_sync;
  u8 branch_likely;
  u64 branch_target_addr;
  u32 last_branch_inst_addr;
  u8 tracking_da_load;
  u32 last_da_load;
  u8 tracking_da_store;
  u32 last_da_store;
  u8 tracking_sp;
  u32 last_sp;
  u8 in_delay_slot;
  u8 interrupt_mode;
  u8 debug_mode;
};

// Trace events the decoder writes.
enum {
  PDTRACE_EVENT_FIFO_OVERFLOW = 2,
  PDTRACE_EVENT_DEBUG_MODE = 3,
  PDTRACE_EVENT_NO_BRANCH_TARGET = 19,
  PDTRACE_EVENT_INTERRUPT = 25,
  PDTRACE_EVENT_LOST_FRAME = 31,
  PDTRACE_EVENT_MISSING_DATA = 43,
  PDTRACE_EVENT_TRACE_MISMATCH = 45,
  PDTRACE_EVENT_NO_OPCODE = 47,
  PDTRACE_EVENT_TRACE_PROBLEM = 63
};

// Records a handled frame may write at most (texts included), and records
// a trace word may need before its frames are handled.
const u32 PDTRACE_RECORDS_PER_FRAME = 256;
const u32 PDTRACE_RECORDS_PER_WORD = 1024;
// A frame may walk the whole queue, writing for every entry: below this
// room the dropping of queue entries stops, the frame waits for the next
// chunk, and what is left stays for the frame's own packets.
const u32 PDTRACE_ROOM_TO_DROP = 144;
// Optional debug texts are left out below this room, so that a walk of the
// queue never writes more than its share; above the dropping floor, so that
// the texts of a retried frame cannot starve its dropping for ever.
const u32 PDTRACE_ROOM_FOR_TEXT = 192;
// More queued frames than this and the oldest is handled even if incomplete.
const size_t PDTRACE_CACHE_LIMIT = 500;

class TracePluginPDtrace : public TracePlugin, private PDtraceWordSink, private PDtraceFrameOutput {
 public:
  TracePluginPDtrace(TraceFrameSink *sink, const TraceInitData *init);
  ~TracePluginPDtrace() override = default;

  const char *getArchName() override { return "MIPS"; }
  bool applyTargetOptions() override;
  bool checkConfigItemChange(const char *, TraceConfigItems *, TraceConfigItems *, char **) override { return true; }
  const char *getInfoString() override;
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *args, DecodeResult *result) override;
  void saveChunkState(DecodeResult *result) override;
  bool restoreChunkState(const JsNode *cookie) override;
  void prepareRandomDecompression(DecodeArgs *) override {}
  void resetChunkState();

  // Queue processing: rf is unpacked and queued (drain false), or only the
  // queue is processed (rf NULL, drain true). A PDTRACE_STATUS_ value.
  int processTraceFrame(const RawTraceFrame *rf, bool drain);
  int handleInstruction(TraceFrame *tf);
  int fetchOpcode(u32 pc, u32 *opcode, bool *missing);
  void flushAllData();
  u32 countInstructionFrames(u32 tc_index) const;
  u32 nextInsComp(u32 tc_index);
  const TraceFrame *newestFrameOfTC(u32 tc_index) const;

  // Data matching.
  bool needsDataAddress(const TraceFrame &tf) const;
  bool needsDataValue(const TraceFrame &tf) const;
  bool matchTraceData(TraceFrame *tf, TraceFrame *src);
  bool isTraceFrameComplete(TraceFrame *tf, const TraceFrame *newest);
  bool checkIPCLookahead(const TraceFrame &tf, bool drain);
  bool checkPendingLoads(TraceFrame *tf, bool drain);
  // A value was used whose entry lay before position from (0: a load went
  // on without its value).
  void decrementDataOrder(size_t from) { pending_values.used(from); }

  // Load and store data.
  void addLoadStorePacket(TraceFrame *tf, u32 opcode);
  void checkStackPointer(TraceFrame *tf, u32 opcode);
  void reportDataAddress(PDtraceTCState *tc, u32 ad, bool tmode, u32 ttype, i32 data_order);

  // The record of a frame's TC; NULL for frames of no TC record (a TF6 of
  // a traced TC, or an index of 10 and above).
  PDtraceTCState *tcOf(const TraceFrame &tf) { return tf.tc_index < PDTRACE_TC_RECORDS ? &tc[tf.tc_index] : NULL; }
  PDtraceTCState &decodedTC() { return tc[config.frames.tc_number]; }
  // Reads the configuration items, as Configure and every chunk start do;
  // the items change only with Configure, so only it warns of a width held
  // to its limit.
  void readChunkConfig(bool warn);

  // Configuration, read at every chunk start.
  PDtraceStreamConfig config;
  u32 core_id;
  u8 debug_trace;  // "DEBUG_TRACE": the optional debug texts are written
  u8 cm_trace_enable;
  u8 perf_counter_trace_enable;
  u32 opcode_miss_addr;
  u8 filtered_data;

  // Running state, carried between chunks.
  u64 cycle_count;
  u32 tf_id;
  u64 last_tw_added;
  u8 added_inst;
  u64 start_offset;
  u8 pending_loads;
  u32 mode;
  PDtraceTCState tc[PDTRACE_TC_RECORDS];
  // The queues of the decoded TC, whichever tc_number selects.
  TraceFrameRing tf_cache;
  PDtraceWordStream stream;
  // Whose each queued value is: the pending count and the data orders.
  PDtracePendingValues pending_values{&tf_cache, &pending_loads, this, &debug_trace};

  // The oldest frame that waited last, and how many frames arrived since it
  // was matched against the whole cache: while it waits, the older entries
  // cannot gain data it could take, so only the new ones are matched.
  struct WaitingMatch {
    bool valid = false;
    u32 id = 0;
    size_t new_entries = 0;
  } waiting_match;
  // The chunk stopped for room or for a missing opcode with work left: the
  // next chunk finishes it before it reads a word, so that a stop changes
  // nothing.
  bool resume_queue = false;
  // How far the oldest cache entry got before a stop: it resumes there.
  enum { RETRY_FROM_TOP = 0, RETRY_AT_DROP = 1, RETRY_AT_MODE = 2 };
  u8 retry_stage = RETRY_FROM_TOP;
  // The first pieces of an address or value that no instruction takes, by
  // TType (TLA, TSA, TD): printed once its last piece comes.
  struct HeldPieces {
    bool held = false;
    u64 value = 0;
  } unmatched[3];

 private:
  // PDtraceWordSink and PDtraceFrameOutput.
  bool roomForWord() override { return freeRecords() >= PDTRACE_RECORDS_PER_WORD; }
  void debugText(const char *text) override;
  void optionalDebugText(const char *text) override;
  void string(const char *text) override { addString("%s", text); }
  void flush(const RawTraceFrame *overflow) override;
  int processFrame(const RawTraceFrame &frame) override { return processTraceFrame(&frame, false); }
  void dataAddress(u32 ad, bool tmode, u32 ttype, i32 data_order, bool tend) override;

  void optional(const char *format, ...) GEN_PRINTF(2, 3);
  bool roomForFrame() { return freeRecords() >= PDTRACE_RECORDS_PER_FRAME; }
  TraceFrame unpack(const RawTraceFrame &rf);
  int processCache(bool drain);
  int walkCache(bool drain);
  int lookUpBranch(const TraceFrame &tf, PDtraceTCState *tc, bool *released);
  void matchAgainstCache(TraceFrame *tf);
  bool wantsData(const TraceFrame &tf) const;
  bool dropNoInstructionFrames(PDtraceTCState *tc);
  int trackMode(TraceFrame *tf, PDtraceTCState *tc);
  int handleInsComp(TraceFrame *tf, PDtraceTCState *tc, size_t left, bool *handled);
  int handleBranchFrame(TraceFrame *tf, PDtraceTCState *tc, size_t left, bool *handled);
  int writeSyscallInstruction(TraceFrame *tf, PDtraceTCState *tc);
  void loseFrame(TraceFrame *tf, PDtraceTCState *tc);
  void writeCounterValue(const TraceFrame &frame);
  void writeTwdMarker(const TraceFrame &tf);
  void chargeCycles(u64 cycles);
  bool enterDebugMode(TraceFrame *tf, PDtraceTCState *tc);
  void takeAccessData(TraceFrame *tf, TraceFrame *src);
  void matchIPC(TraceFrame *tf, TraceFrame *src, PDtraceTCState *tc);
  bool matchBranch(TraceFrame *tf, TraceFrame *src, PDtraceTCState *tc);
  bool isBranchFrameComplete(TraceFrame *tf, const TraceFrame *newest, PDtraceTCState *tc);
  void mergePart(TraceFrame *dst, TraceFrame *src, int part);
  PDtraceWordStream::Result readChunkWords(const u8 *raw, size_t words);
  void fillToMarker(u32 fill_address);
  void endDecode(DecodeArgs *args, DecodeResult *result, int status, u32 end_offset);
  bool restoreScalars(const JsNode *cookie);
  void restoreQueues(const JsNode *cookie, bool ok);
};

// The decoder for an architecture code: MIPS PDtrace (37 and 40) or none.
TracePlugin *TracePlugin_Create(TraceFrameSink *sink, const TraceInitData *init);

// Gives the PDtrace target items their help keys.
void pdtraceSetHelpKeys(TraceConfigItems *items, i32 num_cores);

#endif
