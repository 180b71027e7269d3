/*
 * Exercises the binary task-info format from both sides: records go through writeTaskInfoFile into
 * memory and back through readTaskInfoFile, and byte strings built by hand stand for the layouts
 * that the writer does not produce. fill() and newest_file() describe the same record, once as
 * structures and once as bytes, so a change to one needs the same change to the other.
 * expect_same() is the shared comparison. The remaining tests cover older file and record
 * versions, damaged or truncated input, oversized counts, failing output, and inputs that supply
 * their own file name and offset for a memory range.
 */
#include "trace_task_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "output_capture.h"
#include "temp_dir.h"
#include "trace_special_ids.h"

namespace {

typedef std::vector<u8> Bytes;

// Both helpers leave the last two arguments at 0 and differ only in entity type, so aid(5) and
// tid(5) are different ids with the same number.
TCS_ID aid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }
TCS_ID tid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_THREAD, 0, 0); }

// Hand-made files, field by field, in either byte order.
class Builder {
 public:
  explicit Builder(bool big_endian = false) : big_endian_(big_endian) {}
  Builder &u8_(u8 v) { return put(v, 1); }
  // Appends n zero bytes, since resize value-initializes the new elements. It pads records whose
  // content after some point must not matter.
  Builder &zeros(size_t n) {
    bytes.resize(bytes.size() + n);
    return *this;
  }
  Builder &u16_(u16 v) { return put(v, 2); }
  Builder &u32_(u32 v) { return put(v, 4); }
  Builder &u64_(u64 v) { return put(v, 8); }
  // Strings are a u16 byte count followed by the characters without a terminator, so "idle" takes
  // 6 bytes. The cast drops the high bits, so texts must stay below 65536 bytes.
  Builder &str(const std::string &text) {
    u16_((u16)text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Bytes bytes;

 private:
  Builder &put(u64 v, int width) {
    // Emits one byte per step, lowest first for little endian and highest first for big endian.
    // With width 2 and 0x1234, big endian shifts by 8 and then 0, giving 0x12 0x34; little endian
    // gives 0x34 0x12.
    for (int i = 0; i < width; i++) bytes.push_back((u8)(v >> (8 * (big_endian_ ? width - 1 - i : i))));
    return *this;
  }
  bool big_endian_;
};

Bytes written(const TraceAppInfo &app) {
  char *buffer = NULL;
  size_t size = 0;
  FILE *file = open_memstream(&buffer, &size);
  EXPECT_TRUE(writeTaskInfoFile(&app, file));
  // The stream must be closed before buffer and size are read: open_memstream brings both up to
  // date only on a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(file);
  Bytes bytes(buffer, buffer + size);
  free(buffer);
  return bytes;
}

// legacy is the version assumed for address-space records that do not start with the magic word.
// It has no effect on records that carry their own version, so most callers keep the default.
bool read_bytes(const Bytes &bytes, TraceAppInfo *out, bool big_endian = false, i32 legacy = 1005) {
  TaskInfoBytesInput in(bytes.data(), bytes.size());
  return readTaskInfoFile(out, &in, big_endian, legacy);
}

// Grows the task array by one by copying every task into a new array, then appends. The array has
// to come from new[], because the next call releases it with delete[].
void add_task(TraceAppInfo *app, u64 a, u64 t, u32 life, const char *name, u32 dead) {
  Task *tasks = new Task[app->num_tasks + 1];
  for (i32 i = 0; i < app->num_tasks; i++) tasks[i] = app->task_info[i];
  tasks[app->num_tasks].setRaw(a, t, life, name, 0);
  tasks[app->num_tasks].deadInLifeCycle = dead;
  delete[] app->task_info;
  app->task_info = tasks;
  app->num_tasks++;
}

// A record that uses every field the file holds.
void fill(TraceAppInfo *app) {
  // This value needs all 64 bits, so a reader or writer that handled only the low word would be
  // caught.
  app->aid_write_address = 0x8000100011112222ull;
  app->tid_write_address = 0x80002000;
  app->num_map_items = 1;
  app->pv_map = new PvMapItem[1];
  app->pv_map[0] = PvMapItem();
  // The id lies above 32 bits on purpose: it survives only where map items store a u64
  // address-space id, which files do from version 4 on.
  app->pv_map[0]._aid_tcs_id = aid(0x100000002ull);
  app->pv_map[0].region_size = 0x4000;
  app->pv_map[0].phys_start = 0x1000;
  app->pv_map[0].virt_start = 0xC0001000ull;
  app->pv_map[0].page_size = 0x1000;
  app->pv_map[0].is_reverse = 1;
  add_task(app, 1, 0x1ABCDEF0123ull, 3, "idle", 1);
  add_task(app, 2, 7, 4, "worker", 0);
  app->num_address_spaces = 2;
  app->as_info = new AddressSpace[2];
  AddressSpace &kernel = app->as_info[0];
  kernel._aid_tcs_id = aid(1);
  kernel.hw_pid = 9;
  kernel.name = strdup("kernel");
  kernel.host_exec_name = strdup("/img/vmlinux");
  // Both offset fields carry 0x102345 because the file stores only the 64-bit one and the reader
  // fills both from it. With different values the round trip would not compare equal.
  MemRangeInfo ranges[2] = {{0x80000000ull, 0x1000, 4, 0x102345, 0x102345ull, NULL},
                            {0x90000000ull, 0x20, 0, 0, 0, NULL}};
  ranges[0].host_exec_name = (char *)"/img/text.bin";
  kernel.addMemoryRanges(ranges, 2);
  kernel.num_hidden_ranges = 1;
  kernel.hidden_ranges = (HiddenRange *)calloc(1, sizeof(HiddenRange));
  kernel.hidden_ranges[0] = {0x10, 0x20};
  kernel.num_event_addrs = 1;
  kernel.event_addrs = (EventAddr *)calloc(1, sizeof(EventAddr));
  kernel.event_addrs[0] = {0x80001234ull, {3, 5}};
  kernel.has_reloc_info = 1;
  // Only the text pair is set, as low word then high word. The other four pairs keep their initial
  // all-ones value, which newest_file() spells out as ~0.
  kernel.reloc_info.text = {0x1000, 0x2};
  kernel.flags = 0x11;
  // The second address space keeps its defaults otherwise, which covers zero counts and absent
  // names next to the fully used first one.
  app->as_info[1]._aid_tcs_id = aid(2);
  app->as_info[1].is_virtual = 1;
  app->num_exceptions = 1;
  app->exceptions = (ExceptionInfo *)calloc(1, sizeof(ExceptionInfo));
  app->exceptions[0] = {0x80000180ull, 42};
  app->trace_taskcontext_instrumentation = 1;
  app->num_osa_commands = 2;
  app->osa_commands = new OsaCommand[2];
  app->osa_commands[0].command = strdup("tasks");
  app->osa_commands[0].response = strdup("1 2");
  // The response is left unset: it is written as a string of length 0 and has to come back as
  // NULL.
  app->osa_commands[1].command = strdup("empty");
  app->num_registers = 1;
  app->registers = (RegisterValue *)calloc(1, sizeof(RegisterValue));
  app->registers[0] = {31, 0xDEADBEEF};
  app->first_kernel_address = 0x80000000ull;
}

// Makes a NULL name printable and keeps it distinct from an empty one: NULL becomes "(null)" while
// "" stays empty, so expect_same() reports a reader that confuses the two.
std::string text(const char *s) { return s != NULL ? s : "(null)"; }

// Counts are checked with ASSERT before each loop, so a mismatch leaves the function instead of
// indexing past the shorter array. That return ends only this helper; the calling test carries on
// with the failure recorded.
void expect_same(const TraceAppInfo &a, const TraceAppInfo &b) {
  EXPECT_EQ(a.aid_write_address, b.aid_write_address);
  EXPECT_EQ(a.tid_write_address, b.tid_write_address);
  ASSERT_EQ(a.num_map_items, b.num_map_items);
  for (i32 i = 0; i < a.num_map_items; i++) {
    const PvMapItem &x = a.pv_map[i], &y = b.pv_map[i];
    EXPECT_EQ(x._aid_tcs_id, y._aid_tcs_id);
    EXPECT_EQ(x._aid_tcs_id.getId(), y._aid_tcs_id.getId());
    EXPECT_EQ(x.region_size, y.region_size);
    EXPECT_EQ(x.phys_start, y.phys_start);
    EXPECT_EQ(x.virt_start, y.virt_start);
    EXPECT_EQ(x.page_size, y.page_size);
    EXPECT_EQ(x.is_reverse, y.is_reverse);
  }
  ASSERT_EQ(a.num_tasks, b.num_tasks);
  for (i32 i = 0; i < a.num_tasks; i++) {
    EXPECT_TRUE(a.task_info[i] == b.task_info[i]) << i;
    EXPECT_EQ(a.task_info[i]._tid_tcs_id.getType(), b.task_info[i]._tid_tcs_id.getType());
    EXPECT_EQ(text(a.task_info[i].name), text(b.task_info[i].name));
  }
  ASSERT_EQ(a.num_address_spaces, b.num_address_spaces);
  for (i32 i = 0; i < a.num_address_spaces; i++) {
    const AddressSpace &x = a.as_info[i], &y = b.as_info[i];
    EXPECT_EQ(x._aid_tcs_id.getId(), y._aid_tcs_id.getId());
    EXPECT_EQ(x._aid_tcs_id.getType(), y._aid_tcs_id.getType());
    EXPECT_EQ(x.hw_pid, y.hw_pid);
    EXPECT_EQ(x.is_virtual, y.is_virtual);
    EXPECT_EQ(x.flags, y.flags);
    EXPECT_EQ(text(x.name), text(y.name));
    EXPECT_EQ(text(x.host_exec_name), text(y.host_exec_name));
    ASSERT_EQ(x.num_mem_ranges, y.num_mem_ranges);
    for (i32 r = 0; r < x.num_mem_ranges; r++) {
      const MemRangeInfo &p = x.mem_range_info[r], &q = y.mem_range_info[r];
      EXPECT_EQ(p.addr, q.addr);
      EXPECT_EQ(p.size, q.size);
      EXPECT_EQ(p.flags, q.flags);
      EXPECT_EQ(p.file_offset, q.file_offset);
      EXPECT_EQ(p.file_offset_64, q.file_offset_64);
      EXPECT_EQ(text(p.host_exec_name), text(q.host_exec_name));
    }
    ASSERT_EQ(x.num_hidden_ranges, y.num_hidden_ranges);
    for (i32 h = 0; h < x.num_hidden_ranges; h++) {
      EXPECT_EQ(x.hidden_ranges[h].start, y.hidden_ranges[h].start);
      EXPECT_EQ(x.hidden_ranges[h].end, y.hidden_ranges[h].end);
    }
    ASSERT_EQ(x.num_event_addrs, y.num_event_addrs);
    for (i32 e = 0; e < x.num_event_addrs; e++) {
      EXPECT_EQ(x.event_addrs[e].address, y.event_addrs[e].address);
      EXPECT_EQ(x.event_addrs[e].event.type, y.event_addrs[e].event.type);
      EXPECT_EQ(x.event_addrs[e].event.subtype, y.event_addrs[e].event.subtype);
    }
    EXPECT_EQ(x.has_reloc_info, y.has_reloc_info);
    // Compares the raw bytes of all the relocation pairs at once, so pairs that were never set
    // must hold the same filler on both sides.
    EXPECT_EQ(0, memcmp(&x.reloc_info, &y.reloc_info, sizeof x.reloc_info));
  }
  ASSERT_EQ(a.num_exceptions, b.num_exceptions);
  for (i32 i = 0; i < a.num_exceptions; i++) {
    EXPECT_EQ(a.exceptions[i].address, b.exceptions[i].address);
    EXPECT_EQ(a.exceptions[i].event, b.exceptions[i].event);
  }
  EXPECT_EQ(a.trace_taskcontext_instrumentation, b.trace_taskcontext_instrumentation);
  ASSERT_EQ(a.num_osa_commands, b.num_osa_commands);
  for (i32 i = 0; i < a.num_osa_commands; i++) {
    EXPECT_EQ(text(a.osa_commands[i].command), text(b.osa_commands[i].command));
    EXPECT_EQ(text(a.osa_commands[i].response), text(b.osa_commands[i].response));
  }
  ASSERT_EQ(a.num_registers, b.num_registers);
  for (i32 i = 0; i < a.num_registers; i++) {
    EXPECT_EQ(a.registers[i].regnum, b.registers[i].regnum);
    EXPECT_EQ(a.registers[i].value, b.registers[i].value);
  }
  EXPECT_EQ(a.first_kernel_address, b.first_kernel_address);
}

// The record of fill() as the newest file holds it, field by field.
Bytes newest_file(bool big_endian) {
  Builder b(big_endian);
  // The header is the two write addresses, the map item count, the task count, the version word
  // and the address-space count. The high bit marks the word as a version: 0x80000006 is version
  // 6, while a value without that bit is itself the address-space count of a version-0 file.
  b.u64_(0x8000100011112222ull).u64_(0x80002000).u32_(1).u32_(2).u32_(0x80000006).u32_(2);
  b.u64_(0x100000002ull).u32_(0x4000).u64_(0x1000).u64_(0xC0001000ull).u32_(0x1000).u8_(1);
  // Each task starts with its own record version; 1003 has 64-bit ids, address space before
  // thread, then life cycle, dead mark and name.
  b.u16_(1003).u64_(1).u64_(0x1ABCDEF0123ull).u32_(3).u32_(1).str("idle");
  b.u16_(1003).u64_(2).u64_(7).u32_(4).u32_(0).str("worker");
  // An address-space record opens with the magic word and its version, then id, hardware pid,
  // virtual mark, memory range count and the two names. The ranges follow the names, not the
  // count.
  b.u32_(0xAB0CD0EF).u16_(1005).u64_(1).u32_(9).u8_(0).u32_(2).str("kernel").str("/img/vmlinux");
  b.u64_(0x80000000ull).u64_(0x1000).u32_(4).u64_(0x102345ull).str("/img/text.bin");
  b.u64_(0x90000000ull).u64_(0x20).u32_(0).u64_(0).str("");
  b.u32_(1).u64_(0x10).u64_(0x20);
  b.u32_(1).u64_(0x80001234ull).u16_(3).u16_(5);
  // A relocation pair is one u64 with the high word on top: text {0x1000, 0x2} becomes 0x2 << 32 |
  // 0x1000, which is 0x200001000.
  b.u8_(1).u64_(0x200001000ull);
  for (int i = 0; i < 4; i++) b.u64_(~0ull);
  b.u32_(0x11);
  b.u32_(0xAB0CD0EF).u16_(1005).u64_(2).u32_(0).u8_(1).u32_(0).str("").str("").u32_(0).u32_(0).u8_(0);
  // All five relocation words are present even though the mark before them is 0. Leaving them out
  // would shift the flags and everything after them.
  for (int i = 0; i < 5; i++) b.u64_(~0ull);
  b.u32_(0);
  // The trailer begins here: exceptions, the one-byte instrumentation mark, commands with
  // responses, registers, and the first kernel address.
  b.u32_(1).u64_(0x80000180ull).u32_(42).u8_(1);
  b.u32_(2).str("tasks").str("1 2").str("empty").str("");
  b.u32_(1).u32_(31).u32_(0xDEADBEEF);
  b.u64_(0x80000000ull);
  return b.bytes;
}

TEST(TaskInfoFile, EmptyRecordIsHeaderAndTrailerOnly) {
  TraceAppInfo app;
  Bytes bytes = written(app);
  Builder expected;
  // The header takes 8 + 8 + 4 * 4 = 32 bytes and the trailer 4 + 1 + 4 + 4 + 8 = 21, which gives
  // the 53 checked below.
  expected.u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000006).u32_(0);
  expected.u32_(0).u8_(0).u32_(0).u32_(0).u64_(0);
  EXPECT_EQ(bytes.size(), 53u);
  EXPECT_EQ(bytes, expected.bytes);
  TraceAppInfo back;
  ASSERT_TRUE(read_bytes(bytes, &back));
  expect_same(app, back);
}

TEST(TaskInfoFile, WriterProducesTheNewestLayoutAndReadsItBack) {
  TraceAppInfo app;
  fill(&app);
  Bytes bytes = written(app);
  EXPECT_EQ(bytes, newest_file(false));
  TraceAppInfo back;
  ASSERT_TRUE(read_bytes(bytes, &back));
  expect_same(app, back);
  EXPECT_EQ(back.task_info[0]._tid_tcs_id, tid(0x1ABCDEF0123ull));
  EXPECT_EQ(back.osa_commands[1].response, nullptr);  // count 0 is NULL here
  EXPECT_EQ(back.as_info[1].name, nullptr);
  EXPECT_EQ(back.as_info[0].mem_range_info[1].host_exec_name, nullptr);
  // The 32-bit offset is not in the file; the reader derives it from the 64-bit one.
  EXPECT_EQ(back.as_info[0].mem_range_info[0].file_offset, 0x102345u);
}

TEST(TaskInfoFile, BigEndianTwinReadsTheSame) {
  TraceAppInfo little, big, expected;
  fill(&expected);
  ASSERT_TRUE(read_bytes(newest_file(false), &little, false));
  // The reader is told the byte order by its caller, so the flag has to match the order the bytes
  // were built in.
  ASSERT_TRUE(read_bytes(newest_file(true), &big, true));
  expect_same(expected, little);
  expect_same(expected, big);
}

// Task names differ from address-space names here: a zero-length task name comes back as "",
// whereas a zero-length address-space name comes back as NULL.
TEST(TaskInfoFile, EmptyTaskNameReadsAsEmptyText) {
  Builder b;
  b.u64_(0).u64_(0).u32_(0).u32_(1).u32_(0x80000006).u32_(0);
  b.u16_(1003).u64_(1).u64_(5).u32_(0).u32_(0).str("");
  b.u32_(0).u8_(0).u32_(0).u32_(0).u64_(0);
  TraceAppInfo app;
  ASSERT_TRUE(read_bytes(b.bytes, &app));
  ASSERT_EQ(app.num_tasks, 1);
  EXPECT_STREQ(app.task_info[0].name, "");
}

// A version-0 header: no version word, the address-space count in its place.
Builder version0(u32 tasks, u32 spaces) {
  Builder b;
  // The last word has its high bit clear, which is what makes the reader treat the file as version
  // 0. This holds for space counts below 0x80000000.
  b.u64_(0).u64_(0).u32_(0).u32_(tasks).u32_(spaces);
  return b;
}

// A version-0 file with tasks but no kernel task gets one extra task, named "System", with the
// kernel thread id. Its address space is that of the record whose virtual mark is 0, here the
// second one with id 4. The file ends after the address spaces, so there is no trailer and no
// exceptions.
TEST(TaskInfoFileOlder, Version0GainsTheSystemTaskOfTheSupervisor) {
  Builder b = version0(1, 2);
  b.u32_(0x21).u32_(3).str("main");  // legacy task: tid, then aid
  // Records without the magic, read as legacy version 1: a u32 aid.
  b.u32_(3).u32_(0).u8_(1).u32_(0).str("user").str("").u32_(0);
  b.u32_(4).u32_(0).u8_(0).u32_(1).str("sys").str("");
  b.u64_(0x100).u64_(0x10).u32_(0).u32_(0x40).str("a.bin").u32_(0);
  TraceAppInfo app;
  ASSERT_TRUE(read_bytes(b.bytes, &app, false, 1));
  ASSERT_EQ(app.num_tasks, 2);
  EXPECT_EQ(app.task_info[0]._tid_tcs_id, TCS_ID::fromPid(0x21));
  EXPECT_EQ(app.task_info[0]._aid_tcs_id, aid(3));
  EXPECT_STREQ(app.task_info[0].name, "main");
  EXPECT_EQ(app.task_info[1]._tid_tcs_id, TSP_TID_Kernel);
  EXPECT_EQ(app.task_info[1]._aid_tcs_id, aid(4));
  EXPECT_STREQ(app.task_info[1].name, "System");
  ASSERT_EQ(app.num_address_spaces, 2);
  const MemRangeInfo &range = app.as_info[1].mem_range_info[0];
  EXPECT_EQ(range.flags, 4u);  // legacy ranges are readable from the host file
  EXPECT_EQ(range.file_offset_64, 0x40u);
  EXPECT_EQ(app.num_exceptions, 0);
}

// The extra task is added only when the file has tasks and none of them is the kernel's. The
// second file names thread 0xFFFFFFFE, the kernel id, itself. Both reads use the same record, so
// the second also has to replace the first result.
TEST(TaskInfoFileOlder, Version0WithoutTasksOrWithTheKernelTaskGainsNone) {
  TraceAppInfo app;
  ASSERT_TRUE(read_bytes(version0(0, 0).bytes, &app));
  EXPECT_EQ(app.num_tasks, 0);
  Builder b = version0(1, 0);
  b.u32_(0xFFFFFFFE).u32_(0).str("kern");
  ASSERT_TRUE(read_bytes(b.bytes, &app));
  ASSERT_EQ(app.num_tasks, 1);
  EXPECT_STREQ(app.task_info[0].name, "kern");
}

TEST(TaskInfoFileOlder, Version0WithoutSupervisorWarnsAndUsesAid0) {
  Builder b = version0(1, 1);
  b.u32_(5).u32_(3).str("t");
  // Legacy version 0 ends after the names, without the hidden range count that legacy version 1
  // adds. The only space is marked virtual, so no supervisor can be found.
  b.u32_(3).u32_(0).u8_(1).u32_(0).str("").str("");
  OutputCapture capture;
  TraceAppInfo app;
  ASSERT_TRUE(read_bytes(b.bytes, &app, false, 0));
  ASSERT_EQ(app.num_tasks, 2);
  EXPECT_EQ(app.task_info[1]._aid_tcs_id, aid(0));
  EXPECT_EQ(capture.joined(), "4:Cannot find supervisor in Trace App Info!");
}

// Records 1001 and 1002 hold 32-bit ids, address space first, the reverse of the unversioned
// legacy order. 1002 adds the dead mark before the name; for 1001 the reader has to supply 0.
TEST(TaskInfoFileOlder, TaskRecordVersions) {
  struct Case {
    u16 version;
    u32 dead;
  } cases[] = {{1001, 0}, {1002, 1}};
  for (const Case &c : cases) {
    Builder b;
    b.u64_(0).u64_(0).u32_(0).u32_(1).u32_(0x80000002).u32_(0);
    b.u16_(c.version).u32_(3).u32_(0x44).u32_(6);
    if (c.version == 1002) b.u32_(1);
    // File version 2 has a short trailer, just the exception count and the instrumentation byte.
    b.str("t").u32_(0).u8_(0);
    TraceAppInfo app;
    ASSERT_TRUE(read_bytes(b.bytes, &app)) << c.version;
    ASSERT_EQ(app.num_tasks, 1);
    const Task &task = app.task_info[0];
    EXPECT_EQ(task._aid_tcs_id, aid(3));
    EXPECT_EQ(task._tid_tcs_id, TCS_ID::fromPid(0x44));
    EXPECT_EQ(task.lifeCycle, 6u);
    EXPECT_EQ(task.deadInLifeCycle, c.dead);
  }
}

// Each row drops what the next older record version lacks: first the 64-bit range offset, then the
// flags, the relocation block and the event addresses. All five store the id in 32 bits. For 1002
// and older, the reader also sets bit 4 in the range flags, so the stored 1 reads as 5.
TEST(TaskInfoFileOlder, AddressSpaceRecordVersions) {
  struct Case {
    u16 version;
    bool wide_offset, has_events, has_reloc, has_flags;
    u32 range_flags;
  } cases[] = {{1004, true, true, true, true, 0x1},   {1003, false, true, true, true, 0x1},
               {1002, false, true, true, false, 0x5}, {1001, false, true, false, false, 0x5},
               {1000, false, false, false, false, 0x5}};
  for (const Case &c : cases) {
    Builder b;
    b.u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000004).u32_(1);
    b.u32_(0xAB0CD0EF).u16_(c.version).u32_(7).u32_(1).u8_(0).u32_(1).str("n").str("h");
    b.u64_(0x100).u64_(0x10).u32_(1);
    // The value exceeds 32 bits to show both results: file_offset_64 keeps 0x100000040 and
    // file_offset keeps the low word, 0x40.
    if (c.wide_offset) b.u64_(0x100000040ull);
    else b.u32_(0x40);
    b.str("r").u32_(0);
    if (c.has_events) b.u32_(1).u64_(0x55).u16_(1).u16_(2);
    // The first word splits into low 4 and high 3. Without the block, both halves must stay at
    // their all-ones default.
    if (c.has_reloc) b.u8_(1).u64_(0x300000004ull).u64_(0).u64_(0).u64_(0).u64_(0);
    if (c.has_flags) b.u32_(0x99);
    b.u32_(0).u8_(0).u32_(0);
    TraceAppInfo app;
    ASSERT_TRUE(read_bytes(b.bytes, &app)) << c.version;
    ASSERT_EQ(app.num_address_spaces, 1);
    const AddressSpace &space = app.as_info[0];
    EXPECT_EQ(space._aid_tcs_id, aid(7)) << c.version;
    EXPECT_EQ(space.mem_range_info[0].flags, c.range_flags) << c.version;
    EXPECT_EQ(space.mem_range_info[0].file_offset_64, c.wide_offset ? 0x100000040ull : 0x40u) << c.version;
    EXPECT_EQ(space.mem_range_info[0].file_offset, 0x40u) << c.version;
    EXPECT_EQ(space.num_event_addrs, c.has_events ? 1 : 0) << c.version;
    EXPECT_EQ(space.has_reloc_info, c.has_reloc ? 1 : 0) << c.version;
    EXPECT_EQ(space.reloc_info.text.lo, c.has_reloc ? 4u : 0xFFFFFFFFu) << c.version;
    EXPECT_EQ(space.reloc_info.text.hi, c.has_reloc ? 3u : 0xFFFFFFFFu) << c.version;
    EXPECT_EQ(space.flags, c.has_flags ? 0x99u : 0u) << c.version;
  }
}

