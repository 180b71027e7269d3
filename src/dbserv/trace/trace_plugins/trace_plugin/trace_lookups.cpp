// Lists of names sent to the trace server and the answers that come back,
// matched by their place in the list.
#include "trace_lookups.h"

#include "gen_alloc.h"
#include "gen_path.h"
#include "gen_string.h"
#include "genout.h"
#include "json_parse.h"
#include "trace_special_ids.h"
#include "ut_string.h"

namespace {

// The one cpu_major_type for which virtualToPhysical looks for a process number inside a
// kernel-space address.
const u32 CPU_MAJOR_MVA = 24;

template <typename Record>
u32 count_of(const Record *list) {
  u32 n = 0;
  for (; list != NULL; list = list->next) n++;
  return n;
}

// The array and its strings are new blocks that pass to the caller, in list order. An empty list
// gives NULL and leaves *count unwritten.
template <typename Record, typename Text>
char **copy_texts(const Record *list, u32 *count, Text text) {
  u32 n = count_of(list);
  if (n == 0) return NULL;
  char **texts = (char **)gen_calloc_hook(n, sizeof(char *));
  for (u32 i = 0; list != NULL; list = list->next) texts[i++] = gen_strdup(text(list));
  *count = n;
  return texts;
}

TraceOsaQuery *find_query(TraceOsaQuery *list, const char *command) {
  for (; list != NULL; list = list->next) {
    if (gen_streq(list->command, command)) return list;
  }
  return NULL;
}

// The old answer is freed first, so an empty or malformed response leaves NULL rather than a stale
// tree. Pointers handed out earlier by getOsaResponse for this query die here.
void parse_answer(TraceOsaQuery *query, const char *response) {
  JsFree(query->answer);
  query->answer = NULL;
  if (response == NULL || response[0] == '\0') return;
  UTString error;
  query->answer = JsParse(response, error);
  if (query->answer == NULL) {
    gen_warning("Failed to parse JSON response string from \"%s\" OSA command:\n%s\n", query->command, error.text());
  }
}

}  // namespace

TraceLookups::TraceLookups() : symbols(NULL), osa_commands(NULL), num_register_numbers(0), register_numbers(NULL) {}

TraceLookups::~TraceLookups() {
  while (symbols != NULL) {
    TraceSymbol *next = symbols->next;
    gen_free_hook(symbols->name);
    gen_free_hook(symbols);
    symbols = next;
  }
  while (osa_commands != NULL) {
    TraceOsaQuery *next = osa_commands->next;
    gen_free_hook(osa_commands->command);
    JsFree(osa_commands->answer);
    gen_free_hook(osa_commands);
    osa_commands = next;
  }
  gen_free_hook(register_numbers);
}

// New symbols go to the front: adding A, then B lists B, A. Since addresses come back by place,
// add nothing between getSymbolsToLookup and putSymbolAddresses.
void TraceLookups::addSymbolToLookup(const char *name) {
  TraceSymbol *symbol = (TraceSymbol *)gen_calloc_hook(1, sizeof(TraceSymbol));
  symbol->name = gen_strdup(name);
  symbol->next = symbols;
  symbols = symbol;
}

// Names match without regard to case, and the most recently added match wins. An unknown name
// gives all ones and leaves *end untouched.
u64 TraceLookups::getSymbolAddr(const char *name, u64 *end) const {
  for (const TraceSymbol *symbol = symbols; symbol != NULL; symbol = symbol->next) {
    if (!gen_strcaseeq(symbol->name, name)) continue;
    if (end != NULL) *end = symbol->end;
    return symbol->start;
  }
  gen_warning("Symbol %s not found in TracePlugin::getSymbolAddr", name);
  return ~0ull;
}

char **TraceLookups::getSymbolsToLookup(u32 *count) const {
  return copy_texts(symbols, count, [](const TraceSymbol *s) { return s->name; });
}

void TraceLookups::putSymbolAddresses(u32 count, const u64 *starts, const u64 *ends) {
  // The count comes from the trace server: a wrong one must not end the
  // process, and no pair beyond it is read.
  if (count != count_of(symbols)) {
    gen_warning("Wrong number of address pairs in putSymbolAddresses");
    return;
  }
  // Pair i belongs to the i-th node from the head, the same walk copy_texts used to send the
  // names.
  u32 i = 0;
  for (TraceSymbol *symbol = symbols; symbol != NULL; symbol = symbol->next, i++) {
    symbol->start = starts[i];
    symbol->end = ends[i];
  }
}

