// The event log: an always-on flight recorder. Each thread that records gets
// a ring buffer of its own, and each event goes in as a few little-endian
// words stamped with the processor's time-stamp counter. Nothing is formatted
// or written to disk until a dump is asked for. Recording never prints, never
// takes a lock once the thread has its log, makes no system call and leaves
// errno as it found it.
//
// Record layouts (u32 words; every record but the marker starts with the low
// word of the time stamp and every record ends with its type word):
//   1, 2      tsc, code address, type
//   3         previous tsc high word, 3           (no tsc word)
//   4, 5      tsc, category, text, lengths, type
//   6..11     tsc, category, value, category length, type
//   12..17    tsc, category, value low, value high, category length, type
//   18, 19    tsc, category, text, lengths, extra, type
//   20, 21    tsc, value, type                    (20: flag set)
// Texts are packed NUL-terminated and NUL-padded to whole words: a category
// holds at most 255 characters, a text at most 16383; a NULL text takes no
// word. The lengths word is (text bytes << 16) | category bytes.
#ifndef RNE_LOG_H
#define RNE_LOG_H

#include "gen_types.h"

// Room kept behind the write limit: the largest record (type 19 with a full
// category and text, 16656 bytes) and the marker that may precede it.
#define RNE_RECORD_ROOM 16664u
#define RNE_DEFAULT_BUFFER_SIZE 10485760u
// The largest buffer rne_set_buffer_size gives, 256 MiB.
#define RNE_BUFFER_SIZE_LIMIT 268435456u
#define RNE_CATEGORY_MAX_BYTES 256u
#define RNE_TEXT_MAX_BYTES 16384u

// The size of the program-path field of a dump, and of the whole header.
#define RNE_DUMP_PATH_BYTES 4096u
#define RNE_DUMP_HEADER_BYTES (62u + RNE_DUMP_PATH_BYTES)

typedef struct RneThreadLog {
  u8 *write_pointer;  // where the next record goes
  u8 busy;            // set while a record is being written
  u8 *base;
  u8 *write_limit;    // base + size - RNE_RECORD_ROOM; a record may start up to here
  u32 tsc_high;       // TSC high word of the newest record
  u32 thread_id;
  u8 *wrap_end;       // the write pointer at the last wrap; NULL until one
  u8 enabled;         // cleared while the buffer is being replaced
} RneThreadLog;

// Where time stamps come from: the processor's counter unless a test puts
// its own source here.
typedef u64 (*rne_tsc_fn)(void);
extern rne_tsc_fn rne_tsc_hook;

// The calling thread's log ready for one record (busy set, the time stamp's
// low word written at the write pointer), or NULL when nothing may be
// recorded now: the thread is inside a record already, or no memory.
RneThreadLog *rne_thread_log(void);

// The shared writer of types 4 to 19: data is the text for 4, 5, 18 and 19,
// points to a u32 for 6 to 11 and to a u64 for 12 to 17; extra is used by 18
// and 19 only. Other types record nothing. A NULL category counts as empty.
// Every writer returns the log it used, or NULL when it recorded nothing.
RneThreadLog *rne_log_event(const char *category, const void *data, u32 type, u32 extra);

RneThreadLog *rne_log_string(const char *category, const char *text);
RneThreadLog *rne_log_string5(const char *category, const char *text);
RneThreadLog *rne_log_string_extra(const char *category, u32 extra, const char *text);

RneThreadLog *rne_log_value6(const char *category, u32 value);
RneThreadLog *rne_log_value7(const char *category, u32 value);
RneThreadLog *rne_log_value8(const char *category, u32 value);
RneThreadLog *rne_log_value9(const char *category, u32 value);
RneThreadLog *rne_log_value10(const char *category, u32 value);
RneThreadLog *rne_log_value11(const char *category, u32 value);

RneThreadLog *rne_log_value12(const char *category, u64 value);
RneThreadLog *rne_log_value13(const char *category, u64 value);
RneThreadLog *rne_log_value14(const char *category, u64 value);
RneThreadLog *rne_log_value15(const char *category, u64 value);
RneThreadLog *rne_log_value16(const char *category, u64 value);
RneThreadLog *rne_log_value17(const char *category, u64 value);

// Type 20 when flag is non-zero, else 21.
RneThreadLog *rne_log_valueflag(u32 value, int flag);

// Types 1 and 2 with the caller's code address (its low 32 bits).
RneThreadLog *rne_log_enter(void);
RneThreadLog *rne_log_leave(void);
// Type 2 with the given value in place of the code address.
RneThreadLog *rne_log_leave_at(u32 value);

// Gives the calling thread an empty buffer of size bytes and makes the size
// the default for threads that start logging later. Sizes below
// RNE_RECORD_ROOM are ignored, sizes above RNE_BUFFER_SIZE_LIMIT are held to
// it with a warning; when the new buffer cannot be had, the old one and its
// records stay.
void rne_set_buffer_size(u32 size);

// Keeps a copy of dir (NULL clears it).
void rne_set_dump_dir(const char *dir);

// Writes the calling thread's log to "<dir>/<thread id>.rne" ("/tmp" when
// dir is NULL). A thread that never recorded writes nothing; a file that
// cannot be opened is skipped silently, and one that cannot be written
// whole is removed. The log itself stays as it is. False when the log was
// to be written and could not be, whole.
bool rne_dump_thread(const char *dir);
bool rne_dump(const char *dir);
// The same into the file of that name. Uses neither the heap nor stdio, so a
// crash handler may call it.
bool rne_dump_thread_named(const char *file_name);

// Called by the dynamic-library loader after each load; records nothing.
void rne_library_loaded(void *module);

#endif