// Commands appear from file version 3, registers from 5 and the first kernel address from 6. A
// reader with a wrong threshold would misplace the fields after it or run out of bytes, because
// nothing in the file marks a block as present.
TEST(TaskInfoFileOlder, TrailingBlocksFollowTheFileVersion) {
  struct Case {
    u32 version;
    bool osa, registers, first_kernel;
  } cases[] = {{1, false, false, false}, {3, true, false, false}, {5, true, true, false}, {6, true, true, true}};
  for (const Case &c : cases) {
    Builder b;
    b.u64_(0).u64_(0).u32_(1).u32_(0).u32_(0x80000000 | c.version).u32_(0);
    // Map items name their address space with 32 bits before version 4 and with 64 bits from then
    // on.
    if (c.version < 4) b.u32_(9);
    else b.u64_(9);
    b.u32_(1).u64_(0).u64_(0).u32_(0).u8_(0);
    // The instrumentation byte is 7 but must read as 1: a non-zero byte is reduced to a plain yes.
    b.u32_(1).u64_(0x180).u32_(2).u8_(7);
    if (c.osa) b.u32_(1).str("c").str("r");
    if (c.registers) b.u32_(1).u32_(4).u32_(5);
    if (c.first_kernel) b.u64_(0x80000000ull);
    TraceAppInfo app;
    ASSERT_TRUE(read_bytes(b.bytes, &app)) << c.version;
    EXPECT_EQ(app.pv_map[0]._aid_tcs_id, aid(9));
    EXPECT_EQ(app.num_exceptions, 1);
    EXPECT_EQ(app.trace_taskcontext_instrumentation, 1u);
    EXPECT_EQ(app.num_osa_commands, c.osa ? 1 : 0) << c.version;
    EXPECT_EQ(app.num_registers, c.registers ? 1 : 0) << c.version;
    EXPECT_EQ(app.first_kernel_address, c.first_kernel ? 0x80000000ull : 0u) << c.version;
  }
}

