// What the decoder asks the trace server to resolve: kernel symbols, OSA
// commands with their parsed answers, and register numbers; and the address
// translation the target-memory model uses.
#ifndef TRACE_LOOKUPS_H
#define TRACE_LOOKUPS_H

#include "gen_types.h"
#include "json_value.h"
#include "trace_app_info.h"

struct TraceSymbol {
  char *name;
  u64 start;
  u64 end;
  TraceSymbol *next;
};

struct TraceOsaQuery {
  char *command;
  JsNode *answer;  // NULL until an answer was parsed
  TraceOsaQuery *next;
};

class TraceLookups {
 public:
  TraceLookups();
  ~TraceLookups();
  TraceLookups(const TraceLookups &) = delete;
  TraceLookups &operator=(const TraceLookups &) = delete;

  // Newest first; a name added twice is listed twice.
  void addSymbolToLookup(const char *name);
  // The start of the newest symbol of that name (ASCII case ignored), its
  // end in *end; all ones with a warning when it is not listed.
  u64 getSymbolAddr(const char *name, u64 *end) const;
  // New copies of the names in list order; NULL (count untouched) for none.
  char **getSymbolsToLookup(u32 *count) const;
  // The answer pairs in the order getSymbolsToLookup sent the names. A
  // count that does not match the list is warned about and ignored.
  void putSymbolAddresses(u32 count, const u64 *starts, const u64 *ends);

  void addOsaCommand(const char *command);
  const JsNode *getOsaResponse(const char *command) const;
  char **getOsaCommands(u32 *count) const;
  void parseOsaResponses(i32 count, const OsaCommand *records);

  void addRegisterNumber(u32 number);
  u32 *getRegisterNumbers(u32 *count) const;

  TraceSymbol *symbols;
  TraceOsaQuery *osa_commands;
  u32 num_register_numbers;
  u32 *register_numbers;
};

// The target-side facts virtualToPhysical depends on.
struct TraceTranslation {
  const TraceAppInfo *app_info;
  u32 cpu_major_type;
  u8 is_palisador_version_10_or_later;
  u8 kernel_uses_mva;
};

// The physical address of va in address space aid.
bool virtualToPhysical(const TraceTranslation *target, u64 va, u64 aid, u64 *pa);
// The task whose id lies below address within 4096 bytes, for a pc in the
// scheduler range [scheduler_start, scheduler_end) or when forced.
bool taskForAddress(const TraceAppInfo *app, u64 scheduler_start, u64 scheduler_end, u64 pc, u64 address, u64 *tid,
                    u8 force);

#endif
