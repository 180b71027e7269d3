/*
 * Checks that the w32_ shared memory calls and the gen_ ones are interchangeable: a segment
 * created and written through one set is opened by its key, read and detached through the other.
 */
#include "gen_compat.h"

#include <gtest/gtest.h>
#include <string.h>

#include "gen_shm.h"

namespace {

TEST(CompatNames, TheSharedMemoryNamesDoWhatTheGenNamesDo) {
  u32 key = 0;
  int handle = w32_shmget(&key, 4096, 1);
  ASSERT_GE(handle, 0);
  char *view = (char *)w32_shmat(handle, 0);
  ASSERT_NE(view, nullptr);
  strcpy(view, "written through w32_shmat");

  u32 same_key = key;
  int opened = gen_shmget(&same_key, 0, 0);
  ASSERT_GE(opened, 0);
  char *other = (char *)gen_shmat(opened, 1);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "written through w32_shmat");
  EXPECT_EQ(gen_shmdt(other), 0);

  EXPECT_EQ(w32_shmdt(view), 0);
  EXPECT_EQ(w32_shmdt(view), -1) << "a view is detached once";
  EXPECT_EQ(w32_shmget(nullptr, 4096, 1), -1);
}

}  // namespace