// Both versions are one above the newest known, 1005 and 1003. The 40 zero bytes behind them keep
// the input from ending early, so the version alone causes the failure. An address space that is
// too new fails without a message, a bad task version with one.
TEST(TaskInfoFileErrors, RejectedRecordsGiveFalseAndAnEmptyRecord) {
  struct Case {
    const char *name;
    Bytes bytes;
    const char *messages;
  } cases[] = {
      {"address space too new",
       Builder().u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000006).u32_(1).u32_(0xAB0CD0EF).u16_(1006).zeros(40).bytes,
       ""},
      {"bad task version",
       Builder().u64_(0).u64_(0).u32_(0).u32_(1).u32_(0x80000006).u32_(0).u16_(1004).zeros(40).bytes,
       "4:Bad task info file version"},
  };
  for (const Case &c : cases) {
    OutputCapture capture;
    TraceAppInfo app;
    // The record starts out full, so the zero counts below show that a failed read also discards
    // earlier content.
    fill(&app);
    EXPECT_FALSE(read_bytes(c.bytes, &app)) << c.name;
    EXPECT_EQ(app.num_tasks, 0) << c.name;
    EXPECT_EQ(app.num_address_spaces, 0) << c.name;
    EXPECT_EQ(capture.joined(), c.messages) << c.name;
  }
  OutputCapture capture;
  TraceAppInfo app;
  EXPECT_FALSE(readTaskInfoFile(&app, NULL, false, 1005));
  EXPECT_EQ(capture.joined(), "");
}

