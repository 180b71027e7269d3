/*
 * Checks gen_getosname against uname: selectors 0 and 1 both give the system's name and release, a
 * second call with 0 returns the same pointer, and the selectors 2 and -1 give null.
 */
#include "gen_os.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace {

TEST(OsNameTest, NamesTheSystemAndItsRelease) {
  struct utsname system;
  ASSERT_EQ(uname(&system), 0);
  std::string expected = std::string(system.sysname) + " " + system.release;
  const char *first = gen_getosname(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(gen_getosname(0), first);
  ASSERT_NE(gen_getosname(1), nullptr);
  EXPECT_EQ(gen_getosname(1), expected);
}

TEST(OsNameTest, UnknownSelectorsGiveNull) {
  EXPECT_EQ(gen_getosname(2), nullptr);
  EXPECT_EQ(gen_getosname(-1), nullptr);
}

}  // namespace
