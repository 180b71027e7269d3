/*
 * Checks the integer expression evaluator with fixed expressions, with inputs that run into its
 * limits, with failures inside large texts, and with 2000 generated expressions that the C
 * preprocessor judges. The evaluator asks a client for the value of names and for function calls;
 * StubClient answers from a map and logs what it was asked. A failed expression evaluates to 0,
 * which is also a valid result, so the tests look at the messages too. These are collected by an
 * OutputCapture that is created before the evaluation starts.
 */
#include "ut_attreval.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "output_capture.h"

namespace {

class StubClient : public ut_simple_integer_evaluator_client_interface {
 public:
  std::map<std::string, std::string> macros;
  std::string calls;

  // The returned pointer leads into the map, so the entry must stay unchanged while the evaluator
  // uses the text. A name that is not in the map gives NULL.
  const char *identifier_value(const char *name, u8 skipping) override {
    calls += std::string("id:") + name + (skipping ? "(skip)" : "") + ";";
    auto found = macros.find(name);
    return found == macros.end() ? nullptr : found->second.c_str();
  }

  // Logs each argument with a '|' behind it, so that an empty argument would still be visible. The
  // fixed 42 makes a result that came from a call easy to tell from 0.
  u32 call_function(const char *name, i32 argc, char **argv, u8 skipping) override {
    calls += std::string(name) + "(";
    for (i32 i = 0; i < argc; i++) calls += std::string(argv[i]) + "|";
    calls += skipping ? ")skip;" : ");";
    return 42;
  }
};

struct Case {
  const char *text;
  u32 value;
  const char *messages;  // all messages, "code:text" one after the other
};

TEST(AttrEvalTest, Expressions) {
  // Since one level groups to the right, 8 - 4 - 2 is 8 - (4 - 2) = 6 and 16 >> 2 >> 1 is 16 >> 1
  // = 8. A shift count wraps at 32, so 1 << 33 is 1 << 1 = 2. An empty macro counts as 0, and
  // evaluation stops without an error at an unmatched ')'. In a part that is skipped, names are
  // not looked up at all, but functions are still called with the skipping flag set.
  const Case cases[] = {
      // Operators of one level group to the right.
      {"8 - 4 - 2", 6, ""},
      {"8 - 4 + 2", 2, ""},
      {"16 >> 2 >> 1", 8, ""},
      // Unsigned 32-bit arithmetic.
      {"-1 > 0", 1, ""},
      {"0 - 1", 0xFFFFFFFFu, ""},
      {"1 << 33", 2, ""},
      {"4294967295 + 2", 1, ""},
      {"1 + 2 == 3 && 4 < 5", 1, ""},
      {"1 | 6 ^ 3 & 2", 5, ""},
      {"3 , 4", 4, ""},
      {"!0 + !7 + +5 + -(1) + 1", 6, ""},
      {"(1 ? 0 : 9) ? 7 : 8", 8, ""},
      {"1 ? 2 : UNDEF", 2, ""},
      {"0 ? UNDEF : 5", 5, ""},
      {"0 && UNDEF", 0, ""},
      {"1 || UNDEF", 1, ""},
      {"A == 3", 1, ""},
      {"EMPTY + 1", 1, ""},
      {"UNDEF + 1", 1, "id:UNDEF;"},
      {"1 ) 5", 1, ""},
      {"2 * 3", 0, "3:parse error: near: \"2 * 3\""},
      {"1 = 2", 0, "3:parse error: near: \"1 = 2\""},
      {"1 2", 0, "3:parse error: near: \"1 2\""},
      {"1 ? 2", 0, "3:parse error: near: \"? 2\""},
      {"(1", 0, "3:parse error: near: \"(1\""},
      {"SELF", 0, "3:parse error: infinite recursion3:parse error: near: \"SELF\""},
      {"f(a, \"s\\n\", 0x10)", 42, "f(a|s\n|16|);"},
      {"0 && f(1)", 0, "f(1|)skip;"},
      {"f()", 42, "f();"},
      {"f(1,2,3,4,5,6,7,8,9,10,11,12,13)", 0,
       "3:parse error: too many arguments3:parse error: near: \"f(1,2,3,4,5,6,7,8,9,10,11,12,13)\""},
      {"f(1 + 2)", 0, "3:parse error: near: \"f(1 + 2)\""},
      // A ',' in an argument list must be followed by another argument.
      {"f(a,)", 0, "3:parse error: near: \"f(a,)\""},
      {"f(a, b ,) + 1", 0, "3:parse error: near: \"f(a, b ,) + 1\""},
      {"f(,a)", 0, "3:parse error: near: \"f(,a)\""},
      {"f(a,,b)", 0, "3:parse error: near: \"f(a,,b)\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A new client for each row, so the log holds the calls of that row alone.
    StubClient client;
    // A leads to B, so "A == 3" needs two lookups: B + 1 is 2 + 1 = 3. SELF names itself and has
    // to be caught as a recursion.
    client.macros = {{"A", "B + 1"}, {"B", "2"}, {"EMPTY", ""}, {"SELF", "SELF"}};
    ut_simple_integer_evaluator evaluator(&client);
    OutputCapture capture;
    EXPECT_EQ(c.value, evaluator.evaluate(c.text, 0));
    std::string seen = capture.joined();
    // Identifier lookups of the named macros are expected; report others.
    for (std::string name : {"id:A;", "id:B;", "id:EMPTY;", "id:SELF;"}) {
      size_t at;
      while ((at = client.calls.find(name)) != std::string::npos) client.calls.erase(at, name.size());
    }
    // The evaluator's own messages come first and then the remaining log, which is the order used
    // in the table.
    EXPECT_EQ(c.messages, seen + client.calls);
  }
}

TEST(AttrEvalTest, LimitsEndDeepAndExplosiveExpressions) {
  StubClient client;
  std::string chain;
  // Each name leads to the next, a chain of a thousand macros that runs into the nesting limit
  // although every single value is short.
  for (int i = 0; i < 1000; i++) client.macros["C" + std::to_string(i)] = "C" + std::to_string(i + 1);
  client.macros["L0"] = "1";
  // Each level uses the one below twice, so L40 would need 2^40 uses of L0. Its depth is only 40,
  // so the number of macro values has to be limited as well.
  for (int i = 1; i <= 40; i++) client.macros["L" + std::to_string(i)] = "L" + std::to_string(i - 1) + " + L" +
                                                                         std::to_string(i - 1);
  struct Limit {
    std::string text;
    const char *message;
  };
  const Limit limits[] = {
      {std::string(100000, '(') + "1", "3:parse error: expression nested too deeply"},
      {std::string(100000, '!') + "1", "3:parse error: expression nested too deeply"},
      {std::string(100000, '-') + "1", "3:parse error: expression nested too deeply"},
      {"C0", "3:parse error: expression nested too deeply"},
      {"L40", "3:parse error: too many macro values in one expression"},
      // Values are scanned whole, blanks too: five of 1 MiB pass the bytes
      // that one expression may expand.
      {"W + W + W + W + W", "3:parse error: macro values of one expression too long"},
  };
  client.macros["W"] = std::string(1 << 20, ' ') + "1";
  for (const Limit &l : limits) {
    ut_simple_integer_evaluator evaluator(&client);
    OutputCapture capture;
    EXPECT_EQ(0u, evaluator.evaluate(l.text.c_str(), 0));
    EXPECT_EQ(l.message, capture.joined());
    // Tells a limit from an ordinary parse error, for which the text stays empty, as the next test
    // checks.
    EXPECT_STRNE("", evaluator.limit_exceeded());
  }
}

std::string repeated(const std::string &piece, int times) {
  std::string text;
  for (int i = 0; i < times; i++) text += piece;
  return text;
}

// A failure deep inside an expression fails every level around it, each of
// which used to quote the whole rest of the text: the expression is told
// once, with at most 80 characters of the text where it failed, whatever the
// shape and depth of what encloses the failure.
TEST(AttrEvalTest, AFailureIsToldOnceWithABoundedQuote) {
  const std::string tail(10000, 'a');
  // The '@' and 79 letters make the 80 characters that a quote may hold; the dots mark what was
  // cut.
  const std::string told = "3:parse error: near: \"@" + std::string(79, 'a') + "...\"";
  StubClient client;
  // 190 levels stay within the nesting limit, so the failure reported is the '@' itself and not
  // the depth.
  client.macros["DEEP"] = std::string(190, '(') + "@" + tail;
  // X0 is "(X1 aaa...", X1 "(X2 aaa...", and so on down to "@aaa...".
  for (int i = 0; i < 60; i++) client.macros["X" + std::to_string(i)] = "(X" + std::to_string(i + 1) + " " + tail;
  client.macros["X60"] = "@" + tail;
  // R holds S fifty times, and S is R again.
  client.macros["R"] = repeated("S + ", 50) + "S";
  client.macros["S"] = "R";
  // The quote begins where the failing part begins. For the call it is "f(" with 78 letters and
  // for the multiplication "2 * " with 76, so both come to 80 characters.
  const struct {
    const char *shape;
    std::string text, messages;
  } cases[] = {
      {"parentheses", std::string(190, '(') + "@" + tail, told},
      {"unary operators", repeated("-!", 95) + "@" + tail, told},
      {"conditional operators", repeated("1 ? ", 190) + "@" + tail, told},
      {"a macro", "DEEP", told},
      {"a macro used again and again", repeated("DEEP + ", 4) + "DEEP", told},
      {"macros inside macros", "X0", told},
      {"a recursion met again and again", "R", "3:parse error: infinite recursion3:parse error: near: \"R\""},
      {"a call", "f(" + tail + " " + tail + ")", "3:parse error: near: \"f(" + std::string(78, 'a') + "...\""},
      {"one level", "2 * " + tail, "3:parse error: near: \"2 * " + std::string(76, 'a') + "...\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shape);
    ut_simple_integer_evaluator evaluator(&client);
    OutputCapture capture;
    EXPECT_EQ(0u, evaluator.evaluate(c.text.c_str(), 0));
    EXPECT_EQ(c.messages, capture.joined());
    EXPECT_STREQ("", evaluator.limit_exceeded());
  }
}

// Expressions without a chain of one level and without negative values
// mean the same to gcc's preprocessor, which answers whether our value is
// the value.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(unsigned seed) : rng_(seed) {}

  // The text and its level (14 for an operand).
  std::pair<std::string, int> make(int depth) {
    int choice = depth == 0 ? 0 : pick(0, 9);
    if (choice <= 1) return {std::to_string(pick(0, 99)), 14};
    if (choice == 2) return {"(" + make(depth - 1).first + ")", 14};
    // The blank after '+' keeps two unary signs in a row from joining into "++", which a
    // preprocessor reads as one token.
    if (choice == 3) return {(pick(0, 1) ? "!" : "+ ") + operand(make(depth - 1), 13), 14};
    if (choice == 4) {
      // Minimum level 3 puts a conditional within a conditional into parentheses, so its grouping
      // is never left to the parser.
      std::string c = operand(make(depth - 1), 3), a = operand(make(depth - 1), 3), b = operand(make(depth - 1), 3);
      return {c + " ? " + a + " : " + b, 2};
    }
    static const struct {
      const char *op;
      int level;
    } kOps[] = {{"||", 3}, {"&&", 4}, {"|", 5}, {"^", 6},  {"&", 7},  {"==", 8}, {"!=", 8},
                {"<", 9},  {"<=", 9}, {">", 9}, {">=", 9}, {"<<", 10}, {">>", 10}, {"+", 11}};
    // The upper bound is the last index of the 14 operators and has to change with the table.
    // Neither the table nor the unary case has '-', so no value falls below zero.
    const auto &op = kOps[pick(0, 13)];
    // Asking for one level more than the operator's own brackets an operand of equal level: below
    // '+', which is 11, "1 + 2" becomes "(1 + 2)". Left and right grouping then give the same
    // value.
    std::string left = operand(make(depth - 1), op.level + 1);
    // Shift counts stay between 0 and 3. With depth 4 a value reaches at most 99 * 8^4 = 405504,
    // so 32-bit arithmetic and the wider arithmetic of the preprocessor agree.
    std::string right = op.level == 10 ? std::to_string(pick(0, 3)) : operand(make(depth - 1), op.level + 1);
    return {left + " " + op.op + " " + right, op.level};
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  static std::string operand(const std::pair<std::string, int> &e, int minLevel) {
    return e.second < minLevel ? "(" + e.first + ")" : e.first;
  }

  std::mt19937 rng_;
};

TEST(AttrEvalTest, AgreesWithTheCPreprocessor) {
  if (system("cpp --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no cpp";
  StubClient client;
  // One evaluator serves all expressions, which also shows that nothing is carried over from one
  // call to the next.
  ut_simple_integer_evaluator evaluator(&client);
  char path[] = "/tmp/attrevalXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  std::vector<std::string> expressions;
  ExpressionMaker maker(2024);
  for (int i = 0; i < 2000; i++) {
    std::string e = maker.make(4).first;
    expressions.push_back(e);
    // Writes our value into an #if that compares it with the expression. The preprocessor then
    // leaves "ok" or "bad" with the index, from which the expression can be found again.
    fprintf(f, "#if (%s) == %u\nok %d\n#else\nbad %d\n#endif\n", e.c_str(), evaluator.evaluate(e.c_str(), 0), i, i);
  }
  // Closing writes out the buffered rest, which has to be in the file before cpp reads it.
  fclose(f);
  std::string command = std::string("cpp -P -undef ") + path;
  FILE *out = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, out);
  char line[256];
  int ok = 0;
  while (fgets(line, sizeof line, out)) {
    int index;
    if (sscanf(line, "bad %d", &index) == 1) ADD_FAILURE() << expressions[(size_t)index];
    if (strncmp(line, "ok ", 3) == 0) ok++;
  }
  EXPECT_EQ(0, pclose(out));
  unlink(path);
  // Counting the good lines catches blocks that gave no output at all, which the search for "bad"
  // would miss.
  EXPECT_EQ(2000, ok);
}

}  // namespace
