// The application info: deep copies, the address-space, task and map
// lookups, and the growth of memory-range arrays.
#include "trace_app_info.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_string.h"
#include "genout.h"
#include "trace_special_ids.h"

namespace {

// Holds, copies and searches a description of what runs on a target. Copying goes through
// assignment, which frees what the left side holds and then duplicates the right side's strings
// and arrays. The arrays copied here follow two schemes: records that own something use new[] and
// delete[], plain records use the gen_alloc functions and gen_free_hook, so the copy helpers and
// the clear methods must change together. Lookups are linear scans; those returning a pointer give
// the first match inside the record's own array, and that pointer dies with the next clear,
// assignment or growth. NO_AID is the id that isSameThread refuses on either side.
const u64 NO_AID = 0xFFFFFFFFull;

// Wraps a bare number as an address-space id. The constructors pass 0, the number that
// findAddressSpace and isSameThread treat specially.
TCS_ID aid_of(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }

// A plain copy of a counted array of plain records; NULL for none.
template <typename T>
T *copy_plain(const T *from, i32 count) {
  // The bytes are copied as they stand, so a record type holding an owned pointer must not come
  // through here: both copies would then free the same memory. Callers take the NULL result as a
  // count of 0.
  if (count <= 0 || from == NULL) return NULL;
  T *to = (T *)gen_calloc_hook((unsigned)count, sizeof(T));
  memcpy((void *)to, (const void *)from, (size_t)count * sizeof(T));
  return to;
}

// A new array of count elements, each assigned from its source element.
template <typename T>
T *copy_assigned(const T *from, i32 count) {
  // Element assignment makes each copy deep, which is why types with a deleted copy constructor
  // still work here. The result must be released with delete[], as TraceAppInfo::clear does.
  if (count <= 0 || from == NULL) return NULL;
  T *to = new T[count];
  for (i32 i = 0; i < count; i++) to[i] = from[i];
  return to;
}

// Subtracting instead of testing address < start + size keeps a range that ends at the top of the
// address space working: with start 0xFFFFFFFFFFFFF000 and size 0x1000 the sum would wrap to 0 and
// match nothing. A size of 0 covers no address.
bool covers(u64 start, u64 size, u64 address) { return address >= start && address - start < size; }

// The next size of a range array: double, so that ranges added a few at a
// time cost constant time each; never less than needed. Sizes past i32 are
// held there and fail in the allocation as out of memory.
i32 grown_capacity(i32 capacity, i32 needed) {
  // Widened before doubling, since twice a large i32 would overflow. Capacity 4 with 5 needed
  // gives 8, with 20 needed gives 20; capacity 0 gives exactly what is needed.
  i64 grown = (i64)capacity * 2;
  if (grown > 0x7FFFFFFF) grown = 0x7FFFFFFF;
  return grown < needed ? needed : (i32)grown;
}

}  // namespace

PvMapItem::PvMapItem()
    : region_size(0), phys_start(0), virt_start(0), page_size(0), is_reverse(0), _aid_tcs_id(aid_of(0)) {}

OsaCommand::OsaCommand() : command(NULL), response(NULL) {}

OsaCommand::~OsaCommand() {
  gen_free_hook(command);
  gen_free_hook(response);
}

OsaCommand &OsaCommand::operator=(const OsaCommand &other) {
  gen_strassign(&command, other.command);
  gen_strassign(&response, other.response);
  return *this;
}

Task::Task()
    : _aid_tcs_id(aid_of(0)), _tid_tcs_id(TCS_ID::nullThreadId), name(NULL), lifeCycle(0), deadInLifeCycle(0) {}

Task::~Task() { gen_free_hook(name); }

Task &Task::operator=(const Task &other) {
  // The self test matters because set takes its arguments from the source. An unnamed source still
  // gives the copy a name, as set makes one up.
  if (&other != this) set(other._aid_tcs_id, other._tid_tcs_id, other.lifeCycle, other.name, other.deadInLifeCycle);
  return *this;
}