void TraceLookups::addOsaCommand(const char *command) {
  if (find_query(osa_commands, command) != NULL) return;
  TraceOsaQuery *query = (TraceOsaQuery *)gen_calloc_hook(1, sizeof(TraceOsaQuery));
  query->command = gen_strdup(command);
  query->next = osa_commands;
  osa_commands = query;
}

// The tree stays owned by the query. NULL stands for an unknown command, one not answered yet and
// an answer that failed to parse alike.
const JsNode *TraceLookups::getOsaResponse(const char *command) const {
  const TraceOsaQuery *query = find_query(osa_commands, command);
  return query != NULL ? query->answer : NULL;
}

char **TraceLookups::getOsaCommands(u32 *count) const {
  return copy_texts(osa_commands, count, [](const TraceOsaQuery *q) { return q->command; });
}

// Answers are matched by command text, not by place, so their order is free and records for
// unregistered commands are skipped.
void TraceLookups::parseOsaResponses(i32 count, const OsaCommand *records) {
  for (i32 i = 0; i < count; i++) {
    TraceOsaQuery *query = find_query(osa_commands, records[i].command);
    if (query != NULL) parse_answer(query, records[i].response);
  }
}

// Keeps first-seen order without duplicates: 5, 7, 5 is stored as 5, 7.
void TraceLookups::addRegisterNumber(u32 number) {
  for (u32 i = 0; i < num_register_numbers; i++) {
    if (register_numbers[i] == number) return;
  }
  register_numbers = (u32 *)gen_realloc_array(register_numbers, num_register_numbers + 1, sizeof(u32));
  register_numbers[num_register_numbers++] = number;
}

// The caller gets a copy because a later addRegisterNumber may move the array.
u32 *TraceLookups::getRegisterNumbers(u32 *count) const {
  *count = num_register_numbers;
  return (u32 *)gen_memdup(register_numbers, num_register_numbers * sizeof(u32));
}

bool virtualToPhysical(const TraceTranslation *target, u64 va, u64 aid, u64 *pa) {
  TCS_ID space = TCS_ID::fromId64(aid, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
  // Other address spaces are translated by app_info alone; kernel addresses default to physical
  // equal to virtual, which every early return below relies on.
  if (space != TSP_AID_Kernel) return target->app_info->virtToPhys(va, space, pa);
  *pa = va;
  if (target->cpu_major_type != CPU_MAJOR_MVA) return true;
  if (target->is_palisador_version_10_or_later && !target->kernel_uses_mva) return true;
  // Bits 25 to 31 select a 32 MB process slot, looked up as slot + 1. For va 0x06001234 the slot
  // is 3, the lookup uses 4, and offset 0x1234 is translated in the owner's space. Slot 0 or an
  // unknown process keeps the identity mapping.
  u32 process = (u32)(va >> 25) & 0x7F;
  TCS_ID owner;
  if (process == 0 || !target->app_info->findAidByHwPid(process + 1, &owner)) return true;
  return target->app_info->virtToPhys(va & 0x1FFFFFF, owner, pa);
}

bool taskForAddress(const TraceAppInfo *app, u64 scheduler_start, u64 scheduler_end, u64 pc, u64 address, u64 *tid,
                    u8 force) {
  // The scheduler range excludes its end; force accepts a pc outside it.
  if ((pc < scheduler_start || pc >= scheduler_end) && !force) return false;
  const AddressSpace *supervisor = app->getSupervisor();
  const MemRangeInfo *range = supervisor != NULL ? supervisor->findMemRange(address) : NULL;
  // An address in a range loaded from a host file is rejected as a task, unless that file's base
  // name is opcode_data. An address in no known range passes.
  if (range != NULL && (range->flags & MEM_RANGE_FROM_HOST_FILE) &&
      !gen_streq(gen_basename(range->host_exec_name), "opcode_data")) {
    return false;
  }
  *tid = 0xFFFFFFFFull;
  // Without a matching task the result is still true, with *tid left at 0xFFFFFFFF.
  for (i32 i = 0; i < app->num_tasks; i++) {
    u64 t = app->task_info[i]._tid_tcs_id.getId();
    // The address must lie strictly inside the 4096 bytes after the task's id: for t = 0x1000,
    // 0x1001 to 0x1FFF match, but 0x1000 itself does not.
    if (t < address && address < t + 4096) {
      *tid = t;
      break;
    }
  }
  return true;
}
