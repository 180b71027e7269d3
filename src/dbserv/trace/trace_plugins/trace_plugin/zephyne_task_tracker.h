// ZephyneTaskTracker: what the decoder frame asks of the task tracker of the
// Zephyne small real-time kernel, which turns the kernel's task announcements
// into PID packets. The tracker itself is built in a library above this one;
// it derives from this class and is reached through the hooks, so this
// library never depends on it.
#ifndef ZEPHYNE_TASK_TRACKER_H
#define ZEPHYNE_TASK_TRACKER_H

#include "gen_types.h"

class TracePlugin;
struct DecodeArgs;

class ZephyneTaskTracker {
 public:
  virtual ~ZephyneTaskTracker() {}
  ZephyneTaskTracker(const ZephyneTaskTracker &) = delete;
  ZephyneTaskTracker &operator=(const ZephyneTaskTracker &) = delete;

  // Adds the tracker's symbols and OSA command to the plugin's lookups.
  static void registerSymbols(TracePlugin *plugin);
  static bool isKernelInstrumented(TracePlugin *plugin);
  // A new empty tracker; NULL when this program is built without one.
  static ZephyneTaskTracker *create(TracePlugin *plugin);

  virtual bool loadTaskTable() = 0;
  virtual void startChunk(const DecodeArgs *args) = 0;
  // Before each instruction packet is written.
  virtual void onInstruction(u64 address) = 0;
  // Before the packet of a FIFO overflow or an exception is written.
  virtual void onFifoOverflow() = 0;
  virtual void onException() = 0;
  // For a return-from-exception event: whether its packet is written.
  virtual bool onExceptionReturn() = 0;

 protected:
  ZephyneTaskTracker() {}
};

// Set by the library that builds the tracker; NULL: no tracker in this
// program, so symbols are not registered, the kernel never counts as
// instrumented and no tracker is made.
struct ZephyneTaskTrackerHooks {
  void (*register_symbols)(TracePlugin *plugin);
  bool (*is_kernel_instrumented)(TracePlugin *plugin);
  ZephyneTaskTracker *(*create)(TracePlugin *plugin);
};
extern const ZephyneTaskTrackerHooks *zephyne_task_tracker_hooks;

#endif
