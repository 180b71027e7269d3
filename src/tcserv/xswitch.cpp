/*
 * Holds the on/off value and the name of each numbered switch and derives some switches from
 * others. xswitch_init_defaults must come first, since it clears both arrays and refills them from
 * the compiled table; callers may then change values, finding numbers through xswitch_lookup.
 * xswitch_apply_implications belongs after such changes, as it overwrites its target switches
 * according to the current values. One of its rules acts outside the arrays, on an environment
 * variable that is also passed to the service router when there is one.
 */
#include "xswitch.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_env.h"
#include "gen_path.h"
#include "gen_string.h"
#include "genout.h"
#include "tcs_services.h"

u8 xswitch_values[XSWITCH_COUNT];
const char *xswitch_names[XSWITCH_COUNT];

namespace {

struct TableRow {
  u16 number;
  const char *name;
  i8 value;  // -1: no explicit default
};

const TableRow table_rows[] = {
#include "xswitch_table.inc"
};

bool is_lookup_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number a text of digits and trailing white space stands for: -1 when
// it is too large, -2 when the text is something else.
long long parse_switch_number(const char *text) {
  unsigned long long value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (unsigned)(*p - '0');
    // The cap is 2^32, so the next round's multiplication by ten still fits 64 bits however many
    // digits follow.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // sticks beyond any switch
  }
  for (; *p != '\0'; p++)
    if (!is_lookup_space(*p)) return -2;
  // "4799" is the last valid number and "4800" gives -1; "12abc" and " 12" have already given -2
  // and are then tried as names.
  return value < XSWITCH_COUNT ? (long long)value : -1;
}

// The implication rules. A condition holds when any of its alternatives
// does, an alternative when all of its switches have the wanted state
// (+n: n on, -n: n off); a condition without alternatives always holds.
struct Alternative {
  // A 0 ends the list, so switch 0 cannot be tested.
  i16 all[4];
};
enum RuleAction { SET_ON, SET_OFF, COPY_OF, OPPOSITE_OF, VAL_CFG_DIR };
struct Rule {
  Alternative any[2];
  RuleAction action;
  i16 target;
  i16 source;
};

const Alternative RUN_FIXES{{187}}, INT_VAL{{787}};

// Order matters: one pass runs top to bottom, and a rule sees what earlier ones stored. With 1299
// on, 187 comes on first and the rules testing 187 then see it on. The rule turning 1005 on wants
// 188 off, so it has to precede the one turning 188 on. Where two rules that hold share a target
// the later wins, as the one testing 1271 does for 1528.
const Rule rules[] = {
    // 1
    {{{{1299}}}, SET_ON, 187, 0},
    {{{{1299}}}, SET_ON, 1297, 0},
    {{{{1299}}}, SET_ON, 1298, 0},
    {{{{1299}}}, SET_ON, 1028, 0},
    // 2: with 187 or 787 on
    {{RUN_FIXES, INT_VAL}, SET_OFF, 2919, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 202, 0},
    {{RUN_FIXES, INT_VAL}, COPY_OF, 4392, 4393},
    {{{{187, -188}}, {{787, -188}}}, SET_ON, 1005, 0},
    {{{{787, 1005, 381}}}, SET_OFF, 1005, 0},
    {{RUN_FIXES, INT_VAL}, SET_ON, 188, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 341, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 2321, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 2322, 0},
    {{RUN_FIXES, INT_VAL}, OPPOSITE_OF, 189, 797},
    {{RUN_FIXES}, SET_ON, 1028, 0},
    {{INT_VAL}, SET_ON, 701, 0},
    {{{{787, -2189}}}, SET_OFF, 2186, 0},
    {{{{787, -2189}}}, SET_OFF, 2187, 0},
    {{{{787, -2189}}}, SET_OFF, 2188, 0},
    {{{{187, -787}}}, SET_OFF, 701, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 2508, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 1528, 0},
    {{RUN_FIXES, INT_VAL}, SET_ON, 1366, 0},
    {{{{187, 708}}, {{787, 708}}}, SET_ON, 707, 0},
    {{RUN_FIXES, INT_VAL}, SET_OFF, 3476, 0},
    // 3
    {{{{787, -619}}, {{188, 1497}}}, SET_OFF, 507, 0},
    {{{{787, -619}}, {{188, 1497}}}, SET_OFF, 515, 0},
    {{{{787, -619, -514}}, {{188, 1497, -514}}}, SET_ON, 930, 0},
    // 4
    {{}, SET_ON, 1173, 0},
    {{}, SET_OFF, 203, 0},
    {{}, SET_ON, 778, 0},
    {{{{-1536}}}, SET_OFF, 1539, 0},
    {{{{1271}}}, SET_ON, 1528, 0},
    {{{{1782}}}, SET_ON, 1781, 0},
    {{{{-1782, 188}}}, SET_OFF, 1781, 0},
    {{{{-2226}}}, SET_OFF, 2988, 0},
    {{{{3312}}}, SET_ON, 3311, 0},
    {{{{3312}}}, SET_OFF, 3265, 0},
    // 5
    {{{{188, -1558}}}, VAL_CFG_DIR, 0, 0},
    // 6
    {{{{3265}}}, SET_OFF, 3264, 0},
    {{{{4363}}}, SET_ON, 3337, 0},
    {{{{4364}}}, SET_OFF, 1005, 0},
    {{{{188}}, {{187}}}, SET_ON, 2069, 0},
    {{{{3058}}}, SET_ON, 1020, 0},
    {{{{929}}}, SET_ON, 928, 0},
};

