// Platform layer: waiting until descriptors become ready. A wait set is an
// array of entries, each a descriptor with the conditions wanted of it; the
// wait fills in which of them hold. No system type crosses this header.
#ifndef PLAT_POLL_H
#define PLAT_POLL_H

// Conditions of a wait entry. A failure (an error on the descriptor, a hang-up
// or a descriptor that is not open) is never wanted: it is reported whenever
// it holds.
enum {
  PLAT_WAIT_READ = 1,     // readable, or an incoming connection
  PLAT_WAIT_WRITE = 2,    // writable
  PLAT_WAIT_URGENT = 4,   // out-of-band or priority data
  PLAT_WAIT_FAILED = 8,   // ready only: error, hang-up or invalid descriptor
  PLAT_WAIT_NOT_OPEN = 16  // ready only, beside PLAT_WAIT_FAILED: the descriptor is not open
};

struct plat_wait_entry {
  int descriptor;
  // The PLAT_WAIT_ flags wanted; 0 leaves the entry out of the wait.
  unsigned short wanted;
  // Set by plat_wait: the wanted flags that hold, plus PLAT_WAIT_FAILED (and
  // PLAT_WAIT_NOT_OPEN).
  unsigned short ready;
};

// Waits over count entries for at most timeout_ms milliseconds (negative:
// without limit) until one of them is ready. An interrupting signal does not
// end the wait: it goes on for the time that is left, measured on the tick
// count of plat_clock.h. A request to end the process (plat_signal.h) does:
// the wait returns 0 at once when the request comes during it, also just
// before it began, and once a request has come no wait lasts longer than
// 100 ms. Returns the number of entries with a ready flag, 0 when the time
// ran out, or -1 with errno.
int plat_wait(struct plat_wait_entry *entries, unsigned count, int timeout_ms);

#endif
