// What runs on the target, as the trace server describes it: address spaces
// with their memory ranges and host files, tasks, the physical/virtual map,
// exception addresses, OSA answers and register values. Records own their
// arrays and strings (NULL means none); copies are deep. The fields follow
// the wire records.
#ifndef TRACE_APP_INFO_H
#define TRACE_APP_INFO_H

#include "gadr.h"
#include "gen_types.h"
#include "tcs_id.h"

enum {
  MEM_RANGE_FROM_HOST_FILE = 4,     // the bytes can be read from host_exec_name
  MEM_RANGE_FROM_TASK_INFO = 0x20,  // the file is resolved by the task-info input
};

struct PvMapItem {
  PvMapItem();
  u32 region_size;
  u64 phys_start;
  u64 virt_start;
  u32 page_size;
  u8 is_reverse;
  TCS_ID _aid_tcs_id;
};

// [addr, addr + size) of the target, found in host_exec_name at file_offset_64.
struct MemRangeInfo {
  u64 addr;
  u64 size;
  u32 flags;
  u32 file_offset;
  u64 file_offset_64;
  char *host_exec_name;
};

struct HiddenRange {
  u64 start;
  u64 end;  // exclusive
};

struct EventAddr {
  u64 address;
  struct {
    u16 type;
    u16 subtype;
  } event;
};

struct ExceptionInfo {
  u64 address;
  u32 event;
};

struct RegisterValue {
  u32 regnum;
  u32 value;
};

struct OsaCommand {
  OsaCommand();
  ~OsaCommand();
  OsaCommand(const OsaCommand &) = delete;
  OsaCommand &operator=(const OsaCommand &other);
  char *command;
  char *response;
};

class Task {
 public:
  Task();
  ~Task();
  Task(const Task &) = delete;
  Task &operator=(const Task &other);
  bool operator==(const Task &other) const;
  bool operator!=(const Task &other) const { return !(*this == other); }

  // A task without a name is called "Task 0x<tid>", or "Unnamed Task" when
  // it has no thread id.
  void set(TCS_ID aid, TCS_ID tid, u32 life_cycle, const char *task_name, bool dead);
  void setRaw(u64 aid, u64 tid, u32 life_cycle, const char *task_name, u8 dead);
  void revive(u32 life_cycle);
  void markDead(u32 life_cycle);

  TCS_ID _aid_tcs_id;
  TCS_ID _tid_tcs_id;
  char *name;
  u32 lifeCycle;
  u32 deadInLifeCycle;
};

class AddressSpace {
 public:
  AddressSpace();
  ~AddressSpace();
  AddressSpace(const AddressSpace &) = delete;
  AddressSpace &operator=(const AddressSpace &other);

  void clear();
  MemRangeInfo *findMemRange(u64 address) const;
  // The first range covering address whose flags hold every bit of flags.
  MemRangeInfo *findMemRangeWithFlags(u64 address, u32 flags) const;
  void addMemoryRanges(const MemRangeInfo *ranges, i32 n);
  bool isHidden(u64 address) const;

  TCS_ID _aid_tcs_id;
  u32 hw_pid;
  char *name;
  char *host_exec_name;
  u8 is_virtual;
  u32 flags;
  i32 num_mem_ranges;
  MemRangeInfo *mem_range_info;
  i32 mem_range_capacity;  // not on the wire
  i32 num_hidden_ranges;
  HiddenRange *hidden_ranges;
  i32 num_event_addrs;
  EventAddr *event_addrs;
  u8 has_reloc_info;
  struct {
    gadr text;
    gadr data;
    gadr bss;
    gadr rodata;
    gadr extra;
  } reloc_info;
};

class TraceAppInfo {
 public:
  TraceAppInfo();
  ~TraceAppInfo();
  TraceAppInfo(const TraceAppInfo &) = delete;
  TraceAppInfo &operator=(const TraceAppInfo &other);

  // Frees every array and string; the write addresses, the instrumentation
  // flag and first_kernel_address stay.
  void clear();
  // The first address space that is not virtual or is the kernel's; NULL
  // when the description has none.
  AddressSpace *getSupervisor() const;
  bool isSupervisorAid(u64 aid) const;
  // aid 0 also finds the first address space that is not virtual.
  AddressSpace *findAddressSpace(u64 aid) const;
  Task *findTaskByTid(TCS_ID tid) const;
  Task *findTaskByAid(u64 aid) const;
  AddressSpace *findAddressSpaceOfTask(TCS_ID tid) const;
  bool findAidOfPid(TCS_ID tid, u32 *out) const;
  // The tid of the only task matching value under mask; -1 for none or many.
  i32 findTidByMaskedValue(u32 value, u32 mask) const;
  bool findAidByHwPid(u32 hw_pid, TCS_ID *out) const;
  bool findRegister(u32 regnum, u32 *out) const;
  bool isHiddenAddress(u64 address, u64 aid) const;
  // Whether the pairs (aid, tid) can name one thread.
  bool isSameThread(u64 aid_a, TCS_ID tid_a, u64 aid_b, TCS_ID tid_b) const;
  // The physical address through the first forward map item of aid that
  // covers address.
  bool virtToPhys(u64 address, TCS_ID aid, u64 *out) const;

  // History keeping: a holder that follows the target over time folds
  // successive descriptions into one record.
  // Removes the tasks and address spaces that known already holds, warning
  // where the two disagree.
  void dropKnown(const TraceAppInfo &known);
  // Takes the kernel aid, new address-space names and task liveness from
  // newer; true when the history changed.
  bool reconcile(const TraceAppInfo &newer);
  // newer's tasks and address spaces first, then the old ones; map items of
  // newer that overlap none already held.
  void merge(const TraceAppInfo &newer);
  bool sameTasks(const TraceAppInfo &other) const;
  bool hasTaskInfo() const;
  // Re-points host file names into the directory of exe_path where a file
  // of that name is readable; a new text naming every file still missing,
  // or NULL.
  char *resolveHostExecutables(const char *exe_path);

  u64 aid_write_address;
  u64 tid_write_address;
  i32 num_map_items;
  PvMapItem *pv_map;
  i32 num_tasks;
  Task *task_info;
  i32 num_address_spaces;
  AddressSpace *as_info;
  i32 num_exceptions;
  ExceptionInfo *exceptions;
  u32 trace_taskcontext_instrumentation;
  i32 num_osa_commands;
  OsaCommand *osa_commands;
  i32 num_registers;
  RegisterValue *registers;
  u64 first_kernel_address;
};

#endif
