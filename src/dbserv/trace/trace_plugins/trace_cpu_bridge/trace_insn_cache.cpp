/*
 * Answers instruction lookups from three places in turn: the current entry, the entry that
 * followed it last time, and the hash map of the selected address space. Only when all three miss
 * is the plugin asked, and its answer takes the next pool slot. The next links let straight-line
 * code and loops skip the hash lookup. Returned pointers lead into the pool, so a flush, including
 * the one a full pool causes, overwrites what they show.
 */
#include "trace_insn_cache.h"

#include <string.h>

#include "gen_alloc.h"

TraceInsnCache::TraceInsnCache()
    : read_failed(0),
      entries_((InsnCacheEntry *)gen_calloc_hook(TRACE_INSN_CACHE_ENTRIES, sizeof(InsnCacheEntry))),
      used_(0),
      null_entry_(),
      current_(&null_entry_),
      current_map_(NULL),
      aid_(0) {
  null_entry_.address = ~0ull;
  current_map_ = &address_maps_[aid_];
}

TraceInsnCache::~TraceInsnCache() { gen_free_hook(entries_); }

// lookup also links behind null_entry_, so its next is cleared too; otherwise it could lead to an
// entry of another address space.
void TraceInsnCache::forgetCurrent() {
  null_entry_.next = NULL;
  current_ = &null_entry_;
}

void TraceInsnCache::flush() {
  forgetCurrent();
  address_maps_.clear();
  // Clearing the maps destroyed the one current_map_ pointed to.
  current_map_ = &address_maps_[aid_];
  memset(entries_, 0, (size_t)TRACE_INSN_CACHE_ENTRIES * sizeof(InsnCacheEntry));
  used_ = 0;
}

void TraceInsnCache::select(u64 aid) {
  if (aid == aid_) return;
  forgetCurrent();
  aid_ = aid;
  current_map_ = &address_maps_[aid];
}

const TraceInsnInfo *TraceInsnCache::lookup(const TS_Packet *instruction, Describe describe, u32 session) {
  u64 address = instruction->instruction.address;
  if (current_->address == address) return &current_->info;
  if (current_->next != NULL && current_->next->address == address) {
    current_ = current_->next;
    return &current_->info;
  }
  AddressMap::const_iterator found = current_map_->find(address);
  if (found != current_map_->end()) {
    current_->next = found->second;
    current_ = found->second;
    return &current_->info;
  }
  if (used_ == TRACE_INSN_CACHE_ENTRIES) flush();
  InsnCacheEntry *entry = &entries_[used_];
  read_failed = 0;
  describe(session, instruction, &entry->info);
  // used_ has not advanced, so the zeroed slot is simply reused by the next miss.
  if (read_failed && entry->info.size == 0) {
    memset(&entry->info, 0, sizeof entry->info);
    forgetCurrent();
    return &null_entry_.info;
  }
  (*current_map_)[address] = entry;
  current_->next = entry;
  entry->address = address;
  entry->next = NULL;
  current_ = entry;
  used_++;
  return &entry->info;
}
