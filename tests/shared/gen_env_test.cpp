/*
 * Checks the environment helpers against the process's real environment, and the path list walker
 * against a table of expected cuts. Results are held as optional strings, so that a null result
 * and an empty one never compare equal. The getter and setter tests change QZT_TEST_ variables in
 * the test process itself, while the home directory test runs in a child, because the first
 * directory found is kept for the rest of that process.
 */
#include "gen_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using Text = std::optional<std::string>;

Text text_of(const char *s) { return s != nullptr ? Text(s) : std::nullopt; }

TEST(GetenvTest, EmptyCountsAsUnset) {
  setenv("QZT_TEST_SET", "value", 1);
  setenv("QZT_TEST_EMPTY", "", 1);
  unsetenv("QZT_TEST_UNSET");
  struct Case {
    const char *name;
    Text with_default, nz;
  } cases[] = {
      {"QZT_TEST_SET", "value", "value"},       {"QZT_TEST_EMPTY", "dflt", std::nullopt},
      {"QZT_TEST_UNSET", "dflt", std::nullopt}, {"", "dflt", std::nullopt},
      {nullptr, "dflt", std::nullopt},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name ? t.name : "NULL");
    EXPECT_EQ(text_of(gen_getenv(t.name, "dflt")), t.with_default);
    EXPECT_EQ(text_of(gen_getenv_nz(t.name)), t.nz);
  }
}

TEST(SetenvTest, PutsNameAndValue) {
  EXPECT_TRUE(gen_setenv("QZT_TEST_PUT", "a=b c"));
  EXPECT_EQ(text_of(getenv("QZT_TEST_PUT")), "a=b c");
  // A null value stores an empty string rather than removing the variable; gen_getenv then counts
  // it as unset and gives the default.
  EXPECT_TRUE(gen_setenv("QZT_TEST_PUT", nullptr));
  EXPECT_EQ(text_of(getenv("QZT_TEST_PUT")), "");
  EXPECT_EQ(text_of(gen_getenv("QZT_TEST_PUT", "dflt")), "dflt");
  EXPECT_FALSE(gen_setenv("", "x"));
  EXPECT_FALSE(gen_setenv(nullptr, "x"));
}

TEST(SetenvTest, ReplacedValuesStayReadable) {
  // Callers may hold a value that a later call replaces.
  ASSERT_TRUE(gen_setenv("QZT_TEST_KEEP", "first"));
  const char *first = getenv("QZT_TEST_KEEP");
  ASSERT_TRUE(gen_setenv("QZT_TEST_KEEP", "second"));
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(getenv("QZT_TEST_KEEP"), "second");
}

// Every element that gen_nextpathelem gives for list, and the offsets it
// returns; the walk is bounded.
struct Walk {
  std::vector<std::string> elements;
  // Offsets from the start of the list to the pointer returned after each element.
  std::vector<long> ends;
};

Walk walk(const char *list, int max) {
  Walk result;
  // One byte more than max, for the terminator.
  std::vector<char> buffer(max + 1, '#');
  const char *next = list;
  // The bound turns a walker that stops advancing into a failed comparison instead of a hang.
  for (int i = 0; i < 20; i++) {
    next = gen_nextpathelem(next, buffer.data(), max);
    if (next == nullptr) break;
    result.elements.push_back(buffer.data());
    result.ends.push_back(next - list);
  }
  return result;
}

// In "::abc:d" with max 2 the leading separators are skipped and "abc" is stored as "ab", yet the
// pointer moves past the whole element to offset 5; "d" then ends at 7.
TEST(NextPathElemTest, SplitsAtTheSeparatorAndCutsLongElements) {
  struct Case {
    const char *list;
    int max;
    std::vector<std::string> elements;
    std::vector<long> ends;
  } cases[] = {
      {"::abc:d", 2, {"ab", "d"}, {5, 7}},
      {"/usr/bin:/bin", 64, {"/usr/bin", "/bin"}, {8, 13}},
      {"a::bc:", 64, {"a", "bc"}, {1, 5}},
      {"abc", 3, {"abc"}, {3}},
      {"", 8, {}, {}},
      {":::", 8, {}, {}},
      {"abc", 0, {}, {}},
      {"a;b", 8, {"a;b"}, {3}},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(std::string(t.list) + " max " + std::to_string(t.max));
    Walk result = walk(t.list, t.max);
    EXPECT_EQ(result.elements, t.elements);
    EXPECT_EQ(result.ends, t.ends);
  }
  char buffer[4];
  EXPECT_EQ(gen_nextpathelem(nullptr, buffer, 3), nullptr);
}

TEST(HomeDirTest, IsKeptOnceFound) {
  ChildResult child = run_in_child([] {
    unsetenv("HOME");
    const char *unset = gen_gethomedir();
    setenv("HOME", "", 1);
    const char *empty = gen_gethomedir();
    // The two null results above were not remembered; this first usable value is, so the later
    // change to "/home/second" has no effect.
    setenv("HOME", "/home/first", 1);
    const char *first = gen_gethomedir();
    setenv("HOME", "/home/second", 1);
    const char *second = gen_gethomedir();
    printf("%s|%s|%s|%s", unset ? unset : "NULL", empty ? empty : "NULL", first, second);
  });
  EXPECT_EQ(child.out, "NULL|NULL|/home/first|/home/first");
}

}  // namespace
