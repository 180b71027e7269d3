/*
 * Checks which blocks UTStringSet frees and when: it takes over the pointers added to it, tells
 * them apart by address, and frees the remaining ones when it is destroyed. The fixture routes the
 * free hook through record_free, which notes each block before really freeing it. Tests let a set
 * die in an inner scope and then count the recorded frees of each block.
 */
#include "ut_stringset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gen_alloc.h"
#include "scoped_hook.h"
#include "gen_string.h"

namespace {

// Records every block freed through the free hook while a test runs.
class UTStringSetTest : public ::testing::Test {
 protected:
  // The record is static and outlives each test, so old addresses must go before new blocks can
  // reuse them.
  void SetUp() override { freed().clear(); }

  static std::vector<void *> &freed() {
    static std::vector<void *> blocks;
    return blocks;
  }
  static void record_free(void *block) {
    freed().push_back(block);
    // Frees directly, because going through gen_free_hook would call this function again.
    gen_default_free(block);
  }
  // Counts only the frees from the given one on: an address freed earlier
  // may have come back for a newer block.
  static size_t times_freed(const void *block, size_t since = 0) {
    return (size_t)std::count(freed().begin() + (std::ptrdiff_t)since, freed().end(), block);
  }

  ScopedHook<gen_free_fn> free_hook{gen_free_hook, record_free};
};

TEST_F(UTStringSetTest, AddReturnsItsArgumentAndAPointerAddedTwiceIsFreedOnce) {
  char *text = gen_strdup("twice");
  {
    // The set lives in its own block so that its destructor has run before the frees are counted.
    UTStringSet set;
    EXPECT_EQ(text, set.add(text));
    EXPECT_EQ(text, set.add(text));
  }
  EXPECT_EQ(1u, times_freed(text));
}

TEST_F(UTStringSetTest, EqualTextsAtTwoAddressesAreTwoMembers) {
  char *first = gen_strdup("same");
  char *second = gen_strdup("same");
  {
    UTStringSet set;
    set.add(first);
    set.add(second);
  }
  EXPECT_EQ(1u, times_freed(first));
  EXPECT_EQ(1u, times_freed(second));
}

TEST_F(UTStringSetTest, NullIsNeverAMember) {
  {
    UTStringSet set;
    EXPECT_EQ(NULL, set.add(NULL));
    EXPECT_EQ(NULL, set.addArray(NULL, -1));
    set.remove(NULL);
  }
  // Not even a free of NULL may reach the hook.
  EXPECT_TRUE(freed().empty());
}

TEST_F(UTStringSetTest, AddArray) {
  struct Case {
    int n;
    bool b_freed;
  };
  // With -1 the array is read up to its NULL entry, which the third zeroed slot provides. With 1,
  // only "a" is taken over and "b" stays with the test, which frees it below.
  for (const Case &c : {Case{-1, true}, Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.n);
    freed().clear();
    char **array = (char **)gen_calloc_hook(3, sizeof(char *));
    array[0] = gen_strdup("a");
    array[1] = gen_strdup("b");
    // Kept aside because the array itself becomes a member and is gone once the set is destroyed.
    char *b = array[1];
    char *a = array[0];
    {
      UTStringSet set;
      EXPECT_EQ(array, set.addArray(array, c.n));
    }
    EXPECT_EQ(1u, times_freed(a));
    EXPECT_EQ(1u, times_freed(array));
    EXPECT_EQ(c.b_freed ? 1u : 0u, times_freed(b));
    if (!c.b_freed) gen_free_hook(b);
  }
}

TEST_F(UTStringSetTest, RemovedAndClearedMembersSurvive) {
  char *kept = gen_strdup("kept");
  char *removed = gen_strdup("removed");
  char *outsider = gen_strdup("outsider");
  {
    UTStringSet set;
    set.add(kept);
    set.add(removed);
    set.remove(removed);
    set.remove(outsider);
  }
  EXPECT_EQ(1u, times_freed(kept));
  EXPECT_EQ(0u, times_freed(removed));
  EXPECT_EQ(0u, times_freed(outsider));

  size_t allocated_at = 0;
  {
    UTStringSet set;
    set.add(removed);
    set.add(outsider);
    set.clear();
    // The next string may get the address of a block freed earlier, perhaps the first "kept", so
    // its frees are counted from this point.
    allocated_at = freed().size();
    set.add(kept = gen_strdup("after clear"));
  }
  EXPECT_EQ(0u, times_freed(removed));
  EXPECT_EQ(0u, times_freed(outsider));
  EXPECT_EQ(1u, times_freed(kept, allocated_at));
  // Removing or clearing gives the blocks back to the caller, so the test has to free them.
  gen_free_hook(removed);
  gen_free_hook(outsider);
}

TEST_F(UTStringSetTest, DeletionFreesEveryMemberOnceInAddressOrder) {
  std::vector<char *> members;
  for (int i = 0; i < 300; i++) members.push_back(gen_strdup("member"));
  std::vector<char *> added = members;
  // Adds the first fifty pointers a second time: 350 calls in shuffled order for 300 members.
  added.insert(added.end(), members.begin(), members.begin() + 50);
  std::shuffle(added.begin(), added.end(), std::mt19937(7));
  // Taken out and put back: still one member.
  UTStringSet *set = new UTStringSet;
  for (char *member : added) set->add(member);
  set->remove(members[10]);
  set->add(members[10]);
  delete set;

  std::vector<void *> member_frees;
  // Picks out the members' frees, since the set may free storage of its own through the same hook.
  for (void *block : freed()) {
    if (std::find(members.begin(), members.end(), block) != members.end()) member_frees.push_back(block);
  }
  ASSERT_EQ(members.size(), member_frees.size());
  EXPECT_TRUE(std::is_sorted(member_frees.begin(), member_frees.end(),
                             [](void *a, void *b) { return (uintptr_t)a < (uintptr_t)b; }));
  for (char *member : members) EXPECT_EQ(1u, times_freed(member));
}

}  // namespace
