/*
 * Composes one text record at a time in a heap buffer and writes it out when it ends. logStart
 * discards a leftover and lets the virtual begin hooks write a prefix, the append and printf calls
 * add text, and logEnd passes the buffer to rne_log_string, then to the virtual output, and
 * empties it. These steps share text_, length_ and capacity_; length_ stays below capacity_ so
 * that the NUL has room.
 */
#include "stp_log.h"

#include <string.h>
#include <time.h>

#include "gen_alloc.h"
#include "rne_log.h"
#include "stp_specclass.h"
#include "ut_time.h"

namespace {

const u32 kInitialCapacity = 16384;
// A growable log that grew beyond this returns to its initial size after a
// record.
const u32 kShrinkAbove = 0x10000;
const u32 kPrefixBytes = 1024;
// "hh:mm:ss.uuuuuu" and its NUL.
const u32 kTimestampBytes = 16;
const char kLeftoverNote[] = "logStart called but still have log data";
// Microseconds from 1601-01-01 to 1970-01-01.
const u64 kUnixEpochUs = 11644473600000000ull;

}  // namespace

// Shifts the clock from 1601 to the Unix epoch for localtime. When localtime returns NULL the time
// reads 00:00:00, but the microseconds stay real.
void ut_format_time_of_day(char *buffer, u32 size, const char *suffix) {
  u64 us = ut_wall_clock_us() - kUnixEpochUs;
  time_t seconds = (time_t)(us / 1000000);
  const struct tm *local = localtime(&seconds);
  int hour = local != nullptr ? local->tm_hour : 0;
  int minute = local != nullptr ? local->tm_min : 0;
  int second = local != nullptr ? local->tm_sec : 0;
  gen_snprintf(buffer, size, "%02d:%02d:%02d.%06d%s", hour, minute, second, (int)(us % 1000000),
               suffix != nullptr ? suffix : "");
}

STPLog::STPLog() { resetStorage(kInitialCapacity); }

STPLog::~STPLog() { gen_free_hook(text_); }

void *STPLog::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void STPLog::operator delete(void *object) {
  if (object != nullptr) gen_free_hook(object);
}

// Drops the current text without copying it. No NUL is stored here, so the new block must come
// zeroed for text_ to read as empty.
void STPLog::resetStorage(u32 capacity) {
  gen_free_hook(text_);
  text_ = (char *)gen_calloc_hook(capacity, 1);
  capacity_ = capacity;
  length_ = 0;
}

void STPLog::logStart(STPLog *log, const char *connectionName) {
  if (log == nullptr) return;
  // Has to precede beginRecord, which may write a time prefix; in the other order that prefix
  // would count as a leftover and be dropped.
  log->dropLeftover(connectionName);
  log->beginRecord(connectionName);
}

void STPLog::logStart(STPLog *log, const STPSpecClass *connection) {
  if (log == nullptr) return;
  log->dropLeftover(connection->getName());
  log->beginConnectionRecord(connection);
}

void STPLog::dropLeftover(const char *connectionName) {
  if (length_ == 0) return;
  rne_log_string(connectionName, kLeftoverNote);
  rne_log_string("STPLogError", kLeftoverNote);
  length_ = 0;
  text_[0] = '\0';
}

void STPLog::logEnd(STPLog *log, const char *connectionName) {
  if (log == nullptr) return;
  if (log->length_ > 0 && log->text_[log->length_ - 1] != '\n') log->text_[log->length_ - 1] = '\n';
  if (!(log->category_ == connectionName)) log->category_ = connectionName;
  rne_log_string(log->category_.text(), log->text_);
  log->output(log->text_);
  log->length_ = 0;
  log->text_[0] = '\0';
  // Capacities double from 16384, so 65536 is kept while 131072 goes back to 16384. This frees
  // text_, so it must follow output.
  if (log->growable_ && log->capacity_ > kShrinkAbove) log->resetStorage(kInitialCapacity);
}

