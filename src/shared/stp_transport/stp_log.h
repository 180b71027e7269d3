// Readable records of the messages a connection sends ("SEND: "), receives
// ("RECV: ") and answers ("REPLY: "). A record is composed between logStart
// and logEnd; logEnd writes it to the thread's event log under the name of
// the connection, then hands it to output, which the subclasses send to a
// file or to standard error, with or without the time of day in front.
#ifndef STP_LOG_H
#define STP_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "gen_format.h"
#include "gen_types.h"
#include "ut_string.h"

class STPSpecClass;

// The local time of day "hh:mm:ss.uuuuuu" followed by suffix, cut to size.
void ut_format_time_of_day(char *buffer, u32 size, const char *suffix);

class STPLog {
 public:
  STPLog();
  virtual ~STPLog();
  STPLog(const STPLog &) = delete;
  STPLog &operator=(const STPLog &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  // Begins a record for the named connection; a record left unfinished is
  // dropped with a note in the event log. A NULL log does nothing.
  static void logStart(STPLog *log, const char *connectionName);
  // The same for a record of that connection, under its name.
  static void logStart(STPLog *log, const STPSpecClass *connection);
  // Ends the record with a newline and writes it out.
  static void logEnd(STPLog *log, const char *connectionName);

  // A growable log keeps whole records; otherwise a record is cut at
  // capacity - 1 characters.
  void setGrowable(bool growable) { growable_ = growable ? 1 : 0; }

  void append(const char *text);
  void appendBytes(const void *bytes, u32 count);
  void printf(const char *format, ...) GEN_PRINTF(2, 3);
  void vprintf(const char *format, va_list args);
  // "0x" and lower-case digits without leading zeros, then ", " with comma.
  void appendHex(u32 value, bool comma);
  void appendHex64(u64 value, bool comma);

  const char *text() const { return text_; }
  u32 length() const { return length_; }
  u32 capacity() const { return capacity_; }
  const char *category() const { return category_.text(); }

  // A new heap string (gen_free_hook) with the time of day.
  static char *newTimestampString();
  // The same text in one static buffer, which the next call overwrites.
  static const char *staticTimestampString();

  virtual void beginRecord(const char *connectionName);
  // A log that writes something of the connection itself overrides this; by
  // default the record starts as one of the connection's name.
  virtual void beginConnectionRecord(const STPSpecClass *connection);
  virtual void output(const char *text);

 protected:
  // Appends the time of day and ": ".
  void appendTimePrefix();

 private:
  void dropLeftover(const char *connectionName);
  bool fits(u32 more);
  void resetStorage(u32 capacity);

  u8 growable_ = 0;
  char *text_ = nullptr;
  u32 capacity_ = 0;
  u32 length_ = 0;
  UTString category_;
};

class STPFileLog : public STPLog {
 public:
  // A NULL stream writes nothing; an owned stream is closed at the end.
  STPFileLog(FILE *stream, bool owns);
  ~STPFileLog() override;
  void output(const char *text) override;

 private:
  FILE *stream_;
  u8 owns_;
};

class TimestampedSTPFileLog : public STPFileLog {
 public:
  TimestampedSTPFileLog(FILE *stream, bool owns);
  void beginRecord(const char *connectionName) override;
};

class TimestampedSTPStdErrLog : public STPLog {
 public:
  TimestampedSTPStdErrLog();
  void beginRecord(const char *connectionName) override;
  void output(const char *text) override;
};

#endif
