/*
 * Checks the lookups, copies and array growth of TraceAppInfo and the AddressSpace and Task
 * entries it holds. Most lookup tests fill an app through describe, which clears it and installs
 * new arrays, then compare results with pointers into those arrays, so the order of the entries
 * given is part of each expectation. The range tests work on a bare AddressSpace and watch its
 * capacity and, through a realloc hook, how often its array moves. The copy test empties the
 * source before it reads the copy, so shared storage would show.
 */
#include "trace_app_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "scoped_hook.h"
#include "trace_special_ids.h"

namespace {

TCS_ID aid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }
TCS_ID tid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_THREAD, 0, 0); }

// Address spaces given as (id, virtual, hw pid) and tasks as (aid, tid).
void describe(TraceAppInfo *app, std::initializer_list<std::tuple<u64, u8, u32>> spaces,
              std::initializer_list<std::pair<u64, u64>> tasks) {
  // Starting from an emptied app lets a test describe the same object again; the lookup and copy
  // tests rely on this.
  app->clear();
  app->as_info = new AddressSpace[spaces.size()];
  app->num_address_spaces = (i32)spaces.size();
  int i = 0;
  for (auto [id, is_virtual, hw_pid] : spaces) {
    app->as_info[i]._aid_tcs_id = aid(id);
    app->as_info[i].is_virtual = is_virtual;
    // The index advances in the last of the three assignments, so a further field has to be set
    // before this line.
    app->as_info[i++].hw_pid = hw_pid;
  }
  // An app without tasks gets a NULL array and a count of 0, so lookups must go by the count.
  app->task_info = tasks.size() != 0 ? new Task[tasks.size()] : NULL;
  app->num_tasks = (i32)tasks.size();
  i = 0;
  // Tasks are given no name, so they take the generated one: tid 5 becomes "Task 0x5", which the
  // copy test expects later.
  for (auto [a, t] : tasks) app->task_info[i++].setRaw(a, t, 1, NULL, 0);
}

// NULL and the empty string both count as no name. The replacement is the tid in lower-case hex
// without padding, except that 0xFFFFFFFF gives "Unnamed Task". Each row goes through setRaw with
// bare numbers and through set with TCS_IDs, as both must arrive at the same name.
TEST(TraceAppInfoTasks, NamesOfTasksWithoutOne) {
  struct Case {
    u64 tid;
    const char *name;
    const char *expected;
  } cases[] = {{5, NULL, "Task 0x5"},
               {0x1ABCDEF0123ull, "", "Task 0x1abcdef0123"},
               {0xFFFFFFFF, NULL, "Unnamed Task"},
               {7, "idle", "idle"}};
  for (const Case &c : cases) {
    Task task;
    task.setRaw(1, c.tid, 2, c.name, 0);
    EXPECT_STREQ(task.name, c.expected) << c.tid;
    Task via_set;
    via_set.set(aid(1), tid(c.tid), 2, c.name, false);
    EXPECT_STREQ(via_set.name, c.expected) << c.tid;
  }
  Task task;
  EXPECT_EQ(task._tid_tcs_id, TCS_ID::nullThreadId);
  task.set(aid(1), TCS_ID::nullThreadId, 0, NULL, false);
  EXPECT_STREQ(task.name, "Task 0x0");
  // The raw form decides on the bare id: a thread id with a uniquifier is
  // not TSP_TID_None, but its bare id still names no task.
  task.setRaw(1, 0xFFFFFFFF, 0, NULL, 0);
  EXPECT_STREQ(task.name, "Unnamed Task");
}

