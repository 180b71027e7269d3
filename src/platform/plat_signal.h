// Platform layer: signals the process ignores or catches.
#ifndef PLAT_SIGNAL_H
#define PLAT_SIGNAL_H

#include <stdint.h>

typedef void (*plat_crash_fn)(int signal_number);
// Requests to end (SIGTERM, SIGINT, SIGHUP) are noted rather than ending the
// process at once, so that it can end through its clean-up: a wait for
// descriptors returns early (plat_poll.h), and plat_termination_signal tells
// the number of the first request, 0 while none came. Returns 0, or -1.
int plat_catch_termination(void);
int plat_termination_signal(void);
// A descriptor that becomes readable with the first request (and stays so),
// for waits that must not miss one that comes just before they begin; -1
// while requests are not caught. A forked child gets one of its own.
int plat_termination_wake_descriptor(void);

// Writes to a closed pipe or socket fail with an error instead of ending the
// process. Returns 0, or -1.
int plat_ignore_broken_pipe(void);

// Runs handler when the calling thread faults or the process aborts (an
// illegal instruction, an arithmetic fault, a bad address, a bus error,
// abort). The handler runs on a stack of its own, so a stack overflow reaches
// it too; the signal's default action is back in place while it runs. It
// must do only async-signal-safe work. Returns 0, or -1.
int plat_catch_crashes(plat_crash_fn handler);

// What went wrong, as far as the processor or the sender told.
enum plat_fault_kind {
  PLAT_FAULT_SIGNAL,  // sent by a process (abort included), or nothing more is known
  PLAT_FAULT_ACCESS,  // an address that may not be read or written
  PLAT_FAULT_STACK_OVERFLOW,  // the stack ran out (an access next to the stack pointer)
  PLAT_FAULT_IN_PAGE,  // a mapped page whose contents cannot be had
  PLAT_FAULT_MISALIGNED,
  PLAT_FAULT_ILLEGAL_INSTRUCTION,
  PLAT_FAULT_PRIVILEGED_INSTRUCTION,
  PLAT_FAULT_INT_DIVIDE_BY_ZERO,
  PLAT_FAULT_INT_OVERFLOW,
  PLAT_FAULT_FLT_DIVIDE_BY_ZERO,
  PLAT_FAULT_FLT_OVERFLOW,
  PLAT_FAULT_FLT_UNDERFLOW,
  PLAT_FAULT_FLT_INEXACT,
  PLAT_FAULT_FLT_INVALID,
  PLAT_FAULT_FLT_SUBSCRIPT
};

enum plat_fault_access { PLAT_ACCESS_UNKNOWN, PLAT_ACCESS_READ, PLAT_ACCESS_WRITE };

struct plat_fault {
  int kind;
  int signal_number;             // the C library's number (SIGSEGV, ...)
  uint64_t instruction_address;  // where the thread stopped; 0 when unknown
  uint64_t data_address;         // the address touched, for ACCESS, STACK_OVERFLOW, IN_PAGE and MISALIGNED
  int access;                    // for ACCESS
};

typedef void (*plat_fault_fn)(const struct plat_fault *fault);

// Like plat_catch_crashes, but the handler learns what went wrong and where.
// Arithmetic faults are caught only with include_arithmetic; otherwise their
// handling is left as it was. Calling again replaces the handler.
int plat_catch_faults(plat_fault_fn handler, bool include_arithmetic);

// Gives bus errors to recover first, before whatever else handles them:
// recover gets the address touched and returns true when it has made the
// access possible, which is then retried. Any other bus error goes on as
// before (crash handlers installed before or after included). One recoverer
// at a time; installing it again is harmless. Returns 0, or -1.
typedef bool (*plat_bus_recover_fn)(void *address);
int plat_recover_bus_errors(plat_bus_recover_fn recover);

// Up to max return addresses of the calling thread, innermost first (inside
// a fault handler, the interrupted code's frames follow the handler's own).
// The first call may load a library; once it was made, calls are
// async-signal-safe. Returns the number stored.
int plat_backtrace(uint64_t *addresses, int max);

#endif
