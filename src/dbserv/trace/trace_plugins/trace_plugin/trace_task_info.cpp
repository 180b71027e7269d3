// Writing and reading task-info files. The reader checks every count
// against the bytes left and notices the end of the input, because a file
// is outside data: a count must never size an allocation it cannot fill.
#include "trace_task_info.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_string.h"
#include "genout.h"
#include "trace_special_ids.h"

namespace {

// Stores a TraceAppInfo as a binary stream and rebuilds it from one, older layouts included.
// Writing goes through Writer, which buffers little-endian fields and remembers a failure until
// finish. Reading goes through Reader, which pulls bytes from a TaskInfoInput in either byte
// order, while version numbers decide which fields exist and how wide they are. A failed read
// leaves the caller a cleared TraceAppInfo. Fields carry no tags, so a record's writer and reader
// must name them in the same order, and a layout change needs a new version number.
const u32 VERSION_FLAG = 0x80000000u;
const u32 FILE_VERSION = 6;
// The one task layout written; readTaskRecord also takes 1001 and 1002.
const u16 TASK_VERSION = 1003;
const u32 AS_MAGIC = 0xAB0CD0EFu;
const u16 AS_VERSION = 1005;
const size_t MAX_STRING = 0xFFFF;
const size_t BUFFER_SIZE = 16384;

// The fewest bytes each record takes on disk, to bound the counts.
const u32 MIN_MAP_ITEM = 29;
// A 4-byte pid, a 4-byte aid and the 2-byte length of an empty name.
const u32 MIN_LEGACY_TASK = 10;
// The 1001 layout: version 2, aid 4, pid 4, lifeCycle 4 and an empty name 2 make 16. The current
// layout is longer, but the bound must admit the oldest.
const u32 MIN_TASK = 16;
// A record without the magic: aid 4, hw_pid 4, is_virtual 1, range count 4 and two empty strings
// of 2 make 17.
const u32 MIN_ADDRESS_SPACE = 17;
// Before version 1004 the file offset took 4 bytes: 8 + 8 + 4 + 4 + 2 = 26.
const u32 MIN_MEM_RANGE = 26;
const u32 MIN_HIDDEN_RANGE = 16;
const u32 MIN_EVENT_ADDR = 12;
const u32 MIN_EXCEPTION = 12;
const u32 MIN_OSA_COMMAND = 4;
const u32 MIN_REGISTER = 8;

TCS_ID aid_of(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }
TCS_ID tid_of(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_THREAD, 0, 0); }

u64 gadr_to_u64(gadr address) { return (u64)address.hi << 32 | address.lo; }

gadr gadr_from_u64(u64 value) {
  gadr address;
  address.lo = (u32)value;
  address.hi = (u32)(value >> 32);
  return address;
}

// Single writes report nothing; flush notes an error in failed_, and finish turns it into one
// message and the return value. There is no destructor to flush, so bytes still buffered are lost
// unless finish is called last.
class Writer {
 public:
  explicit Writer(FILE *file) : file_(file), used_(0), failed_(false) {}

  void u8_(u8 value) {
    buffer_[used_++] = value;
    if (used_ == BUFFER_SIZE) flush();
  }
  void u16_(u16 value) { wide(value, 2); }
  void u32_(u32 value) { wide(value, 4); }
  void u64_(u64 value) { wide(value, 8); }

  // The length prefix has 16 bits, hence the cut at 65535 bytes. NULL and an empty text both
  // become length 0 and cannot be told apart when read.
  void string(const char *text) {
    size_t length = text != NULL ? strlen(text) : 0;
    if (length > MAX_STRING) {
      gen_warning("String of %zu bytes cut to %zu bytes in the task info file", length, MAX_STRING);
      length = MAX_STRING;
    }
    u16_((u16)length);
    for (size_t i = 0; i < length; i++) u8_((u8)text[i]);
  }

  bool finish() {
    flush();
    // fwrite may leave bytes in the stream's own buffer, so an error such as a full disk may show
    // only here. The file stays open for the caller.
    if (fflush(file_) != 0) failed_ = true;
    if (failed_) gen_error("Cannot write the task info file");
    return !failed_;
  }

