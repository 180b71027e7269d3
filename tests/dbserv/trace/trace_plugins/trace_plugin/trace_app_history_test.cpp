/*
 * Checks how a history of address spaces, tasks and memory map items is compared with a newer
 * description and updated from it, and how executable paths are resolved on the host. The helpers
 * describe() and set_map() fill a TraceAppInfo from short lists; a test then calls dropKnown(),
 * reconcile(), merge() or resolveHostExecutables() and compares the remaining names, ids and
 * paths. Warnings are compared as captured text, in which a number and a colon precede each
 * message.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <stdio.h>

#include <string>
#include <tuple>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "output_capture.h"
#include "taken_text.h"
#include "temp_dir.h"
#include "trace_app_info.h"
#include "trace_special_ids.h"

namespace {

TCS_ID aid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }
TCS_ID tid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_THREAD, 0, 0); }

struct SpaceSpec {
  u64 id;
  // 0 describes the kernel's address space, 1 a user one.
  u8 is_virtual;
  u32 hw_pid;
  const char *name;
};

struct TaskSpec {
  u64 aid;
  u64 tid;
  u32 life;
  const char *name;
  u32 dead;
};

// Replaces the whole content, so a test can describe the same object several times. The new arrays
// belong to app afterwards, and an empty list is stored as NULL with a count of 0.
void describe(TraceAppInfo *app, std::vector<SpaceSpec> spaces, std::vector<TaskSpec> tasks) {
  app->clear();
  app->num_address_spaces = (i32)spaces.size();
  app->as_info = spaces.empty() ? NULL : new AddressSpace[spaces.size()];
  for (size_t i = 0; i < spaces.size(); i++) {
    app->as_info[i]._aid_tcs_id = aid(spaces[i].id);
    app->as_info[i].is_virtual = spaces[i].is_virtual;
    app->as_info[i].hw_pid = spaces[i].hw_pid;
    gen_strassign(&app->as_info[i].name, spaces[i].name);
  }
  app->num_tasks = (i32)tasks.size();
  app->task_info = tasks.empty() ? NULL : new Task[tasks.size()];
  for (size_t i = 0; i < tasks.size(); i++) {
    app->task_info[i].set(aid(tasks[i].aid), tid(tasks[i].tid), tasks[i].life, tasks[i].name, tasks[i].dead != 0);
  }
}

std::string task_names(const TraceAppInfo &app) {
  std::string names;
  // Names appear in stored order, so comparing the text checks the order as well.
  for (i32 i = 0; i < app.num_tasks; i++) names += std::string(app.task_info[i].name) + ";";
  return names;
}

// Task 10 is known and goes silently, task 11 is known under another name and goes with a warning,
// and task 12 is unknown and stays.
TEST(AppHistoryDropKnown, KnownTasksGoWithAWarningWhenTheyDiffer) {
  TraceAppInfo known, newer;
  describe(&known, {}, {{1, 10, 1, "a", 0}, {1, 11, 1, "b", 0}});
  describe(&newer, {}, {{1, 10, 1, "a", 0}, {1, 11, 1, "other", 0}, {1, 12, 1, "new", 0}});
  OutputCapture capture;
  newer.dropKnown(known);
  EXPECT_EQ(task_names(newer), "new;");
  EXPECT_EQ(capture.joined(), "4:Task \"other\" has same TID as previously traced task \"b\".\n");
}

// Task and address-space names come from the trace server: a warning quotes
// at most 80 characters of each.
TEST(AppHistoryDropKnown, WarningsQuoteAtMostEightyCharactersOfAName) {
  // Each name of 10000 characters must come out as its first 80 and three dots, in the task
  // warning and in the address space warning.
  const std::string longer(10000, 'l'), other(10000, 'o');
  const std::string quotedLonger = std::string(80, 'l') + "...", quotedOther = std::string(80, 'o') + "...";
  TraceAppInfo known, newer;
  describe(&known, {{5, 1, 3, longer.c_str()}}, {{1, 10, 1, longer.c_str(), 0}});
  describe(&newer, {{5, 1, 3, other.c_str()}}, {{1, 10, 1, other.c_str(), 0}});
  OutputCapture capture;
  newer.dropKnown(known);
  EXPECT_EQ(capture.joined(), "4:Task \"" + quotedOther + "\" has same TID as previously traced task \"" +
                                  quotedLonger + "\".\n4:AddressSpace \"" + quotedOther +
                                  "\" has same AID as previously traced AddressSpace \"" + quotedLonger + "\".\n");
}

TEST(AppHistoryDropKnown, WithoutKnownTasksEveryTaskStays) {
  TraceAppInfo known, newer;
  // The list holds the same task twice: entries are dropped only when the known side has them, not
  // for being duplicates of each other.
  describe(&newer, {}, {{1, 10, 1, "a", 0}, {1, 10, 1, "a", 0}});
  newer.dropKnown(known);
  EXPECT_EQ(task_names(newer), "a;a;");
}

TEST(AppHistoryDropKnown, AddressSpaceConflicts) {
  struct Case {
    const char *label;
    SpaceSpec known_space;
    SpaceSpec newer_space;
    const char *messages;
  } cases[] = {
      {"kernel became user", {5, 0, 0, "k"}, {5, 1, 0, "u"},
       "4:AID: 0x5 is a user space AID, but was previously the kernel AID"},
      {"two kernels", {1, 0, 0, "k"}, {2, 0, 0, "other"}, ""},
      {"same user", {5, 1, 3, "u"}, {5, 1, 3, "u"}, ""},
      {"renamed user", {5, 1, 3, "u"}, {5, 1, 3, "v"},
       "4:AddressSpace \"v\" has same AID as previously traced AddressSpace \"u\".\n"},
      {"other hw pid", {5, 1, 3, "u"}, {5, 1, 4, "u"},
       "4:AddressSpace \"u\" has same AID as previously traced AddressSpace \"u\".\n"},
  };
  for (const Case &c : cases) {
    TraceAppInfo known, newer;
    describe(&known, {c.known_space}, {});
    // The extra space 9 is unknown and has to survive. A count of 1 therefore shows that the other
    // one was dropped, even for two kernels whose ids 1 and 2 differ.
    describe(&newer, {c.newer_space, {9, 1, 0, "unknown"}}, {});
    OutputCapture capture;
    newer.dropKnown(known);
    ASSERT_EQ(newer.num_address_spaces, 1) << c.label;
    EXPECT_STREQ(newer.as_info[0].name, "unknown") << c.label;
    EXPECT_EQ(capture.joined(), c.messages) << c.label;
  }
}

TEST(AppHistoryReconcile, TaskLiveness) {
  TraceAppInfo history, newer;
  describe(&history, {}, {{1, 10, 2, "gone", 0}, {1, 0xFFFFFFFE, 1, "System", 0}, {1, 11, 1, "alive", 1},
                          {1, 12, 1, "still", 0}});
  describe(&newer, {}, {{1, 11, 3, "ALIVE", 0}, {1, 12, 5, "dead now", 1}});
  EXPECT_TRUE(history.reconcile(newer));
  // Absent from the newer list, so it is marked as dead.
  EXPECT_EQ(history.task_info[0].deadInLifeCycle, 1u);
  // The system task 0xFFFFFFFE is absent as well but is not marked.
  EXPECT_EQ(history.task_info[1].deadInLifeCycle, 0u);
  EXPECT_EQ(history.task_info[2].deadInLifeCycle, 0u);
  // Task 11 was dead and is alive in the newer list, so its mark is cleared and its life cycle
  // moves from 1 to 3.
  EXPECT_EQ(history.task_info[2].lifeCycle, 3u);
  EXPECT_STREQ(history.task_info[2].name, "alive");  // names differing in case only stay
  // The newer entry for task 12 is itself dead, so neither its life cycle 5 nor its name is taken
  // over.
  EXPECT_EQ(history.task_info[3].lifeCycle, 1u);
  EXPECT_STREQ(history.task_info[3].name, "still");

  describe(&newer, {}, {{1, 12, 5, "renamed", 0}});
  EXPECT_TRUE(history.reconcile(newer));
  // The same task is now alive in the newer list, and this time its name is taken.
  EXPECT_STREQ(history.task_info[3].name, "renamed");
  describe(&newer, {}, {{1, 99, 5, "x", 0}});
  // Task 99 is not in the history, and reconcile() reports that by returning false.
  EXPECT_FALSE(history.reconcile(newer));
}

TEST(AppHistoryReconcile, KernelAidAndNewNames) {
  TraceAppInfo history, newer;
  describe(&history, {{0, 0, 0, "old kernel"}, {5, 1, 0, "user"}, {6, 1, 3, "keep"}},
           {{0, 10, 1, "t", 0}, {5, 11, 1, "u", 0}});
  describe(&newer, {{7, 0, 0, "kernel"}, {5, 1, 4, "user2"}, {6, 1, 8, "renamed"}}, {});
  OutputCapture capture;
  EXPECT_TRUE(history.reconcile(newer));
  // The kernel's space is matched by its kind and not by its id, so id 0 becomes 7. The task that
  // belonged to space 0 has to move along, while the task of user space 5 stays where it was.
  EXPECT_EQ(history.as_info[0]._aid_tcs_id, aid(7));
  EXPECT_STREQ(history.as_info[0].name, "kernel");
  EXPECT_EQ(history.task_info[0]._aid_tcs_id, aid(7));
  EXPECT_EQ(history.task_info[1]._aid_tcs_id, aid(5));
  EXPECT_STREQ(history.as_info[1].name, "user2");
  // The history had hardware pid 0 for this space, which accepts the newer 4 along with the new
  // name. Space 6 has 3 against 8, a real difference, and keeps its name.
  EXPECT_EQ(history.as_info[1].hw_pid, 4u);
  EXPECT_STREQ(history.as_info[2].name, "keep");  // its hw pid differs
  EXPECT_EQ(capture.joined(),
            "5:AddressSpace \"user2\" has same AddressSpace ID as previously traced AddressSpace \"user\".\n"
            "Assuming they are the same AddressSpace with a new name");
}

PvMapItem item(u64 a, u64 virt, u32 size) {
  PvMapItem it;
  it._aid_tcs_id = aid(a);
  it.virt_start = virt;
  it.region_size = size;
  it.page_size = 0x1000;
  return it;
}

void set_map(TraceAppInfo *app, std::vector<PvMapItem> items) {
  // The old array must be NULL or come from new[], as the one set on the next line does.
  delete[] app->pv_map;
  app->pv_map = new PvMapItem[items.size()];
  app->num_map_items = (i32)items.size();
  for (size_t i = 0; i < items.size(); i++) app->pv_map[i] = items[i];
}

std::string map_text(const TraceAppInfo &app) {
  std::string text;
  for (i32 i = 0; i < app.num_map_items; i++) {
    // The longest item needs 20 digits for the id, 16 for the address, 8 for the size, three
    // separators and the terminator, 48 characters in all.
    char one[64];
    snprintf(one, sizeof one, "%llu:%llx+%x;", (unsigned long long)app.pv_map[i]._aid_tcs_id.getId(),
             (unsigned long long)app.pv_map[i].virt_start, app.pv_map[i].region_size);
    text += one;
  }
  return text;
}

// The history covers 0x1000 to 0x1fff and 0x3000 to 0x3fff. Two bytes from 0x0fff reach 0x1000,
// and one byte at 0x1fff hits the end of the first item, so both are refused; 0x2000 to 0x2fff
// touches neither neighbour and joins.
TEST(AppHistoryMerge, MapItemsJoinOnlyWithoutOverlap) {
  struct Case {
    const char *label;
    std::vector<PvMapItem> newer;
    const char *expected;
  } cases[] = {
      // A rejected item leaves the map as it was, unsorted.
      {"overlaps next by one byte", {item(1, 0x0FFF, 0x2)}, "1:3000+1000;1:1000+1000;"},
      {"overlaps prev by one byte", {item(1, 0x1FFF, 0x1)}, "1:3000+1000;1:1000+1000;"},
      {"fills the gap exactly", {item(1, 0x2000, 0x1000)}, "1:1000+1000;1:2000+1000;1:3000+1000;"},
      {"other aid first", {item(0, 0x1000, 0x1000)}, "0:1000+1000;1:1000+1000;1:3000+1000;"},
      {"tested against one just accepted", {item(1, 0x4000, 0x100), item(1, 0x4080, 0x10)},
       "1:1000+1000;1:3000+1000;1:4000+100;"},
  };
  for (const Case &c : cases) {
    TraceAppInfo history, newer;
    // Given out of order on purpose: the expected text then shows whether merge() sorted the map,
    // which it does only when an item was accepted.
    set_map(&history, {item(1, 0x3000, 0x1000), item(1, 0x1000, 0x1000)});
    set_map(&newer, c.newer);
    history.merge(newer);
    EXPECT_EQ(map_text(history), c.expected) << c.label;
  }
}

TEST(AppHistoryMerge, NewerTasksAndSpacesComeFirst) {
  TraceAppInfo history, newer, empty;
  describe(&history, {{1, 0, 0, "k"}}, {{1, 10, 1, "old", 0}});
  // Merging an empty description must leave the existing entries alone.
  history.merge(empty);
  EXPECT_EQ(task_names(history), "old;");
  describe(&newer, {{2, 1, 0, "u"}}, {{2, 20, 1, "new", 0}});
  history.merge(newer);
  EXPECT_EQ(task_names(history), "new;old;");
  ASSERT_EQ(history.num_address_spaces, 2);
  EXPECT_STREQ(history.as_info[0].name, "u");
  EXPECT_STREQ(history.as_info[1].name, "k");
}

TEST(AppHistoryCompare, SameTasksAndHasTaskInfo) {
  TraceAppInfo a, b;
  describe(&a, {{1, 0, 0, "k"}}, {});
  // A lone address space without tasks does not count as task info; a second space or a task list
  // does.
  EXPECT_FALSE(a.hasTaskInfo());
  describe(&a, {{1, 0, 0, "k"}, {2, 1, 0, "u"}}, {});
  EXPECT_TRUE(a.hasTaskInfo());
  describe(&a, {}, {{1, 10, 1, "Idle", 0}, {1, 11, 1, "b", 0}});
  EXPECT_TRUE(a.hasTaskInfo());
  describe(&b, {}, {{1, 10, 1, "idle", 0}, {1, 11, 1, "b", 0}});
  // Names are compared without regard to case, while the order and the number of tasks have to
  // match, as the next two checks show.
  EXPECT_TRUE(a.sameTasks(b));
  describe(&b, {}, {{1, 11, 1, "b", 0}, {1, 10, 1, "idle", 0}});
  EXPECT_FALSE(a.sameTasks(b));
  describe(&b, {}, {{1, 10, 1, "idle", 0}});
  EXPECT_FALSE(a.sameTasks(b));
}

void touch(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  // A failed ASSERT returns only from this helper, so the calling test carries on without the
  // file.
  ASSERT_NE(f, nullptr);
  fclose(f);
}

// Adds one range per call; calling it twice gives the space two ranges.
void set_range(AddressSpace *space, const char *name) {
  MemRangeInfo range = {0x100, 0x10, 4, 0, 0, (char *)name};
  space->addMemoryRanges(&range, 1);
}

// The kernel space takes the path of the given executable whatever it had before. Other spaces are
// looked up by file name in that executable's directory; when nothing is found there, they keep
// their path and the file is reported.
TEST(AppHistoryHostFiles, FilesBesideTheExecutableWin) {
  TempDir dir;
  std::string exe = dir.path() + "/app.elf";
  touch(exe);
  touch(dir.path() + "/lib.so");
  std::string elsewhere = dir.path() + "/sub";
  TraceAppInfo app;
  describe(&app, {{1, 0, 0, "k"}, {2, 1, 0, "u"}, {3, 1, 0, "v"}, {4, 1, 0, "w"}}, {});
  gen_strassign(&app.as_info[0].host_exec_name, "C:\\target\\KERNEL.ELF");
  set_range(&app.as_info[0], "c:\\target\\kernel.elf");
  gen_strassign(&app.as_info[1].host_exec_name, "/far/away/lib.so");
  gen_strassign(&app.as_info[2].host_exec_name, "/nowhere/missing.elf");
  gen_strassign(&app.as_info[3].host_exec_name, "/elsewhere/missing.elf");
  set_range(&app.as_info[3], "/nowhere/missing.elf");
  set_range(&app.as_info[3], "/other/gone.bin");
  char *message = app.resolveHostExecutables(exe.c_str());
  EXPECT_EQ(app.as_info[0].host_exec_name, exe);
  // The range named the kernel's old file in different letter case and still follows it to the new
  // path.
  EXPECT_EQ(app.as_info[0].mem_range_info[0].host_exec_name, exe);
  EXPECT_EQ(app.as_info[1].host_exec_name, dir.path() + "/lib.so");
  EXPECT_STREQ(app.as_info[2].host_exec_name, "/nowhere/missing.elf");
  std::string where = dir.path() + "/'\n";
  // Spaces 2 and 3 each report missing.elf once. Of the two ranges of space 3, the first adds no
  // line of its own and the second adds gone.bin.
  EXPECT_EQ(take_text(message).value_or("(none)"), "Cannot find 'missing.elf' in directory '" + where +
                                                        "Cannot find 'missing.elf' in directory '" + where +
                                                        "Cannot find 'gone.bin' in directory '" + where);
}

TEST(AppHistoryHostFiles, ABareExecutableNameMeansTheWorkingDirectory) {
  TempDir dir;
  touch(dir.path() + "/app.elf");
  touch(dir.path() + "/lib.so");
  // With a NULL buffer, getcwd() allocates the text itself, which is why it is freed below.
  char *saved = getcwd(NULL, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  TraceAppInfo app;
  describe(&app, {{1, 0, 0, "k"}, {2, 1, 0, "u"}, {3, 1, 0, "v"}}, {});
  gen_strassign(&app.as_info[1].host_exec_name, "/far/away/lib.so");
  gen_strassign(&app.as_info[2].host_exec_name, "/nowhere/missing.elf");
  char *message = app.resolveHostExecutables("app.elf");
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before any result is checked.
  EXPECT_EQ(chdir(saved), 0);
  free(saved);
  EXPECT_STREQ(app.as_info[0].host_exec_name, "app.elf");
  // The given path has no directory part, so the search uses "./", while the kernel space keeps
  // the bare name.
  EXPECT_STREQ(app.as_info[1].host_exec_name, "./lib.so");
  EXPECT_EQ(take_text(message).value_or("(none)"), "Cannot find 'missing.elf' in directory './'\n");
}

TEST(AppHistoryHostFiles, NothingMissingOrNoExecutableGivesNull) {
  TempDir dir;
  std::string exe = dir.path() + "/app.elf";
  touch(exe);
  TraceAppInfo app;
  describe(&app, {{1, 0, 0, "k"}, {2, 1, 0, "u"}}, {});
  gen_strassign(&app.as_info[1].host_exec_name, exe.c_str());
  // This file does not exist either, but a missing file of a first range is not reported, so the
  // result stays NULL.
  set_range(&app.as_info[1], "/nowhere/first-range-is-not-listed.bin");
  EXPECT_EQ(app.resolveHostExecutables(exe.c_str()), nullptr);
  EXPECT_EQ(app.as_info[0].host_exec_name, exe);
  // Without an executable there is no directory to search; an empty path and NULL are both
  // accepted and give no message.
  EXPECT_EQ(app.resolveHostExecutables(""), nullptr);
  EXPECT_EQ(app.resolveHostExecutables(NULL), nullptr);
}

}  // namespace
