// Pass timing: processor time and allocated memory of named, nested phases
// of a run, and two survey tables. Single-threaded, process-wide.
#ifndef GEN_PASSTIME_H
#define GEN_PASSTIME_H

#include <stdio.h>

#include "gen_types.h"

struct gen_passrec {
  gen_passrec *next;  // the enclosing active pass, or the next free record
  u8 flags;           // bit 0: on the pass stack
  i32 entries;
  const char *name;  // the caller's string; NULL for a nameless record
  i32 time_total;    // milliseconds, with subpasses
  i32 time_own;
  i32 time_start;
  u64 memory_total;  // bytes, with subpasses
  u64 memory_own;
  u64 memory_start;
};

// Starts a pass; NULL starts a nameless one, whose time and memory count for
// no enclosing pass. A named pass entered again inside itself becomes
// nameless and must be ended with NULL. More than 64 names end the process.
void gen_pass_begin(const char *name);
// Ends the innermost pass, which must carry this name (NULL: nameless).
void gen_pass_end(const char *name);

// The survey tables; no pass may be active.
void gen_pass_report_time(FILE *stream);
void gen_pass_report_memory(FILE *stream);

// gen_default_calloc that counts the bytes for the survey; installable as
// the calloc hook.
void *gen_pass_calloc(u32 count, u32 size);

#endif