 private:
  void wide(u64 value, size_t width) {
    if (used_ + width > BUFFER_SIZE) flush();
    // The lowest byte goes first whatever the host's byte order: 0x1234 with width 2 is stored as
    // 34, then 12.
    for (size_t i = 0; i < width; i++) buffer_[used_++] = (u8)(value >> (8 * i));
  }
  void flush() {
    if (used_ != 0 && fwrite(buffer_, 1, used_, file_) != used_) failed_ = true;
    // Emptied even after a failed write, so later writes can go on while failed_ keeps the
    // outcome.
    used_ = 0;
  }

  FILE *file_;
  u8 buffer_[BUFFER_SIZE];
  size_t used_;
  bool failed_;
};

void write_map_item(Writer *out, const PvMapItem &item) {
  out->u64_(item._aid_tcs_id.getId());
  out->u32_(item.region_size);
  out->u64_(item.phys_start);
  out->u64_(item.virt_start);
  out->u32_(item.page_size);
  out->u8_(item.is_reverse);
}

void writeTaskRecord(Writer *out, const Task &task) {
  out->u16_(TASK_VERSION);
  out->u64_(task._aid_tcs_id.getId());
  out->u64_(task._tid_tcs_id.getId());
  out->u32_(task.lifeCycle);
  out->u32_(task.deadInLifeCycle);
  out->string(task.name);
}

void writeMemRangeRecord(Writer *out, const MemRangeInfo &range) {
  out->u64_(range.addr);
  out->u64_(range.size);
  out->u32_(range.flags);
  out->u64_(range.file_offset_64);
  out->string(range.host_exec_name);
}

void writeEventAddrs(Writer *out, const AddressSpace &space) {
  out->u32_((u32)space.num_event_addrs);
  for (i32 i = 0; i < space.num_event_addrs; i++) {
    out->u64_(space.event_addrs[i].address);
    out->u16_(space.event_addrs[i].event.type);
    out->u16_(space.event_addrs[i].event.subtype);
  }
}

void writeAddressSpaceRecord(Writer *out, const AddressSpace &space) {
  out->u32_(AS_MAGIC);
  out->u16_(AS_VERSION);
  out->u64_(space._aid_tcs_id.getId());
  out->u32_(space.hw_pid);
  out->u8_(space.is_virtual);
  // The range count stands before the two strings although the ranges follow them;
  // readAddressSpaceBody takes them in the same order.
  out->u32_((u32)space.num_mem_ranges);
  out->string(space.name);
  out->string(space.host_exec_name);
  for (i32 i = 0; i < space.num_mem_ranges; i++) writeMemRangeRecord(out, space.mem_range_info[i]);
  out->u32_((u32)space.num_hidden_ranges);
  for (i32 i = 0; i < space.num_hidden_ranges; i++) {
    out->u64_(space.hidden_ranges[i].start);
    out->u64_(space.hidden_ranges[i].end);
  }
  writeEventAddrs(out, space);
  out->u8_(space.has_reloc_info);
  // The order of these five is part of the format and must match the list in read_reloc_info.
  const gadr relocations[] = {space.reloc_info.text, space.reloc_info.data, space.reloc_info.bss,
                              space.reloc_info.rodata, space.reloc_info.extra};
  for (gadr relocation : relocations) out->u64_(gadr_to_u64(relocation));
  out->u32_(space.flags);
}

// These parts arrived with file versions 1, 3, 5 and 6, and stand in the order in which read_body
// asks for them.
void write_trailer(Writer *out, const TraceAppInfo &app) {
  out->u32_((u32)app.num_exceptions);
  for (i32 i = 0; i < app.num_exceptions; i++) {
    out->u64_(app.exceptions[i].address);
    out->u32_(app.exceptions[i].event);
  }
  out->u8_(app.trace_taskcontext_instrumentation != 0 ? 1 : 0);
  out->u32_((u32)app.num_osa_commands);
  for (i32 i = 0; i < app.num_osa_commands; i++) {
    out->string(app.osa_commands[i].command);
    out->string(app.osa_commands[i].response);
  }
  out->u32_((u32)app.num_registers);
  for (i32 i = 0; i < app.num_registers; i++) {
    out->u32_(app.registers[i].regnum);
    out->u32_(app.registers[i].value);
  }
  out->u64_(app.first_kernel_address);
}

// Pulls fields from the input; after the first failure every read gives 0
// and ok() stays false, so record readers need not check each field.
class Reader {
 public:
  Reader(TaskInfoInput *in, bool big_endian) : in_(in), big_endian_(big_endian), ok_(true), truncated_(false) {}

