// Fields the decoder reaches by description rather than by name: a frame's
// address parts moved from frame to frame, and every value the chunk
// cookies carry (counters, TC records, queued frames). One description and
// one way to read and write a field serve them all.
#ifndef PDTRACE_FIELDS_H
#define PDTRACE_FIELDS_H

#include <stddef.h>
#include <string.h>

#include "gen_types.h"

// The kind of JSON member a cookie holds for a field.
enum PDtraceFieldKind { FIELD_INT32, FIELD_UINT64, FIELD_INT64, FIELD_BOOL, FIELD_UINT8 };

// A field of a record: its name (the text of its cookie key), the kind of
// its saved value, and where it lies. Sizes are 1, 4 or 8 bytes.
struct PDtraceField {
  const char *name;
  PDtraceFieldKind kind;
  size_t offset;
  size_t size;
};

// The row of member of record, its name spelled as the member's.
#define PDTRACE_FIELD(record, member, kind) \
  { #member, FIELD_##kind, offsetof(record, member), sizeof(record::member) }

// The field's value in record, zero-extended to 64 bits.
inline u64 pdtraceFieldGet(const void *record, const PDtraceField &field) {
  const char *at = (const char *)record + field.offset;
  switch (field.size) {
    case 1: { u8 v; memcpy(&v, at, 1); return v; }
    case 4: { u32 v; memcpy(&v, at, 4); return v; }
    default: { u64 v; memcpy(&v, at, 8); return v; }
  }
}

// Stores the low bytes of value that the field holds.
inline void pdtraceFieldSet(void *record, const PDtraceField &field, u64 value) {
  char *at = (char *)record + field.offset;
  switch (field.size) {
    case 1: { u8 v = (u8)value; memcpy(at, &v, 1); break; }
    case 4: { u32 v = (u32)value; memcpy(at, &v, 4); break; }
    default: memcpy(at, &value, 8); break;
  }
}

#endif