TEST(TaskInfoFileErrors, EveryTruncationFailsCleanly) {
  Bytes whole = newest_file(false);
  // Tries each proper prefix, including the empty one, and leaves out the full length because that
  // one reads successfully. Each cut must be reported, in contrast to a NULL input, which fails
  // without a message.
  for (size_t size = 0; size < whole.size(); size++) {
    Bytes part(whole.begin(), whole.begin() + (long)size);
    OutputCapture capture;
    TraceAppInfo app;
    EXPECT_FALSE(read_bytes(part, &app)) << size;
    EXPECT_EQ(app.num_tasks, 0) << size;
    EXPECT_FALSE(capture.messages().empty()) << size;
  }
}

// A count has to be checked against the bytes left before anything is allocated or read for it.
// 0xFFFFFFFF tasks would be -1 in the signed num_tasks. The registers case is the tight one: it
// claims 2 entries of 8 bytes with only 8 bytes left.
TEST(TaskInfoFileErrors, CountsLargerThanTheInputFail) {
  struct Case {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"tasks wrap", Builder().u64_(0).u64_(0).u32_(0).u32_(0xFFFFFFFF).u32_(0x80000006).u32_(0).bytes},
      {"map items", Builder().u64_(0).u64_(0).u32_(0x7FFFFFFF).u32_(0).u32_(0x80000006).u32_(0).bytes},
      {"address spaces", Builder().u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000006).u32_(0x10000000).bytes},
      {"memory ranges", Builder()
                            .u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000006).u32_(1)
                            .u32_(0xAB0CD0EF).u16_(1005).u64_(1).u32_(0).u8_(0).u32_(0xFFFFFFFF)
                            .str("").str("").bytes},
      {"registers", Builder()
                        .u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000006).u32_(0)
                        .u32_(0).u8_(0).u32_(0).u32_(2).u32_(1).u32_(2).bytes},
  };
  for (const Case &c : cases) {
    OutputCapture capture;
    TraceAppInfo app;
    EXPECT_FALSE(read_bytes(c.bytes, &app)) << c.name;
    // Exactly one message shows that the count itself was refused, not a later read of some entry.
    ASSERT_EQ(capture.messages().size(), 1u) << c.name;
    EXPECT_EQ(capture.messages()[0].code, GEN_LEVEL_ERROR) << c.name;
    EXPECT_NE(capture.messages()[0].text.find("more than it holds"), std::string::npos) << c.name;
  }
}

