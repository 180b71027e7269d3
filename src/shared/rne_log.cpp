#include "rne_log.h"

#include <atomic>
#include <errno.h>
#include <mutex>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_string.h"
#include "genout.h"
#include "plat_clock.h"
#include "plat_file.h"
#include "plat_io.h"
#include "plat_program.h"
#include "plat_thread.h"

// Records are written as native words; the stored layout is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the event log needs a little-endian host");

rne_tsc_fn rne_tsc_hook = plat_tsc;

namespace {

enum : u32 {
  TYPE_ENTER = 1,
  TYPE_LEAVE = 2,
  TYPE_TSC_HIGH = 3,
  TYPE_FIRST_EVENT = 4,
  TYPE_LAST_STRING = 5,
  TYPE_LAST_VALUE32 = 11,
  TYPE_FIRST_STRING_EXTRA = 18,
  TYPE_LAST_EVENT = 19,
  TYPE_FLAG_SET = 20,
  TYPE_FLAG_CLEAR = 21
};

// Process-wide state. The lock guards everything here but the start values,
// which are written once, before the first log is published.
std::mutex table_lock;
RneThreadLog **table;
u32 table_count;
u32 default_size = RNE_DEFAULT_BUFFER_SIZE;
u64 start_tsc;
u64 start_wall_ns;
char *dump_dir;

thread_local RneThreadLog *thread_log;
// Set while the thread creates or looks up its log, so that a record from a
// signal handler at that moment is dropped instead of waiting on the lock.
thread_local bool setting_up;

// The multiplier named by what follows the number, or 0 when that is not
// nothing or one of K, M, G in either case.
u64 size_multiplier(const char *suffix) {
  if (suffix[0] == '\0') return 1;
  if (suffix[1] != '\0') return 0;
  switch (suffix[0]) {
    case 'K': case 'k': return 1024;
    case 'M': case 'm': return 1048576;
    case 'G': case 'g': return 1073741824;
    default: return 0;
  }
}

// A buffer size in bytes from "QZT_KESTRAN_LOG_SIZE", or 0 when unusable.
u32 size_from_log_size(const char *text) {
  char *end;
  long long number = strtoll(text, &end, 10);
  u64 multiplier = size_multiplier(end);
  // Compare before multiplying: the product must not wrap into a small size.
  if (number <= 0 || multiplier == 0 || (u64)number > UINT32_MAX / multiplier) return 0;
  u64 bytes = (u64)number * multiplier;
  return bytes >= RNE_RECORD_ROOM ? (u32)bytes : 0;
}

// A buffer size in bytes from "QZT_KESTRAN_LOG_BYTES", or 0 when unusable.
u32 size_from_log_bytes(const char *text) {
  char *end;
  long long number = strtoll(text, &end, 10);
  if (*end != '\0' || number < (long long)RNE_RECORD_ROOM || number > (long long)UINT32_MAX) return 0;
  return (u32)number;
}

u32 buffer_size_from_environment(u32 fallback) {
  const char *text = getenv("QZT_KESTRAN_LOG_SIZE");
  u32 size = text != NULL ? size_from_log_size(text) : 0;
  if (size == 0) {
    text = getenv("QZT_KESTRAN_LOG_BYTES");
    size = text != NULL ? size_from_log_bytes(text) : 0;
  }
  return size != 0 ? size : fallback;
}

void use_buffer(RneThreadLog *log, u8 *buffer, u32 size, u32 tsc_high) {
  log->base = buffer;
  log->write_pointer = buffer;
  log->write_limit = buffer + size - RNE_RECORD_ROOM;
  log->wrap_end = NULL;
  log->tsc_high = tsc_high;
}

u32 current_tsc_high(void) { return (u32)(rne_tsc_hook() >> 32); }

// A new log for the thread, counted in the table; NULL when memory is short.
// Called with the table lock held.
RneThreadLog *create_log(u32 thread_id) {
  if (table_count == 0) {
    default_size = buffer_size_from_environment(default_size);
    start_tsc = rne_tsc_hook();
    start_wall_ns = plat_wall_clock_ns();
  }
  RneThreadLog *log = (RneThreadLog *)calloc(1, sizeof *log);
  u8 *buffer = (u8 *)calloc(1, default_size);
  RneThreadLog **grown = (RneThreadLog **)realloc(table, (table_count + 1) * sizeof *table);
  if (grown != NULL) table = grown;
  if (log == NULL || buffer == NULL || grown == NULL) {
    free(log);
    free(buffer);
    return NULL;
  }
  log->thread_id = thread_id;
  use_buffer(log, buffer, default_size, current_tsc_high());
  log->enabled = 1;
  table[table_count++] = log;
  return log;
}

// The log of an ended thread whose id the kernel has given to this one is
// taken over, so that threads coming and going do not pile up buffers.
RneThreadLog *find_log(u32 thread_id) {
  for (u32 i = 0; i < table_count; i++)
    if (table[i]->thread_id == thread_id) return table[i];
  return NULL;
}

RneThreadLog *attach_thread_log(void) {
  if (setting_up) return NULL;
  setting_up = true;
  u32 thread_id = plat_thread_id();
  RneThreadLog *log;
  {
    std::lock_guard<std::mutex> hold(table_lock);
    log = find_log(thread_id);
    if (log == NULL) log = create_log(thread_id);
  }
  setting_up = false;
  thread_log = log;
  return log;
}

// Marks the log busy; false when it is busy already (a record is under way
// on this thread, for instance interrupted by a signal handler).
bool claim(RneThreadLog *log) {
  if (log->busy) return false;
  log->busy = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

// Wraps when the last record ended past the limit, writes the marker when the
// high word of the time stamp has changed, and starts the record with the low
// word. The room behind the limit holds the marker and any record.
void start_record(RneThreadLog *log) {
  if (log->write_pointer > log->write_limit) {
    log->wrap_end = log->write_pointer;
    log->write_pointer = log->base;
  }
  u64 tsc = rne_tsc_hook();
  u32 tsc_high = (u32)(tsc >> 32);
  u32 *word = (u32 *)log->write_pointer;
  if (tsc_high != log->tsc_high) {
    word[0] = log->tsc_high;
    word[1] = TYPE_TSC_HIGH;
    word += 2;
    log->write_pointer = (u8 *)word;
    log->tsc_high = tsc_high;
  }
  word[0] = (u32)tsc;
}

// The word behind the time stamp of the record being written.
u32 *record_body(RneThreadLog *log) { return (u32 *)log->write_pointer + 1; }

// Commits the record ending before end. The fences keep the compiler from
// moving the stores across, so a signal handler sees whole records only.
RneThreadLog *end_record(RneThreadLog *log, u32 *end) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  log->write_pointer = (u8 *)end;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  log->busy = 0;
  return log;
}

// Packs text NUL-terminated and NUL-padded to whole words, cut so that it
// takes at most max_bytes. Returns the word behind it; *bytes gets its size.
u32 *pack_text(u32 *word, const char *text, u32 max_bytes, u32 *bytes) {
  size_t length = gen_strnlen(text, max_bytes - 1);
  size_t words = length / 4 + 1;
  word[words - 1] = 0;
  memcpy(word, text, length);
  *bytes = (u32)(words * 4);
  return word + words;
}

bool has_text(u32 type) { return type <= TYPE_LAST_STRING || type >= TYPE_FIRST_STRING_EXTRA; }

u32 *write_text_fields(u32 *word, const char *text, u32 category_bytes, u32 type, u32 extra) {
  u32 text_bytes = 0;
  if (text != NULL) word = pack_text(word, text, RNE_TEXT_MAX_BYTES, &text_bytes);
  *word++ = text_bytes << 16 | category_bytes;
  if (type >= TYPE_FIRST_STRING_EXTRA) *word++ = extra;
  return word;
}

u32 *write_value_fields(u32 *word, const void *value, u32 category_bytes, u32 type) {
  if (type <= TYPE_LAST_VALUE32) {
    memcpy(word++, value, sizeof(u32));
  } else {
    u64 wide;
    memcpy(&wide, value, sizeof wide);
    *word++ = (u32)wide;
    *word++ = (u32)(wide >> 32);
  }
  *word++ = category_bytes;
  return word;
}

RneThreadLog *log_code_address(u32 address, u32 type) {
  RneThreadLog *log = rne_thread_log();
  if (log == NULL) return NULL;
  u32 *word = record_body(log);
  word[0] = address;
  word[1] = type;
  return end_record(log, word + 2);
}

u32 low_word(const void *address) { return (u32)(uintptr_t)address; }

// Where a dump's buffer range ends. After a wrap the older records reach up
// to the wrap end, unless newer ones have already been written beyond it.
u8 *dump_end(const RneThreadLog *log) {
  if (log->wrap_end != NULL && log->wrap_end > log->write_pointer) return log->wrap_end;
  return log->write_pointer;
}

void put_u32(u8 *at, u32 value) {
  at[0] = (u8)value;
  at[1] = (u8)(value >> 8);
  at[2] = (u8)(value >> 16);
  at[3] = (u8)(value >> 24);
}

void put_u64(u8 *at, u64 value) {
  put_u32(at, (u32)value);
  put_u32(at + 4, (u32)(value >> 32));
}

// Fills a zeroed header of RNE_DUMP_HEADER_BYTES.
void fill_dump_header(u8 *header, const RneThreadLog *log, const u8 *end, u64 dump_tsc, u64 dump_wall_ns) {
  header[0] = 0x11;
  header[1] = 0x37;
  put_u64(header + 2, start_wall_ns);
  put_u64(header + 10, dump_wall_ns);
  put_u64(header + 18, start_tsc);
  put_u64(header + 26, dump_tsc);
  put_u32(header + 34, log->thread_id);
  put_u32(header + 38, low_word(log->base));
  put_u32(header + 42, low_word(log->write_pointer));
  put_u32(header + 46, log->wrap_end != NULL ? low_word(end) : 0);
  put_u32(header + 50, log->tsc_high);
  put_u32(header + 54, RNE_DUMP_PATH_BYTES);
  put_u32(header + 58, 0);
  plat_program_path((char *)header + 62, RNE_DUMP_PATH_BYTES);
}

bool write_all(int fd, const u8 *bytes, size_t count) {
  while (count > 0) {
    long written = plat_write(fd, bytes, count);
    if (written <= 0) return false;
    bytes += written;
    count -= (size_t)written;
  }
  return true;
}

}  // namespace

