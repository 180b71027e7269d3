/*
 * Exercises a growable array of owned strings that the caller holds as a pointer and a count. One
 * test takes such a pair from init through appends to a repeated free; the other copies a
 * NULL-terminated source under several counts.
 */
#include "gen_strarray.h"

#include <gtest/gtest.h>

namespace {

TEST(StringArray, AppendsOwnedCopiesAndFreesThem) {
  char **items;
  int count;
  gen_strarray_init(&items, &count);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);
  char text[] = "alpha";
  gen_strarray_append(&items, &count, text);
  gen_strarray_nappend(&items, &count, "betagamma", 4);
  gen_strarray_append(&items, &count, NULL);
  // Changing the source afterwards proves that items[0] is a copy.
  text[0] = 'X';
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(items[0], "alpha");
  EXPECT_STREQ(items[1], "beta");
  EXPECT_EQ(items[2], nullptr);
  gen_strarray_free(&items, &count);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);
  gen_strarray_free(&items, &count);
}

TEST(StringArray, CopiesCountedOrNullTerminatedSources) {
  const char *source[] = {"a", "b", "c", NULL};
  const struct {
    int n;
    bool terminate;
    // A count of -1 means up to the NULL, here 3.
    int expected_count;
  } cases[] = {{-1, false, 3}, {-1, true, 3}, {2, true, 2}, {0, true, 0}};
  for (const auto &c : cases) {
    char **items;
    int count = -7;
    gen_strarray_copy(&items, &count, source, c.n, c.terminate);
    ASSERT_EQ(count, c.expected_count);
    for (int i = 0; i < count; i++) {
      EXPECT_STREQ(items[i], source[i]);
      EXPECT_NE(items[i], source[i]);
    }
    if (c.terminate) {
      // The terminating NULL is not included in count.
      EXPECT_EQ(items[count], nullptr);
    }
    gen_strarray_free(&items, &count);
  }

  // Junk values show that a NULL source resets both outputs.
  char **items = (char **)1;
  int count = 5;
  gen_strarray_copy(&items, &count, NULL, 3, true);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);
  gen_strarray_copy(&items, NULL, source, 1, false);
  EXPECT_STREQ(items[0], "a");
  count = 1;
  gen_strarray_free(&items, &count);
}

}  // namespace
