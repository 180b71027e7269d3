// Opcode blocks: a fast test of the newest block, then a floor search in the
// current address space's tree, then a read of the host file at the range's
// file offset.
#include "trace_opcode_cache.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_byteorder.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "gen_path.h"
#include "genout.h"
#include "trace_special_ids.h"

namespace {

// Bytes of block from address to its end, or 0 when it does not cover it.
u64 bytes_from(const OpcodeBlock *block, u64 address) {
  if (address < block->start) return 0;
  u64 left = block->start + block->length - address;
  return left > 0 && left <= OPCODE_BLOCK_BYTES ? left : 0;
}

// Regular files only, opened without waiting: a FIFO or device named by the
// trace server would otherwise hold the whole process in the open.
FILE *open_host_file(const char *name) {
  FILE *file = gen_fopen_regular(name);
  if (file == NULL) file = gen_fopen_regular(gen_filepart(name));
  return file;
}

OpcodeBlock *new_block(u64 start, u64 length) {
  OpcodeBlock *block = (OpcodeBlock *)gen_calloc_hook(1, sizeof(OpcodeBlock));
  block->start = start;
  block->length = length;
  return block;
}

}  // namespace

TraceOpcodeCache::TraceOpcodeCache()
    : current_tree_(&default_tree_),
      big_endian_(0),
      app_info_(NULL),
      current_space_(NULL),
      total_(0),
      oldest_(NULL),
      newest_(NULL) {}

TraceOpcodeCache::~TraceOpcodeCache() { clear(); }

void TraceOpcodeCache::clear() {
  while (oldest_ != NULL) {
    OpcodeBlock *block = oldest_;
    oldest_ = block->newer;
    gen_free_hook(block);
  }
  newest_ = NULL;
  for (auto *node = trees_.first(); node != trees_.end(); node = node->next) delete node->value;
  trees_.clear();
  default_tree_.clear();
  current_tree_ = &default_tree_;
  total_ = 0;
  unreadable_file_.clear();
}

void TraceOpcodeCache::setAppInfo(const TraceAppInfo *app, u8 big_endian) {
  clear();
  app_info_ = app;
  big_endian_ = big_endian;
  current_space_ = app != NULL ? app->getSupervisor() : NULL;
  // Without a supervisor the kernel's code has no ranges to read from.
  if (app != NULL && current_space_ == NULL) gen_warning("Cannot find supervisor in Trace App Info!");
}

bool TraceOpcodeCache::setAddressSpace(TCS_ID aid) {
  if (aid == TSP_AID_Kernel) {
    current_tree_ = &default_tree_;
    current_space_ = app_info_ != NULL ? app_info_->getSupervisor() : NULL;
    return true;
  }
  const AddressSpace *space = app_info_ != NULL ? app_info_->findAddressSpace(aid.getId()) : NULL;
  if (space == NULL) {
    gen_warning("TraceOpcodeCache: Encountered unknown AddressSpace 0x%llx.", (unsigned long long)aid.getId());
    return false;
  }
  current_space_ = space;
  OpcodeTree **tree = trees_.findOrInsert(aid);
  if (*tree == NULL) *tree = new OpcodeTree;
  current_tree_ = *tree;
  return true;
}

const u8 *TraceOpcodeCache::answer(OpcodeBlock *block, u64 address, u32 *avail) const {
  *avail = (u32)bytes_from(block, address);
  return block->data + (address - block->start);
}

OpcodeBlock *TraceOpcodeCache::findInTree(u64 address) {
  auto *node = current_tree_->floor(address);
  if (node == current_tree_->end() || bytes_from(node->value, address) == 0) return NULL;
  return node->value;
}

const u8 *TraceOpcodeCache::lookup(u64 address, u32 *avail) {
  if (newest_ != NULL && newest_->owner == current_tree_ && bytes_from(newest_, address) != 0) {
    return answer(newest_, address, avail);
  }
  OpcodeBlock *block = findInTree(address);
  if (block != NULL) {
    moveToNewest(block);
    return answer(block, address, avail);
  }
  block = readBlock(address);
  if (block == NULL) return NULL;
  enter(block);
  while (total_ > OPCODE_CACHE_LIMIT) evictOldest();
  return answer(block, address, avail);
}

OpcodeBlock *TraceOpcodeCache::readBlock(u64 address) {
  const MemRangeInfo *range =
      current_space_ != NULL ? current_space_->findMemRangeWithFlags(address, MEM_RANGE_FROM_HOST_FILE) : NULL;
  if (range == NULL || range->host_exec_name == NULL) return NULL;
  FILE *file = open_host_file(range->host_exec_name);
  if (file == NULL) {
    warnUnreadable(range->host_exec_name, address, strerror(errno));
    return NULL;
  }
  u64 start = address & ~(u64)(OPCODE_BLOCK_BYTES - 1);
  if (start < range->addr) start = range->addr;
  u64 left = range->addr + range->size - start;
  OpcodeBlock *block = new_block(start, left < OPCODE_BLOCK_BYTES ? left : OPCODE_BLOCK_BYTES);
  size_t got = 0;
  if (gen_fseek64(file, (i64)(range->file_offset_64 + (start - range->addr)), SEEK_SET) == 0)
    got = fread(block->data, 1, (size_t)block->length, file);
  fclose(file);
  // Bytes the file does not hold (cut short, or being rewritten) are unknown,
  // not zeros: zeros would decode as instructions nobody ran.
  // Counted from the block's start: a range may end at 2^64 itself.
  if (got <= address - start) {
    gen_free_hook(block);
    warnUnreadable(range->host_exec_name, address, "the file ends before them");
    return NULL;
  }
  block->length = got;
  return block;
}

