/*
 * Checks which lines a simple_preprocessor with '%' as its directive character lets through, and
 * what it reports. Table tests feed lists of lines to run(), which returns the visible plain lines
 * and the captured messages as one string, so both the choice of branch and the exact wording are
 * compared. The later tests drive a preprocessor object directly, to look at its macro lookup, its
 * pending include and its path limits. Macros come from the object itself, from a parent table or
 * from client callbacks, and the tests set up whichever of these they need.
 */
#include "ut_attrpreproc.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "output_capture.h"
#include "ut_attrclient.h"

namespace {

struct Outcome {
  std::string passed;    // the plain lines let through, joined by ','
  std::string messages;  // "code:text" one after the other
};

// Feeds the lines to a preprocessor: directives to it, the others through
// when it does not skip. The preprocessor is deleted at the end.
Outcome run(const std::vector<std::string> &lines, MacroTable *parent = nullptr, AttrClient *client = nullptr) {
  Outcome r;
  OutputCapture capture;
  {
    simple_preprocessor *pp = simple_preprocessor::create('%', parent, client);
    for (const std::string &line : lines) {
      // The first character alone decides, so an indented "%if" would count as a plain line. An
      // empty line is also plain and adds just a comma.
      if (line[0] == '%') pp->process_directive(line.c_str());
      else if (!pp->is_skipping()) r.passed += line + ",";
    }
    // An %if left open can only be reported once the input has ended, which is here. The deletion
    // must therefore come before capture.joined(), or the "unclosed if" message would be missing
    // from the outcome.
    delete pp;
  }
  r.messages = capture.joined();
  return r;
}

// A case needs at least one line, because the trace text is built from lines[0] and lines.back().
struct Case {
  std::vector<std::string> lines;
  const char *passed;
  const char *messages;
};

// The first true branch of a chain wins, so later conditions cannot show their lines. Inside a
// skipped block nested conditions are not evaluated, %define has no effect and %error stays
// silent, but an unknown directive is still reported.
TEST(AttrPreprocTest, DirectivesAndNesting) {
  // Subtraction groups from the right: 8 - 4 - 2 is 8 - (4 - 2) = 6. Comparison is unsigned, so -1
  // > 0 holds. There is no '*': "2 * 3" is a parse error, and the condition then counts as false.
  // Undefined names are reported only where their value is needed, so "0 && UNDEF" and the
  // unchosen side of "?:" give no message. A macro's value is evaluated as an expression of its
  // own: A is "B + 1", and B, though defined later, is 2, which makes A 3. Message codes are 3 for
  // errors, 4 for %warning, 5 for %info and %echo.
  const Case cases[] = {
      {{"%if 0", "L1", "%elif 1", "L2", "%else", "L3", "%endif"}, "L2,", ""},
      {{"%if 1", "L1", "%elsif 1", "L2", "%elseif 1", "L3", "%else", "L4", "%endif"}, "L1,", ""},
      {{"%if 0", "%if 1", "L1", "%else", "L2", "%endif", "%endif", "L3"}, "L3,", ""},
      {{"%if 0", "%if 1", "%elif UNDEF", "%endif", "%elif 1", "L", "%endif"}, "L,", ""},
      {{"%ifdef X extra", "L", "%endif"}, "", "3:Unexpected token(s): extra\n"},
      {{"%define X", "%ifdef X", "L", "%endif"}, "L,", ""},
      {{"%define X 1", "%undef X", "%ifdef X", "L", "%endif"}, "", ""},
      {{"%undef X more"}, "", "3:Unexpected token(s): more\n"},
      {{"%eval N 3 + 4", "%if N == 7", "L", "%endif"}, "L,", ""},
      {{"%define A B + 1", "%define B 2", "%if A == 3", "L", "%endif"}, "L,", ""},
      {{"%define C 5 # five", "%if C == 5", "L", "%endif"}, "L,", ""},
      {{"%define A A", "%if A", "L", "%endif"}, "",
       "3:parse error: infinite recursion3:parse error: near: \"A\""},
      {{"%if UNDEF", "L", "%endif"}, "", "3:macro not defined(UNDEF) ..."},
      {{"%if 1 ? 2 : UNDEF", "L", "%endif"}, "L,", ""},
      {{"%if 0 ? UNDEF : 5", "L", "%endif"}, "L,", ""},
      {{"%if 0 && UNDEF", "L", "%endif"}, "", ""},
      {{"%if 0", "%if UNDEF", "%endif", "%endif"}, "", ""},
      {{"%if 8 - 4 - 2 == 6", "L", "%endif"}, "L,", ""},
      {{"%if -1 > 0", "L", "%endif"}, "L,", ""},
      {{"%if 2 * 3", "L", "%endif"}, "", "3:parse error: near: \"2 * 3\""},
      {{"%if 1", "L"}, "L,", "3:unclosed if or ifdef, opened on line:\n\t\"%if 1\"."},
      {{"%else"}, "", "3:unexpected directive: else"},
      {{"%endif"}, "", "3:unexpected directive: endif"},
      {{"%elif 1"}, "", "3:unexpected directive: elif"},
      {{"%if 0", "%else", "%else", "%endif"}, "", "3:unexpected directive: else"},
      // An elif after the else is reported, and the lines after it are
      // hidden: the choice was made.
      {{"%if 0", "%else", "L1", "%elif 1", "L2", "%endif", "L3"}, "L1,L3,", "3:unexpected directive: elif"},
      {{"%if 1", "%else", "%elif 1", "L", "%endif"}, "", "3:unexpected directive: elif"},
      {{"%bogus x"}, "", "3:illegal directive: \"%bogus x\""},
      {{"%if 0", "%bogus", "%define X 1", "%endif", "%ifdef X", "L", "%endif"}, "",
       "3:illegal directive: \"%bogus\""},
      {{"%  define  X  1 2  ", "%if streq(X, \"1 2\")", "L", "%endif"}, "L,", ""},
      {{"%info hello", "%echo there"}, "", "5: hello5: there"},
      {{"%warning careful", "%error bad", "L"}, "L,", "4: careful3: bad"},
      {{"%if 0", "%error hidden", "%endif"}, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines[0] + " / " + c.lines.back());
    Outcome r = run(c.lines);
    EXPECT_EQ(c.passed, r.passed);
    EXPECT_EQ(c.messages, r.messages);
  }
}

// One expression tells at most eight messages about its names and
// functions, then says that it leaves the rest out: its macros may name the
// same undefined macro again and again.
TEST(AttrPreprocTest, AnExpressionTellsAtMostEightMessagesOfItsNames) {
  // The condition sums twenty undefined macros, U0 to U19. The names U0 to U7 are reported, then a
  // single closing message stands for the other twelve.
  std::string condition = "%if U0", told;
  for (int i = 1; i < 20; i++) condition += " + U" + std::to_string(i);
  for (int i = 0; i < 8; i++) told += "3:macro not defined(U" + std::to_string(i) + ") ...";
  told += "3:further messages of this expression left out";
  // The second %if has three faults of its own and reports all three, which shows that the count
  // starts again with each expression.
  Outcome r = run({condition, "L", "%endif", "%if U20 + nofunc() + U21", "%endif"});
  EXPECT_EQ(r.messages, told + "3:macro not defined(U20) ...3:unknown function: nofunc3:macro not defined(U21) ...");
}

// streq and strpref compare their first argument with the ones after it, and one match is enough:
// "linux" starts with "li". An undefined first argument is reported, while an undefined later one,
// such as win32, is taken as plain text. definedtoval compares numbers, so 16 equals 0x10, and an
// undefined macro makes it false without a message.
TEST(AttrPreprocTest, Functions) {
  const Case cases[] = {
      {{"%define OS linux", "%if streq(OS, win32, linux)", "L", "%endif"}, "L,", ""},
      {{"%define OS linux", "%define W linux", "%if streq(OS, W)", "L", "%endif"}, "L,", ""},
      {{"%define OS linux", "%if strpref(OS, win, li)", "L", "%endif"}, "L,", ""},
      {{"%if streq(OS)", "%endif"}, "", "3:too few arguments streq"},
      {{"%if streq(NOPE, x)", "%endif"}, "", "3:macro not defined(NOPE) ..."},
      {{"%if defined(X, Y)", "%endif"}, "", "3:too many arguments defined"},
      {{"%if defined()", "%endif"}, "", "3:too few arguments defined"},
      {{"%if nofn(1)", "%endif"}, "", "3:unknown function: nofn"},
      {{"%define N 16", "%if definedtoval(N, 0x10) && !defined_to_val(M, 0)", "L", "%endif"}, "L,", ""},
      {{"%define E", "%define F x", "%if !notempty(E) && notempty(F)", "L", "%endif"}, "L,", ""},
      {{"%if env(HOME_NUMBER) == 12 && eval_cmd(\"count\") == 3", "L", "%endif"}, "L,", ""},
  };
  // The fourth callback answers env() and returns null for names that do not begin with 'H'. The
  // fifth answers eval_cmd() and returns a fresh gen_strdup copy, not a literal. Both results are
  // text that the expression then uses as numbers, 12 and 3.
  AttrClient client;
  client.setCallbacks(
      nullptr, nullptr, nullptr, [](void *, const char *name) { return name[0] == 'H' ? "12" : (const char *)nullptr; },
      [](void *, const char *command) { return gen_strdup(strcmp(command, "count") == 0 ? "3" : "0"); }, nullptr,
      nullptr, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines.back());
    Outcome r = run(c.lines, nullptr, &client);
    EXPECT_EQ(c.passed, r.passed);
    EXPECT_EQ(c.messages, r.messages);
  }
}