bool Task::operator==(const Task &other) const {
  if (&other == this) return true;
  // The names are compared ignoring case, so "Idle" equals "IDLE"; the ids, the life cycle and the
  // dead flag must match exactly.
  return _tid_tcs_id == other._tid_tcs_id && _aid_tcs_id == other._aid_tcs_id && lifeCycle == other.lifeCycle &&
         deadInLifeCycle == other.deadInLifeCycle && gen_strcaseeq(name, other.name);
}

void Task::set(TCS_ID aid, TCS_ID tid, u32 life_cycle, const char *task_name, bool dead) {
  // The new name is complete before the old one is freed, so task_name may point at this task's
  // own name.
  char *named = NULL;
  if (task_name != NULL && task_name[0] != '\0') {
    named = gen_strdup(task_name);
  } else if (tid != TSP_TID_None) {
    named = gen_strprintf("Task 0x%llx", (unsigned long long)tid.getId());
  } else {
    named = gen_strdup("Unnamed Task");
  }
  gen_free_hook(name);
  name = named;
  _aid_tcs_id = aid;
  _tid_tcs_id = tid;
  lifeCycle = life_cycle;
  deadInLifeCycle = dead ? 1 : 0;
}

void Task::setRaw(u64 aid, u64 tid, u32 life_cycle, const char *task_name, u8 dead) {
  TCS_ID thread = TCS_ID::fromId64(tid, TCS_ENTITY_THREAD, 0, 0);
  set(aid_of(aid), thread, life_cycle, task_name, dead != 0);
  // Names an unnamed task from the raw number instead of the id object, replacing the name that
  // set has just made. For tid 0x1f the result is "Task 0x1f"; for 0xFFFFFFFF the name chosen by
  // set stays.
  if ((task_name == NULL || task_name[0] == '\0') && tid != 0xFFFFFFFFull) {
    gen_free_hook(name);
    name = gen_strprintf("Task 0x%llx", (unsigned long long)tid);
  }
}

void Task::revive(u32 life_cycle) {
  // Old news must not bring a task back. A task at life cycle 5 ignores revive(3), becomes alive
  // again on revive(5), and moves to 7 and alive on revive(7).
  if (lifeCycle > life_cycle) return;
  lifeCycle = life_cycle;
  deadInLifeCycle = 0;
}

void Task::markDead(u32 life_cycle) {
  // A death counts for exactly the life cycle it was reported for; one reported for an earlier or
  // later cycle leaves the task as it is.
  if (lifeCycle == life_cycle) deadInLifeCycle = 1;
}

AddressSpace::AddressSpace()
    : _aid_tcs_id(aid_of(0)),
      hw_pid(0),
      name(NULL),
      host_exec_name(NULL),
      is_virtual(0),
      flags(0),
      num_mem_ranges(0),
      mem_range_info(NULL),
      mem_range_capacity(0),
      num_hidden_ranges(0),
      hidden_ranges(NULL),
      num_event_addrs(0),
      event_addrs(NULL),
      has_reloc_info(0) {
  // Each relocation starts out as an invalid address, so that none can be mistaken for a real
  // address 0.
  gadr *relocations[] = {&reloc_info.text, &reloc_info.data, &reloc_info.bss, &reloc_info.rodata, &reloc_info.extra};
  for (gadr *relocation : relocations) gadr_set_invalid(relocation);
}

AddressSpace::~AddressSpace() { clear(); }

void AddressSpace::clear() {
  gen_free_hook(name);
  gen_free_hook(host_exec_name);
  name = host_exec_name = NULL;
  // The file names belong to the ranges, so they must go before the array that holds their
  // pointers.
  for (i32 i = 0; i < num_mem_ranges; i++) gen_free_hook(mem_range_info[i].host_exec_name);
  gen_free_hook(mem_range_info);
  gen_free_hook(hidden_ranges);
  gen_free_hook(event_addrs);
  mem_range_info = NULL;
  hidden_ranges = NULL;
  event_addrs = NULL;
  // Zero counts next to null arrays keep the scans from touching freed memory and let
  // addMemoryRanges start afresh. The ids, flags and relocation fields are left as they were.
  num_mem_ranges = mem_range_capacity = num_hidden_ranges = num_event_addrs = 0;
}