// Names compare without regard to case. The task is in life cycle 3, so a death reported for cycle
// 2 is stale and changes nothing, while one for cycle 3 marks it dead and breaks the equality.
// Likewise revive(2) is too old to bring it back, and revive(4) moves it to cycle 4 and clears the
// dead mark.
TEST(TraceAppInfoTasks, EqualityLifeCyclesAndCopies) {
  Task a, b;
  a.setRaw(1, 5, 3, "Main", 0);
  b.setRaw(1, 5, 3, "MAIN", 0);
  EXPECT_TRUE(a == b);
  b.markDead(2);
  EXPECT_TRUE(a == b);
  b.markDead(3);
  EXPECT_TRUE(a != b);
  b.revive(2);
  EXPECT_EQ(b.deadInLifeCycle, 1u);
  b.revive(4);
  EXPECT_EQ(b.lifeCycle, 4u);
  EXPECT_EQ(b.deadInLifeCycle, 0u);
  b = a;
  EXPECT_TRUE(a == b);
  // Equal tasks must still own separate name buffers, or changing one would affect the other.
  EXPECT_NE(a.name, b.name);
  const auto &itself = b;
  // An assignment that released the old name before copying would lose "Main" here.
  b = itself;
  EXPECT_STREQ(b.name, "Main");
}

TEST(TraceAppInfoLookups, AddressSpacesAndSupervisor) {
  TraceAppInfo app;
  EXPECT_EQ(app.getSupervisor(), nullptr);
  // The supervisor is the space that is not virtual, here id 9 in slot 1. Id 0 is an alias for it,
  // so looking up 0 finds slot 1 although slot 2 really carries id 0.
  describe(&app, {{3, 1, 30}, {9, 0, 90}, {0, 1, 0}}, {{9, 5}, {3, 6}, {3, 0x106}});
  EXPECT_EQ(app.getSupervisor(), &app.as_info[1]);
  EXPECT_EQ(app.findAddressSpace(0), &app.as_info[1]);
  EXPECT_EQ(app.findAddressSpace(3), &app.as_info[0]);
  EXPECT_EQ(app.findAddressSpace(4), nullptr);
  EXPECT_TRUE(app.isSupervisorAid(9));
  EXPECT_TRUE(app.isSupervisorAid(0));
  EXPECT_FALSE(app.isSupervisorAid(3));
  EXPECT_FALSE(app.isSupervisorAid(4));
  EXPECT_EQ(app.findTaskByTid(tid(6)), &app.task_info[1]);
  EXPECT_EQ(app.findTaskByTid(tid(7)), nullptr);
  // Two tasks belong to space 3; the first in array order is returned.
  EXPECT_EQ(app.findTaskByAid(3), &app.task_info[1]);
  // The search takes two steps: tid 5 leads to the task's aid 9, and that to slot 1.
  EXPECT_EQ(app.findAddressSpaceOfTask(tid(5)), &app.as_info[1]);
  EXPECT_EQ(app.findAddressSpaceOfTask(tid(8)), nullptr);
  u32 out = 0;
  EXPECT_TRUE(app.findAidOfPid(tid(0x106), &out));
  EXPECT_EQ(out, 3u);
  TCS_ID found;
  EXPECT_TRUE(app.findAidByHwPid(90, &found));
  EXPECT_EQ(found, aid(9));
  EXPECT_FALSE(app.findAidByHwPid(91, &found));

  // A tid is returned only if exactly one task fits under the mask. 0x105 with 0xFF leaves 5,
  // which fits one task. 0x6 with 0xFF fits both 6 and 0x106, so the answer is -1, the same as for
  // 0x7, which fits none. Mask 0 cannot tell the three tasks apart.
  struct Masked {
    u32 value, mask;
    i32 tid;
  } masked[] = {{0x105, 0xFF, 5}, {0x106, 0xFFF, 0x106}, {0x6, 0xFF, -1}, {0x7, 0xFF, -1}, {0, 0, -1}};
  for (const Masked &m : masked) EXPECT_EQ(app.findTidByMaskedValue(m.value, m.mask), m.tid) << m.value;

  // With virtual spaces only, the one whose id is 0 serves as supervisor, even though it is not
  // the first.
  describe(&app, {{4, 1, 0}, {0, 1, 0}}, {});
  EXPECT_EQ(app.getSupervisor(), &app.as_info[1]);
  EXPECT_EQ(app.findAddressSpace(0), &app.as_info[1]);
}