// The object's own definition of O hides the parent's, and P is found in the parent.
TEST(AttrPreprocTest, MacroSources) {
  MacroTable parent;
  parent.define("P", "parent");
  parent.define("O", "parent");
  AttrClient client;
  // The third callback says whether a name is defined and the fourth gives its value. For "Client"
  // the first says yes and the second returns null, so the lookup yields an empty string. A null
  // result is kept for names unknown everywhere, such as "x".
  client.setCallbacks(nullptr, nullptr, [](void *, const char *name) { return name[0] == 'C'; },
                      [](void *, const char *) { return (const char *)nullptr; }, nullptr, nullptr, nullptr, nullptr);
  simple_preprocessor pp('%', &parent, &client);
  pp.define_macro("O", "own");
  EXPECT_STREQ("own", pp.lookup_macro("O", 0));
  EXPECT_STREQ("parent", pp.lookup_macro("P", 0));
  EXPECT_STREQ("", pp.lookup_macro("Client", 0));
  EXPECT_EQ(nullptr, pp.lookup_macro("x", 0));
  UTString name("P");
  EXPECT_STREQ("parent", pp.lookup_macro_str(&name, 0));
  // Finding P through the parent does not copy it into the object's own table.
  EXPECT_EQ(nullptr, pp.macro_table()->lookup("P"));
}