  u8 u8_() { return (u8)field(1); }
  u16 u16_() { return (u16)field(2); }
  u32 u32_() { return (u32)field(4); }
  u64 u64_() { return field(8); }

  void seek(i64 offset) {
    // A seek outside the input counts as truncation, so the caller reports an early end.
    if (ok_ && !in_->seek(offset)) ok_ = false, truncated_ = true;
  }

  // The count when count records of at least min_bytes each fit in what is
  // left; else a failure with an error message.
  i32 count(u32 min_bytes, const char *what) { return checked(u32_(), min_bytes, what); }
  i32 checked(u32 value, u32 min_bytes, const char *what) {
    if (!ok_) return 0;
    // Dividing avoids the overflow that value * min_bytes could have. With 100 bytes left and 16
    // per task, 6 tasks pass and 7 fail. The first limit leaves room for read_tasks to add one to
    // the count within an i32.
    if (value > 0x7FFFFFFEu || value > in_->remaining() / min_bytes) {
      gen_error("Task info file claims %u %s, more than it holds", value, what);
      ok_ = false;
      return 0;
    }
    return (i32)value;
  }

  char *string() {
    char *text = NULL;
    // An empty string also comes back as NULL, so only ok() tells it from a failure.
    if (ok_ && !readCountedString(in_, &text, big_endian_)) ok_ = false, truncated_ = true;
    return text;
  }

  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  bool truncated() const { return truncated_; }
  TaskInfoInput *input() const { return in_; }

 private:
  u64 field(int width) {
    u64 value = 0;
    for (int i = 0; i < width && ok_; i++) {
      u8 byte = 0;
      ok_ = in_->readByte(&byte);
      // Separates running out of input from a bad count or version, which clear ok_ alone. The
      // loop stops at the first failure, so a later read cannot reset this.
      truncated_ = !ok_;
      // The bytes 12 34 give 0x1234 in big-endian order and 0x3412 in little-endian order.
      value = big_endian_ ? value << 8 | byte : value | (u64)byte << (8 * i);
    }
    // A field cut short gives 0 rather than the bytes it did get.
    return ok_ ? value : 0;
  }

  TaskInfoInput *in_;
  bool big_endian_;
  bool ok_;
  bool truncated_;
};

// The counts the header gives before the address-space records.
struct HeaderCounts {
  // This count and the task count have passed Reader::checked.
  i32 map_items;
  i32 tasks;
  // Still the number the file claims; read_address_spaces checks it once the map items and tasks
  // are consumed, against the bytes then left.
  u32 address_spaces;
};

void read_map_items(Reader *in, TraceAppInfo *out, u32 file_version, i32 count) {
  if (count == 0) return;
  out->pv_map = new PvMapItem[count];
  out->num_map_items = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    PvMapItem &item = out->pv_map[i];
    // Address-space ids took 32 bits before file version 4.
    item._aid_tcs_id = aid_of(file_version < 4 ? in->u32_() : in->u64_());
    item.region_size = in->u32_();
    item.phys_start = in->u64_();
    item.virt_start = in->u64_();
    item.page_size = in->u32_();
    item.is_reverse = in->u8_();
  }
}

// A name read from a task record is never NULL.
void read_task_name(Reader *in, Task *task) {
  char *name = in->string();
  // Reader::string gives NULL for an empty name as well as for a failed read, so both become an
  // empty text here.
  task->name = name != NULL ? name : gen_strdup("");
}

void read_legacy_task(Reader *in, Task *task) {
  task->_tid_tcs_id = TCS_ID::fromPid(in->u32_());
  task->_aid_tcs_id = aid_of(in->u32_());
  read_task_name(in, task);
}

void readTaskRecord(Reader *in, Task *task) {
  u16 version = in->u16_();
  if (!in->ok()) return;
  // Each task record carries its own version, apart from the file's. An unknown one fails the
  // whole read, since its length and thus the start of the next record cannot be told.
  if (version < 1001 || version > 1003) {
    gen_warning("Bad task info file version");
    in->fail();
    return;
  }
  // Version 1003 widened both ids to 64 bits; the older layouts hold a 32-bit aid and a pid.
  bool wide = version == 1003;
  task->_aid_tcs_id = aid_of(wide ? in->u64_() : in->u32_());
  task->_tid_tcs_id = wide ? tid_of(in->u64_()) : TCS_ID::fromPid(in->u32_());
  task->lifeCycle = in->u32_();
  // Version 1001 has no such field, so nothing may be consumed for it.
  task->deadInLifeCycle = version >= 1002 ? in->u32_() : 0;
  read_task_name(in, task);
}

