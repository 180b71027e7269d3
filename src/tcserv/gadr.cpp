/*
 * Does arithmetic, comparison, range tests, printing and scanning on target addresses in the width
 * that one mode variable selects. The functions reduce an address to its offset, its low word or a
 * 64-bit value, compute on that and store the result back cut to the same width. An address
 * doesn't record the mode it was made in, so changing the mode changes how existing addresses are
 * read. Functions with a separate result clear hi outside mode 3, while gadr_add_to and
 * gadr_add_u64_to keep the bits that the mode doesn't use.
 */
#include "gadr.h"

#include "gen_alloc.h"
#include "gen_format.h"
#include "gen_string.h"
#include "genout.h"

namespace {

int mode = 2;

struct ModeRow {
  const char *name;
  u8 encoding;
};
// A row's index is its mode number, so the order of the rows must agree with the mode tests in the
// rest of the code. The encodings must stay distinct, since the reverse lookup returns the first
// match.
const ModeRow mode_rows[] = {{"16bit", 2}, {"16bit-16seg", 66}, {"32bit", 4}, {"64bit", 8}};
const int mode_count = sizeof mode_rows / sizeof mode_rows[0];

u32 off16(const gadr *a) { return a->lo & 0xFFFF; }
u32 segment(const gadr *a) { return a->lo >> 16; }
u64 as64(const gadr *a) { return (u64)a->hi << 32 | a->lo; }
void store64(gadr *r, u64 v) { gadr_set(r, (u32)v, (u32)(v >> 32)); }
// Keeps the upper half of lo, so a segment survives a change of offset: lo 0x12345678 with v
// 0x1FFFF becomes 0x1234FFFF.
void set_off16(gadr *a, u32 v) { a->lo = (a->lo & 0xFFFF0000u) | (v & 0xFFFF); }
// The low word that orders addresses in modes 0 to 2.
u32 low_word(const gadr *a) { return mode == 0 ? off16(a) : a->lo; }
int three_way(u64 x, u64 y) { return x < y ? -1 : x > y ? 1 : 0; }
u32 at_least_one(u32 n) { return n == 0 ? 1 : n; }
// n must not be 0, for which __builtin_clz is undefined; the scale functions pass their factor
// through at_least_one first. For 12 there are 28 leading zeros, which gives bit 3.
int highest_bit(u32 n) { return 31 - __builtin_clz(n); }
char *scratch() { return (char *)gen_scratch_buffer(8, 32); }

// lo from a segment and an offset, each wrapped to 16 bits.
u32 pack16(u32 seg, u32 off) { return (seg & 0xFFFF) << 16 | (off & 0xFFFF); }

// The range rule; wrapValid says whether a range with hi below lo covers
// little enough of its width to count.
int range_rule(u64 a, u64 lo, u64 hi, bool wrapValid) {
  // hi is exclusive, and an empty range contains nothing: with lo and hi both 5, address 4 gives
  // -1 and 5 gives 1.
  if (lo <= hi) return a < lo ? -1 : a < hi ? 0 : 1;
  // A wrapped range is two pieces, from lo to the top and from zero up to hi. With lo 0xFFF0 and
  // hi 0x10, both 0xFFF8 and 0x08 give 0, while 0x20 gives -1; no address counts as above such a
  // range.
  if (wrapValid) return a >= lo || a < hi ? 0 : -1;
  // A wrapped range that isn't valid contains nothing. Addresses in either of its pieces cause a
  // warning, and those in the gap between hi and lo give -1 silently.
  if (a >= lo) {
    gadr_warn_invalid_range();
    return 1;
  }
  if (a < hi) {
    gadr_warn_invalid_range();
    return -1;
  }
  return -1;
}

// The terminating zero also gives -1, which stops read_group at the end of the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to 8 hex digits; *count receives how many were read.
const char *read_group(const char *p, u32 *value, int *count) {
  *value = 0;
  *count = 0;
  // Eight digits fill the u32 exactly, so the shift can't push one out; further digits are left
  // for the next call.
  while (*count < 8 && hex_value(*p) >= 0) {
    *value = *value << 4 | (u32)hex_value(*p++);
    (*count)++;
  }
  return p;
}

}  // namespace

