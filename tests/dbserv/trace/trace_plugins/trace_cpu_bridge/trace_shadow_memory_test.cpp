#include "trace_shadow_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// The byte-map model: every byte the shadow memory knows, and nothing more.
class ByteModel {
 public:
  void write(u64 address, const u8 *bytes, u32 n) {
    for (u32 i = 0; i < n; i++) bytes_[address + i] = bytes[i];
  }
  void invalidate(u64 address, u32 n) {
    for (u32 i = 0; i < n; i++) bytes_.erase(address + i);
  }
  bool read(u64 address, u8 *out, u32 n) const {
    for (u32 i = 0; i < n; i++) {
      auto found = bytes_.find(address + i);
      if (found == bytes_.end()) return false;
      out[i] = found->second;
    }
    return true;
  }

 private:
  std::map<u64, u8> bytes_;
};

// Seeded random accesses of every size from 1 to 8 and every alignment,
// crowded around validity-byte and page ends, as unaligned MIPS word
// accesses reach them.
TEST(TraceShadowMemory, AgreesWithAByteMapUnderRandomAccesses) {
  std::mt19937_64 random(20260417);
  TraceShadowMemory shadow;
  ByteModel model;
  const u64 page_ends[] = {0x1000, 0x2000, 0x3000, 0x7FFFF000, 0xFFFFFFFFFFFFF000ull};
  for (int step = 0; step < 200000; step++) {
    u64 address = page_ends[random() % 5] + (random() % 48) - 24;
    u32 size = 1 + (u32)(random() % 8);
    u8 bytes[8], got[8], want[8];
    switch (random() % 4) {
      case 0:
      case 1:
        for (u8 &b : bytes) b = (u8)random();
        shadow.write(address, bytes, size);
        model.write(address, bytes, size);
        break;
      case 2:
        shadow.invalidate(address, size);
        model.invalidate(address, size);
        break;
      default: {
        bool known = model.read(address, want, size);
        ASSERT_EQ(shadow.read(address, got, size), known) << std::hex << address << " size " << size;
        if (known) {
          ASSERT_EQ(std::vector<u8>(got, got + size), std::vector<u8>(want, want + size));
        }
      }
    }
  }
}

// Evictions and resets take pages out of both the list and the index: a
// page is found exactly when the list holds it.
TEST(TraceShadowMemory, ListAndIndexAgreeThroughEvictions) {
  std::mt19937_64 random(99);
  TraceShadowMemory shadow;
  const u8 byte = 7;
  u8 out;
  for (int round = 0; round < 2; round++) {
    for (int step = 0; step < 60000; step++) {
      u64 page = random() % 30000;
      // Every other page far away, so that the index sees unrelated keys.
      u64 address = (page % 2 ? page << 12 : (page << 32) | 0x123);
      if (random() % 3) shadow.write(address, &byte, 1);
      else shadow.read(address, &out, 1);
    }
    std::vector<u64> order = shadow.pageOrder();
    ASSERT_EQ(order.size(), shadow.count());
    ASSERT_EQ(shadow.count(), (u32)SHADOW_MAX_PAGES);
    std::set<u64> held(order.begin(), order.end());
    for (u64 page = 0; page < 30000; page++) {
      u64 address = page % 2 ? page << 12 : (page << 32) | 0x123;
      bool listed = held.count(address & ~0xFFFull) != 0;
      ASSERT_EQ(shadow.findPage(address) != NULL, listed) << page;
    }
    shadow.reset();
    ASSERT_TRUE(shadow.pageOrder().empty());
    for (u64 page = 0; page < 30000; page += 97) ASSERT_EQ(shadow.findPage(page << 12), nullptr);
  }
}

TEST(TraceShadowMemory, PartialKnowledge) {
  TraceShadowMemory shadow;
  const u8 word[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  u8 out[8] = {};
  shadow.write(0x1000, word, 4);
  ASSERT_TRUE(shadow.read(0x1002, out, 2));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  EXPECT_FALSE(shadow.read(0x1000, out, 8));
  shadow.write(0x1000, word, 8);
  shadow.invalidate(0x1004, 4);
  EXPECT_TRUE(shadow.read(0x1000, out, 4));
  EXPECT_FALSE(shadow.read(0x1003, out, 2));
  shadow.invalidate(0x5000, 4);  // no page there: nothing to forget, nothing made
  EXPECT_EQ(shadow.count(), 1u);
}

TEST(TraceShadowMemory, TheTailPageGoesWhenTheLimitIsPassed) {
  TraceShadowMemory shadow;
  const u8 byte = 0x5A;
  u8 out;
  for (u64 page = 0; page < SHADOW_MAX_PAGES; page++) shadow.write(page * SHADOW_PAGE_BYTES, &byte, 1);
  EXPECT_EQ(shadow.count(), (u32)SHADOW_MAX_PAGES);
  EXPECT_EQ(shadow.pageOrder().back(), 0u);
  // Finding the second page moves it one place forward, so the first
  // stays at the tail.
  EXPECT_TRUE(shadow.read(SHADOW_PAGE_BYTES, &out, 1));
  shadow.write(0x10000000, &byte, 1);
  EXPECT_EQ(shadow.count(), (u32)SHADOW_MAX_PAGES);
  EXPECT_FALSE(shadow.read(0, &out, 1));
  EXPECT_TRUE(shadow.read(0x10000000, &out, 1));
  EXPECT_EQ(shadow.pageOrder().front(), 0x10000000u);
  EXPECT_TRUE(shadow.read((SHADOW_MAX_PAGES - 1) * (u64)SHADOW_PAGE_BYTES, &out, 1));
  shadow.reset();
  EXPECT_EQ(shadow.count(), 0u);
  EXPECT_FALSE(shadow.read(0x10000000, &out, 1));
}

TEST(TraceShadowMemory, AFoundPageMovesOnePlaceTowardsTheHead) {
  TraceShadowMemory shadow;
  const u8 byte = 1;
  for (u64 page : {1, 2, 3}) shadow.write(page << 12, &byte, 1);
  EXPECT_EQ(shadow.pageOrder(), (std::vector<u64>{0x3000, 0x2000, 0x1000}));
  shadow.findPage(0x1000);
  EXPECT_EQ(shadow.pageOrder(), (std::vector<u64>{0x3000, 0x1000, 0x2000}));
  shadow.findPage(0x1000);
  EXPECT_EQ(shadow.pageOrder(), (std::vector<u64>{0x1000, 0x3000, 0x2000}));
  shadow.findPage(0x1000);
  EXPECT_EQ(shadow.pageOrder(), (std::vector<u64>{0x1000, 0x3000, 0x2000}));
}

}  // namespace