TEST(TaskInfoFileWriter, OverlongStringIsCutWithAWarning) {
  TraceAppInfo app;
  // The length prefix is a u16, so 65535 characters is the most a string can hold. Merely
  // truncating the count would store 70000 - 65536 = 4464 and leave the remaining characters to be
  // read as the next fields.
  std::string name(70000, 'n');
  add_task(&app, 1, 2, 0, name.c_str(), 0);
  OutputCapture capture;
  Bytes bytes = written(app);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, GEN_LEVEL_WARNING);
  TraceAppInfo back;
  ASSERT_TRUE(read_bytes(bytes, &back));
  EXPECT_EQ(strlen(back.task_info[0].name), 65535u);
}

TEST(TaskInfoFileWriter, FailedWriteIsReported) {
  TempDir dir;
  std::string path = dir.path() + "/file";
  // Opened for writing first only to create the file, as opening for reading would fail without
  // it.
  FILE *file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  file = fopen(path.c_str(), "r");  // a stream that takes no bytes
  ASSERT_NE(file, nullptr);
  TraceAppInfo app;
  OutputCapture capture;
  EXPECT_FALSE(writeTaskInfoFile(&app, file));
  fclose(file);
  EXPECT_EQ(capture.joined(), "3:Cannot write the task info file");
}

