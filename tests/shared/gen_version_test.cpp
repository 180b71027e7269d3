/*
 * Checks how a version stamp is split into numbers and into a short and a long text. The test
 * supplies the stamp itself by defining the function that hands it out, and runs each scenario in
 * a child process that sets the stamp before its first version call. The child prints what it got
 * as one line, and the parent compares that line with the expected row.
 */
#include "gen_version.h"

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "vstamp.h"

namespace {

// The stamp this test program is built with; each scenario sets it in a
// fresh process, since the version is parsed once.
const char *test_stamp;

}  // namespace

const char *vstamp_product(int kind) { return kind == 2 ? test_stamp : NULL; }

namespace {

struct Expected {
  const char *stamp;
  int major;
  int minor;
  int patch;
  const char *short_text;
  const char *long_text;
};

TEST(GenVersionTest, NumbersAndTextsFollowTheStamp) {
  const Expected cases[] = {
      {"3.1.2 Trace decoder          ", 3, 1, 2, "V3.1.2", "3.1.2 Trace decoder          "},
      {"3.1 Trace decoder", 3, 1, 0, "V3.1", "3.1 Trace decoder"},
      {"Version 4.2.9   \t", 4, 2, 9, "V4.2.9", "Version 4.2.9   \t"},
      {"version 5.0 beta  ", 5, 0, 0, "V5.0 beta", "version 5.0 beta  "},
      {"12 only", 12, 0, 0, "V12.0", "12 only"},
      // No version number: 7.0.
      {"", 7, 0, 0, "V7.0", "Version 7.0"},
      {"   ", 7, 0, 0, "V7.0", "Version 7.0"},
      {NULL, 7, 0, 0, "V7.0", "Version 7.0"},
      {"0.9.1 early", 7, 0, 0, "V7.0", "0.9.1 early"},
  };
  for (const Expected &c : cases) {
    SCOPED_TRACE(c.stamp != NULL ? c.stamp : "(none)");
    ChildResult result = run_in_child([&] {
      test_stamp = c.stamp;
      // Both start at -1, a value no row expects, so a call that leaves one of them unset shows up
      // in the printed line.
      int minor = -1;
      int patch = -1;
      int major = gen_getversion(&minor, &patch);
      const std::string short_text = gen_getversionstring(true);
      const std::string long_text = gen_getversionstring(false);
      printf("%d %d %d %d|%s|%s", major, gen_getmajorversion(), minor, patch, short_text.c_str(), long_text.c_str());
      fflush(stdout);
    });
    char expected[256];
    snprintf(expected, sizeof expected, "%d %d %d %d|%s|%s", c.major, c.major, c.minor, c.patch, c.short_text,
             c.long_text);
    EXPECT_EQ(result.out, expected);
  }
}

}  // namespace