// Room for one more task than the file holds: a version-0 file may gain one.
bool read_tasks(Reader *in, TraceAppInfo *out, u32 file_version, i32 count) {
  bool legacy = file_version < 2;
  if (!in->ok()) return false;
  // One slot is allocated even for a count of 0. The extra one is what add_system_task fills.
  out->task_info = new Task[count + 1];
  bool has_kernel = false;
  for (i32 i = 0; i < count && in->ok(); i++) {
    Task &task = out->task_info[i];
    if (legacy) read_legacy_task(in, &task);
    else readTaskRecord(in, &task);
    // The count grows with the records, so after a failure it covers just the slots that were
    // started.
    out->num_tasks = i + 1;
    has_kernel = has_kernel || task._tid_tcs_id.getId() == TSP_TID_Kernel.getId();
  }
  return has_kernel;
}

void readMemRangeRecord(Reader *in, MemRangeInfo *range, i32 version) {
  range->addr = in->u64_();
  range->size = in->u64_();
  range->flags = in->u32_();
  range->file_offset_64 = version >= 1004 ? in->u64_() : in->u32_();
  // Keeps the low half only: 0x100000010 gives 0x10 here, while file_offset_64 has the full value.
  range->file_offset = (u32)range->file_offset_64;
  range->host_exec_name = in->string();
  // Set by version, whatever flags the record itself holds.
  if (version < 1003) range->flags |= MEM_RANGE_FROM_HOST_FILE;
  const char *name = NULL;
  u32 offset = 0;
  // The input is asked for the file only when the range was read completely; after a failure its
  // fields may be zeros.
  if ((range->flags & MEM_RANGE_FROM_TASK_INFO) != 0 && in->ok() &&
      in->input()->resolveRangeFile(*range, &name, &offset)) {
    range->host_exec_name = gen_strdup_free(range->host_exec_name, name);
    range->file_offset += offset;
  }
}

template <typename T>
T *new_plain_array(i32 count) {
  // A count that failed its check arrives as 0, so no memory is taken and the callers' loops do
  // not run.
  return count > 0 ? (T *)gen_calloc_hook((unsigned)count, sizeof(T)) : NULL;
}

void read_hidden_ranges(Reader *in, AddressSpace *space) {
  i32 count = in->count(MIN_HIDDEN_RANGE, "hidden ranges");
  space->hidden_ranges = new_plain_array<HiddenRange>(count);
  space->num_hidden_ranges = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    space->hidden_ranges[i].start = in->u64_();
    space->hidden_ranges[i].end = in->u64_();
  }
}

void readAddressSpaceBody(Reader *in, AddressSpace *space, i32 version) {
  // Version 1005 widened the aid to 64 bits.
  space->_aid_tcs_id = aid_of(version < 1005 ? in->u32_() : in->u64_());
  space->hw_pid = in->u32_();
  space->is_virtual = in->u8_();
  // Checked here but used after the two strings, where the ranges begin.
  i32 ranges = in->count(MIN_MEM_RANGE, "memory ranges");
  space->name = in->string();
  space->host_exec_name = in->string();
  space->mem_range_info = new_plain_array<MemRangeInfo>(ranges);
  space->mem_range_capacity = ranges;
  for (i32 i = 0; i < ranges && in->ok(); i++) {
    readMemRangeRecord(in, &space->mem_range_info[i], version);
    // Raised range by range, whereas the capacity above already tells the full array size.
    space->num_mem_ranges = i + 1;
  }
  // Version 0, possible for records without the magic, ends after the memory ranges.
  if (version >= 1) read_hidden_ranges(in, space);
}

void readEventAddrs(Reader *in, AddressSpace *space) {
  i32 count = in->count(MIN_EVENT_ADDR, "event addresses");
  space->event_addrs = new_plain_array<EventAddr>(count);
  space->num_event_addrs = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    space->event_addrs[i].address = in->u64_();
    space->event_addrs[i].event.type = in->u16_();
    space->event_addrs[i].event.subtype = in->u16_();
  }
}