RneThreadLog *rne_thread_log(void) {
  int saved_errno = errno;
  RneThreadLog *log = thread_log;
  if (log == NULL) {
    log = attach_thread_log();
    // A log taken over from an ended thread may have been left busy.
    if (log != NULL) log->busy = 0;
  }
  if (log == NULL || !claim(log)) {
    errno = saved_errno;
    return NULL;
  }
  start_record(log);
  errno = saved_errno;
  return log;
}

RneThreadLog *rne_log_event(const char *category, const void *data, u32 type, u32 extra) {
  if (type < TYPE_FIRST_EVENT || type > TYPE_LAST_EVENT) return NULL;
  RneThreadLog *log = rne_thread_log();
  if (log == NULL) return NULL;
  u32 category_bytes;
  u32 *word = pack_text(record_body(log), category != NULL ? category : "", RNE_CATEGORY_MAX_BYTES, &category_bytes);
  if (has_text(type))
    word = write_text_fields(word, (const char *)data, category_bytes, type, extra);
  else
    word = write_value_fields(word, data, category_bytes, type);
  *word++ = type;
  return end_record(log, word);
}

RneThreadLog *rne_log_string(const char *category, const char *text) { return rne_log_event(category, text, 4, 0); }
RneThreadLog *rne_log_string5(const char *category, const char *text) { return rne_log_event(category, text, 5, 0); }