// An accepted include is not opened by the preprocessor. It is left pending with its path, for the
// caller to fetch. Text after the closing quote is ignored, while a bare or empty path is refused
// as an illegal directive.
TEST(AttrPreprocTest, Includes) {
  struct Include {
    const char *line;
    const char *path;  // NULL: illegal
    bool many;
  };
  const Include includes[] = {
      {"%include <defs.udb>", "defs.udb", false},
      {"%include \"defs.udb\" trailing", "defs.udb", false},
      {"%include \"a\"", "a", false},
      {"%include_many \"conf/*.udb\"", "conf/*.udb", true},
      {"%include defs.udb", nullptr, false},
      {"%include \"\"", nullptr, false},
  };
  for (const Include &inc : includes) {
    SCOPED_TRACE(inc.line);
    simple_preprocessor pp('%', nullptr, nullptr);
    OutputCapture capture;
    EXPECT_EQ(inc.path != nullptr, pp.process_directive(inc.line));
    EXPECT_EQ(inc.path != nullptr, pp.include_pending());
    if (inc.path) {
      EXPECT_STREQ(inc.path, pp.include_path());
      EXPECT_EQ(inc.many, pp.include_is_many());
    } else {
      EXPECT_EQ(std::string("3:illegal directive: \"") + inc.line + "\"", capture.joined());
    }
    // The next directive clears the pending include, so a caller has to read the path before it
    // goes on.
    pp.process_directive("%define X 1");
    EXPECT_FALSE(pp.include_pending());
  }
}