// With the old mode returned, a caller can switch for a while and put it back.
int gadr_set_mode(int newMode) {
  int previous = mode;
  mode = newMode;
  return previous;
}

int gadr_get_mode(void) { return mode; }
bool gadr_mode_is_16bit(void) { return mode == 0; }
bool gadr_mode_is_16seg(void) { return mode == 1; }
bool gadr_mode_is_32bit(void) { return mode == 2; }
bool gadr_mode_is_64bit(void) { return mode == 3; }

const char *adr_name_from_mode(int m) {
  if (m >= 0 && m < mode_count) return mode_rows[m].name;
  gen_error("[adr_name_from_mode]: unknown mode!");
  return "unknown";
}

u8 gadr_encoding_from_mode(int m) {
  if (m >= 0 && m < mode_count) return mode_rows[m].encoding;
  gen_error("[gadr_encoding_from_mode]: unknown mode!");
  return 4;
}

int gadr_mode_from_encoding(u8 encoding) {
  for (int m = 0; m < mode_count; m++)
    if (mode_rows[m].encoding == encoding) return m;
  gen_error("[gadr_mode_from_encoding]: unknown mode!");
  return 2;
}

int gadr_get_mode_for_adr_byte_size(int size, int segment_size) {
  // Both sizes are in bytes, and a segment_size of 0 means a flat address. A segment is accepted
  // only with two bytes for each part.
  if (segment_size == 0 && size == 2) return 0;
  if (segment_size == 0 && size == 4) return 2;
  if (segment_size == 0 && size == 8) return 3;
  if (segment_size == 2 && size == 2) return 1;
  gen_error("[gadr_get_mode_for_adr_byte_size]: bad adr parameters");
  return 2;
}

void gadr_set(gadr *a, u32 lo, u32 hi) {
  a->lo = lo;
  a->hi = hi;
}

void gadr_set_u32(gadr *a, u32 value) { gadr_set(a, value, 0); }

gadr *gadr_set_zero(gadr *a) {
  gadr_set(a, 0, 0);
  return a;
}

void gadr_set_invalid(gadr *a) { gadr_set(a, 0xFFFFFFFFu, 0xFFFFFFFFu); }

gadr *gadr_copy(gadr *to, const gadr *from) {
  *to = *from;
  return to;
}

u64 gadr_get_u64(const gadr *a) { return as64(a); }

void gadr_sign_extend(gadr *a) {
  // Widens an address of which only lo was filled: lo 0x80001000 with hi 0 becomes
  // 0xFFFFFFFF80001000. A nonzero hi is left alone.
  if (mode == 3 && a->hi == 0 && (a->lo & 0x80000000u)) a->hi = 0xFFFFFFFFu;
}

const char *gadr_print(const gadr *a) {
  char *text = scratch();
  // Mode 1 leaves out a zero segment, so offset 0x12 prints as 0x0012 alone and as 0x00010012 with
  // segment 1.
  if (mode == 0 || (mode == 1 && segment(a) == 0))
    gen_snprintf(text, 32, "0x%04x", off16(a));
  else if (mode == 1)
    gen_snprintf(text, 32, "0x%04x%04x", segment(a), off16(a));
  else if (mode == 3)
    gen_snprintf(text, 32, "0x%08x_%08x", a->hi, a->lo);
  else
    gen_snprintf(text, 32, "0x%08x", a->lo);
  return text;
}

// Only the leading part loses its zeros. In mode 1, segment 0x12 and offset 0x34 print as
// 0x120034, because without the padding the text would name another address.
const char *gadr_print_short(const gadr *a) {
  char *text = scratch();
  if (mode == 0 || (mode == 1 && segment(a) == 0))
    gen_snprintf(text, 32, "0x%x", off16(a));
  else if (mode == 1)
    gen_snprintf(text, 32, "0x%x%04x", segment(a), off16(a));
  else if (mode == 3 && a->hi != 0)
    gen_snprintf(text, 32, "0x%x_%08x", a->hi, a->lo);
  else
    gen_snprintf(text, 32, "0x%x", a->lo);
  return text;
}

