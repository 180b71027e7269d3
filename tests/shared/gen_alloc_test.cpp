/*
 * Checks the allocation functions: cleared blocks, resizing, refusal of oversized requests,
 * copying, and the ring of scratch buffers. Requests that must fail run in a child process,
 * because the expected outcome is an exit that would end the test program as well. The scratch
 * test works on one ring whose position and length carry over from call to call, so the order of
 * its steps matters.
 */
#include "gen_alloc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "genout.h"

namespace {

bool all_zero(const void *block, size_t size) {
  const unsigned char *bytes = (const unsigned char *)block;
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(DefaultCalloc, ZeroCountGivesNullAndZeroSizeAValidBlock) {
  EXPECT_EQ(gen_default_calloc(0, 16), nullptr);
  void *minimal = gen_default_calloc(1, 0);
  EXPECT_NE(minimal, nullptr);
  gen_free_hook(minimal);
  void *block = gen_calloc_hook(100, 3);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(all_zero(block, 300));
  gen_free_hook(block);
}

TEST(DefaultRealloc, SizeZeroFreesAndNullBlockAllocatesCleared) {
  void *block = gen_default_realloc(NULL, 16);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(all_zero(block, 16));
  memset(block, 0xAB, 16);
  block = gen_default_realloc(block, 4096);
  // Byte 15 is the last of the original 16, so its value shows that growing the block kept the old
  // contents to their end.
  EXPECT_EQ(((unsigned char *)block)[15], 0xAB);
  // LeakSanitizer reports the block if these do not free it.
  EXPECT_EQ(gen_default_realloc(block, 0), nullptr);
  EXPECT_EQ(gen_default_realloc(gen_calloc_hook(1, 8), -5), nullptr);
}

// Requests whose size does not fit end as out of memory, whatever the
// 32-bit arithmetic of the operands would suggest.
TEST(AllocationOverflow, EndsWithExitCodeThree) {
  // In 32 bits, 0x10000 * 0x10001 would be cut to 0x10000, a small request that could succeed, and
  // 0xFFFFFFFF + 2 wraps to 1. The last two products are 0x80000000, which fits an unsigned 32-bit
  // number but is one more than a signed one holds.
  const struct {
    const char *what;
    void (*request)();
    const char *expected;
  } cases[] = {
      {"calloc product over 32 bits", [] { gen_calloc_hook(0x10000, 0x10001); },
       "prog: fatal: Attempt to allocate 0x10000 * 0x10001 bytes\n"},
      {"calloc operands whose sum wraps", [] { gen_calloc_hook(0xFFFFFFFFu, 2); },
       "prog: fatal: Attempt to allocate 0xffffffff * 0x2 bytes\n"},
      {"array product over 32 bits", [] { gen_realloc_array(NULL, 0x10000, 0x10000); },
       "prog: fatal: Attempt to allocate 0x10000 * 0x10000 bytes\n"},
      {"array product over the realloc size", [] { gen_realloc_array(NULL, 0x40000000, 2); },
       "prog: fatal: Attempt to allocate 0x40000000 * 0x2 bytes\n"},
      {"scratch buffer over the realloc size", [] { gen_scratch_buffer(1, 0x80000000u); },
       "prog: fatal: Attempt to allocate 0x1 * 0x80000000 bytes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult child = run_in_child([&] {
      gen_setprogname("prog");
      c.request();
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exit_code, 3);
    EXPECT_EQ(child.err, c.expected);
  }
}

TEST(AllocationHelpers, MemdupAndFreeAndClear) {
  const char source[] = {1, 2, 0, 4};
  void *copy = gen_memdup(source, 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, source, 4), 0);
  gen_free_and_clear(&copy);
  EXPECT_EQ(copy, nullptr);
  gen_free_and_clear(NULL);
  EXPECT_EQ(gen_memdup(NULL, 4), nullptr);
  EXPECT_EQ(gen_memdup(source, -1), nullptr);
}

TEST(ScratchRing, ReusesBuffersAfterGoingRound) {
  void *first[4];
  for (void *&buffer : first) buffer = gen_scratch_buffer(4, 10);
  for (int i = 1; i < 4; i++) EXPECT_NE(first[i], first[0]);
  EXPECT_EQ(gen_scratch_buffer(4, 10), first[0]);
  EXPECT_EQ(gen_scratch_buffer(4, 0), nullptr);

  // A larger request regrows the slot it lands on; the ring stays 4 long.
  char *big = (char *)gen_scratch_buffer_zeroed(4, 5000);
  EXPECT_TRUE(all_zero(big, 5000));
  // Three small requests pass over the other three slots, so the next call lands on the slot of
  // big again, which already has room for 5000 bytes and keeps its address.
  for (int i = 0; i < 3; i++) gen_scratch_buffer(4, 1);
  EXPECT_EQ(gen_scratch_buffer(4, 5000), big);

  char *copy = gen_scratch_strdup(4, "scratch");
  EXPECT_STREQ(copy, "scratch");
  EXPECT_EQ(gen_scratch_strdup(4, NULL), nullptr);

  // The ring grows for a caller that wants more slots and keeps that length
  // for every caller: a buffer comes round again only after the whole ring.
  for (int slots : {6, 2}) {
    // Six entries serve both passes: when 2 slots are asked for, the ring still has the six of the
    // first pass, so the seventh call is the one that returns to round[0].
    void *round[6];
    for (void *&buffer : round) buffer = gen_scratch_buffer(slots, 10);
    for (int i = 1; i < 6; i++) EXPECT_NE(round[i], round[0]) << slots << " slots, call " << i;
    EXPECT_EQ(gen_scratch_buffer(slots, 10), round[0]) << slots << " slots";
  }
}

}  // namespace
