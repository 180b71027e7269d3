/*
 * Checks that two live TempDir objects get different paths and that a nested tree is gone once
 * their scope closes.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  // Declared outside the scope, so the path can be probed after destruction.
  std::string path;
  {
    TempDir first, second;
    path = first.path();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path, second.path());
    ASSERT_EQ(mkdir((path + "/nested").c_str(), 0700), 0);
    FILE *file = fopen((path + "/nested/file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
