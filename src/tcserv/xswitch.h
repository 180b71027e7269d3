// The feature switches: a compiled-in table of numbered, named boolean
// switches. Readers on hot paths read the byte at a switch's fixed number.
#ifndef XSWITCH_H
#define XSWITCH_H

#include "gen_types.h"

enum { XSWITCH_COUNT = 4800 };

// The switches this program reads.
enum {
  XSWITCH_DASH_RUN_FIXES = 187,
  XSWITCH_DASH_RUN_STATE_FIXES = 188,
  XSWITCH_USE_FAULTPOST_FOR_SIGNALS = 219,
  XSWITCH_INT_VAL = 787,
  XSWITCH_ABORT_RECON_ON_FAILED_INDIRECT_BRANCH = 1366,
  XSWITCH_NO_CFG_HACK = 1558,
  XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS = 2438,
  XSWITCH_NEW_TRACE_PLUGIN_SHM = 3085,
  XSWITCH_ZEPH_TRACE_DELAY_TID = 3185,
  XSWITCH_ZEPH_TRACE_KERNEL_RESCHEDULE_TID = 3186
};

// 0 is off; readers test for non-zero.
extern u8 xswitch_values[XSWITCH_COUNT];
// NULL where a number has no name.
extern const char *xswitch_names[XSWITCH_COUNT];

// Clears both tables, then stores the compiled defaults and names.
void xswitch_init_defaults(void);
// The number a text names, or -1. Decimal digits followed only by white
// space are a number (none at all is 0); a number beyond the table, also one
// too long for 32 bits, names no switch. Any other text is a name, compared
// ignoring ASCII case.
int xswitch_lookup(const char *text);
// The name of switch n for 1 <= n < XSWITCH_COUNT, else NULL (also for 0).
const char *xswitch_name(int n);
// Re-derives the dependent switches from the current values, rule by rule.
void xswitch_apply_implications(void);

#endif