void read_reloc_info(Reader *in, AddressSpace *space) {
  space->has_reloc_info = in->u8_();
  gadr *relocations[] = {&space->reloc_info.text, &space->reloc_info.data, &space->reloc_info.bss,
                         &space->reloc_info.rodata, &space->reloc_info.extra};
  for (gadr *relocation : relocations) *relocation = gadr_from_u64(in->u64_());
}

// false only for a record version newer than this reader knows.
bool readAddressSpaceRecord(Reader *in, AddressSpace *space, i32 legacy_as_version) {
  // A failed read gives 0 and also enters this branch. The body then reads zeros, and the failure
  // shows in ok(), not in the return value.
  if (in->u32_() != AS_MAGIC) {
    // Records without the magic start straight with their aid.
    if (in->ok()) in->seek(-4);
    readAddressSpaceBody(in, space, legacy_as_version);
    return true;
  }
  i32 version = in->u16_();
  // A newer record may have a different layout, so it is refused before any of its fields are
  // read. Below that, 1001 added event addresses, 1002 relocations and 1003 the flags at the end.
  if (version > AS_VERSION) return false;
  readAddressSpaceBody(in, space, version);
  if (version >= 1001) readEventAddrs(in, space);
  if (version >= 1002) read_reloc_info(in, space);
  if (version >= 1003) space->flags = in->u32_();
  return true;
}

bool read_address_spaces(Reader *in, TraceAppInfo *out, u32 claimed, i32 legacy_as_version) {
  i32 count = in->checked(claimed, MIN_ADDRESS_SPACE, "address spaces");
  // A count that failed its check is also 0 and returns true; the caller learns of it from ok().
  if (count == 0) return true;
  out->as_info = new AddressSpace[count];
  out->num_address_spaces = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    if (!readAddressSpaceRecord(in, &out->as_info[i], legacy_as_version)) return false;
  }
  return true;
}

// Needs the address spaces already read, because it asks out for the supervisor, and takes the
// spare slot from read_tasks. Without a supervisor it warns and uses address space 0.
void add_system_task(TraceAppInfo *out) {
  const AddressSpace *supervisor = out->getSupervisor();
  if (supervisor == NULL) gen_warning("Cannot find supervisor in Trace App Info!");
  TCS_ID aid = supervisor != NULL ? supervisor->_aid_tcs_id : aid_of(0);
  out->task_info[out->num_tasks++].set(aid, TSP_TID_Kernel, 0, "System", false);
}

void read_exceptions(Reader *in, TraceAppInfo *out) {
  i32 count = in->count(MIN_EXCEPTION, "exceptions");
  out->exceptions = new_plain_array<ExceptionInfo>(count);
  out->num_exceptions = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    out->exceptions[i].address = in->u64_();
    out->exceptions[i].event = in->u32_();
  }
  // The flag follows the exceptions in the stream and is read even when there are none; a nonzero
  // byte becomes 1.
  out->trace_taskcontext_instrumentation = in->u8_() != 0 ? 1 : 0;
}

void read_osa_commands(Reader *in, TraceAppInfo *out) {
  i32 count = in->count(MIN_OSA_COMMAND, "OSA commands");
  if (count == 0) return;
  out->osa_commands = new OsaCommand[count];
  out->num_osa_commands = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    out->osa_commands[i].command = in->string();
    out->osa_commands[i].response = in->string();
  }
}

void read_registers(Reader *in, TraceAppInfo *out) {
  i32 count = in->count(MIN_REGISTER, "registers");
  out->registers = new_plain_array<RegisterValue>(count);
  out->num_registers = count;
  for (i32 i = 0; i < count && in->ok(); i++) {
    out->registers[i].regnum = in->u32_();
    out->registers[i].value = in->u32_();
  }
}

// Everything after the header; false for a rejected address space.
bool read_body(Reader *in, TraceAppInfo *out, u32 file_version, const HeaderCounts &counts, i32 legacy_as_version) {
  read_map_items(in, out, file_version, counts.map_items);
  bool has_kernel = read_tasks(in, out, file_version, counts.tasks);
  if (!read_address_spaces(in, out, counts.address_spaces, legacy_as_version)) return false;
  // With ok() still true every task was read, so num_tasks equals the file's count and the spare
  // slot is the next one. A file without tasks gains none.
  if (file_version == 0 && in->ok() && out->num_tasks > 0 && !has_kernel) add_system_task(out);
  if (file_version >= 1) read_exceptions(in, out);
  if (file_version >= 3) read_osa_commands(in, out);
  if (file_version >= 5) read_registers(in, out);
  if (file_version >= 6) out->first_kernel_address = in->u64_();
  return true;
}

}  // namespace