RneThreadLog *rne_log_string_extra(const char *category, u32 extra, const char *text) {
  return rne_log_event(category, text, 19, extra);
}

RneThreadLog *rne_log_value6(const char *category, u32 value) { return rne_log_event(category, &value, 6, 0); }
RneThreadLog *rne_log_value7(const char *category, u32 value) { return rne_log_event(category, &value, 7, 0); }
RneThreadLog *rne_log_value8(const char *category, u32 value) { return rne_log_event(category, &value, 8, 0); }
RneThreadLog *rne_log_value9(const char *category, u32 value) { return rne_log_event(category, &value, 9, 0); }
RneThreadLog *rne_log_value10(const char *category, u32 value) { return rne_log_event(category, &value, 10, 0); }
RneThreadLog *rne_log_value11(const char *category, u32 value) { return rne_log_event(category, &value, 11, 0); }

RneThreadLog *rne_log_value12(const char *category, u64 value) { return rne_log_event(category, &value, 12, 0); }
RneThreadLog *rne_log_value13(const char *category, u64 value) { return rne_log_event(category, &value, 13, 0); }
RneThreadLog *rne_log_value14(const char *category, u64 value) { return rne_log_event(category, &value, 14, 0); }
RneThreadLog *rne_log_value15(const char *category, u64 value) { return rne_log_event(category, &value, 15, 0); }
RneThreadLog *rne_log_value16(const char *category, u64 value) { return rne_log_event(category, &value, 16, 0); }
RneThreadLog *rne_log_value17(const char *category, u64 value) { return rne_log_event(category, &value, 17, 0); }

