// The PDtrace trace-word stream: 8-byte trace words of one core cut into raw
// trace frames, queued in arrival order, and handed on once complete. What
// becomes of a frame is the consumer's business (PDtraceWordSink).
#ifndef PDTRACE_WORDS_H
#define PDTRACE_WORDS_H

#include <stddef.h>

#include "gen_types.h"
#include "pdtrace_frame.h"
#include "pdtrace_ring.h"

// Frame-processing results a sink returns for a frame.
enum {
  PDTRACE_STATUS_GO_ON = 0,
  PDTRACE_STATUS_OPCODE_MISSING = 1,
  PDTRACE_STATUS_LOOKUP_FAILED = 2,
  // The frame was not taken (no room for its packets): it stays the oldest
  // queued frame and the stream stops.
  PDTRACE_STATUS_NO_ROOM = 3,
  // The frame was taken, but the packet buffer is nearly full: the stream
  // stops after it.
  PDTRACE_STATUS_FULL = 4
};

const u32 PDTRACE_MAX_SOURCE_BITS = 8;
const u32 PDTRACE_SOURCE_CM = 15;
const u32 PDTRACE_SOURCE_SYSTEM_TRACE_1 = 12;
const u32 PDTRACE_SOURCE_SYSTEM_TRACE_2 = 13;

struct PDtraceStreamConfig {
  PDtraceFrameConfig frames;
  u32 source_bits = 4;     // W: twice "TW src width", at most PDTRACE_MAX_SOURCE_BITS
  u32 core_id = 0;         // the source whose words carry this decoder's frames
  bool system_trace = false;
};

// Marker words placed in the raw stream.
const u32 PDTRACE_MARKER_MASK = 0xFFFF00FF;
const u32 PDTRACE_MARKER = 0x4B500000;
const u32 PDTRACE_MARKER_FILL = 0x4B500300;

class PDtraceWordSink {
 public:
  virtual ~PDtraceWordSink() = default;
  // Before each word: false stops the stream there, the word unread.
  virtual bool roomForWord() = 0;
  virtual void debugText(const char *text) = 0;
  virtual void optionalDebugText(const char *text) = 0;
  virtual void string(const char *text) = 0;
  // A flush marker or a FIFO overflow at a word start emptied the stream's
  // queue; the overflow frame is given, a flush marker gives none.
  virtual void flush(const RawTraceFrame *overflow) = 0;
  // A complete frame, oldest first; a PDTRACE_STATUS_ value.
  virtual int processFrame(const RawTraceFrame &frame) = 0;
};

class PDtraceWordStream {
 public:
  struct Result {
    size_t words_read = 0;   // whole words consumed (the one a status ended counts)
    int status = PDTRACE_STATUS_GO_ON;
    bool out_of_room = false;  // roomForWord refused the next word
    bool has_marker = false;   // the last marker word of the call
    u32 marker_high = 0, marker_low = 0;
  };

  // Reads `words` raw words (8 bytes each: the high half, then the low half,
  // each little-endian) until they end or a frame's status is not GO_ON.
  Result decodeWords(const PDtraceStreamConfig &config, const u8 *raw, size_t words, PDtraceWordSink *sink);

  // Hands on the queued frames that are complete, as after a word: frames
  // a stop left queued in the last word of a stream have no later word to
  // carry them on.
  int handOnQueued(PDtraceWordSink *sink) { return drain(sink); }

  // Raw frames not yet handed on, oldest first; the newest may be incomplete.
  PDtraceRing<RawTraceFrame> &queue() { return queue_; }
  // Counts every word read, across chunks.
  u64 trace_word_index = 0;
  // A run of stall bits, and a consumed frame marker, carried to the next word.
  u64 stall_cycle_count = 0;
  bool skip_stall_proc = false;

 private:
  int decodeCoreWord(const PDtraceStreamConfig &config, u64 word, u32 start, PDtraceWordSink *sink);
  int overflowTest(const PDtraceStreamConfig &config, u64 *bits, i32 *available, PDtraceWordSink *sink);
  void cutFrames(const PDtraceStreamConfig &config, u64 bits, i32 available);
  int drain(PDtraceWordSink *sink);
  int handOn(RawTraceFrame frame, PDtraceWordSink *sink);

  PDtraceRing<RawTraceFrame> queue_;
};

#endif
