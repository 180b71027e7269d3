/*
 * Tests how a command line is split into names and values, how values are read back with defaults,
 * and how a command word is looked up in chained tables and its handler run on the parsed list.
 * The ArgList fixture gives each of its tests a fresh list and frees it afterwards. In the
 * dispatch tests the handlers pass what they receive to record, which stores it in the Seen object
 * handed through as the user pointer. A parse error stays in the list as status and text, and
 * gen_runcommand returns it through the reply.
 */
#include "gen_arglist.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_string.h"
#include "output_capture.h"
#include "taken_text.h"

namespace {

struct Pair {
  std::string name;
  const char *value;  // nullptr for a flag
};

class ArgList : public ::testing::Test {
 protected:
  void SetUp() override { gen_arglist_init(&list_, nullptr, -1, nullptr); }
  void TearDown() override { gen_arglist_free(&list_); }

  // The ASSERT leaves only this helper, not the calling test: a wrong count ends the comparison
  // before pairs is read out of range, and the test then goes on.
  void expect_pairs(const std::vector<Pair> &expected) {
    ASSERT_EQ(list_.count, (int)expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(list_.pairs[i].name, expected[i].name);
      if (expected[i].value == nullptr)
        EXPECT_EQ(list_.pairs[i].value, nullptr) << expected[i].name;
      else
        EXPECT_STREQ(list_.pairs[i].value, expected[i].value) << expected[i].name;
    }
  }