const char *gadr_scan_hex(const char *text, u32 *lo, u32 *hi) {
  const char *p = text;
  while (*p == ' ' || (*p >= 8 && *p <= 13)) p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  u32 first;
  int count;
  p = read_group(p, &first, &count);
  *lo = first;
  *hi = 0;
  if (count != 8) return p;
  if (*p == '_') p++;
  if (!gen_isalnum((unsigned char)*p)) return p;
  u32 second;
  const char *end = read_group(p, &second, &count);
  // The shift follows the number of digits in the second group, so both groups read as one number:
  // 12345678_9a gives 0x123456789a, that is hi 0x12 and lo 0x3456789a.
  u64 value = (u64)first << (4 * count) | second;
  *lo = (u32)value;
  *hi = (u32)(value >> 32);
  return end;
}

const char *gadr_scan(const char *text, u32 scale, gadr *a) {
  u32 lo, hi;
  const char *end = gadr_scan_hex(text, &lo, &hi);
  scale = at_least_one(scale);
  if (mode == 3) {
    if (scale != 1) gen_error("[gadr_scan]: illegal scale factor");
    gadr_set(a, lo, hi);
  } else if (mode == 2) {
    gadr_set(a, lo / scale, 0);
  } else {
    // The division comes before the cut to 16 bits, so the scaled text may exceed 0xFFFF: 0x1FFFE
    // with scale 2 gives 0xFFFF, where cutting first would give 0x7FFF.
    gadr_set(a, (lo / scale) & 0xFFFF, 0);
  }
  return end;
}

bool gadr_scan_advance(const char **cursor, u32 scale, gadr *a) {
  const char *end = gadr_scan(*cursor, scale, a);
  // Compares positions only, so skipped blanks or a 0x prefix count as movement too.
  bool moved = end != *cursor;
  *cursor = end;
  return moved;
}

bool gadr_is_zero(const gadr *a) {
  if (mode == 1) return off16(a) == 0 && a->hi == 0;
  return a->lo == 0 && a->hi == 0;
}

bool gadr_is_nonzero(const gadr *a) { return !gadr_is_zero(a); }

// Each mode looks for all ones in its own width, so in modes 0 and 1 an offset of 0xFFFF is
// invalid whatever the upper bits hold. gadr_set_invalid fills both words and therefore satisfies
// the test in every mode.
bool gadr_is_invalid(const gadr *a) {
  switch (mode) {
    case 0:
      return off16(a) == 0xFFFF || a->lo == 0xFFFFFFFFu;
    case 1:
      return off16(a) == 0xFFFF;
    case 3:
      return a->lo == 0xFFFFFFFFu && a->hi == 0xFFFFFFFFu;
    default:
      return a->lo == 0xFFFFFFFFu;
  }
}

bool gadr_is_valid(const gadr *a) { return !gadr_is_invalid(a); }

bool gadr_is_zero_or_invalid(const gadr *a) {
  switch (mode) {
    case 0:
      return a->lo == 0 || off16(a) == 0xFFFF || a->lo == 0xFFFFFFFFu;
    case 1:
      return a->lo == 0 || off16(a) == 0xFFFF;
    case 3:
      return (a->lo == 0 && a->hi == 0) || (a->lo == 0xFFFFFFFFu && a->hi == 0xFFFFFFFFu);
    default:
      return a->lo == 0 || a->lo == 0xFFFFFFFFu;
  }
}

bool gadr_is_valid_nonzero(const gadr *a) {
  switch (mode) {
    case 0:
      return off16(a) != 0 && off16(a) != 0xFFFF && a->lo != 0xFFFFFFFFu;
    case 1:
      return off16(a) != 0 && off16(a) != 0xFFFF;
    case 3:
      return !gadr_is_zero_or_invalid(a);
    default:
      return a->lo != 0 && a->lo != 0xFFFFFFFFu;
  }
}

