// JsParse: reads one JSON value of the program's dialect from a text.
//
// The dialect: integers only, from -2^63 to 2^64-1 (2^63 and above are kept
// as the same 64 bits); no fractions, exponents, comments or trailing commas;
// blanks are space, tab, CR and LF; text after the first value is ignored;
// a backslash-u escape gives one byte, the low 8 bits of its four hex digits,
// and an escape that gives 0 adds nothing; an unknown escape stands for its
// character; the last of duplicate keys wins, in the first one's place.
// Containers may nest JS_MAX_DEPTH levels deep, and the tree of one text may
// take at most JS_MAX_TREE_BYTES besides the bytes of its strings and keys
// (which never exceed the text): nodes cost up to 32 times the text that
// makes them, and a text that asks for more is refused.
#ifndef JSON_PARSE_H
#define JSON_PARSE_H

#include "json_value.h"
#include "ut_string.h"

enum { JS_MAX_DEPTH = 1000 };
const u32 JS_MAX_TREE_BYTES = 8u << 20;

// A new tree that the caller frees with JsFree, error cleared to the null
// string; or NULL with one line "Error: <message>" per error met, joined by
// newlines. A message quotes at most 40 bytes of the text, with "..." when
// cut; past about 8 KB of error text the rest is left out, which a last line
// says. text must not be NULL.
JsNode *JsParse(const char *text, UTString &error);

#endif
