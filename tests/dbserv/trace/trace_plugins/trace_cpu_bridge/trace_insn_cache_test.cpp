/*
 * Checks that a cache of instruction descriptions asks its describing callback only when it must,
 * by recording the addresses it asks for. The callback is a plain function, so its log, the list
 * of failing addresses and the cache under test are shared as globals, which SetUp resets for each
 * test.
 */
#include "trace_insn_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The describing plugin: size 4 everywhere, except that addresses listed in
// missing lack their opcode bytes.
std::vector<u64> asked;
std::vector<u64> missing;
TraceInsnCache *cache;

void describe(u32 session, const TS_Packet *insn, TraceInsnInfo *out) {
  EXPECT_EQ(session, 3u);
  u64 address = insn->instruction.address;
  asked.push_back(address);
  for (u64 m : missing)
    if (m == address) {
      // Leaving out untouched gives the caller size 0, and the flag keeps the entry from being
      // taken as final.
      cache->read_failed = 1;
      return;
    }
  out->size = 4;
  out->target = address;
}

class InsnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asked.clear();
    missing.clear();
    cache = &cache_;
  }
  const TraceInsnInfo *look(u64 address) {
    TS_Packet insn = {};
    insn.instruction.address = address;
    return cache_.lookup(&insn, describe, 3);
  }
  TraceInsnCache cache_;
};

TEST_F(InsnCacheTest, EachAddressIsDescribedOncePerAddressSpace) {
  for (u64 address : {0x100, 0x100, 0x104, 0x100, 0x104, 0x108, 0x100}) EXPECT_EQ(look(address)->target, address);
  EXPECT_EQ(asked, (std::vector<u64>{0x100, 0x104, 0x108}));
  cache_.select(5);
  look(0x100);
  cache_.select(0);
  look(0x100);
  look(0x108);
  // 0x100 is asked again for space 5, but not after the return to space 0.
  EXPECT_EQ(asked, (std::vector<u64>{0x100, 0x104, 0x108, 0x100}));
  EXPECT_EQ(cache_.used(), 4u);
}

TEST_F(InsnCacheTest, ADescriptionWithoutOpcodeBytesIsAskedAgain) {
  missing = {0x200};
  EXPECT_EQ(look(0x200)->size, 0);
  EXPECT_EQ(look(0x200)->size, 0);
  missing.clear();
  EXPECT_EQ(look(0x200)->size, 4);
  EXPECT_EQ(look(0x200)->size, 4);
  EXPECT_EQ(asked, (std::vector<u64>{0x200, 0x200, 0x200}));
  EXPECT_EQ(cache_.used(), 1u);
}

TEST_F(InsnCacheTest, AFullPoolEmptiesEveryAddressSpace) {
  cache_.select(9);
  look(0x10);
  cache_.select(0);
  // One entry for space 9 and the rest for space 0 fill the pool exactly, so the next new address
  // empties it.
  for (u64 i = 1; i < TRACE_INSN_CACHE_ENTRIES; i++) look(i * 4);
  EXPECT_EQ(cache_.used(), (u32)TRACE_INSN_CACHE_ENTRIES);
  look(0x7FFFFFF0);
  EXPECT_EQ(cache_.used(), 1u);
  asked.clear();
  look(4);
  cache_.select(9);
  look(0x10);
  EXPECT_EQ(asked, (std::vector<u64>{4, 0x10}));
}

}  // namespace