TEST(AttrPreprocTest, DirectoryMacrosInPaths) {
  // attr_install_dirs is global and must be put back before the test ends. The checks up to that
  // point are EXPECTs, because a failing ASSERT would return early and leave the replacement in
  // place for other tests.
  AttrInstallDirs saved = attr_install_dirs;
  attr_install_dirs.installDir = [](int kind) { return kind == 1 ? "/ide" : kind == 2 ? "/tools" : nullptr; };
  struct Path {
    const char *in;
    const char *out;
  };
  // Values are expanded again: ${X} becomes "${__DIR__}/x" and then "/d/x". A reference with no
  // value stays as written, and so does __TARGET_DIR__, for which installDir returns null here.
  // _KORVO_DIR is replaced with or without braces.
  const Path paths[] = {
      {"${__DIR__}/a", "/d/a"},
      {"${X}/b", "/d/x/b"},
      {"${U}/c", "${U}/c"},
      {"${__TOOLS_DIR__}/t", "/tools/t"},
      {"_KORVO_DIR/k and ${_KORVO_DIR}", "/ide/k and /ide"},
      {"${__TARGET_DIR__}/x", "${__TARGET_DIR__}/x"},
      {"${Y}${Y}", "yy"},
  };
  simple_preprocessor pp('%', nullptr, nullptr);
  pp.define_macro("__DIR__", "/d");
  pp.define_macro("X", "${__DIR__}/x");
  pp.define_macro("Y", "y");
  for (const Path &p : paths) {
    // The argument is a heap copy and only the returned string is freed here.
    char *out = pp.substitute_dirs(gen_strdup(p.in));
    EXPECT_STREQ(p.out, out) << p.in;
    gen_free_hook(out);
  }
  attr_install_dirs = saved;
  EXPECT_STREQ("", pp.limit_exceeded());
  // S contains itself, so its expansion would never end without a limit on depth.
  pp.define_macro("S", "a${S}");
  char *out = pp.substitute_dirs(gen_strdup("${S}"));
  gen_free_hook(out);
  EXPECT_STREQ("macros in a path nested too deeply", pp.limit_exceeded());
  // D0 has 16 characters and each further macro is twice the one before, so ${D14} would be 16 *
  // 2^14 = 262144 characters long. The limit reported is the length of the path, not the depth of
  // its macros.
  std::string doubling = "%define D0 xxxxxxxxxxxxxxxx";
  pp.process_directive(doubling.c_str());
  for (int i = 1; i <= 14; i++) {
    std::string line = "%define D" + std::to_string(i) + " ${D" + std::to_string(i - 1) + "}${D" +
                       std::to_string(i - 1) + "}";
    pp.process_directive(line.c_str());
  }
  // Keeps whatever the refused includes print out of the test output. The checks look at
  // limit_exceeded() alone.
  OutputCapture capture;
  pp.process_directive("%include \"${D14}\"");
  EXPECT_STREQ("a path grew too long through its macros", pp.limit_exceeded());
  // Many references at once are measured before the path is built.
  pp.define_macro("BIG", std::string(60000, 'b').c_str());
  pp.process_directive(("%include \"" + std::string("${BIG}${BIG}") + "\"").c_str());
  EXPECT_STREQ("a path grew too long through its macros", pp.limit_exceeded());
  std::string many = "%include \"";
  // This makes 1001 references of one character each. The finished path would be short, so it is
  // the number of references that gets refused.
  for (int i = 0; i <= 1000; i++) {
    pp.define_macro(("N" + std::to_string(i)).c_str(), "n");
    many += "${N" + std::to_string(i) + "}";
  }
  pp.process_directive((many + "\"").c_str());
  EXPECT_STREQ("too many macros in a path", pp.limit_exceeded());
}

TEST(AttrPreprocTest, FileExists) {
  char dir[] = "/tmp/attrppXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string file = std::string(dir) + "/here";
  FILE *f = fopen(file.c_str(), "w");
  fclose(f);
  std::string define = std::string("%define __DIR__ ") + dir;
  // The path is quoted, yet ${__DIR__} inside it is expanded, and both spellings of the function
  // work. The second group sits under "%if 0", where even a true nested condition must not show M.
  Outcome r = run({define, "%if fileexists(\"${__DIR__}/here\") && !file_exists(\"${__DIR__}/gone\")", "L", "%endif",
               "%if 0", "%if fileexists(\"${__DIR__}/here\")", "M", "%endif", "%endif"});
  EXPECT_EQ("L,", r.passed);
  EXPECT_EQ("", r.messages);
  // The file has to go first, since rmdir fails on a directory that is not empty.
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