// Makes room for more characters and the NUL when growable; true when all of
// them fit.
bool STPLog::fits(u32 more) {
  // Summed in 64 bits so it cannot wrap. At length 16000, 1000 more characters need 17001 bytes,
  // which doubles 16384 to 32768.
  u64 needed = (u64)length_ + more + 1;
  if (needed <= capacity_) return true;
  if (!growable_) return false;
  u64 capacity = capacity_;
  while (capacity < needed) capacity *= 2;
  text_ = (char *)gen_realloc_array(text_, (unsigned)capacity, 1);
  capacity_ = (u32)capacity;
  return true;
}

void STPLog::appendBytes(const void *bytes, u32 count) {
  if (bytes == nullptr || count == 0) return;
  // A fixed log keeps what fits: with capacity 16384 and length 16380, ten bytes are cut to 3,
  // leaving the last byte for the NUL.
  if (!fits(count)) count = capacity_ - 1 > length_ ? capacity_ - 1 - length_ : 0;
  memcpy(text_ + length_, bytes, count);
  length_ += count;
  text_[length_] = '\0';
}

void STPLog::append(const char *text) {
  if (text != nullptr) appendBytes(text, (u32)strlen(text));
}

void STPLog::printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void STPLog::vprintf(const char *format, va_list args) {
  u32 room = capacity_ - length_ - 1;
  if (room < 1 && !growable_) return;
  va_list again;
  va_copy(again, args);
  int written = gen_vsnprintf(text_ + length_, room + 1, format, args);
  // A result above room means the text was cut. A growable log then makes room and formats again
  // at the same position, reading from the copied list because the first pass used up args.
  if (written >= 0 && (u32)written > room && growable_ && fits((u32)written))
    written = gen_vsnprintf(text_ + length_, (u32)written + 1, format, again);
  va_end(again);
  if (written < 0) {
    text_[length_] = '\0';
    return;
  }
  // Measured again because fits may have raised capacity_. In a fixed log written can exceed what
  // was stored, so length_ stops at capacity_ - 1.
  u32 room_now = capacity_ - length_ - 1;
  length_ += (u32)written < room_now ? (u32)written : room_now;
}

void STPLog::appendHex(u32 value, bool comma) { appendHex64(value, comma); }

void STPLog::appendHex64(u64 value, bool comma) {
  if (!growable_ && length_ + 1 >= capacity_) return;
  char digits[16];
  int n = 0;
  // Fills digits from the back: 0x1f puts f at index 15 and 1 at 14, and n = 2 makes the text
  // start at 14. Testing at the end gives zero its one digit.
  do {
    digits[15 - n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  append("0x");
  appendBytes(digits + 16 - n, (u32)n);
  if (comma) append(", ");
}

char *STPLog::newTimestampString() {
  char *text = (char *)gen_calloc_hook(kTimestampBytes, 1);
  ut_format_time_of_day(text, kTimestampBytes, "");
  return text;
}

const char *STPLog::staticTimestampString() {
  static char text[kTimestampBytes];
  ut_format_time_of_day(text, kTimestampBytes, "");
  return text;
}

void STPLog::appendTimePrefix() {
  char prefix[kPrefixBytes];
  ut_format_time_of_day(prefix, kPrefixBytes, ": ");
  append(prefix);
}

void STPLog::beginRecord(const char *) {}
void STPLog::beginConnectionRecord(const STPSpecClass *connection) { beginRecord(connection->getName()); }
void STPLog::output(const char *) {}

STPFileLog::STPFileLog(FILE *stream, bool owns) : stream_(stream), owns_(owns ? 1 : 0) {}

STPFileLog::~STPFileLog() {
  if (owns_ && stream_ != nullptr) fclose(stream_);
}

void STPFileLog::output(const char *text) {
  if (stream_ != nullptr) fputs(text, stream_);
}

TimestampedSTPFileLog::TimestampedSTPFileLog(FILE *stream, bool owns) : STPFileLog(stream, owns) {}

void TimestampedSTPFileLog::beginRecord(const char *) { appendTimePrefix(); }

TimestampedSTPStdErrLog::TimestampedSTPStdErrLog() = default;

void TimestampedSTPStdErrLog::beginRecord(const char *) { appendTimePrefix(); }

// Flushes after each record, whereas STPFileLog leaves its text in the stream's own buffering.
void TimestampedSTPStdErrLog::output(const char *text) {
  fputs(text, stderr);
  fflush(stderr);
}
