// Folding successive application infos into one history record, and
// finding host files next to a given executable.
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "trace_app_info.h"
#include "trace_special_ids.h"

namespace {

const char *name_of(const char *name) { return name != NULL ? name : ""; }

// A space counts as the kernel's when it is not virtual, whatever its AID, or when it carries the
// kernel AID.
bool is_supervisor(const AddressSpace &space) { return !space.is_virtual || space._aid_tcs_id == TSP_AID_Kernel; }

bool readable(const char *path) { return path != NULL && path[0] != '\0' && V_access(path, 4) == 0; }

// Keeps, in order, the elements of *array that keep() accepts; the new count.
template <typename T, typename Keep>
i32 filter(T **array, i32 count, Keep keep) {
  // Positions are collected first, so keep() runs once per element. That matters because the
  // callers' predicates print warnings.
  std::vector<i32> kept;
  for (i32 i = 0; i < count; i++) {
    if (keep((*array)[i])) kept.push_back(i);
  }
  // An array left without elements becomes NULL rather than a zero-length allocation.
  T *to = kept.empty() ? NULL : new T[kept.size()];
  for (size_t i = 0; i < kept.size(); i++) to[i] = (*array)[kept[i]];
  delete[] *array;
  *array = to;
  return (i32)kept.size();
}

// first's elements, then second's, as one new array in place of *second.
template <typename T>
i32 prepend(T **second, i32 second_count, const T *first, i32 first_count) {
  // With 2 old and 3 new elements, the new ones take positions 0 to 2 and the old ones 3 and 4.
  T *to = new T[second_count + first_count];
  for (i32 i = 0; i < first_count; i++) to[i] = first[i];
  for (i32 i = 0; i < second_count; i++) to[first_count + i] = (*second)[i];
  delete[] *second;
  *second = to;
  return second_count + first_count;
}

void warn_known_space(const AddressSpace &space, const AddressSpace &match) {
  bool space_kernel = is_supervisor(space);
  // A change between kernel and user space is reported by itself. Name and process id are compared
  // only when both are user spaces; two kernel spaces never warn.
  if (space_kernel != is_supervisor(match)) {
    gen_warning("AID: 0x%llx %s", (unsigned long long)space._aid_tcs_id.getId(),
                space_kernel ? "is the kernel AID, but was previously a user space AID"
                             : "is a user space AID, but was previously the kernel AID");
  } else if (!space_kernel && (space.hw_pid != match.hw_pid || !gen_streq(name_of(space.name), name_of(match.name)))) {
    const char *name = name_of(space.name), *previous = name_of(match.name);
    gen_warning("AddressSpace \"%.*s%s\" has same AID as previously traced AddressSpace \"%.*s%s\".\n",
                gen_quote_length(name), name, gen_quote_rest(name), gen_quote_length(previous), previous,
                gen_quote_rest(previous));
  }
}

const AddressSpace *match_in(const TraceAppInfo &app, const AddressSpace &space) {
  // Kernel spaces are paired by role, so they match even when their AIDs differ; user spaces are
  // paired by AID.
  return is_supervisor(space) ? app.getSupervisor() : app.findAddressSpace(space._aid_tcs_id.getId());
}

bool adopt_kernel_aid(TraceAppInfo *history, const TraceAppInfo &newer) {
  AddressSpace *last = NULL;
  for (i32 i = 0; i < history->num_address_spaces; i++) {
    // With several kernel spaces, the last one in the array is the one that may adopt the new AID.
    if (is_supervisor(history->as_info[i])) last = &history->as_info[i];
  }
  const AddressSpace *supervisor = newer.getSupervisor();
  // Only an AID of 0, not known yet, is replaced; one already recorded stays.
  if (last == NULL || last->_aid_tcs_id.getId() != 0 || supervisor == NULL) return false;
  last->_aid_tcs_id = supervisor->_aid_tcs_id;
  gen_strassign(&last->name, supervisor->name);
  // The name has been taken over by now, but with the AID still 0 the tasks need no update and no
  // change is reported.
  if (supervisor->_aid_tcs_id.getId() == 0) return false;
  for (i32 i = 0; i < history->num_tasks; i++) {
    // Tasks recorded under AID 0 follow the kernel space; otherwise they would keep an AID that it
    // no longer has.
    if (history->task_info[i]._aid_tcs_id.getId() == 0) history->task_info[i]._aid_tcs_id = supervisor->_aid_tcs_id;
  }
  return true;
}

void rename_spaces(TraceAppInfo *history, const TraceAppInfo &newer) {
  for (i32 i = 0; i < history->num_address_spaces; i++) {
    AddressSpace &space = history->as_info[i];
    const AddressSpace *match = match_in(newer, space);
    if (match == NULL) continue;
    // A process id of 0 in the history is treated as unknown and does not block the rename. Two
    // different nonzero ids do, because the AID may then have passed to another process. Names
    // that differ just in case are left alone.
    if (!is_supervisor(space) && !is_supervisor(*match) && (space.hw_pid == 0 || space.hw_pid == match->hw_pid) &&
        !gen_strcaseeq(name_of(space.name), name_of(match->name))) {
      // The message needs the old name, so it comes before the assignment.
      gen_info(
          "AddressSpace \"%s\" has same AddressSpace ID as previously traced AddressSpace \"%s\".\nAssuming they are "
          "the same AddressSpace with a new name",
          name_of(match->name), name_of(space.name));
      gen_strassign(&space.name, match->name);
    }
    if (space.hw_pid == 0 && match->hw_pid != 0) space.hw_pid = match->hw_pid;
  }
}

bool update_liveness(TraceAppInfo *history, const TraceAppInfo &newer) {
  bool changed = false;
  for (i32 i = 0; i < history->num_tasks; i++) {
    Task &task = history->task_info[i];
    const Task *seen = newer.findTaskByTid(task._tid_tcs_id);
    if (seen == NULL) {
      // A task absent from the newer info is marked dead, except the kernel's. This marking alone
      // does not make the result true.
      if (task._tid_tcs_id.getId() != TSP_TID_Kernel.getId()) task.deadInLifeCycle = 1;
    } else if (seen->deadInLifeCycle == 0) {
      // Set for each live match, even when the task was alive already and its name is the same.
      changed = true;
      task.revive(seen->lifeCycle);
      if (!gen_strcaseeq(name_of(task.name), name_of(seen->name))) gen_strassign(&task.name, seen->name);
    }
  }
  return changed;
}

typedef std::map<u64, std::map<u64, PvMapItem>> MapIndex;

// An item fits when it overlaps neither indexed neighbour of its aid.
bool fits(const std::map<u64, PvMapItem> &items, const PvMapItem &item) {
  // lower_bound finds the first item starting at or after the new one, so only that item and the
  // one before it are compared. With 0x1000 to 0x2000 indexed, an item at 0x1800 is refused, while
  // one at 0x2000 merely touches and is accepted.
  auto next = items.lower_bound(item.virt_start);
  if (next != items.end() && item.virt_start + item.region_size > next->second.virt_start) return false;
  if (next == items.begin()) return true;
  const PvMapItem &prev = std::prev(next)->second;
  return prev.virt_start + prev.region_size <= item.virt_start;
}

void merge_map_items(TraceAppInfo *history, const TraceAppInfo &newer) {
  MapIndex index;
  for (i32 i = 0; i < history->num_map_items; i++) {
    const PvMapItem &item = history->pv_map[i];
    // emplace keeps the first item for a start address, so a later history item with the same AID
    // and start does not enter the index.
    index[item._aid_tcs_id.getId()].emplace(item.virt_start, item);
  }
  bool accepted = false;
  for (i32 i = 0; i < newer.num_map_items; i++) {
    const PvMapItem &item = newer.pv_map[i];
    std::map<u64, PvMapItem> &items = index[item._aid_tcs_id.getId()];
    // The insertion stands left of the || so that it runs for every fitting item. Accepted items
    // join the index at once and can therefore block later items of the same info.
    if (fits(items, item)) accepted = items.emplace(item.virt_start, item).second || accepted;
  }
  // With nothing accepted, the existing array stays in place, its order included.
  if (!accepted) return;
  // Counted from the index, which holds one item per key.
  size_t total = 0;
  for (const auto &aid_items : index) total += aid_items.second.size();
  // The index holds the items by value, so the old array can be deleted before the new one is
  // filled.
  delete[] history->pv_map;
  history->pv_map = new PvMapItem[total];
  history->num_map_items = (i32)total;
  size_t at = 0;
  // The rebuilt array is sorted by AID and then by start address, following the order of the maps.
  for (const auto &aid_items : index) {
    for (const auto &item : aid_items.second) history->pv_map[at++] = item.second;
  }
}

class MissingFiles {
 public:
  void add(const char *name) {
    for (const std::string &known : names_) {
      // Duplicates are recognized by the full stored name, although the message shows just the
      // file part.
      if (known == name) return;
    }
    names_.push_back(name);
  }
  bool empty() const { return names_.empty(); }
  // NULL means that nothing is missing. Otherwise the text is a gen_strdup copy, which outlives
  // the local string.
  char *message(const std::string &dir) const {
    if (names_.empty()) return NULL;
    std::string text;
    for (const std::string &name : names_) {
      text += "Cannot find '" + std::string(gen_filepart(name.c_str())) + "' in directory '" + dir + "'\n";
    }
    return gen_strdup(text.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// dir followed by the file part of name; empty for no name.
std::string beside(const std::string &dir, const char *name) {
  // dir must already end in a slash, since none is inserted here.
  return name != NULL && name[0] != '\0' ? dir + gen_filepart(name) : std::string();
}

void resolve_ranges(AddressSpace *space, const char *orig, const std::string &dir, const char *exe_path, bool exe_ok,
                    MissingFiles *missing) {
  for (i32 i = 0; i < space->num_mem_ranges; i++) {
    char **name = &space->mem_range_info[i].host_exec_name;
    if (*name == NULL) continue;
    std::string candidate = beside(dir, *name);
    // A file next to the executable wins even when the recorded path is readable too.
    if (readable(candidate.c_str())) {
      gen_strassign(name, candidate.c_str());
    } else if (!readable(*name)) {
      // A kernel range takes the executable itself only if it named the same file as its space,
      // compared without case.
      if (is_supervisor(*space) && exe_ok && gen_strcaseeq(*name, name_of(orig))) {
        gen_strassign(name, exe_path);
      } else if (!missing->empty()) {
        missing->add(*name);
      }
    }
  }
}

}  // namespace

void TraceAppInfo::dropKnown(const TraceAppInfo &known) {
  if (known.num_tasks > 0) {
    num_tasks = filter(&task_info, num_tasks, [&known](const Task &task) {
      const Task *match = known.findTaskByTid(task._tid_tcs_id);
      // A differing task with a known TID is warned about but still dropped; the entry in known
      // takes precedence.
      if (match != NULL && task != *match) {
        const char *name = name_of(task.name), *previous = name_of(match->name);
        gen_warning("Task \"%.*s%s\" has same TID as previously traced task \"%.*s%s\".\n", gen_quote_length(name),
                    name, gen_quote_rest(name), gen_quote_length(previous), previous, gen_quote_rest(previous));
      }
      return match == NULL;
    });
  }
  if (known.num_address_spaces > 0) {
    num_address_spaces = filter(&as_info, num_address_spaces, [&known](const AddressSpace &space) {
      const AddressSpace *match = match_in(known, space);
      // Removal depends on the match alone; the warning does not keep the space.
      if (match != NULL) warn_known_space(space, *match);
      return match == NULL;
    });
  }
}

bool TraceAppInfo::reconcile(const TraceAppInfo &newer) {
  bool changed = false;
  if (newer.num_address_spaces > 0) {
    // Only an adopted kernel AID counts as a change here; renames made by rename_spaces are not
    // reported.
    changed = adopt_kernel_aid(this, newer);
    rename_spaces(this, newer);
  }
  // The call comes first in the || because liveness must be updated even when changed is already
  // true.
  if (newer.num_tasks > 0) changed = update_liveness(this, newer) || changed;
  return changed;
}

// Tasks and address spaces are prepended without a duplicate check, so entries this object already
// knows should first be removed from newer with dropKnown. Map items are checked for overlap by
// merge_map_items.
void TraceAppInfo::merge(const TraceAppInfo &newer) {
  if (newer.num_tasks > 0) num_tasks = prepend(&task_info, num_tasks, newer.task_info, newer.num_tasks);
  if (newer.num_address_spaces > 0) {
    num_address_spaces = prepend(&as_info, num_address_spaces, newer.as_info, newer.num_address_spaces);
  }
  merge_map_items(this, newer);
}

bool TraceAppInfo::sameTasks(const TraceAppInfo &other) const {
  if (num_tasks != other.num_tasks) return false;
  for (i32 i = 0; i < num_tasks; i++) {
    // Compared position by position: the same tasks in another order count as different.
    if (task_info[i] != other.task_info[i]) return false;
  }
  return true;
}

// A single address space is not enough evidence of tasks; it takes a second one or at least one
// task.
bool TraceAppInfo::hasTaskInfo() const { return num_address_spaces > 1 || num_tasks > 0; }

char *TraceAppInfo::resolveHostExecutables(const char *exe_path) {
  if (exe_path == NULL || exe_path[0] == '\0') return NULL;
  // A bare name lies in the working directory.
  char *dir_part = gen_dirname(exe_path);
  // Both forms end in a slash, as beside requires: "/data/app.elf" gives "/data/" and "app.elf"
  // gives "./".
  std::string dir = dir_part != NULL ? std::string(dir_part) + "/" : "./";
  gen_free_hook(dir_part);
  bool exe_ok = readable(exe_path);
  MissingFiles missing;
  for (i32 i = 0; i < num_address_spaces; i++) {
    AddressSpace *space = &as_info[i];
    // A copy, because the assignments below replace the space's name while resolve_ranges still
    // needs the original for its comparison.
    std::string orig = name_of(space->host_exec_name);
    std::string candidate = beside(dir, orig.c_str());
    // Names are tried in order: the file beside the executable, then the recorded path, then, for
    // a kernel space, the executable itself. With "/data/app.elf", a recorded "/build/libx.so" is
    // first sought as "/data/libx.so".
    if (readable(candidate.c_str())) {
      gen_strassign(&space->host_exec_name, candidate.c_str());
    } else if (!readable(orig.c_str())) {
      if (is_supervisor(*space) && exe_ok) {
        gen_strassign(&space->host_exec_name, exe_path);
      } else if (space->host_exec_name != NULL) {
        // A space that never had a name is not reported as missing.
        missing.add(orig.c_str());
      }
    }
    // Runs for every space, since its ranges carry names of their own that may need resolving even
    // when the space's name was found.
    resolve_ranges(space, orig.c_str(), dir, exe_path, exe_ok, &missing);
  }
  return missing.message(dir);
}