RneThreadLog *rne_log_valueflag(u32 value, int flag) {
  RneThreadLog *log = rne_thread_log();
  if (log == NULL) return NULL;
  u32 *word = record_body(log);
  word[0] = value;
  word[1] = flag ? TYPE_FLAG_SET : TYPE_FLAG_CLEAR;
  return end_record(log, word + 2);
}

// Kept out of line so that the return address is the caller's.
__attribute__((noinline)) RneThreadLog *rne_log_enter(void) {
  return log_code_address(low_word(__builtin_return_address(0)), TYPE_ENTER);
}

__attribute__((noinline)) RneThreadLog *rne_log_leave(void) {
  return log_code_address(low_word(__builtin_return_address(0)), TYPE_LEAVE);
}

RneThreadLog *rne_log_leave_at(u32 value) { return log_code_address(value, TYPE_LEAVE); }

void rne_set_buffer_size(u32 size) {
  if (size < RNE_RECORD_ROOM) return;
  // The size comes from a peer; the buffer is allocated whole.
  if (size > RNE_BUFFER_SIZE_LIMIT) {
    gen_warning("An event-log buffer of %u bytes was asked for; the largest is %u bytes, which is used instead.",
                size, RNE_BUFFER_SIZE_LIMIT);
    size = RNE_BUFFER_SIZE_LIMIT;
  }
  RneThreadLog *log = rne_thread_log();
  if (log == NULL) return;
  log->enabled = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  u8 *buffer = (u8 *)calloc(1, size);
  if (buffer != NULL) {
    u8 *old_buffer = log->base;
    use_buffer(log, buffer, size, log->tsc_high);
    free(old_buffer);
    std::lock_guard<std::mutex> hold(table_lock);
    default_size = size;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  log->enabled = 1;
  log->busy = 0;
}

void rne_set_dump_dir(const char *dir) {
  // Plain malloc, as every block of the event log: it must not depend on the
  // allocation hooks.
  char *copy = NULL;
  if (dir != NULL) {
    size_t size = strlen(dir) + 1;
    copy = (char *)malloc(size);
    if (copy != NULL) memcpy(copy, dir, size);
  }
  std::lock_guard<std::mutex> hold(table_lock);
  free(dump_dir);
  dump_dir = copy;
}

bool rne_dump_thread(const char *dir) {
  char name[4096];
  int length = snprintf(name, sizeof name, "%s/%d.rne", dir != NULL ? dir : "/tmp", (int)plat_thread_id());
  // A cut name would be a different file.
  if (length < 0 || (size_t)length >= sizeof name) return false;
  return rne_dump_thread_named(name);
}

bool rne_dump_thread_named(const char *file_name) {
  const RneThreadLog *log = thread_log;
  // A buffer being replaced is skipped: its fields may not agree.
  if (log == NULL || !log->enabled) return true;
  u64 dump_tsc = rne_tsc_hook();
  u64 dump_wall_ns = plat_wall_clock_ns();
  // A new file in place of whatever has the name: a link planted there
  // would otherwise have the dump written wherever it leads.
  plat_unlink(file_name);
  int fd = plat_open(file_name, PLAT_O_WRONLY | PLAT_O_CREAT | PLAT_O_EXCL | PLAT_O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  const u8 *end = dump_end(log);
  u8 header[RNE_DUMP_HEADER_BYTES] = {0};
  fill_dump_header(header, log, end, dump_tsc, dump_wall_ns);
  bool written = write_all(fd, header, sizeof header) && write_all(fd, log->base, (size_t)(end - log->base));
  written = plat_close(fd) == 0 && written;
  // A dump cut short would be read as the whole log; the file is the one
  // just made, as the open above made it new.
  if (!written) plat_unlink(file_name);
  return written;
}

bool rne_dump(const char *dir) { return rne_dump_thread(dir); }

void rne_library_loaded(void *) {}