TEST(TaskInfoFileWriter, FieldsAcrossTheBufferEdgeStayWhole) {
  TraceAppInfo app;
  // A record named "odd" takes 26 fixed bytes plus 5 for the name, 31 in all, so the 1500 of them
  // alone fill 46500 bytes. The names differ in length, which varies where fields fall relative to
  // an edge.
  for (int i = 0; i < 3000; i++) add_task(&app, (u64)i, (u64)i * 3, (u32)i, i % 2 != 0 ? "odd" : NULL, 0);
  TraceAppInfo back;
  ASSERT_TRUE(read_bytes(written(app), &back));
  expect_same(app, back);
}

// An input that places every task-info range in one known file.
class ResolvingInput : public TaskInfoInput {
 public:
  explicit ResolvingInput(const Bytes &bytes) : bytes_(bytes.data(), bytes.size()) {}
  bool readByte(u8 *out) override { return bytes_.readByte(out); }
  bool seek(i64 offset) override { return bytes_.seek(offset); }
  u64 remaining() const override { return bytes_.remaining(); }
  bool resolveRangeFile(const MemRangeInfo &range, const char **name, u32 *offset) override {
    // Returning false leaves the name and offset from the file in force, so only the range at
    // 0x100 is redirected.
    if (range.addr != 0x100) return false;
    *name = "/found/app.elf";
    *offset = 0x1000;
    return true;
  }

