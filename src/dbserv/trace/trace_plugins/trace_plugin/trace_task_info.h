// The task-info file: one TraceAppInfo in fixed-width little-endian fields
// and u16-counted strings. The writer always writes the newest form; the
// reader takes every older one, and either byte order.
#ifndef TRACE_TASK_INFO_H
#define TRACE_TASK_INFO_H

#include <stdio.h>

#include "gen_types.h"
#include "trace_app_info.h"

// Where the reader takes its bytes from.
class TaskInfoInput {
 public:
  // false at the end of the input.
  virtual bool readByte(u8 *out) = 0;
  // Moves the read position; false when it would leave the input.
  virtual bool seek(i64 offset) = 0;
  // The bytes left to read: no count in the file may claim more records
  // than these bytes can hold.
  virtual u64 remaining() const = 0;
  // For a range flagged MEM_RANGE_FROM_TASK_INFO: the file holding it and
  // the offset to add, or false when the input knows none.
  virtual bool resolveRangeFile(const MemRangeInfo &range, const char **name, u32 *offset) = 0;

 protected:
  ~TaskInfoInput() {}
};

// The input over bytes in memory (not copied); it resolves no range.
class TaskInfoBytesInput : public TaskInfoInput {
 public:
  TaskInfoBytesInput(const u8 *bytes, size_t size) : bytes_(bytes), size_(size), pos_(0) {}
  bool readByte(u8 *out) override;
  bool seek(i64 offset) override;
  u64 remaining() const override { return size_ - pos_; }
  bool resolveRangeFile(const MemRangeInfo &, const char **, u32 *) override { return false; }

 private:
  const u8 *bytes_;
  size_t size_;
  size_t pos_;
};

// Writes app whole; false (with an error message) when the file took less.
// A string longer than 65,535 bytes is cut to that length with a warning.
bool writeTaskInfoFile(const TraceAppInfo *app, FILE *file);
// Clears out and fills it from in. false when in is NULL, a record is
// rejected, a count claims more than the input holds or the input ends
// early; out is then empty.
bool readTaskInfoFile(TraceAppInfo *out, TaskInfoInput *in, bool big_endian, i32 legacy_as_version);
// Count 0 gives NULL, else a new string; false when the input ends early.
bool readCountedString(TaskInfoInput *in, char **out, bool big_endian);

#endif
