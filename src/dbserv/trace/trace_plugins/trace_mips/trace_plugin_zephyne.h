// TracePluginZephyne: follows the tasks of an instrumented Zephyne kernel
// that spells each new task id out byte by byte. The kernel image holds one
// symbol per byte value; executing the instruction at one of them shifts
// that byte into the next task id, and the next return from an exception
// switches to the task the received bytes name.
//
// A mix-in: it shares a virtual TracePlugin base with the decoder that
// combines it, and that decoder calls the operations below from its decode.
// The most derived class builds the shared frame.
#ifndef TRACE_PLUGIN_ZEPHYNE_H
#define TRACE_PLUGIN_ZEPHYNE_H

#include <deque>

#include "gen_types.h"
#include "json_value.h"
#include "trace_plugin.h"

enum { ZEPHYNE_TRACE_BYTES = 256 };

class TracePluginZephyne : public virtual TracePlugin {
 public:
  TracePluginZephyne(TraceFrameSink *sink, const TraceInitData *init);
  ~TracePluginZephyne() override;

  // Resolves the byte symbols; the frame's own application-info work is
  // left to the decoder that combines this class.
  void appInfoUpdated() override;
  bool isActive() const;
  // Whether the address starts a byte symbol, whose byte is then taken.
  bool recordTraceByte(u64 address);
  void onFifoOverflow();
  void onException();
  void onExceptionReturn();
  // Writes the PID packet of the received id; false when nothing was written.
  bool emitTidFromBytes();
  void reset();
  // The state for the chunk cookie; hands the stack over to it.
  JsNode *saveState();
  // False, changing nothing, when a key is missing or malformed.
  bool restoreState(const JsNode *state);

  u64 trace_byte_addr[ZEPHYNE_TRACE_BYTES];
  u64 trace_byte_end[ZEPHYNE_TRACE_BYTES];
  u8 trace_bytes_found;
  std::deque<u32> tid_exception_stack;  // the back is the top
  u32 next_tid;                         // received bytes, the newest on top
  u32 tid_count;

 private:
  void writePid(u64 tid);
};

#endif
