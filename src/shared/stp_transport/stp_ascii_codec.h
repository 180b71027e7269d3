// The text scanners behind the ascii field codec, whose operations are the
// ascii* members of STPMessage (stp_message.h).
//
// An ascii body is a sequence of items "name:value " and ends at the first
// NUL. Values are written as:
//   u32     0x%x                          u64  0x%x%08x (high word first)
//   string  "text" with \\, \" and \n escapes, or null
//   word    the bare word                 raw  "text" unescaped
//   array   (0x<count> )[ elements ]      struct { items }
// each followed by one space. Readers accept a little more: decimal numbers,
// signs, arrays without their count.
//
// The scanners work on NUL-terminated text and never pass its NUL.
#ifndef STP_ASCII_CODEC_H
#define STP_ASCII_CODEC_H

#include "gen_types.h"

const char *stp_ascii_skip_spaces(const char *text);
// The position after one value and the spaces behind it; at a character that
// starts no value, the position itself.
const char *stp_ascii_skip_value(const char *text);
// An optional sign, then "0x" and hex digits or decimal digits; stops at the
// first other character, stored in *end. A "-" negates in two's complement.
u64 stp_ascii_parse_number(const char *text, const char **end);

#endif