AddressSpace &AddressSpace::operator=(const AddressSpace &other) {
  // clear would destroy the source if an object were assigned to itself.
  if (&other == this) return *this;
  clear();
  _aid_tcs_id = other._aid_tcs_id;
  hw_pid = other.hw_pid;
  name = gen_strdup(other.name);
  host_exec_name = gen_strdup(other.host_exec_name);
  is_virtual = other.is_virtual;
  flags = other.flags;
  // Ranges own their file names, so they are appended one by one through addMemoryRanges instead
  // of copy_plain. It relies on clear having set the count and capacity to 0.
  addMemoryRanges(other.mem_range_info, other.num_mem_ranges);
  mem_range_capacity = num_mem_ranges;
  hidden_ranges = copy_plain(other.hidden_ranges, other.num_hidden_ranges);
  // The count follows the array: a source with a count but no array yields 0, so isHidden has
  // nothing to read.
  num_hidden_ranges = hidden_ranges != NULL ? other.num_hidden_ranges : 0;
  event_addrs = copy_plain(other.event_addrs, other.num_event_addrs);
  num_event_addrs = event_addrs != NULL ? other.num_event_addrs : 0;
  has_reloc_info = other.has_reloc_info;
  reloc_info = other.reloc_info;
  return *this;
}

// With no flags wanted the flag test reads 0 == 0, so the address alone decides.
MemRangeInfo *AddressSpace::findMemRange(u64 address) const { return findMemRangeWithFlags(address, 0); }

MemRangeInfo *AddressSpace::findMemRangeWithFlags(u64 address, u32 wanted) const {
  for (i32 i = 0; i < num_mem_ranges; i++) {
    MemRangeInfo *range = &mem_range_info[i];
    // All wanted bits must be present. Flags 0x24 satisfy a wanted 4, while flags 0x20 do not
    // satisfy a wanted 0x24.
    if (covers(range->addr, range->size, address) && (range->flags & wanted) == wanted) return range;
  }
  return NULL;
}

void AddressSpace::addMemoryRanges(const MemRangeInfo *ranges, i32 n) {
  // Appends deep copies after the ranges already held, with no check for overlaps or duplicates.
  // Growing may move the array, which invalidates pointers handed out by findMemRange.
  if (n <= 0 || ranges == NULL) return;
  i32 needed = num_mem_ranges + n;
  if (needed > mem_range_capacity) {
    i32 capacity = grown_capacity(mem_range_capacity, needed);
    // The shrunken copy of an assignment may hold fewer slots than ranges.
    mem_range_info = (MemRangeInfo *)gen_realloc_array(mem_range_info, (unsigned)capacity, sizeof(MemRangeInfo));
    mem_range_capacity = capacity;
  }
  for (i32 i = 0; i < n; i++) {
    MemRangeInfo *copy = &mem_range_info[num_mem_ranges++];
    *copy = ranges[i];
    // The struct copy has just taken over the caller's pointer. It needs its own string, or clear
    // would free memory that belongs to the caller.
    copy->host_exec_name = gen_strdup(ranges[i].host_exec_name);
  }
}

bool AddressSpace::isHidden(u64 address) const {
  for (i32 i = 0; i < num_hidden_ranges; i++) {
    if (address >= hidden_ranges[i].start && address < hidden_ranges[i].end) return true;
  }
  return false;
}

TraceAppInfo::TraceAppInfo()
    : aid_write_address(0),
      tid_write_address(0),
      num_map_items(0),
      pv_map(NULL),
      num_tasks(0),
      task_info(NULL),
      num_address_spaces(0),
      as_info(NULL),
      num_exceptions(0),
      exceptions(NULL),
      trace_taskcontext_instrumentation(0),
      num_osa_commands(0),
      osa_commands(NULL),
      num_registers(0),
      registers(NULL),
      first_kernel_address(0) {}

