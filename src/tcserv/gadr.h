// gadr: an address on the debugged target, two 32-bit words. How much of it
// counts depends on the process-wide address mode:
//   0 "16bit"        off16, the low 16 bits of lo
//   1 "16bit-16seg"  lo as a segment (its high 16 bits) and off16
//   2 "32bit"        lo (the mode at start)
//   3 "64bit"        hi and lo together
// Every operation works in the width of the mode. All ones in both words is
// the invalid address. Printed texts live in a ring of 8 scratch buffers of
// 32 bytes, valid until eight more scratch buffers have been taken.
#ifndef GADR_H
#define GADR_H

#include "gen_types.h"

struct gadr {
  u32 lo;
  u32 hi;
};

int gadr_set_mode(int mode);  // returns the previous mode; any value is taken
int gadr_get_mode(void);
bool gadr_mode_is_16bit(void);
bool gadr_mode_is_16seg(void);
bool gadr_mode_is_32bit(void);
bool gadr_mode_is_64bit(void);
// Unknown modes and encodings are reported as errors and answered with
// "unknown", encoding 4 and mode 2.
const char *adr_name_from_mode(int mode);
u8 gadr_encoding_from_mode(int mode);
int gadr_mode_from_encoding(u8 encoding);
int gadr_get_mode_for_adr_byte_size(int size, int segment_size);

void gadr_set(gadr *a, u32 lo, u32 hi);
void gadr_set_u32(gadr *a, u32 value);
gadr *gadr_set_zero(gadr *a);
void gadr_set_invalid(gadr *a);
gadr *gadr_copy(gadr *to, const gadr *from);
u64 gadr_get_u64(const gadr *a);
void gadr_sign_extend(gadr *a);

const char *gadr_print(const gadr *a);
const char *gadr_print_short(const gadr *a);
// Up to 16 hex digits after optional blanks and "0x": two groups of up to 8,
// the second read only after exactly 8, with an optional '_' between them.
// Returns the position after the last digit read.
const char *gadr_scan_hex(const char *text, u32 *lo, u32 *hi);
// gadr_scan_hex, then the value in the mode's width divided by scale (a
// scale of 0 counts as 1; in mode 3 a scale other than 1 is an error and
// the value stays unscaled).
const char *gadr_scan(const char *text, u32 scale, gadr *a);
bool gadr_scan_advance(const char **cursor, u32 scale, gadr *a);

bool gadr_is_zero(const gadr *a);
bool gadr_is_nonzero(const gadr *a);
bool gadr_is_invalid(const gadr *a);
bool gadr_is_valid(const gadr *a);
bool gadr_is_zero_or_invalid(const gadr *a);
bool gadr_is_valid_nonzero(const gadr *a);

// Orders by the mode's width: hi then lo in mode 3, else the low word
// (off16 in mode 0, lo in modes 1 and 2), unsigned.
int gadr_compare(const gadr *a, const gadr *b);
bool gadr_lt(const gadr *a, const gadr *b);
bool gadr_le(const gadr *a, const gadr *b);
bool gadr_eq(const gadr *a, const gadr *b);
bool gadr_ne(const gadr *a, const gadr *b);
int gadr_compare_u64(const gadr *a, u32 v_lo, u32 v_hi);
int gadr_compare_u32(const gadr *a, u32 v);
bool gadr_lt_u32(const gadr *a, u32 v);
bool gadr_le_u32(const gadr *a, u32 v);
// Whether b is at or after a, allowing b to have wrapped once.
bool gadr_not_before(const gadr *a, const gadr *b);

void gadr_add(gadr *r, const gadr *a, const gadr *b);
gadr *gadr_add_to(gadr *a, const gadr *b);
void gadr_add_offset(gadr *r, const gadr *a, i32 v);
gadr *gadr_add_offset_to(gadr *a, i32 v);
void gadr_add_u64(gadr *r, const gadr *a, u64 v);
gadr *gadr_add_u64_to(gadr *a, u64 v);
void gadr_sub(gadr *r, const gadr *a, const gadr *b);
gadr *gadr_sub_from(gadr *a, const gadr *b);
void gadr_sub_offset(gadr *r, const gadr *a, i32 v);
gadr *gadr_sub_offset_from(gadr *a, i32 v);
void gadr_sub_u64(gadr *r, const gadr *a, u64 v);
gadr *gadr_sub_u64_from(gadr *a, u64 v);
// NULL, and a unchanged, when a is invalid.
gadr *gadr_add_to_if_valid(gadr *a, const gadr *b);
gadr *gadr_add_offset_to_if_valid(gadr *a, i32 v);
i32 gadr_diff32(const gadr *a, const gadr *b);
i64 gadr_diff64(const gadr *a, const gadr *b);
// In mode 3 these shift by the factor's highest power of two. A factor or
// divisor of 0 counts as 1.
void gadr_scale_up(gadr *a, u32 factor);
void gadr_scale_down(gadr *a, u32 divisor);
void gadr_align_down(gadr *a, u32 alignment);
void gadr_min(gadr *r, const gadr *a, const gadr *b);
void gadr_max(gadr *r, const gadr *a, const gadr *b);
const gadr *gadr_minp(const gadr *a, const gadr *b);
const gadr *gadr_maxp(const gadr *a, const gadr *b);

// -1 below [lo, hi), 0 inside, 1 at or above its end. hi below lo is a
// range that wraps through zero; it is valid when it covers less than half
// the width (in 64 bits: when lo.hi is all ones and hi.hi is 0). Addresses
// above or below an invalid wrapped range are warned about.
int gadr_range16(u16 a, u16 lo, u16 hi);
int gadr_range32(u32 a, u32 lo, u32 hi);
int gadr_range64(const gadr *a, const gadr *lo, const gadr *hi);
int gadr_in_range(const gadr *a, const gadr *lo, const gadr *hi);
int gadr_in_range_u32(const gadr *a, u32 lo, u32 hi);
// [start, start + length); lengths are unsigned.
int gadr_in_span(const gadr *a, const gadr *start, u32 length);
int gadr_in_span_u64(const gadr *a, const gadr *start, u64 length);
int gadr_in_span_u32(const gadr *a, u32 start, u32 length);
void gadr_warn_invalid_range(void);
void gadr_unimplemented16(void);

#endif
