// The target's instruction bytes, read from the host files that the memory
// ranges of the application info name and kept in blocks of at most 1 KiB,
// one index per address space, one recency list and a 4 MiB byte limit for
// all of them.
#ifndef TRACE_OPCODE_CACHE_H
#define TRACE_OPCODE_CACHE_H

#include <string>

#include "gen_types.h"
#include "tcs_id.h"
#include "trace_app_info.h"
#include "ut_splay.h"

constexpr u32 OPCODE_BLOCK_BYTES = 1024;
constexpr u32 OPCODE_CACHE_LIMIT = 0x400000;  // bytes kept after every block read from a file

struct OpcodeBlock;
typedef UTSplayMap<u64, OpcodeBlock *> OpcodeTree;

struct OpcodeBlock {
  u64 start;
  u64 length;
  u8 data[OPCODE_BLOCK_BYTES];
  OpcodeBlock *older;
  OpcodeBlock *newer;
  OpcodeTree *owner;
};

class TraceOpcodeCache {
 public:
  TraceOpcodeCache();
  ~TraceOpcodeCache();
  TraceOpcodeCache(const TraceOpcodeCache &) = delete;
  TraceOpcodeCache &operator=(const TraceOpcodeCache &) = delete;

  void clear();
  // Empties the cache and binds it to app (not owned) and a code byte order;
  // the supervisor address space becomes current.
  void setAppInfo(const TraceAppInfo *app, u8 big_endian);
  // False, with a warning and nothing changed, for an unknown address space.
  bool setAddressSpace(TCS_ID aid);
  // The cached byte at address and in *avail the bytes left in its block;
  // NULL on a miss, which is never remembered.
  const u8 *lookup(u64 address, u32 *avail);
  // At least *len bytes (at most 1024) when they exist, joined from two
  // blocks when needed; *len gets the bytes available. A joined answer is
  // valid until the next read.
  const u8 *read(u64 address, u32 *len);
  // In the target's byte order; on a miss *missed = 1 and 0.
  u16 readOpcode16(u64 address, u8 *missed);
  u32 readOpcode32(u64 address, u8 *missed);
  // Stores bytes no host file supplies; bytes that differ from cached ones
  // are refused with a warning.
  void poke(u64 address, const u8 *bytes, u32 len);
  void pokeU32(u64 address, u32 value);

  u32 totalBytes() const { return total_; }

 private:
  const u8 *answer(OpcodeBlock *block, u64 address, u32 *avail) const;
  OpcodeBlock *findInTree(u64 address);
  // A block of the host file with the address in it; NULL, with a warning
  // once per file, when the file cannot be opened or ends before the address.
  OpcodeBlock *readBlock(u64 address);
  void warnUnreadable(const char *file, u64 address, const char *why);
  // Makes block the newest, counts its bytes and indexes it in the current
  // tree, in place of a block of the same start.
  void enter(OpcodeBlock *block);
  void moveToNewest(OpcodeBlock *block);
  void evictOldest();

  OpcodeTree *current_tree_;
  OpcodeTree default_tree_;
  u8 big_endian_;
  const TraceAppInfo *app_info_;
  const AddressSpace *current_space_;
  UTSplayMap<TCS_ID, OpcodeTree *> trees_;
  u32 total_;
  OpcodeBlock *oldest_;
  OpcodeBlock *newest_;
  u8 joined_[OPCODE_BLOCK_BYTES];
  std::string unreadable_file_;  // the last host file warned about
};

#endif