bool alternative_holds(const Alternative &alternative) {
  for (i16 literal : alternative.all) {
    if (literal == 0) break;
    bool on = xswitch_values[literal > 0 ? literal : -literal] != 0;
    if (on != (literal > 0)) return false;
  }
  return true;
}

bool condition_holds(const Rule &rule) {
  if (rule.any[0].all[0] == 0) return true;
  // An unused slot must be skipped, because alternative_holds gives true for an empty list and
  // would make the condition hold.
  for (const Alternative &alternative : rule.any)
    if (alternative.all[0] != 0 && alternative_holds(alternative)) return true;
  return false;
}

// The user configuration directory becomes val_cfg below the current one,
// here and, when there is one, in the service router.
void set_val_cfg_dir() {
  static const char variable[] = "QZT_VAL_CFG_DIR";
  // A value already present is kept, and then the router is not told either.
  if (gen_getenv_nz(variable) != nullptr) return;
  char *value = gen_joinpath(gen_getcwd(), "val_cfg");
  if (!gen_setenv(variable, value)) gen_error("Failed to set environment variable %s", variable);
  if (router_proxy_service != nullptr) router_proxy_service->setEnvironmentVariable(variable, value);
  gen_free_hook(value);
}

void apply(const Rule &rule) {
  switch (rule.action) {
    case SET_ON:
      xswitch_values[rule.target] = 1;
      break;
    case SET_OFF:
      xswitch_values[rule.target] = 0;
      break;
    case COPY_OF:
      xswitch_values[rule.target] = xswitch_values[rule.source] != 0;
      break;
    case OPPOSITE_OF:
      xswitch_values[rule.target] = xswitch_values[rule.source] == 0;
      break;
    case VAL_CFG_DIR:
      set_val_cfg_dir();
      break;
  }
}

}  // namespace

void xswitch_init_defaults(void) {
  memset(xswitch_values, 0, sizeof xswitch_values);
  memset(xswitch_names, 0, sizeof xswitch_names);
  for (const TableRow &row : table_rows) {
    xswitch_names[row.number] = row.name;
    // Both 0 and -1 leave the switch off, as memset did.
    if (row.value > 0) xswitch_values[row.number] = 1;
  }
}

int xswitch_lookup(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  long long number = parse_switch_number(text);
  // A -1 for a number too large is final; only -2 goes on to the name search.
  if (number != -2) return (int)number;
  // Should two switches share a name, the lowest number wins.
  for (int n = 0; n < XSWITCH_COUNT; n++)
    if (xswitch_names[n] != nullptr && gen_strcaseeq(xswitch_names[n], text)) return n;
  return -1;
}

const char *xswitch_name(int n) { return n >= 1 && n < XSWITCH_COUNT ? xswitch_names[n] : nullptr; }

void xswitch_apply_implications(void) {
  // A single pass: an earlier rule is not tried again when a later one changes a switch it tests.
  for (const Rule &rule : rules)
    if (condition_holds(rule)) apply(rule);
}