 private:
  TaskInfoBytesInput bytes_;
};

TEST(TaskInfoFile, RangesFromTheInputTakeItsFileAndOffset) {
  Builder b;
  b.u64_(0).u64_(0).u32_(0).u32_(0).u32_(0x80000006).u32_(1);
  b.u32_(0xAB0CD0EF).u16_(1005).u64_(1).u32_(0).u8_(0).u32_(2).str("").str("");
  b.u64_(0x100).u64_(0x10).u32_(0x20).u64_(0x40).str("old");
  b.u64_(0x200).u64_(0x10).u32_(0x20).u64_(0x40).str("kept");
  b.u32_(0).u32_(0).u8_(0);
  // The relocation words are needed here although the mark before them is 0; the next line holds
  // the flags and an empty trailer.
  for (int i = 0; i < 5; i++) b.u64_(0);
  b.u32_(0).u32_(0).u8_(0).u32_(0).u32_(0).u64_(0);
  ResolvingInput in(b.bytes);
  TraceAppInfo app;
  ASSERT_TRUE(readTaskInfoFile(&app, &in, false, 1005));
  const MemRangeInfo *ranges = app.as_info[0].mem_range_info;
  EXPECT_STREQ(ranges[0].host_exec_name, "/found/app.elf");
  // The input's offset is added to the stored one, 0x1000 + 0x40, and only in the 32-bit field.
  // The 64-bit field keeps the value from the file.
  EXPECT_EQ(ranges[0].file_offset, 0x1040u);
  EXPECT_EQ(ranges[0].file_offset_64, 0x40u);
  EXPECT_STREQ(ranges[1].host_exec_name, "kept");
  EXPECT_EQ(ranges[1].file_offset, 0x40u);
}

}  // namespace

namespace {

// Seeks are relative to the current position. From position 2 of 4, -2 reaches the start and 2 the
// end, both allowed; -3 and 3 are refused and leave the position alone, so 2 bytes remain. The
// INT64 extremes check that the bounds test itself does not overflow.
TEST(TaskInfoBytesInput, SeeksStayInsideTheBytes) {
  const u8 bytes[4] = {1, 2, 3, 4};
  struct Case {
    i64 offset;
    bool moved;
    u64 remaining;
  } cases[] = {{-2, true, 4}, {-3, false, 2},        {2, true, 0},
               {3, false, 2}, {INT64_MIN, false, 2}, {INT64_MAX, false, 2}};
  for (const Case &c : cases) {
    TaskInfoBytesInput in(bytes, sizeof bytes);
    u8 byte = 0;
    ASSERT_TRUE(in.readByte(&byte) && in.readByte(&byte));
    EXPECT_EQ(in.seek(c.offset), c.moved) << c.offset;
    EXPECT_EQ(in.remaining(), c.remaining) << c.offset;
  }
}

}  // namespace