int gadr_compare(const gadr *a, const gadr *b) {
  if (mode == 3) return three_way(as64(a), as64(b));
  return three_way(low_word(a), low_word(b));
}

bool gadr_lt(const gadr *a, const gadr *b) { return gadr_compare(a, b) < 0; }
bool gadr_le(const gadr *a, const gadr *b) { return gadr_compare(a, b) <= 0; }
bool gadr_eq(const gadr *a, const gadr *b) { return gadr_compare(a, b) == 0; }
bool gadr_ne(const gadr *a, const gadr *b) { return gadr_compare(a, b) != 0; }

int gadr_compare_u64(const gadr *a, u32 v_lo, u32 v_hi) {
  if (mode == 3 && a->hi != 0) return three_way(as64(a), (u64)v_hi << 32 | v_lo);
  // From here on the address counts as at most 32 bits wide, so a nonzero v_hi makes the value the
  // larger one.
  if (v_hi != 0) return -1;
  return three_way(low_word(a), v_lo);
}

int gadr_compare_u32(const gadr *a, u32 v) {
  if (mode == 3 && a->hi != 0) return 1;
  return three_way(low_word(a), v);
}

// In mode 3 a nonzero hi already puts the address above every u32; lo alone would give a wrong
// order.
bool gadr_lt_u32(const gadr *a, u32 v) { return !(mode == 3 && a->hi != 0) && low_word(a) < v; }
bool gadr_le_u32(const gadr *a, u32 v) { return !(mode == 3 && a->hi != 0) && low_word(a) <= v; }

bool gadr_not_before(const gadr *a, const gadr *b) {
  if (mode == 3) return b->hi > a->hi || (b->hi == a->hi && b->lo >= a->lo) || (a->hi == 0xFFFFFFFFu && b->hi == 0);
  // Reading the 16-bit difference as signed lets b lie up to 0x7FFF ahead across zero: from a
  // 0xFFF0 to b 0x0010 it is 0x20, so b is not before a.
  if (mode == 0) return off16(b) >= off16(a) || (i16)(u16)(off16(b) - off16(a)) >= 0;
  return b->lo >= a->lo || (i32)(b->lo - a->lo) >= 0;
}

void gadr_add(gadr *r, const gadr *a, const gadr *b) {
  switch (mode) {
    case 0:
      gadr_set(r, (off16(a) + off16(b)) & 0xFFFF, 0);
      break;
    case 1:
      // Segment and offset are added apart, so a carry out of the offset doesn't reach the
      // segment: offset 0xFFFF plus 1 gives offset 0.
      gadr_set(r, pack16(segment(a) + segment(b), off16(a) + off16(b)), 0);
      break;
    case 3:
      store64(r, as64(a) + as64(b));
      break;
    default:
      gadr_set(r, a->lo + b->lo, 0);
  }
}

// Modes 0 and 1 change only the offset here; unlike in gadr_add, the segment of b has no effect.
gadr *gadr_add_to(gadr *a, const gadr *b) {
  if (mode == 0 || mode == 1)
    set_off16(a, off16(a) + off16(b));
  else if (mode == 3)
    store64(a, as64(a) + as64(b));
  else
    a->lo += b->lo;
  return a;
}

// The offset is sign-extended to 64 bits, so a negative one wraps into a subtraction: -1 becomes
// all ones, and 0x1000 plus that gives 0x0FFF in every width.
void gadr_add_offset(gadr *r, const gadr *a, i32 v) { gadr_add_u64(r, a, (u64)(i64)v); }

gadr *gadr_add_offset_to(gadr *a, i32 v) { return gadr_add_u64_to(a, (u64)(i64)v); }

void gadr_add_u64(gadr *r, const gadr *a, u64 v) {
  switch (mode) {
    case 0:
      gadr_set(r, (off16(a) + (u32)v) & 0xFFFF, 0);
      break;
    case 1:
      gadr_set(r, pack16(segment(a), off16(a) + (u32)v), 0);
      break;
    case 3:
      store64(r, as64(a) + v);
      break;
    default:
      gadr_set(r, a->lo + (u32)v, 0);
  }
}

