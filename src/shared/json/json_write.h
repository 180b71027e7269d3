// The JSON writer: appends the text of JsNode trees to a UTCharBuffer and
// never clears or rewinds it.
//
// The compact text is a wire form, blanks included: objects as
// { "a" : 1, "b" : [ true, "x" ] }, empty containers as {  } and [  ].
// Strings escape the double quote and the backslash, write \b \t \n \f \r,
// and write every other byte below 0x20 and every byte from 0x7F up as
// \u00xx in lower case, one escape per byte; '/' stays as it is.
#ifndef JSON_WRITE_H
#define JSON_WRITE_H

#include "json_value.h"
#include "ut_charbuffer.h"

// A NULL text is written as "(null)".
void JsWriteString(UTCharBuffer *out, const char *text);
// A NULL node, like a type outside JsType, is written as null.
void JsWrite(UTCharBuffer *out, const JsNode *node);
// Each member or item on a line of its own, indented width blanks per level
// below depth; width 0 gives the compact text.
void JsWritePretty(UTCharBuffer *out, const JsNode *node, int width, int depth);

#endif