  gen_arglist list_;
};

TEST(ArgListInit, AddsQuoteSpaceAndTabWhereMissing) {
  // A length of -1 takes the whole text. With 2, only the comma and the space of the third text
  // count: its quote lies past the limit but is added back as missing, followed by the tab, and
  // the x is dropped.
  const struct {
    const char *delims;
    int n;
    const char *expected;
  } cases[] = {
      {",", -1, ",\" \t"}, {"\t,", -1, "\t,\" "}, {", \"x", 2, ", \"\t"}, {nullptr, -1, "\" \t"}};
  for (const auto &c : cases) {
    gen_arglist list;
    gen_arglist_init(&list, c.delims, c.n, nullptr);
    EXPECT_STREQ(list.delims, c.expected);
    EXPECT_EQ(list.ndelims, (int)strlen(c.expected));
    EXPECT_EQ(list.status, 1);
    gen_arglist_free(&list);
    EXPECT_EQ(list.delims, nullptr);
  }
}

TEST_F(ArgList, NamesTakeValuesFlagsStandAlone) {
  EXPECT_EQ(gen_arglist_parse(&list_, "-v -n 3 -name \"a \\\"b\\\"\" -x -5 -a -b"), 1);
  expect_pairs({{"-v", nullptr},
                {"-n", "3"},
                {"-name", "a \"b\""},
                {"-x", "-5"},
                {"-a", nullptr},
                {"-b", nullptr}});
  // Starts as true so that the false expected for -v proves that the call writes it.
  bool has_value = true;
  EXPECT_TRUE(gen_arglist_has(&list_, "-v", &has_value));
  EXPECT_FALSE(has_value);
  EXPECT_TRUE(gen_arglist_has(&list_, "-n", &has_value));
  EXPECT_TRUE(has_value);
  EXPECT_FALSE(gen_arglist_has(&list_, "-N", nullptr));
  EXPECT_EQ(gen_arglist_getint(&list_, "-n", 7), 3);
  // A flag is present but has no number, so the integer getter falls back to its default. The
  // string getter differs: it gives null for a flag and the default only for an absent name.
  EXPECT_EQ(gen_arglist_getint(&list_, "-v", 7), 7);
  EXPECT_EQ(gen_arglist_getint(&list_, "-x", 7), -5);
  EXPECT_EQ(gen_arglist_getint64(&list_, "-missing", 9), 9u);
  EXPECT_STREQ(gen_arglist_getstr(&list_, "-name", "d"), "a \"b\"");
  EXPECT_EQ(gen_arglist_getstr(&list_, "-v", "d"), nullptr);
  EXPECT_STREQ(gen_arglist_getstr(&list_, "-missing", "d"), "d");
  EXPECT_EQ(gen_arglist_errortext(&list_), nullptr);
}

TEST_F(ArgList, LargeCountsAndSixtyFourBitValues) {
  std::string text;
  for (int i = 0; i < 25; i++) text += " -k" + std::to_string(i) + " " + std::to_string(i);
  // This value needs 33 bits; cut to 32 it would come back as 0x23456789.
  text += " -big 0x123456789";
  EXPECT_EQ(gen_arglist_parse(&list_, text.c_str()), 1);
  EXPECT_EQ(list_.count, 26);
  EXPECT_EQ(gen_arglist_getint(&list_, "-k24", -1), 24);
  EXPECT_EQ(gen_arglist_getint64(&list_, "-big", 0), 0x123456789ull);
}

TEST_F(ArgList, ValueWithoutNameStopsWithAnError) {
  // The 1 goes to -a, so the 3 has no name to belong to. Parsing stops there: the pair before it
  // is kept and -b is not added.
  EXPECT_EQ(gen_arglist_parse(&list_, "-a 1 3 -b 2"), 0);
  EXPECT_EQ(list_.status, 0);
  expect_pairs({{"-a", "1"}});
  EXPECT_STREQ(list_.error, "Expect an argument name but got 3.\n");
  EXPECT_EQ(take_text(gen_arglist_errortext(&list_)),
            "-error \"Expect an argument name but got 3.\n\"");
  list_.reply = gen_strdup(" more");
  EXPECT_EQ(take_text(gen_arglist_errortext(&list_)),
            "-error \"Expect an argument name but got 3.\n\" more");
}

TEST_F(ArgList, ParseTextStartsAFreshList) {
  gen_arglist_add(&list_, "-old", "1");
  EXPECT_EQ(gen_arglist_parsetext(&list_, ";", -1, "-a 1"), 1);
  expect_pairs({{"-a", "1"}});
  EXPECT_STREQ(list_.delims, ";\" \t");
}

// Handlers record what they saw.
struct Seen {
  std::string command;
  std::vector<Pair> pairs;
  std::string names;
};

// Flattens the list into text such as "-v=<flag>;-n=3;", so one comparison covers names, values
// and order. The user pointer must be a Seen, so a run with a null one must not reach a handler.
int record(const char *command, gen_arglist *list, void *user) {
  Seen *seen = static_cast<Seen *>(user);
  seen->command = command;
  for (int i = 0; i < list->count; i++)
    seen->names += std::string(list->pairs[i].name) + "=" +
                   (list->pairs[i].value ? list->pairs[i].value : "<flag>") + ";";
  return 1;
}
int show(gen_arglist *list, void *user) { return record("show", list, user); }
int base(gen_arglist *list, void *user) { return record("base", list, user); }
// Returns 1 but sets the status to 5, and the dispatch test expects 5: the status in the list
// outweighs the return value of the handler.
int failing(gen_arglist *list, void *user) {
  record("failing", list, user);
  list->status = 5;
  return 1;
}

// Both tables have a "show", but this one runs base, which would record "base". The expected
// "show" therefore proves that the child table is searched before its parent.
const gen_cmdentry parent_entries[] = {{"base", base}, {"show", base}, {nullptr, nullptr}};
const gen_cmdtable parent_table = {nullptr, parent_entries};
const gen_cmdentry child_entries[] = {{"show", show}, {"failing", failing}, {nullptr, nullptr}};
const gen_cmdtable child_table = {&parent_table, child_entries};

TEST(RunCommand, DispatchesThroughTheTableChain) {
  const struct {
    const char *line;
    int result;
    const char *command;
    const char *names;
  } cases[] = {
      {"show -v -n 3 -name \"a b\"", 1, "show", "-v=<flag>;-n=3;-name=a b;"},
      {"  \"show\" -x", 1, "show", "-x=<flag>;"},
      {"base -q", 1, "base", "-q=<flag>;"},
      {"failing", 5, "failing", ""},
  };
  for (const auto &c : cases) {
    Seen seen;
    // Starts non-null so that the later null check proves that the call resets the reply.
    char stale[] = "stale";
    char *reply = stale;
    EXPECT_EQ(gen_runcommand(nullptr, &child_table, nullptr, -1, nullptr, &seen, c.line, &reply),
              c.result)
        << c.line;
    EXPECT_EQ(seen.command, c.command);
    EXPECT_EQ(seen.names, c.names);
    EXPECT_EQ(reply, nullptr);
  }
  EXPECT_EQ(gen_cmdtable_lookup(&child_table, "nothing"), nullptr);
  EXPECT_EQ(gen_cmdtable_lookup(nullptr, "show"), nullptr);
}

TEST(RunCommand, ParseErrorsStillRunTheHandlerAndComeBackAsReply) {
  Seen seen;
  gen_arglist list;
  gen_arglist_init(&list, nullptr, -1, nullptr);
  char *reply = nullptr;
  // The caller's own list is passed here so that its status can still be read after the run. The
  // handler's 1 does not hide the parse error: the result is 0.
  EXPECT_EQ(gen_runcommand(&list, &child_table, nullptr, -1, nullptr, &seen, "show 3", &reply), 0);
  EXPECT_EQ(seen.command, "show");
  EXPECT_EQ(take_text(reply), "-error \"Expect an argument name but got 3.\n\"");
  EXPECT_EQ(list.status, 0);
  gen_arglist_free(&list);
}

struct NotFound {
  int calls = 0;
  std::string message;
  std::string rest;
};

TEST(RunCommand, UnknownWordsGoToTheCallbackOrAreReported) {
  // Static, so that the lambda can use it without a capture; the callback's arguments include no
  // user pointer to carry it.
  static NotFound found;
  auto callback = [](gen_arglist *, const char *message, const char *rest) {
    found.calls++;
    found.message = message;
    found.rest = rest;
  };
  EXPECT_EQ(
      gen_runcommand(nullptr, &child_table, nullptr, -1, callback, nullptr, "nope -a 1", nullptr),
      0);
  EXPECT_EQ(found.calls, 1);
  EXPECT_EQ(found.message, "Unknown command \"nope\".\n");
  EXPECT_EQ(found.rest, "-a 1");

  OutputCapture capture;
  EXPECT_EQ(gen_runcommand(nullptr, &child_table, nullptr, -1, nullptr, nullptr, "nope", nullptr),
            0);
  EXPECT_EQ(capture.joined(), "3:Unknown command \"nope\".\n");
  // An empty line and a missing table both give 0 silently: the counts below still show just the
  // one callback and the one message from before.
  EXPECT_EQ(gen_runcommand(nullptr, &child_table, nullptr, -1, nullptr, nullptr, "", nullptr), 0);
  EXPECT_EQ(gen_runcommand(nullptr, nullptr, nullptr, -1, nullptr, nullptr, "show", nullptr), 0);
  EXPECT_EQ(found.calls, 1);
  EXPECT_EQ(capture.messages().size(), 1u);
}

}  // namespace
