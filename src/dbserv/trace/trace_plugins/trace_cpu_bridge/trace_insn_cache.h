// The instruction descriptions a trace CPU plugin gave, per address space,
// so that each instruction address is described once and not once per
// execution. Entries come from one fixed pool; a full pool empties the
// whole cache.
#ifndef TRACE_INSN_CACHE_H
#define TRACE_INSN_CACHE_H

#include <map>
#include <unordered_map>

#include "gen_types.h"
#include "trace_cpu_plugin_abi.h"

enum { TRACE_INSN_CACHE_ENTRIES = 25000 };

struct InsnCacheEntry {
  u64 address;
  TraceInsnInfo info;
  InsnCacheEntry *next;  // the entry looked up right after this one
};

class TraceInsnCache {
 public:
  // Asks the plugin for one description.
  typedef void (*Describe)(u32 session, const TS_Packet *instruction, TraceInsnInfo *out);

  TraceInsnCache();
  ~TraceInsnCache();
  TraceInsnCache(const TraceInsnCache &) = delete;
  TraceInsnCache &operator=(const TraceInsnCache &) = delete;

  // The description of the packet's address in the selected address space;
  // all zero when the plugin could not give one for want of opcode bytes,
  // which is then asked again next time.
  const TraceInsnInfo *lookup(const TS_Packet *instruction, Describe describe, u32 session);
  // Forgets every description of every address space.
  void flush();
  // Later lookups use aid's descriptions; the others stay.
  void select(u64 aid);
  u64 selected() const { return aid_; }
  u32 used() const { return used_; }

  // Set by the host's code reads when bytes were missing.
  u8 read_failed;

 private:
  typedef std::unordered_map<u64, InsnCacheEntry *> AddressMap;

  void forgetCurrent();

  InsnCacheEntry *entries_;
  u32 used_;
  InsnCacheEntry null_entry_;
  InsnCacheEntry *current_;
  std::map<u64, AddressMap> address_maps_;
  AddressMap *current_map_;
  u64 aid_;
};

#endif