gadr *gadr_add_u64_to(gadr *a, u64 v) {
  if (mode == 0 || mode == 1)
    set_off16(a, off16(a) + (u32)v);
  else if (mode == 3)
    store64(a, as64(a) + v);
  else
    a->lo += (u32)v;
  return a;
}

void gadr_sub(gadr *r, const gadr *a, const gadr *b) {
  switch (mode) {
    case 0:
      gadr_set(r, (off16(a) - off16(b)) & 0xFFFF, 0);
      break;
    case 1:
      gadr_set(r, pack16(segment(a) - segment(b), off16(a) - off16(b)), 0);
      break;
    case 3:
      store64(r, as64(a) - as64(b));
      break;
    default:
      gadr_set(r, a->lo - b->lo, 0);
  }
}

gadr *gadr_sub_from(gadr *a, const gadr *b) {
  // The same address may be source and result, because gadr_sub computes both words before it
  // stores them.
  gadr_sub(a, a, b);
  return a;
}

void gadr_sub_offset(gadr *r, const gadr *a, i32 v) { gadr_sub_u64(r, a, (u64)(i64)v); }

gadr *gadr_sub_offset_from(gadr *a, i32 v) { return gadr_sub_u64_from(a, (u64)(i64)v); }

// Adds the two's complement, so the width and segment rules stay in gadr_add_u64 alone.
void gadr_sub_u64(gadr *r, const gadr *a, u64 v) { gadr_add_u64(r, a, 0 - v); }

gadr *gadr_sub_u64_from(gadr *a, u64 v) { return gadr_add_u64_to(a, 0 - v); }

gadr *gadr_add_to_if_valid(gadr *a, const gadr *b) { return gadr_is_valid(a) ? gadr_add_to(a, b) : nullptr; }

gadr *gadr_add_offset_to_if_valid(gadr *a, i32 v) { return gadr_is_valid(a) ? gadr_add_offset_to(a, v) : nullptr; }

i32 gadr_diff32(const gadr *a, const gadr *b) {
  gadr d;
  gadr_sub(&d, a, b);
  // The distance is a signed 16-bit value without the segments: 0x0002 minus 0xFFFE gives 4, and
  // the reverse gives -4.
  if (mode == 0 || mode == 1) return (i16)(u16)off16(&d);
  return (i32)d.lo;
}

i64 gadr_diff64(const gadr *a, const gadr *b) {
  gadr d;
  gadr_sub(&d, a, b);
  if (mode == 0 || mode == 1) return (i16)(u16)off16(&d);
  if (mode == 3) return (i64)as64(&d);
  return d.lo;
}

void gadr_scale_up(gadr *a, u32 factor) {
  factor = at_least_one(factor);
  if (factor == 1) return;
  if (mode == 0 || mode == 1) {
    // An invalid address stays as it is, since scaling would turn its marker into an ordinary
    // address.
    if (gadr_is_valid(a)) set_off16(a, off16(a) * factor);
  } else if (mode == 3) {
    // A factor of 4 shifts by 2; 12 shifts by 3, just as 8 does.
    store64(a, as64(a) << highest_bit(factor));
  } else {
    if (a->lo != 0xFFFFFFFFu) a->lo *= factor;
    a->hi = 0;
  }
}

void gadr_scale_down(gadr *a, u32 divisor) {
  divisor = at_least_one(divisor);
  if (divisor == 1) return;
  if (mode == 0 || mode == 1) {
    if (gadr_is_valid(a)) set_off16(a, off16(a) / divisor);
  } else if (mode == 3) {
    store64(a, as64(a) >> highest_bit(divisor));
  } else {
    if (a->lo != 0xFFFFFFFFu) a->lo /= divisor;
    a->hi = 0;
  }
}