TEST(TraceAppInfoLookups, SameThreadTable) {
  TraceAppInfo app;
  EXPECT_FALSE(app.isSameThread(0, tid(1), 0, tid(1)));  // no address spaces
  describe(&app, {{3, 1, 0}, {9, 0, 0}}, {});
  const TCS_ID none = TSP_TID_None;
  // Aid 0 stands for the supervisor, 9 here, so 0 and 9 match while 0 and 3 do not. TSP_TID_None
  // matches a tid within the same space. Aid 0xFFFFFFFF does not match even itself, yet
  // 0x1FFFFFFFF does: its low 32 bits are the same, so a comparison cut to 32 bits would fail the
  // last row.
  struct Case {
    u64 aid_a;
    TCS_ID tid_a;
    u64 aid_b;
    TCS_ID tid_b;
    bool same;
  } cases[] = {
      {9, tid(1), 9, tid(1), true},
      {9, tid(1), 9, tid(2), false},
      {0, tid(1), 9, tid(1), true},
      {9, tid(1), 0, tid(1), true},
      {0, tid(1), 3, tid(1), false},
      {3, tid(1), 9, tid(1), false},
      {3, none, 3, tid(4), true},
      {0, tid(4), 9, none, true},
      {0xFFFFFFFF, none, 0xFFFFFFFF, none, false},
      {9, tid(1), 0xFFFFFFFF, tid(1), false},
      {0x1FFFFFFFFull, tid(1), 0x1FFFFFFFFull, tid(1), true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(app.isSameThread(c.aid_a, c.tid_a, c.aid_b, c.tid_b), c.same)
        << c.aid_a << "/" << c.tid_a.getId() << " vs " << c.aid_b << "/" << c.tid_b.getId();
  }
}

TEST(TraceAppInfoLookups, VirtualToPhysicalAndHiddenRanges) {
  TraceAppInfo app;
  app.pv_map = new PvMapItem[3];
  app.num_map_items = 3;
  app.pv_map[0] = PvMapItem();
  app.pv_map[0].region_size = 0x1000;
  app.pv_map[0].virt_start = 0x4000;
  app.pv_map[0].phys_start = 0x100000;
  app.pv_map[0]._aid_tcs_id = aid(2);
  // Items 1 and 2 keep their default address space, which serves aid(0) but neither 2 nor 7. Item
  // 1 covers the same addresses as item 2 and comes first, so the lookup has to pass over it to
  // reach item 2.
  app.pv_map[1].region_size = 0x2000;
  app.pv_map[1].virt_start = 0x4000;
  app.pv_map[1].phys_start = 0x200000;
  app.pv_map[1].page_size = 0;  // a reverse item without pages is skipped
  app.pv_map[1].is_reverse = 1;
  app.pv_map[2].region_size = 0x2000;
  app.pv_map[2].virt_start = 0x4000;
  app.pv_map[2].phys_start = 0x300000;
  // Item 0 covers 0x4000 up to but not including 0x5000, so 0x4010 gives 0x100000 + 0x10 and
  // 0x5000 finds nothing for space 2. For aid(0), 0x5010 lies 0x1010 into item 2 and gives
  // 0x301010.
  struct Case {
    u64 address;
    TCS_ID space;
    bool found;
    u64 phys;
  } cases[] = {{0x4010, aid(2), true, 0x100010},
               {0x5000, aid(2), false, 0},
               {0x3FFF, aid(2), false, 0},
               {0x5010, aid(0), true, 0x301010},
               {0x4000, aid(7), false, 0}};
  for (const Case &c : cases) {
    u64 phys = 0;
    EXPECT_EQ(app.virtToPhys(c.address, c.space, &phys), c.found) << std::hex << c.address;
    if (c.found) {
      EXPECT_EQ(phys, c.phys) << std::hex << c.address;
    }
  }

  // Both spaces have id 3 and only the second has a hidden range, so stopping at the first match
  // would miss it. The end 0x20 is exclusive.
  describe(&app, {{3, 1, 0}, {3, 1, 0}}, {});
  app.as_info[1].hidden_ranges = (HiddenRange *)gen_memdup((const HiddenRange[]){{0x10, 0x20}}, sizeof(HiddenRange));
  app.as_info[1].num_hidden_ranges = 1;
  EXPECT_TRUE(app.isHiddenAddress(0x10, 3));
  EXPECT_FALSE(app.isHiddenAddress(0x20, 3));
  EXPECT_FALSE(app.isHiddenAddress(0x10, 4));
}

// The new capacity is the larger of twice the old one and the count needed. From 1200, one more
// range gives 2400, but 3000 more need 4200. A capacity of 0 with two ranges held doubles to
// nothing, so the needed 5 counts, and a range that still fits leaves the capacity alone.
TEST(TraceAppInfoRanges, CapacityGrowsInOneStep) {
  struct Case {
    i32 capacity, count, added, grown;
  } cases[] = {{0, 2, 3, 5}, {4, 4, 1, 8}, {1200, 1200, 1, 2400}, {1200, 1200, 3000, 4200}, {2, 0, 1, 2}};
  for (const Case &c : cases) {
    AddressSpace space;
    std::vector<MemRangeInfo> ranges(c.count + c.added, MemRangeInfo{0x1000, 0x10, 4, 0, 0, NULL});
    space.mem_range_info = (MemRangeInfo *)gen_memdup(ranges.data(), (int)(c.count * sizeof(MemRangeInfo)));
    // The duplicate has room for just the ranges held; it must really be as large as the capacity
    // claims, because addMemoryRanges writes into the spare slots without growing.
    if (c.capacity > c.count) {
      space.mem_range_info = (MemRangeInfo *)gen_realloc_array(space.mem_range_info, c.capacity, sizeof(MemRangeInfo));
    }
    space.num_mem_ranges = c.count;
    space.mem_range_capacity = c.capacity;
    ranges[c.count].host_exec_name = (char *)"a.elf";
    space.addMemoryRanges(&ranges[c.count], c.added);
    EXPECT_EQ(space.mem_range_capacity, c.grown) << c.capacity << "+" << c.added;
    EXPECT_EQ(space.num_mem_ranges, c.count + c.added);
    EXPECT_STREQ(space.mem_range_info[c.count].host_exec_name, "a.elf");
    // Equal text at a different address shows that the added range has its own copy of the name.
    EXPECT_NE(space.mem_range_info[c.count].host_exec_name, ranges[c.count].host_exec_name);
  }
}

int range_reallocations;
void *counting_realloc(void *block, int size) {
  // Counts the call and passes it on, so that allocation behaves as it does without the hook.
  range_reallocations++;
  return gen_default_realloc(block, size);
}

// A trace server may send its ranges eight at a time after a large
// AppInfoUpdated: the array grows geometrically, so it moves a few times in
// all, not once every few messages.
TEST(TraceAppInfoRanges, RangesAddedAFewAtATimeMoveOnlyLogarithmicallyOften) {
  AddressSpace held;
  std::vector<MemRangeInfo> ranges(8192, MemRangeInfo{0x1000, 0x10, 4, 0, 0, NULL});
  held.addMemoryRanges(ranges.data(), 8192);
  AddressSpace space;
  space = held;
  // Only moves made in the loop may count, not those of the setup above.
  range_reallocations = 0;
  {
    ScopedHook hook(gen_realloc_hook, counting_realloc);
    for (int i = 0; i < 16000; i++) space.addMemoryRanges(ranges.data(), 8);
  }
  // That is 136,192 ranges: doubling 8192 four times gives 131,072, just too few, and the fifth
  // time 262,144.
  EXPECT_EQ(space.num_mem_ranges, 8192 + 16000 * 8);
  EXPECT_LE(range_reallocations, 5) << "8192 ranges doubled past 136,192 in five steps";
}

TEST(TraceAppInfoRanges, RangeLookupsHonourFlagsAndEnds) {
  AddressSpace space;
  // The ranges overlap from 0x1080 to 0x10FF, so 0x1090 lies in both and the first wins unless
  // flag 4 is asked for, which only the second has (5 is 4 + 1). 0x1180 is the first address past
  // the second range.
  MemRangeInfo ranges[] = {{0x1000, 0x100, 1, 0, 0, NULL}, {0x1080, 0x100, 5, 0, 0, NULL}};
  space.addMemoryRanges(ranges, 2);
  EXPECT_EQ(space.findMemRange(0x1090), &space.mem_range_info[0]);
  EXPECT_EQ(space.findMemRangeWithFlags(0x1090, 4), &space.mem_range_info[1]);
  EXPECT_EQ(space.findMemRangeWithFlags(0x1180, 4), nullptr);
  EXPECT_EQ(space.findMemRange(0xFFF), nullptr);
}

TEST(TraceAppInfoCopy, WholeReplacementIsDeep) {
  TraceAppInfo app;
  describe(&app, {{3, 1, 30}, {9, 0, 90}}, {{9, 5}});
  MemRangeInfo r = {0x1000, 0x100, 4, 0x10, 0x10, (char *)"k.elf"};
  app.as_info[1].addMemoryRanges(&r, 1);
  app.as_info[1].name = gen_strdup("kernel");
  gadr_set(&app.as_info[1].reloc_info.text, 0x80000000u, 0);
  app.osa_commands = new OsaCommand[1];
  app.num_osa_commands = 1;
  app.osa_commands[0].command = gen_strdup("get_task_table");
  app.osa_commands[0].response = gen_strdup("[]");
  app.registers = (RegisterValue *)gen_memdup((const RegisterValue[]){{31, 0xBFC00000u}}, sizeof(RegisterValue));
  app.num_registers = 1;
  app.tid_write_address = 0x8000ABCD;
  app.first_kernel_address = 0x80000000;

  TraceAppInfo copy;
  // The target already holds data, so the assignment has to replace old arrays, not just fill
  // empty ones.
  describe(&copy, {{1, 1, 1}}, {{1, 1}});
  copy = app;
  // After this, a pointer the copy still shared with the source would no longer lead to valid
  // data.
  app.clear();
  ASSERT_EQ(copy.num_address_spaces, 2);
  EXPECT_STREQ(copy.as_info[1].name, "kernel");
  EXPECT_STREQ(copy.as_info[1].mem_range_info[0].host_exec_name, "k.elf");
  EXPECT_EQ(copy.as_info[1].mem_range_capacity, 1);
  EXPECT_EQ(gadr_get_u64(&copy.as_info[1].reloc_info.text), 0x80000000u);
  // This address was never set; the copy must keep it invalid rather than turn it into 0.
  EXPECT_TRUE(gadr_is_invalid(&copy.as_info[0].reloc_info.bss));
  EXPECT_STREQ(copy.task_info[0].name, "Task 0x5");
  EXPECT_STREQ(copy.osa_commands[0].response, "[]");
  u32 value = 0;
  EXPECT_TRUE(copy.findRegister(31, &value));
  EXPECT_EQ(value, 0xBFC00000u);
  EXPECT_FALSE(copy.findRegister(30, &value));
  EXPECT_EQ(copy.tid_write_address, 0x8000ABCDu);
  EXPECT_EQ(app.tid_write_address, 0x8000ABCDu);  // clear keeps the addresses
  EXPECT_EQ(app.num_address_spaces, 0);
  const auto &itself = copy;
  copy = itself;
  EXPECT_EQ(copy.num_tasks, 1);
}

}  // namespace
