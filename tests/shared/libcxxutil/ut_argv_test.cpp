/*
 * Checks how a command line is split into an argument vector and how such a vector is edited
 * afterwards. Vectors are released with ut_free_argv, single strings taken out of one with
 * gen_free_hook. The editing functions get the addresses of the vector and its count, because both
 * may change. Comparisons go through strings_of, which copies the words and also checks the NULL
 * behind the last one.
 */
#include "ut_argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "ut_stringlist.h"

namespace {

typedef std::vector<std::string> Strings;

Strings strings_of(char **argv, int argc) {
  Strings result;
  for (int i = 0; i < argc; i++) result.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  return result;
}

Strings split(const char *line, bool dash, bool escapes) {
  // No valid count, so the splitter has to store one even for a NULL or blank line.
  int argc = -1;
  char **argv = ut_split_command_line(line, &argc, dash, escapes);
  Strings words = strings_of(argv, argc);
  ut_free_argv(argv);
  return words;
}

TEST(UTArgvTest, SplittingFollowsTheQuoteRules) {
  struct Case {
    const char *line;
    bool dash;
    bool escapes;
    Strings words;
  };
  const Case cases[] = {
      {"a 'b c' \"d 'e' f\"", false, false, {"a", "b c", "d 'e' f"}},
      {"a 'b c' \"d 'e' f\"", true, false, {"-a", "b c", "d 'e' f"}},
      {"", false, false, {}},
      {" \t ", false, false, {}},
      {NULL, false, false, {}},
      {"  lead\t\ttrail  ", false, false, {"lead", "trail"}},
      {"pre'in side'post x''y ''", false, false, {"prein sidepost", "xy", ""}},
      {"unclosed 'rest of line", false, false, {"unclosed", "rest of line"}},
      {"a\\tb \\\"c d\\\"", false, false, {"a\\tb", "\\c d\\"}},
      {"a\\tb \\\"c d\\\" e\\ f \\x41", false, true, {"a\tb", "\"c", "d\"", "e f", "A"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(split(c.line, c.dash, c.escapes), c.words) << (c.line != NULL ? c.line : "(null)");
  }
}

TEST(UTArgvTest, CommandLineToList) {
  // The list form decodes escapes without being asked to: the last word arrives as a line feed.
  UTStringList *list = ut_command_line_to_list("x 'y z' \\n", true);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 3);
  EXPECT_STREQ(list->head()->value.text(), "-x");
  EXPECT_STREQ(list->head()->next->value.text(), "y z");
  EXPECT_STREQ(list->tail()->value.text(), "\n");
  delete list;
  // A blank line gives NULL here, whereas the splitter returns a vector without words.
  EXPECT_EQ(ut_command_line_to_list("   ", false), nullptr);
}

TEST(UTArgvTest, SingleQuotedStretchesBecomeDoubleQuoted) {
  // Only quotes that delimit a single-quoted stretch change. A double quote inside such a stretch
  // gains a backslash unless it already has one, single quotes within double quotes stay, and an
  // unclosed stretch gets no closing quote.
  const struct {
    const char *text;
    const char *converted;
  } cases[] = {
      {"echo 'say \"hi\"'", "echo \"say \\\"hi\\\"\""},
      {"'a' \"b\" 'c'", "\"a\" \"b\" \"c\""},
      {"\"it's\" 'x'", "\"it's\" \"x\""},
      {"it\\'s 'a\\'b'", "it\\'s \"a\\'b\""},
      {"'a\\\"b'", "\"a\\\"b\""},
      {"'unclosed \"x", "\"unclosed \\\"x"},
      {"ends with \\", "ends with \\"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char *converted = ut_convert_single_quotes(c.text);
    EXPECT_STREQ(converted, c.converted) << c.text;
    gen_free_hook(converted);
  }
  EXPECT_EQ(ut_convert_single_quotes(NULL), nullptr);
}

TEST(UTArgvTest, CountingDoubleQuotes) {
  // The quote behind the backslash counts as well, which makes three.
  EXPECT_EQ(ut_count_double_quotes("a\"b\"c\\\""), 3u);
  EXPECT_EQ(ut_count_double_quotes("'single'"), 0u);
  EXPECT_EQ(ut_count_double_quotes(NULL), 0u);
}

// A vector of copies, with its count.
struct Argv {
  explicit Argv(const char *line) { argv = ut_split_command_line(line, &argc, false, false); }
  // Frees whatever vector argv points to by now, since an insertion may have replaced the one the
  // constructor stored.
  ~Argv() { ut_free_argv(argv); }
  Strings strings() { return strings_of(argv, argc); }
  char **argv;
  int argc = 0;
};

TEST(UTArgvTest, InsertingAndRemovingEntries) {
  Argv v("a b c");
  // An index equal to the count appends, while 9 and -1 lie outside the vector and change nothing.
  ut_argv_insert(&v.argv, &v.argc, 3, "d");
  ut_argv_insert(&v.argv, &v.argc, 0, "z");
  ut_argv_insert(&v.argv, &v.argc, 9, "out of range");
  ut_argv_insert(&v.argv, &v.argc, -1, "out of range");
  EXPECT_EQ(v.strings(), (Strings{"z", "a", "b", "c", "d"}));
  const char *more[] = {"m1", "m2", NULL};
  ut_argv_insert_array(&v.argv, &v.argc, 2, more);
  EXPECT_EQ(v.strings(), (Strings{"z", "a", "m1", "m2", "b", "c", "d"}));
  EXPECT_TRUE(ut_argv_remove(&v.argv, &v.argc, "m1"));
  EXPECT_FALSE(ut_argv_remove(&v.argv, &v.argc, "m1"));
  EXPECT_FALSE(ut_argv_remove(&v.argv, &v.argc, NULL));
  // The pointer is saved first, because the vector no longer holds it after the removal.
  char *kept = v.argv[0];
  ut_argv_remove_at(&v.argv, &v.argc, 0);
  ut_argv_remove_at(&v.argv, &v.argc, 99);
  // The removed entry is the caller's now.
  EXPECT_STREQ(kept, "z");
  gen_free_hook(kept);
  EXPECT_EQ(v.strings(), (Strings{"a", "m2", "b", "c", "d"}));
  // Takes the address of the entry rather than the string, so the entry can be made to point to a
  // longer one.
  ut_argv_prefix_dash(&v.argv[1]);
  EXPECT_EQ(v.strings(), (Strings{"a", "-m2", "b", "c", "d"}));
  char **copy = ut_dup_argv(v.argv, 2);
  EXPECT_EQ(strings_of(copy, 2), (Strings{"a", "-m2"}));
  ut_free_argv(copy);
}

TEST(UTArgvTest, TakingAnOptionAndItsValue) {
  Argv v("prog -o out.txt in.c -o");
  // Removes the first "-o" together with the word after it. That word then belongs to the caller,
  // who frees it below.
  char *value = ut_argv_take_option(&v.argv, &v.argc, "-o");
  EXPECT_STREQ(value, "out.txt");
  EXPECT_EQ(v.strings(), (Strings{"prog", "in.c", "-o"}));
  // The last "-o" has no value after it.
  EXPECT_EQ(ut_argv_take_option(&v.argv, &v.argc, "-o"), nullptr);
  EXPECT_EQ(ut_argv_take_option(&v.argv, &v.argc, NULL), nullptr);
  gen_free_hook(value);
}

}  // namespace