TraceAppInfo::~TraceAppInfo() { clear(); }

void TraceAppInfo::clear() {
  // The arrays released with delete[] run the destructors of their elements, which free the nested
  // strings and ranges; the two plain arrays have nothing nested.
  delete[] pv_map;
  delete[] task_info;
  delete[] as_info;
  gen_free_hook(exceptions);
  delete[] osa_commands;
  gen_free_hook(registers);
  pv_map = NULL;
  task_info = NULL;
  as_info = NULL;
  exceptions = NULL;
  osa_commands = NULL;
  registers = NULL;
  num_map_items = num_tasks = num_address_spaces = num_exceptions = num_osa_commands = num_registers = 0;
}

TraceAppInfo &TraceAppInfo::operator=(const TraceAppInfo &other) {
  if (&other == this) return *this;
  // Must come before the copies, since the assignments below overwrite the array pointers without
  // freeing them.
  clear();
  aid_write_address = other.aid_write_address;
  tid_write_address = other.tid_write_address;
  pv_map = copy_assigned(other.pv_map, other.num_map_items);
  // As with the other arrays here, a copy that came out NULL gets a count of 0, so the lookups
  // never index a null array.
  num_map_items = pv_map != NULL ? other.num_map_items : 0;
  as_info = copy_assigned(other.as_info, other.num_address_spaces);
  num_address_spaces = as_info != NULL ? other.num_address_spaces : 0;
  task_info = copy_assigned(other.task_info, other.num_tasks);
  num_tasks = task_info != NULL ? other.num_tasks : 0;
  exceptions = copy_plain(other.exceptions, other.num_exceptions);
  num_exceptions = exceptions != NULL ? other.num_exceptions : 0;
  trace_taskcontext_instrumentation = other.trace_taskcontext_instrumentation;
  osa_commands = copy_assigned(other.osa_commands, other.num_osa_commands);
  num_osa_commands = osa_commands != NULL ? other.num_osa_commands : 0;
  registers = copy_plain(other.registers, other.num_registers);
  num_registers = registers != NULL ? other.num_registers : 0;
  first_kernel_address = other.first_kernel_address;
  return *this;
}

AddressSpace *TraceAppInfo::getSupervisor() const {
  for (i32 i = 0; i < num_address_spaces; i++) {
    if (!as_info[i].is_virtual || as_info[i]._aid_tcs_id == TSP_AID_Kernel) return &as_info[i];
  }
  return NULL;
}

bool TraceAppInfo::isSupervisorAid(u64 aid) const {
  for (i32 i = 0; i < num_address_spaces; i++) {
    // The first address space with this number decides, even if a later one has the same number.
    if (as_info[i]._aid_tcs_id.getId() == aid) {
      return !as_info[i].is_virtual || as_info[i]._aid_tcs_id == TSP_AID_Kernel;
    }
  }
  return false;
}

AddressSpace *TraceAppInfo::findAddressSpace(u64 aid) const {
  for (i32 i = 0; i < num_address_spaces; i++) {
    // For aid 0, whichever comes first in the array wins: an entry numbered 0 or one that is not
    // virtual.
    if (as_info[i]._aid_tcs_id.getId() == aid || (aid == 0 && !as_info[i].is_virtual)) return &as_info[i];
  }
  return NULL;
}

Task *TraceAppInfo::findTaskByTid(TCS_ID tid) const {
  for (i32 i = 0; i < num_tasks; i++) {
    if (task_info[i]._tid_tcs_id == tid) return &task_info[i];
  }
  return NULL;
}

Task *TraceAppInfo::findTaskByAid(u64 aid) const {
  for (i32 i = 0; i < num_tasks; i++) {
    if (task_info[i]._aid_tcs_id.getId() == aid) return &task_info[i];
  }
  return NULL;
}

AddressSpace *TraceAppInfo::findAddressSpaceOfTask(TCS_ID tid) const {
  const Task *task = findTaskByTid(tid);
  return task != NULL ? findAddressSpace(task->_aid_tcs_id.getId()) : NULL;
}

