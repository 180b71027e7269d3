// PDtracePendingValues: which load a data value belongs to, decided in one
// place for the queue of unpacked frames.
//
// The rule: a value's data order counts the older loads whose values were
// still to come when it left, so order d names the (d+1)-th oldest load still
// waiting for its value. The loads pending at a sync (its SYNC word's count,
// read once) are the oldest waiting; no frame claims their values, which
// come before those of any later load. So while the count is above 0 a value
// is a pending load's, and set aside, when it is the oldest queued value of
// order 0, when it reaches the front of the queue, or, on a load's or store's
// own frame, when its order is below the count. Out of sync, every value
// and data address between a sync's IPC frame and its PC came for an access
// issued before the sync: it is set aside whatever its order, a whole value
// counting as a pending one while the count lasts. Every value used (taken
// by its load, set aside, or given up) lowers by one, once, the orders of
// the values queued before it; a value's first pieces wait with its last
// piece's order. The state is the decoder's: the pending count and the
// frames' data orders, both carried in the cookie.
#ifndef PDTRACE_PENDING_H
#define PDTRACE_PENDING_H

#include <stddef.h>

#include "gen_types.h"
#include "pdtrace_frame.h"
#include "pdtrace_ring.h"

// The unpacked frames waiting for processing: the front is the newest.
typedef PDtraceRing<TraceFrame> TraceFrameRing;

// The data order of a value's first piece until its last piece comes.
const u32 PDTRACE_DATA_ORDER_UNKNOWN = 0xFFFFFFFF;

class PDtracePendingValues {
 public:
  // texts_on: whether optional debug texts are written (they are formatted
  // only then).
  PDtracePendingValues(TraceFrameRing *queue, u8 *pending_loads, PDtraceFrameOutput *output, const u8 *texts_on)
      : queue_(queue), pending_(pending_loads), output_(output), texts_on_(texts_on) {}

  // A frame about to be queued: a value's first piece waits with an unknown
  // order, its last piece gives its order to the first pieces queued.
  void arrive(TraceFrame *tf);
  // The count of the sync whose IPC frame is ipc: its own SYNC word, else
  // the oldest queued after it, joined from pieces of piece_bits. Replaces
  // the count left; false when no whole SYNC word is there yet.
  bool readCount(const TraceFrame &ipc, u32 piece_bits);
  // Sets aside the pending loads' values: tf's when it is one, then the
  // oldest of order 0 in the queue while the count lasts.
  void setAside(TraceFrame *tf);
  // A value at the front of the queue (the frame handled or dropped): set
  // aside when it is a pending load's; whether it was.
  bool setAsideAtFront(TraceFrame *e);
  // The data of a frame between an out-of-sync IPC frame and its PC: set
  // aside, a whole value lowering the count.
  void setAsideBeforeSyncPc(TraceFrame *e);
  // Whether e holds a value's first piece, which waits for its last piece
  // to tell its order.
  static bool firstPieceWaits(const TraceFrame &e) {
    return e.has_tdd && !e.tdd_tend && !e.ttype_used && e.data_order == PDTRACE_DATA_ORDER_UNKNOWN;
  }
  // A value was used whose entry lay before position from: the values
  // queued from there on no longer count its load.
  void used(size_t from);
  // The trace ends: the pending values never came, and those queued counted
  // them.
  void traceEnds();
  // A FIFO overflow: what the count waited for went with the queue.
  void clear() { *pending_ = 0; }

  u8 pending() const { return *pending_; }
  // Whether an order changed since the last call: a frame matched before
  // may take a value now.
  bool takeOrdersChanged() {
    bool changed = orders_changed_;
    orders_changed_ = false;
    return changed;
  }

 private:
  void setAsideValue(size_t i);
  void setAsidePiece(TraceFrame *e);

  TraceFrameRing *queue_;
  u8 *pending_;
  PDtraceFrameOutput *output_;
  const u8 *texts_on_;
  bool orders_changed_ = false;
};

#endif