// Takes off the remainder, so 0x17 aligned to 8 becomes 0x10. The remainder is never larger than
// the part it is taken from, so nothing is borrowed from the segment or from hi.
void gadr_align_down(gadr *a, u32 alignment) {
  if (alignment == 0 || gadr_is_invalid(a)) return;
  if (mode == 0 || mode == 1)
    set_off16(a, off16(a) - off16(a) % alignment);
  else
    a->lo -= a->lo % alignment;
}

void gadr_min(gadr *r, const gadr *a, const gadr *b) {
  *r = *gadr_minp(a, b);
  if (mode != 3) r->hi = 0;
}

void gadr_max(gadr *r, const gadr *a, const gadr *b) {
  *r = *gadr_maxp(a, b);
  if (mode != 3) r->hi = 0;
}

// Returns one of the two pointers and not a copy; for equal addresses it is b.
const gadr *gadr_minp(const gadr *a, const gadr *b) {
  if (mode == 3) return gadr_compare(a, b) >= 0 ? b : a;
  if (mode == 0) gadr_unimplemented16();
  return a->lo >= b->lo ? b : a;
}

const gadr *gadr_maxp(const gadr *a, const gadr *b) {
  if (mode == 3) return gadr_compare(a, b) >= 0 ? a : b;
  if (mode == 0) gadr_unimplemented16();
  return a->lo > b->lo ? a : b;
}

// The length is read as a signed 16-bit number to judge a wrapped range: 0xFFF0 to 0x0010 is 0x20
// long and valid, 0xF000 to 0xE000 is 0xF000 long and not.
int gadr_range16(u16 a, u16 lo, u16 hi) { return range_rule(a, lo, hi, (i16)(u16)(hi - lo) >= 0); }

int gadr_range32(u32 a, u32 lo, u32 hi) { return range_rule(a, lo, hi, (i32)(hi - lo) >= 0); }

int gadr_range64(const gadr *a, const gadr *lo, const gadr *hi) {
  return range_rule(as64(a), as64(lo), as64(hi), lo->hi == 0xFFFFFFFFu && hi->hi == 0);
}

int gadr_in_range(const gadr *a, const gadr *lo, const gadr *hi) {
  if (mode == 0) return gadr_range16((u16)off16(a), (u16)off16(lo), (u16)off16(hi));
  if (mode == 3) return gadr_range64(a, lo, hi);
  return gadr_range32(a->lo, lo->lo, hi->lo);
}

int gadr_in_range_u32(const gadr *a, u32 lo, u32 hi) {
  if (mode == 0) return gadr_range16((u16)off16(a), (u16)lo, (u16)hi);
  if (mode == 3 && a->hi != 0) return 1;
  return gadr_range32(a->lo, lo, hi);
}

int gadr_in_span(const gadr *a, const gadr *start, u32 length) { return gadr_in_span_u64(a, start, length); }

int gadr_in_span_u64(const gadr *a, const gadr *start, u64 length) {
  // The end wraps in the mode's width, and the range functions then see hi below lo. Start 0xFFF0
  // with length 0x20 ends at 0x0010, and offset 0x0008 is inside.
  if (mode == 0) return gadr_range16((u16)off16(a), (u16)off16(start), (u16)(off16(start) + (u32)length));
  if (mode == 3) {
    gadr end;
    gadr_add_u64(&end, start, length);
    return gadr_range64(a, start, &end);
  }
  return gadr_range32(a->lo, start->lo, start->lo + (u32)length);
}

int gadr_in_span_u32(const gadr *a, u32 start, u32 length) {
  if (mode == 3 && a->hi != 0) {
    gadr from = {start, 0};
    return gadr_in_span_u64(a, &from, length);
  }
  if (mode == 0) return gadr_range16((u16)off16(a), (u16)start, (u16)(start + length));
  return gadr_range32(a->lo, start, start + length);
}

void gadr_warn_invalid_range(void) { gen_warning("gadr: invalid range"); }

void gadr_unimplemented16(void) { gen_error("gadr: unimplemented 16bit case"); }