bool TaskInfoBytesInput::readByte(u8 *out) {
  if (pos_ >= size_) return false;
  *out = bytes_[pos_++];
  return true;
}

bool TaskInfoBytesInput::seek(i64 offset) {
  // Unsigned arithmetic: negating the most negative offset would overflow.
  u64 distance = offset < 0 ? 0 - (u64)offset : (u64)offset;
  // Going back is bounded by the bytes already read, going forward by those left. At position 4,
  // -4 reaches the start, while -5 fails and leaves the position unchanged.
  if (distance > (offset < 0 ? pos_ : size_ - pos_)) return false;
  pos_ = offset < 0 ? pos_ - (size_t)distance : pos_ + (size_t)distance;
  return true;
}

bool writeTaskInfoFile(const TraceAppInfo *app, FILE *file) {
  // On the heap because the object contains the whole 16384-byte buffer.
  Writer *out = new Writer(file);
  out->u64_(app->aid_write_address);
  out->u64_(app->tid_write_address);
  out->u32_((u32)app->num_map_items);
  out->u32_((u32)app->num_tasks);
  out->u32_(VERSION_FLAG | FILE_VERSION);
  out->u32_((u32)app->num_address_spaces);
  for (i32 i = 0; i < app->num_map_items; i++) write_map_item(out, app->pv_map[i]);
  for (i32 i = 0; i < app->num_tasks; i++) writeTaskRecord(out, app->task_info[i]);
  for (i32 i = 0; i < app->num_address_spaces; i++) writeAddressSpaceRecord(out, app->as_info[i]);
  write_trailer(out, *app);
  bool written = out->finish();
  delete out;
  return written;
}

bool readTaskInfoFile(TraceAppInfo *out, TaskInfoInput *in, bool big_endian, i32 legacy_as_version) {
  // Comes before the NULL check, so even a call without input leaves out empty.
  out->clear();
  if (in == NULL) return false;
  Reader reader(in, big_endian);
  out->aid_write_address = reader.u64_();
  out->tid_write_address = reader.u64_();
  u32 map_items = reader.u32_();
  u32 tasks = reader.u32_();
  u32 word = reader.u32_();
  bool versioned = (word & VERSION_FLAG) != 0;
  // The word 0x80000006 means version 6, with the address-space count in the next word. A word of
  // 3 means version 0 with 3 address spaces and no further header word.
  u32 file_version = versioned ? word & ~VERSION_FLAG : 0;
  HeaderCounts counts;
  counts.address_spaces = versioned ? reader.u32_() : word;
  // Every record takes at least its smallest form, so the bytes left bound
  // each count before anything is allocated.
  counts.map_items = reader.checked(map_items, MIN_MAP_ITEM, "map items");
  counts.tasks = reader.checked(tasks, file_version < 2 ? MIN_LEGACY_TASK : MIN_TASK, "tasks");
  bool accepted = read_body(&reader, out, file_version, counts, legacy_as_version);
  if (reader.truncated()) gen_error("Task info file ends early");
  // Both tests are needed: accepted is false for a refused address-space record, while short input
  // and bad counts show only in ok().
  if (accepted && reader.ok()) return true;
  out->clear();
  return false;
}

bool readCountedString(TaskInfoInput *in, char **out, bool big_endian) {
  // A second reader on the same input: it shares the position but not the error state, so
  // Reader::string copies the result into its own flags.
  Reader reader(in, big_endian);
  u16 count = reader.u16_();
  *out = NULL;
  // A length of 0 is a success with *out left NULL.
  if (!reader.ok() || count == 0) return reader.ok();
  if (count > in->remaining()) return false;
  // One byte more than the text for the terminating zero, which the loop never writes. The
  // unsigned sum keeps 65535 + 1 from wrapping to 0.
  char *text = (char *)gen_calloc_hook(count + 1u, 1);
  for (u16 i = 0; i < count; i++) {
    // *out is still NULL on this path, so the caller has nothing to free.
    if (!in->readByte((u8 *)&text[i])) {
      gen_free_hook(text);
      return false;
    }
  }
  *out = text;
  return true;
}