bool TraceAppInfo::findAidOfPid(TCS_ID tid, u32 *out) const {
  u32 pid = (u32)tid.getId();
  for (i32 i = 0; i < num_tasks; i++) {
    // Compares the low 32 bits only, so ids that differ just above bit 31 count as the same pid.
    // On failure *out is left untouched.
    if ((u32)task_info[i]._tid_tcs_id.getId() == pid) {
      *out = (u32)task_info[i]._aid_tcs_id.getId();
      return true;
    }
  }
  return false;
}

i32 TraceAppInfo::findTidByMaskedValue(u32 value, u32 mask) const {
  i32 found = -1;
  for (i32 i = 0; i < num_tasks; i++) {
    u32 tid = (u32)task_info[i]._tid_tcs_id.getId();
    // Both sides are masked, so bits of value outside the mask do not matter. With mask 0xFF,
    // value 0x1234 matches tid 0x5634.
    if ((tid & mask) != (value & mask)) continue;
    // A second match makes the answer ambiguous, even when both tasks carry the same tid.
    if (found != -1) return -1;
    found = (i32)tid;
  }
  return found;
}

bool TraceAppInfo::findAidByHwPid(u32 hw_pid, TCS_ID *out) const {
  for (i32 i = 0; i < num_address_spaces; i++) {
    if (as_info[i].hw_pid == hw_pid) {
      *out = as_info[i]._aid_tcs_id;
      return true;
    }
  }
  return false;
}

bool TraceAppInfo::findRegister(u32 regnum, u32 *out) const {
  for (i32 i = 0; i < num_registers; i++) {
    if (registers[i].regnum == regnum) {
      *out = registers[i].value;
      return true;
    }
  }
  return false;
}

bool TraceAppInfo::isHiddenAddress(u64 address, u64 aid) const {
  for (i32 i = 0; i < num_address_spaces; i++) {
    // Goes on after an address space that does not hide the address, so several entries with one
    // aid all get their say.
    if (as_info[i]._aid_tcs_id.getId() == aid && as_info[i].isHidden(address)) return true;
  }
  return false;
}

bool TraceAppInfo::isSameThread(u64 aid_a, TCS_ID tid_a, u64 aid_b, TCS_ID tid_b) const {
  // Without any address space the answer is false, even for identical pairs.
  if (aid_a == NO_AID || aid_b == NO_AID || num_address_spaces <= 0) return false;
  if (aid_a != aid_b) {
    if (aid_a != 0 && aid_b != 0) return false;
    const AddressSpace *supervisor = getSupervisor();
    // Aid 0 may stand for the supervisor. With 0 on one side and 0x10 on the other, the pair
    // passes only if getSupervisor returns the address space numbered 0x10; two different nonzero
    // aids have already failed.
    u64 other = aid_a == 0 ? aid_b : aid_a;
    if (supervisor == NULL || supervisor->_aid_tcs_id.getId() != other) return false;
  }
  // A missing tid on either side acts as a wildcard once the address spaces agree.
  return tid_a == TSP_TID_None || tid_b == TSP_TID_None || tid_a == tid_b;
}

bool TraceAppInfo::virtToPhys(u64 address, TCS_ID aid, u64 *out) const {
  for (i32 i = 0; i < num_map_items; i++) {
    const PvMapItem *item = &pv_map[i];
    if (item->_aid_tcs_id != aid || !covers(item->virt_start, item->region_size, address)) continue;
    // A forward item keeps the offset within the region: with virt_start 0x1000 and phys_start
    // 0x80000000, address 0x1234 becomes 0x80000234.
    if (!item->is_reverse) {
      *out = item->phys_start + (address - item->virt_start);
      return true;
    }
    if (item->page_size != 0) {
      u64 page = (address - item->virt_start) / item->page_size;
      *out = item->phys_start + (item->region_size - item->page_size * page) +
             (address - item->virt_start) % item->page_size;
    }
  }
  return false;
}
