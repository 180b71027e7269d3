// The trace event table shared with the trace server: the event numbers that
// event packets carry, their names and the flags the decoder core reads.
#ifndef TRACE_EVENTS_H
#define TRACE_EVENTS_H

#include "gen_types.h"

enum { TRACE_EVENT_COUNT = 66 };

// Event numbers the frame and its writers test by name.
enum { TRACE_EVENT_FIFO_OVERFLOW = 2, TRACE_EVENT_INVALID_TRACE = 42, TRACE_EVENT_RETURN_FROM_EXCEPTION = 65 };

struct TraceEventRow {
  const char *name;
  u32 kind;  // 1, 0 or all ones; read by nothing in this program
  u8 is_error;
  u8 is_exception;
  u32 discontinuity;  // 0 none, 1 or 2 (see eventClass)
};

// The row of event n, NULL for n of TRACE_EVENT_COUNT or more.
const TraceEventRow *traceEventRow(u32 event);
// A new copy of the event's name, or "Invalid event number: %d (0x%x)".
char *eventName(u32 event);
// The discontinuity class of the event; 2 for numbers without a row.
u32 eventClass(u32 event);

#endif