void TraceOpcodeCache::warnUnreadable(const char *file, u64 address, const char *why) {
  if (unreadable_file_ == file) return;  // once per file, not once per instruction
  unreadable_file_ = file;
  gen_warning("Cannot read the opcodes at 0x%llx from the host file '%s' (%s); they are missing.",
              (unsigned long long)address, file, why);
}

void TraceOpcodeCache::enter(OpcodeBlock *block) {
  block->owner = current_tree_;
  block->older = newest_;
  block->newer = NULL;
  if (newest_ != NULL) {
    newest_->newer = block;
  } else {
    gen_assertf(total_ == 0, "No entries but size is non-zero!");
    oldest_ = block;
  }
  newest_ = block;
  total_ += (u32)block->length;
  auto *node = current_tree_->find(block->start);
  if (node != NULL) {
    node->value = block;
  } else {
    current_tree_->insert(block->start, block);
  }
}

void TraceOpcodeCache::moveToNewest(OpcodeBlock *block) {
  if (block == newest_) return;
  block->newer->older = block->older;
  if (block->older != NULL) {
    block->older->newer = block->newer;
  } else {
    oldest_ = block->newer;
  }
  block->older = newest_;
  block->newer = NULL;
  newest_->newer = block;
  newest_ = block;
}

void TraceOpcodeCache::evictOldest() {
  OpcodeBlock *block = oldest_;
  total_ -= (u32)block->length;
  // A newer block read under the same start may have taken the key over:
  // then the node is not this block's.
  auto *node = block->owner->find(block->start);
  if (node != NULL && node->value == block) block->owner->eraseRoot();
  oldest_ = block->newer;
  if (oldest_ != NULL) {
    oldest_->older = NULL;
  } else {
    newest_ = NULL;
  }
  gen_free_hook(block);
}

const u8 *TraceOpcodeCache::read(u64 address, u32 *len) {
  u32 wanted = *len < OPCODE_BLOCK_BYTES ? *len : OPCODE_BLOCK_BYTES;
  u32 first_avail = 0;
  const u8 *first = lookup(address, &first_avail);
  if (first == NULL) return NULL;
  *len = first_avail;
  if (first_avail >= wanted) return first;
  // The first block is the newest now, so the second lookup cannot evict it.
  u32 second_avail = 0;
  const u8 *second = lookup(address + first_avail, &second_avail);
  if (second == NULL) return first;
  u32 more = wanted - first_avail < second_avail ? wanted - first_avail : second_avail;
  memmove(joined_, first, first_avail);
  memmove(joined_ + first_avail, second, more);
  *len = first_avail + more;
  return joined_;
}

u16 TraceOpcodeCache::readOpcode16(u64 address, u8 *missed) {
  u32 len = 2;
  const u8 *bytes = read(address, &len);
  bool miss = bytes == NULL || len < 2;
  if (missed != NULL) *missed = miss;
  if (miss) return 0;
  u16 value = (u16)(bytes[0] | bytes[1] << 8);
  return big_endian_ ? (u16)(value >> 8 | value << 8) : value;
}

u32 TraceOpcodeCache::readOpcode32(u64 address, u8 *missed) {
  u32 len = 4;
  const u8 *bytes = read(address, &len);
  bool miss = bytes == NULL || len < 4;
  if (missed != NULL) *missed = miss;
  if (miss) return 0;
  u32 value = (u32)bytes[0] | (u32)bytes[1] << 8 | (u32)bytes[2] << 16 | (u32)bytes[3] << 24;
  return big_endian_ ? __builtin_bswap32(value) : value;
}

void TraceOpcodeCache::poke(u64 address, const u8 *bytes, u32 len) {
  u32 have = len;
  const u8 *cached = read(address, &have);
  if (cached != NULL) {
    if (have < len || memcmp(cached, bytes, len) != 0) {
      gen_warning(
          "TraceOpcodeCache::poke: attempting to poke data into the opcode cache\n"
          "which does not match existing data.\n");
    }
    return;
  }
  OpcodeBlock *block = new_block(address, len < OPCODE_BLOCK_BYTES ? len : OPCODE_BLOCK_BYTES);
  memcpy(block->data, bytes, (size_t)block->length);
  enter(block);
}

void TraceOpcodeCache::pokeU32(u64 address, u32 value) {
  u8 bytes[4];
  gen_putu32(value, bytes, big_endian_ != 0);
  poke(address, bytes, 4);
}
