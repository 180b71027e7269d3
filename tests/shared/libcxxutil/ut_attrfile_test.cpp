/*
 * Checks the attribute file parser and writer: statements, values, lists, macros and includes, the
 * limits on nesting and on work, and random trees that are written and read back. Most tests hand
 * a text to parse_text, which stores it as t.udb in a MemFiles and calls parse; the result holds
 * the success flag, the tree as attr_dump prints it and the captured messages. The check helper
 * compares such a result with one row of a table. Tests about directories, pipes and sparse files
 * create real ones in a temporary directory. Many texts end in "y = 2", and whether y reaches the
 * tree tells if the parse went on or stopped.
 */
#include "ut_attrfile.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "attr_memfiles.h"
#include "child_process.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "ut_attrclient.h"

namespace {

// Holds copies, so a result can be examined after the AttrFile that made it is gone.
struct Parsed {
  bool ok;
  std::string tree;
  std::string messages;
};

// Each value is a bit of its own, so options can be combined and tested with '&'.
enum Option { kPlain = 0, kIntLists = 1, kSizeSuffixes = 2, kFlat = 4 };

Parsed parse(MemFiles &files, const char *path, int options = kPlain) {
  AttrFile file("test", files.client(), 1);
  file.setIntLists((options & kIntLists) != 0);
  file.setSizeSuffixes((options & kSizeSuffixes) != 0);
  file.setFlat((options & kFlat) != 0);
  // Created before the parse, since messages are only collected while it exists.
  OutputCapture capture;
  bool ok = file.parseFile(path);
  return {ok, attr_dump(file.root()), capture.joined()};
}

Parsed parse_text(const std::string &text, int options = kPlain) {
  MemFiles files;
  files.add("t.udb", text);
  return parse(files, "t.udb", options);
}

std::string written(AttrFile &file) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buffer, &size);
  EXPECT_TRUE(file.write(f));
  // The buffer and size of a memory stream are only settled once it is flushed or closed, so the
  // stream is closed before the text is copied. The buffer comes from the C library and is
  // released with free.
  fclose(f);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

struct Case {
  const char *text;
  const char *tree;   // the tree, or NULL when the parse fails
  const char *error;  // a text the messages hold ("" for none expected)
};

// An error that ends in '$' must be the last thing in the messages, one without it may stand
// anywhere in them, and an empty one demands that there are no messages.
void check(const Case &c, int options = kPlain) {
  SCOPED_TRACE(c.text);
  Parsed p = parse_text(c.text, options);
  EXPECT_EQ(c.tree != nullptr, p.ok) << p.messages;
  if (c.tree) {
    EXPECT_EQ(c.tree, p.tree);
  }
  std::string error = c.error;
  if (!error.empty() && error.back() == '$') {
    error.pop_back();
    // Taking the smaller length keeps the start from wrapping below zero when the messages are
    // shorter than the error.
    EXPECT_EQ(error, p.messages.substr(p.messages.size() - std::min(p.messages.size(), error.size())));
  } else if (*c.error) {
    EXPECT_NE(p.messages.find(c.error), std::string::npos) << p.messages;
  } else {
    EXPECT_EQ("", p.messages);
  }
}

TEST(AttrFileTest, Statements) {
  // A dotted name keeps its block open to the end of the line: in "a.b = 1; z = 2" z lands in a,
  // but on a line of its own it lands at the root. The dump prints values before child nodes,
  // whatever their order in the text. Blocks of one name are merged while unnamed ones stay apart,
  // and a block still open at the end of the input is accepted.
  const Case cases[] = {
      {"", "{}", ""},
      {"# only a comment\n\n", "{}", ""},
      {"a.b.z = 1", "{a{b{int32:z=1;}}}", ""},
      {"a { b { z = 1 } }", "{a{b{int32:z=1;}}}", ""},
      {"a.b = 1; z = 2", "{a{int32:b=1;int32:z=2;}}", ""},
      {"a.b = 1\nz = 2", "{int32:z=2;a{int32:b=1;}}", ""},
      {"a {\n x = 1\n}\na {\n y = 2\n}\n", "{a{int32:x=1;int32:y=2;}}", ""},
      {"a.b {\nc = 1\n}\nd = 2", "{int32:d=2;a{b{int32:c=1;}}}", ""},
      {"{ x = 1 }\n{ x = 2 }", "{{int32:x=1;}{int32:x=2;}}", ""},
      {"a {\n x = 1", "{a{int32:x=1;}}", ""},
      {"x =\n5", "{int32:x=5;}", ""},
      {"\"a b\" = \"c\"", "{str:a b='c';}", ""},
      {"x = '#1' # note", nullptr, "parse error: the value \"'\" is neither a string, a list, a boolean nor a number"},
      {"x = \"#1\" # note", "{str:x='#1';}", ""},
      {"a = 1 \\\nb = 2", "{int32:a=1;int32:b=2;}", ""},
      {"x = 1; ; y = 2", "{int32:x=1;int32:y=2;}", ""},
      {"}", nullptr, "\"t.udb\", line 1: parse error: unexpected '}'"},
      {"a {\n}\n}", nullptr, "\"t.udb\", line 3: parse error: unexpected '}'"},
      {"= 5", nullptr, "parse error: empty attribute name"},
      {"name", nullptr, "parse error: unexpected end of line"},
      {"ab cd = 1", nullptr, "parse error: unknown operator sequence \"cd\" "},
      {"a ! 1", nullptr, "parse error: unknown operator sequence \"!\" "},
      {"x = 1\ny", nullptr, "\"t.udb\", line 2: parse error: unexpected end of line"},
      // Errors found at the end of the input name the last line read.
      {"x = 1\nv =", nullptr, "\"t.udb\", line 2: parse error: empty attribute value$"},
      {"l = { \"a\"\n", nullptr, "\"t.udb\", line 1: parse error: expected '}'$"},
      {"x = 1\n=", nullptr, "\"t.udb\", line 2: parse error: empty attribute name$"},
  };
  for (const Case &c : cases) check(c);
}

TEST(AttrFileTest, Values) {
  // "+=" joins two strings, adds a second value of the same name for integers, and replaces when
  // the types differ. A number is stored in 32 bits if it fits, signed or unsigned: 4294967295
  // becomes -1, while 4294967296 needs 64. The dump prints 64-bit values unsigned, so -2147483649
  // shows as 2^64 - 2147483649.
  const Case cases[] = {
      {"x = 1\nx += 2", "{int32:x=1;int32:x=2;}", ""},
      {"s = \"ab\"\ns += \"cd\"", "{str:s='abcd';}", ""},
      {"n = 5\nn += \"t\"", "{str:n='t';}", ""},
      {"s = \"a\"\ns = 7", "{int32:s=7;}", ""},
      {"b = False\nc = none\nd = Yesterday\ne = ON\nf = off\ng = TRUE", 
       "{int32:b=0;int32:c=0;int32:d=1;int32:e=1;int32:f=0;int32:g=1;}", ""},
      {"b = falsehood", nullptr,
       "line 1: parse error: the value \"falsehood\" is neither a string, a list, a boolean nor a number$"},
      {"v = -5", "{int32:v=-5;}", ""},
      {"v = - 5", "{int32:v=-5;}", ""},
      {"v = -", nullptr, "parse error: unexpected end of line"},
      {"v = 4294967295", "{int32:v=-1;}", ""},
      {"v = 4294967296", "{int64:v=4294967296;}", ""},
      {"v = 12abc", "{int32:v=12;}", ""},
      {"v = 0x10", "{int32:v=16;}", ""},
      {"v = 010", "{int32:v=8;}", ""},
      {"v = 0x80000000", "{int32:v=-2147483648;}", ""},
      // The width follows the signed value.
      {"v = -2147483648", "{int32:v=-2147483648;}", ""},
      {"v = -2147483649", "{int64:v=18446744071562067967;}", ""},
      {"v = -4294967295", "{int64:v=18446744069414584321;}", ""},
      {"v = -0x100000000", "{int64:v=18446744069414584320;}", ""},
      {"v = 0x1122334455667788", "{int64:v=1234605616436508552;}", ""},
      {"v = abc", nullptr,
       "line 1: parse error: the value \"abc\" is neither a string, a list, a boolean nor a number$"},
      {"v =", nullptr, "parse error: empty attribute value"},
      {"v = \"a\\x41\\101\\n\"", "{str:v='aAA\n';}", ""},
      {"v = \"tab\\there\\\"q\\\"\"", "{str:v='tab\there\"q\"';}", ""},
  };
  for (const Case &c : cases) check(c);
}

TEST(AttrFileTest, Lists) {
  // Line breaks are allowed before a comma and before the closing brace, but they do not replace
  // the comma between two strings. "+=" on something that is not a list starts a new one.
  const Case cases[] = {
      {"l = { \"a\", \"b\" }", "{str_list:l='a','b',;}", ""},
      {"l = { \"a\"\n, \"b\"\n}", "{str_list:l='a','b',;}", ""},
      {"l = { \"a\" }\nl += { \"b\", \"c\" }", "{str_list:l='a','b','c',;}", ""},
      {"l = { \"a\", \"b\" }\nl = { \"c\" }", "{str_list:l='c',;}", ""},
      {"l = 5\nl += { \"x\" }", "{str_list:l='x',;}", ""},
      // The writer's form of an empty list reads back as one.
      {"l = {  }", "{str_list:l=;}", ""},
      {"l = {", nullptr, "parse error: unexpected end of line"},
      {"l = { \"a\",", nullptr, "parse error: unexpected end of line"},
      {"l = { \"a\" \"b\" }", nullptr, "parse error: expected '}'"},
      {"l = { \"a\"\n\"b\" }", nullptr, "parse error: expected '}'"},
      {"l = { a }", nullptr, "parse error: expected a string"},
  };
  for (const Case &c : cases) check(c);
  // With integer lists allowed, the first element decides the type of the list: strings still form
  // a string list, but after an integer every further element has to be an integer.
  const Case intCases[] = {
      {"l = { 1, 2, 0x10 }", "{int32_list:l=1,2,16,;}", ""},
      {"l = { - 1, 2, -3 }", "{int32_list:l=-1,2,-3,;}", ""},
      {"l = { \"s\", \"t\" }", "{str_list:l='s','t',;}", ""},
      {"l = { x }", nullptr, "parse error: expected an integer or string"},
      {"l = { 1, x }", nullptr, "parse error: expected an integer"},
  };
  for (const Case &c : intCases) check(c, kIntLists);
}

TEST(AttrFileTest, Options) {
  // Suffixes work in either case, and the width is chosen after scaling: 4194304K is 2^22 * 2^10 =
  // 2^32, which no longer fits 32 bits.
  check({"a = 4K\nb = 2m\nc = 4194304K", "{int32:a=4096;int32:b=2097152;int64:c=4294967296;}", ""}, kSizeSuffixes);
  // Without the option the number ends at the first character that is not a digit, and the suffix
  // is dropped.
  check({"a = 4K", "{int32:a=4;}", ""});
  // In flat form every value is kept as the text that was written, so 0x10 is no number; only the
  // quotes are removed.
  check({"a = yes\nb = 0x10\nc = \"q\"", "{str:a='yes';str:b='0x10';str:c='q';}", ""}, kFlat);
}

TEST(AttrFileTest, Macros) {
  // A macro outside quotes is split into tokens again, so S can supply a whole statement, and A
  // supplies two tokens where one value belongs. An undefined macro is replaced by its own name,
  // which is valid within a string but not as a bare value. Without braces, or behind a backslash,
  // '$' is plain text.
  const Case cases[] = {
      {"%define S x = 3\n${S}", "{int32:x=3;}", ""},
      {"%define A 1 2\nv = ${A}", nullptr, "parse error: unexpected end of line"},
      {"%define N 7\nv = ${N}\nw = \"n=${N}\"", "{int32:v=7;str:w='n=7';}", ""},
      {"v = \"${U}\"", "{str:v='U';}", "macro not defined(U) ..."},
      {"v = ${U}", nullptr, "parse error: the value \"U\" is neither a string, a list, a boolean nor a number$"},
      {"v = ${}", nullptr, "parse error: the value \"\" is neither a string, a list, a boolean nor a number$"},
      {"${} = 1", nullptr, "parse error: an empty word where an attribute name was expected$"},
      {"v = \"$U\"", "{str:v='$U';}", ""},
      {"v = \"\\${U}\"", "{str:v='${U}';}", ""},
      {"%define A ${A}\nv = ${A}", nullptr, "macro recursion detected for: \"A\""},
      {"v = \"${__KORVO_HOST__}\"", "{str:v='linux';}", ""},
  };
  for (const Case &c : cases) check(c);
}

TEST(AttrFileTest, MacroApi) {
  AttrFile file("m", nullptr, 0);
  // The text is split at the first '=', so the value may contain more of them. Without any '=' the
  // macro is defined as empty.
  file.defineMacroAssignment("A=1=2");
  file.defineMacroAssignment("B");
  file.defineMacroInt("C", -4);
  EXPECT_STREQ("1=2", file.lookupMacro("A", 0));
  EXPECT_STREQ("", file.lookupMacro("B", 0));
  EXPECT_STREQ("-4", file.lookupMacro("C", 0));
  AttrFile other("o", nullptr, 0);
  other.defineMacro("A", "other");
  other.defineMacro("D", "d");
  // A name that the file has already defined keeps its value; only D is taken over.
  file.importMacros(&other);
  EXPECT_STREQ("1=2", file.lookupMacro("A", 0));
  EXPECT_STREQ("d", file.lookupMacro("D", 0));
  OutputCapture capture;
  EXPECT_EQ(nullptr, file.lookupMacro("nope", 1));
  EXPECT_EQ("3:macro not defined(nope) ...", capture.joined());
}

TEST(AttrFileTest, KeepMacrosAndFilesRead) {
  MemFiles files;
  files.add("t.udb", "%define K kept\n%include \"u.udb\"\n");
  files.add("u.udb", "x = 1\n");
  AttrFile file("t", files.client(), 1);
  file.defineMacro("K", "mine");
  // With this set, a "%define" in the text does not replace a macro defined beforehand, so K stays
  // "mine".
  file.setKeepMacros(1);
  EXPECT_TRUE(file.parseFile("t.udb"));
  EXPECT_STREQ("mine", file.lookupMacro("K", 0));
  EXPECT_EQ(nullptr, file.lookupMacro("__DIR__", 0));
  // Included files are listed too, behind the file that includes them.
  ASSERT_EQ(2, file.filesRead()->count());
  EXPECT_STREQ("u.udb", file.filesRead()->tail()->value.text());
}

TEST(AttrFileTest, OpenFailureIsQuiet) {
  MemFiles files;
  AttrFile file("t", files.client(), 1);
  OutputCapture capture;
  // When the first file cannot be opened, the parse fails without a message and leaves the report
  // to the caller. A missing include is reported, as a later test shows.
  EXPECT_FALSE(file.parseFile("absent.udb"));
  EXPECT_TRUE(file.hadErrors());
  EXPECT_EQ("", capture.joined());
}

TEST(AttrFileTest, DeclinedFileIsSuccess) {
  AttrClient *client = new AttrClient;
  // The accept callback refuses every file. This counts as a file deliberately passed over, so the
  // parse succeeds although nothing was read.
  client->setCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr,
                       [](void *, const char *, const char *, i32) { return false; }, nullptr, nullptr);
  AttrFile file("t", client, 1);
  EXPECT_TRUE(file.parseFile("whatever.udb"));
  EXPECT_FALSE(file.hadErrors());
}

// Input that ends early must not pass for a whole file, and nothing may
// recurse once per character or level.
TEST(AttrFileTest, FailedIncludesAndLimits) {
  struct Fault {
    const char *name;
    std::string text;
    const char *error;
  };
  std::string laughs = "%define L0 lol\n";
  for (int i = 1; i <= 9; i++) {
    laughs += "%define L" + std::to_string(i) + " ";
    for (int j = 0; j < 10; j++) laughs += "${L" + std::to_string(i - 1) + "}";
    laughs += "\n";
  }
  std::string lists = laughs;
  // Turns the innermost value into a string with a comma, so that the expansion forms valid list
  // elements when it is read as tokens.
  lists.replace(lists.find("lol"), 3, "\"lol\",");
  const Fault faults[] = {
      {"missing include", "x = 1\n%include \"missing.udb\"\ny = 2\n",
       "\"t.udb\", line 2: error: could not open \"missing.udb\" "},
      {"self include", "x = 1\n%include \"t.udb\"\ny = 2\n", "file includes itself: \"t.udb\""},
      {"laughs in quotes", laughs + "v = \"${L9}\"\n", "\"t.udb\", line 11: error: more than 10000 macro expansions"},
      {"laughs as tokens", lists + "l = { ${L9} \"end\" }\n", "more than 10000 macro expansions in one line"},
      {"path macro loop", "%define X a${X}\n%include \"${X}\"\n", "\"t.udb\", line 2: error: macros in a path nested"},
      {"deep blocks", std::string(100000, '{'), "parse error: blocks and dotted names nested too deeply"},
      {"deep dots", "a" + std::string(100000, '.') + " = 1", "nested too deeply"},
      {"deep parentheses", "%if " + std::string(100000, '(') + "1\n%endif\n", "expression nested too deeply"},
      // Each expansion costs its whole value, blanks too, whatever tokens
      // come of it: five of 1 MiB pass what one line may expand.
      {"blank values as tokens", "%define B ;" + std::string(1 << 20, ' ') + ";\n${B}${B}${B}${B}${B}\ny = 2\n",
       "\"t.udb\", line 2: error: macro values expanded in one line exceed 4194304 bytes"},
      // A line of plain text passes the limit on tokens too, and is told so.
      {"a long line of plain names", "l = { " + std::string(5 << 20, 'n') + " }\ny = 2\n",
       "\"t.udb\", line 1: error: the tokens of one line exceed 4194304 bytes"},
      {"blank values in a condition",
       "%define W 0" + std::string(1 << 20, ' ') + "+ 0\n%if W + W + W + W + W\n%endif\ny = 2\n",
       "\"t.udb\", line 2: error: macro values of one expression too long"},
  };
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    Parsed p = parse_text(f.text);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.messages.find(f.error), std::string::npos) << p.messages.substr(0, 400);
    // None of these faults may be skipped over: the statement after the faulty line must not reach
    // the tree.
    EXPECT_EQ(std::string::npos, p.tree.find("y=2"));
  }
}

TEST(AttrFileTest, IncludeDepthIsLimited) {
  MemFiles files;
  // f0 is the first file, so f31 is the 32nd and its include would open the 33rd. That is why the
  // message names f31.
  for (int i = 0; i < 40; i++)
    files.add("f" + std::to_string(i) + ".udb", "%include \"f" + std::to_string(i + 1) + ".udb\"\n");
  Parsed p = parse(files, "f0.udb");
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.messages.find("\"f31.udb\", line 1: error: includes nested deeper than 32 files"), std::string::npos)
      << p.messages;
}

// The limit counts files, whichever directive included them: 32 files
// nested through "include_many" are read, a 33rd is not.
TEST(AttrFileTest, IncludeDepthCountsFilesAlsoThroughIncludeMany) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The two counts stand on either side of the limit. Each gets a directory of its own, so the
  // files of the first run cannot match the patterns of the second.
  for (int files : {32, 33}) {
    SCOPED_TRACE(files);
    const std::string root = tmp.path() + "/" + std::to_string(files);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    std::string expected = "{";
    for (int i = 1; i <= files; i++) {
      const std::string dir = root + "/d" + std::to_string(i);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      FILE *f = fopen((dir + "/f.udb").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fprintf(f, "v%d = %d\n", i, i);
      // The doubled '%' gives fprintf a single one. The last file has no include, so a chain of 32
      // ends without touching the limit.
      if (i < files) fprintf(f, "%%include_many \"%s/d%d/*.udb\"\n", root.c_str(), i + 1);
      fclose(f);
      // All files add to the same root, so the values form one flat list. In the run with 33 files
      // v33 is missing, but everything read before the failure stays in the tree.
      if (i <= 32) expected += "int32:v" + std::to_string(i) + "=" + std::to_string(i) + ";";
    }
    AttrFile file("test", nullptr, 1);
    OutputCapture capture;
    EXPECT_EQ(file.parseFile((root + "/d1/f.udb").c_str()), files == 32) << capture.joined();
    EXPECT_EQ(attr_dump(file.root()), expected + "}");
  }
}

// Each file includes the next twice: without a budget the opens double with
// every file.
TEST(AttrFileTest, FilesOpenedInOneParseAreLimited) {
  MemFiles files;
  // Read in full this would take 1 + 2 + 4 + ... + 2^15 = 65535 opens, although the nesting stays
  // at 16 files, well within the depth limit.
  for (int i = 0; i < 15; i++) {
    std::string next = "%include \"f" + std::to_string(i + 1) + ".udb\"\n";
    files.add("f" + std::to_string(i) + ".udb", next + next);
  }
  files.add("f15.udb", "x += 1\n");
  Parsed p = parse(files, "f0.udb");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(10000, files.opened());
  // A comparison of the whole text: the files that include f12 must not add messages of their own
  // while the parse unwinds.
  EXPECT_EQ("3:\"f12.udb\", line 2: error: more than 10000 files opened in one parse", p.messages);
}

// Every line within its own limits, but together far more work than the
// file's size: the parse as a whole stops at 64 MiB read and expanded.
TEST(AttrFileTest, WorkOfOneParseIsLimited) {
  const std::string mib(1 << 20, ' ');
  std::string tokens = "%define B ;" + mib + ";\n", conditions = "%define W 0" + mib + "+ 0\n";
  std::string paths = "%define P " + std::string(60000, 'x') + "\n", includes;
  for (int i = 0; i < 1000; i++) {
    tokens += "${B}\n";
    conditions += "%eval V W\n";
    paths += "%eval V fileexists(\"${P}\")\n";
    // Here the cost lies in reading, not in expanding, so the error names the included file, in
    // which the limit was reached.
    includes += "%include \"big.udb\"\n";
  }
  const struct {
    const char *name;
    std::string text, error;
  } cases[] = {
      {"a large macro on every line", tokens, "\"t.udb\", line 64: error: "},
      {"a large macro in every path", paths, "\"t.udb\", line 560: error: "},
      {"a large macro in every condition", conditions, "\"t.udb\", line 64: error: "},
      {"a large file included again and again", includes, "\"big.udb\", line 1: error: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MemFiles files;
    files.add("t.udb", c.text + "y = 2\n");
    files.add("big.udb", "#" + mib + "\n");
    Parsed p = parse(files, "t.udb");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ("3:" + c.error + "more than 67108864 bytes read and expanded in one parse", p.messages);
    EXPECT_EQ(std::string::npos, p.tree.find("y=2"));
  }
}

// A condition that fails deep inside, used on line after line, is told once
// per line with a bounded piece of its text: the messages grow with the
// lines, not with the depth of the failure or the length of the condition.
TEST(AttrFileTest, AFailingConditionIsToldOncePerLineWithABoundedQuote) {
  const std::string tail(4000, 'a');
  std::string chain;
  // Every macro opens a parenthesis and names the next one, so the '@' in X60 fails sixty levels
  // deep. M is the name the conditions use, as in the other shapes.
  for (int i = 0; i < 60; i++)
    chain += "%define X" + std::to_string(i) + " (X" + std::to_string(i + 1) + " " + tail + "\n";
  chain += "%define X60 @" + tail + "\n%define M X0\n";
  std::string unary = "%define M ";
  for (int i = 0; i < 95; i++) unary += "-!";
  const struct {
    const char *shape;
    std::string definitions;
  } cases[] = {
      {"parentheses", "%define M " + std::string(190, '(') + "@" + tail + "\n"},
      {"unary operators", unary + "@" + tail + "\n"},
      {"macros inside macros", chain},
  };
  const size_t uses = 40;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shape);
    std::string text = c.definitions;
    // Forty separate lines, so a message that is told once per line has to appear forty times.
    for (size_t i = 0; i < uses; i++) text += "%if M\n%endif\n";
    Parsed p = parse_text(text + "y = 2\n");
    // A condition that cannot be evaluated is reported but does not fail the parse, and the lines
    // after it are still read.
    EXPECT_TRUE(p.ok);
    EXPECT_NE(std::string::npos, p.tree.find("y=2"));
    size_t told = 0;
    for (size_t at = p.messages.find("parse error: near: "); at != std::string::npos;
         at = p.messages.find("parse error: near: ", at + 1))
      told++;
    EXPECT_EQ(uses, told);
    // Allows 120 characters for each use: a quote of at most 83 with its dots, and the fixed words
    // around it.
    EXPECT_LE(p.messages.size(), uses * 120) << p.messages.substr(0, 400);
  }
}

// What a message quotes of the file is at most 80 characters and "...":
// a line, a name or a token of megabytes makes no message of megabytes.
TEST(AttrFileTest, MessagesQuoteAtMostEightyCharactersOfTheFile) {
  const std::string longText(10000, 'a');
  const std::string quoted = std::string(80, 'a') + "...";
  // The limit covers the whole quoted piece, not just its long part: "%bogus" with 74 letters and
  // "%if 1" with 75 blanks are both 80 characters.
  const struct {
    const char *what;
    std::string text, message;
  } cases[] = {
      {"an illegal directive", "%bogus" + longText + "\n",
       "illegal directive: \"%bogus" + std::string(74, 'a') + "...\""},
      {"tokens after a name", "%ifdef X " + longText + "\n%endif\n", "Unexpected token(s): " + quoted},
      {"an undefined name", "%if " + longText + "\n%endif\n", "macro not defined(" + quoted + ") ..."},
      {"an unknown function", "%if " + longText + "()\n%endif\n", "unknown function: " + quoted},
      {"an unclosed if", "%if 1" + std::string(10000, ' ') + "+ 1\n",
       "unclosed if or ifdef, opened on line:\n\t\"%if 1" + std::string(75, ' ') + "...\"."},
      {"a macro within itself", "%define " + longText + " ${" + longText + "}\nv = ${" + longText + "}\n",
       "macro recursion detected for: \"" + quoted + "\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p = parse_text(c.text);
    EXPECT_NE(p.messages.find(c.message), std::string::npos) << p.messages.substr(0, 400);
    // Two messages at most, each quoting at most 80 characters.
    EXPECT_LT(p.messages.size(), 400u) << p.messages.substr(0, 400);
  }
}

// A macro value may name a recursive macro again and again, and a line use
// it again and again: one line tells at most eight messages about its
// macros, then one that says the rest are left out.
TEST(AttrFileTest, ALineTellsAtMostEightMessagesAboutItsMacros) {
  std::string text = "%define A ${A}\n%define B";
  // B names A twenty times and the last line uses B twice, so forty recursions are met within one
  // line.
  for (int i = 0; i < 20; i++) text += " ${A}";
  Parsed p = parse_text(text + "\nv = \"${B} ${B}\"\ny = 2\n");
  const std::string told = "3:\"t.udb\", line 3: error: macro recursion detected for: \"A\"";
  std::string expected;
  for (int i = 0; i < 8; i++) expected += told;
  EXPECT_EQ(p.messages, expected + "3:\"t.udb\", line 3: error: further messages of this line left out");
  // Reaching the limit on messages silences the line but does not end the parse.
  EXPECT_NE(std::string::npos, p.tree.find("y=2"));
}

// The NUL bytes a line drops and a line longer than the budget are read only
// up to it: a sparse file of 1 GiB costs no more than 64 MiB of reading.
TEST(AttrFileTest, ReadingStopsAtTheBudgetWithinALine) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const struct {
    const char *name, *text;
  } cases[] = {{"nul.udb", "x = 1\n"}, {"long.udb", "x = 1\ny = \""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.path() + "/" + c.name;
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(c.text, f);
    std::string chunk(1 << 20, 'x');
    // Runs for long.udb only: 65 MiB within one open string, 1 MiB more than the budget.
    for (int i = 0; strcmp(c.name, "long.udb") == 0 && i < 65; i++) fwrite(chunk.data(), 1, chunk.size(), f);
    fclose(f);
    if (strcmp(c.name, "nul.udb") == 0) {
      ASSERT_EQ(0, truncate(path.c_str(), 1ll << 30));
    }
    // The flag lets this client open real paths as well, which is needed because the file was
    // never added to it.
    MemFiles files(true);
    Parsed p = parse(files, path.c_str());
    EXPECT_FALSE(p.ok);
    EXPECT_EQ("3:\"" + path + "\", line 2: error: more than 67108864 bytes read and expanded in one parse", p.messages);
  }
}

// Each include_many reads its whole directory, however few files match: a
// short line listing a large directory again and again is charged for it.
TEST(AttrFileTest, DirectoriesListedCountAgainstTheBudget) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // None of these names ends in .udb, so no file is ever included and the cost comes from listing
  // alone.
  for (int i = 0; i < 5000; i++) {
    FILE *f = fopen((tmp.path() + "/e" + std::to_string(i) + ".txt").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  std::string text;
  for (int i = 0; i < 100; i++) text += "%include_many \"" + tmp.path() + "/*.udb\"\n";
  Parsed p = parse_text(text + "y = 2\n");
  EXPECT_FALSE(p.ok);
  // Passing 67108864 bytes on the 53rd listing means about 1.27 million bytes for each, or roughly
  // 250 for every one of the 5000 entries.
  EXPECT_EQ("3:\"t.udb\", line 53: error: more than 67108864 bytes read and expanded in one parse", p.messages);
  EXPECT_EQ(std::string::npos, p.tree.find("y=2"));
}

// A file that another process swaps for a pipe after it was found to be a
// regular one must not hold the reader in its open, waiting for a writer.
TEST(AttrFileTest, AFileSwappedForAPipeWhileItIsOpenedIsRefusedWithoutWaiting) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string name = tmp.path() + "/x.udb", regular = tmp.path() + "/regular",
                    pipe = tmp.path() + "/pipe";
  FILE *f = fopen(regular.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("x = 1\n", f);
  fclose(f);
  // Opening a pipe for reading normally waits until some process opens it for writing, and here
  // none ever does.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(link(regular.c_str(), name.c_str()), 0);
  pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const std::string step = tmp.path() + "/step";
    // The rename replaces the name in one step, so the reader finds a file there at any moment.
    // The pipe has to come first: the name starts as a link to the regular file, and renaming one
    // link of a file onto another does nothing, so the step would remain and the next link call
    // would fail.
    for (;;)
      for (const std::string *next : {&pipe, &regular})
        if (link(next->c_str(), step.c_str()) != 0 || rename(step.c_str(), name.c_str()) != 0) _exit(1);
  }
  // The reader runs in a process of its own, so if it hangs, the alarm ends that process and the
  // result shows the signal instead of the whole test run standing still.
  ChildResult reader = run_in_child([&] {
    alarm(60);  // only against a reader that hangs
    for (int round = 0; round < 5000; round++) {
      AttrFile file("test", nullptr, 1);
      OutputCapture capture;
      // Either outcome is correct, depending on which file the open met; a partial read or a
      // different message is not.
      if (file.parseFile(name.c_str())) {
        EXPECT_EQ("{int32:x=1;}", attr_dump(file.root()));
      } else {
        EXPECT_EQ("3:\"" + name + "\": error: \"" + name + "\" is not a regular file", capture.joined());
      }
    }
  });
  // The swapper never ends by itself. It is stopped before the result is checked and then waited
  // for, so that no dead process is left behind.
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_TRUE(reader.exited) << "ended by signal " << reader.signal;
}

// Only regular files are read; a stream that fails is an error, not the end
// of its file.
TEST(AttrFileTest, OnlyRegularFilesAreRead) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // Serves the added texts and, because of the flag, real paths too; the table needs both.
  MemFiles files(true);
  files.add("dir.udb", "x = 1\n%include \"" + tmp.path() + "\"\ny = 2\n");
  files.add("dev.udb", "x = 1\n%include \"/dev/zero\"\ny = 2\n");
  // A file opened directly is reported by its name alone, an included one with the file and line
  // of the directive. /dev/zero would never come to an end if it were read.
  const struct {
    std::string path, message;
  } cases[] = {
      {tmp.path(), "3:\"" + tmp.path() + "\": error: \"" + tmp.path() + "\" is not a regular file"},
      {"/dev/null", "3:\"/dev/null\": error: \"/dev/null\" is not a regular file"},
      {"dir.udb", "3:\"dir.udb\", line 2: error: \"" + tmp.path() + "\" is not a regular file"},
      {"dev.udb", "3:\"dev.udb\", line 2: error: \"/dev/zero\" is not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Parsed p = parse(files, c.path.c_str());
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(c.message, p.messages);
    EXPECT_EQ(std::string::npos, p.tree.find("y=2"));
  }

  // A stream that gives one line and then fails.
  AttrClient *client = new AttrClient;
  // Only the callback that opens files is set; it returns a stream whose data comes from a
  // function instead of a file.
  client->setCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       [](void *, const char *, const char *) {
                         cookie_io_functions_t io = {};
                         io.read = [](void *cookie, char *buffer, size_t size) -> ssize_t {
                           int *calls = (int *)cookie;
                           // The first call delivers one complete line and every later one fails,
                           // so the error comes after some input has already been accepted.
                           if ((*calls)++ > 0 || size < 6) return -1;
                           memcpy(buffer, "x = 1\n", 6);
                           return 6;
                         };
                         // Static because the stream keeps its address after the callback has
                         // returned; it is reset so that each open starts with the good line.
                         static int calls;
                         calls = 0;
                         return fopencookie(&calls, "r", io);
                       },
                       nullptr);
  AttrFile file("test", client, 1);
  OutputCapture capture;
  EXPECT_FALSE(file.parseFile("failing.udb"));
  EXPECT_EQ("3:\"failing.udb\", line 2: error: could not read \"failing.udb\"", capture.joined());
  // The line read before the failure stays in the tree even though the parse reports an error.
  EXPECT_EQ(1, file.root()->getInt32("x", 0));
}

TEST(AttrFileTest, UnclosedBlockThenNextFileStartsAtTheRoot) {
  MemFiles files;
  files.add("a.udb", "a {\n x = 1\n");
  files.add("b.udb", "y = 2\n}\n");
  AttrFile file("t", files.client(), 1);
  EXPECT_TRUE(file.parseFile("a.udb"));
  OutputCapture capture;
  // The block left open by a.udb must not carry over: y goes to the root, and the '}' has nothing
  // to close.
  EXPECT_FALSE(file.parseFile("b.udb"));
  EXPECT_NE(capture.joined().find("unexpected '}'"), std::string::npos);
  EXPECT_EQ("{int32:y=2;a{int32:x=1;}}", attr_dump(file.root()));
}

TEST(AttrFileTest, ParseIntoANodeNeverClimbsAboveIt) {
  MemFiles files;
  files.add("t.udb", "x = 1\n}\n");
  AttrFile file("t", files.client(), 1);
  AttrNode *inner = file.root()->child("outer");
  // Marks the parent as an open block, so a '}' that looked only at this flag would close it. The
  // parse must still stop at the node it was given.
  inner->setFlags(inner->flags() | ATTR_NODE_OPEN_BLOCK);
  OutputCapture capture;
  EXPECT_FALSE(file.parseInto("t.udb", inner->child("inner")));
  EXPECT_EQ("{outer{inner{int32:x=1;}}}", attr_dump(file.root()));
}

TEST(AttrFileTest, BlockAndFlatForms) {
  AttrFile file("w", nullptr, 0);
  AttrNode *a = file.root()->child("a");
  a->setStr("s", "x\ty");
  a->setInt32("n", 3);
  a->setInt64("big", 0x100000000ull);
  // The block form escapes the tab and writes the 64-bit value in hexadecimal, whereas the flat
  // form below puts the tab out as it is and repeats the full name on every line.
  EXPECT_EQ("a {\n    s = \"x\\ty\"\n    n = 3\n    big = 0x100000000\n}\n", written(file));
  file.setFlat(1);
  EXPECT_EQ("a.s=\"x\ty\"\na.n=3\na.big=0x100000000\n", written(file));
}

TEST(AttrFileTest, WriterNamesListsAndDollars) {
  AttrFile file("w", nullptr, 0);
  AttrNode *n = file.root()->child("x-y");
  n->setInt32("plain_1", 1);
  n->setStr("d", "$A ${B}");
  n->setStrList("l", "a");
  n->appendStrList("l", "b\"c");
  n->setEmptyStrList("e");
  n->setInt32List("i", -1);
  n->appendInt32List("i", 2);
  file.root()->child("")->setInt32("u", 0);
  // Names with characters such as '-' are quoted, and '$' gets a backslash so that reading the
  // text back does not take it for a macro. A child with an empty name leaves only the blank
  // before its brace.
  EXPECT_EQ("\"x-y\" {\n    plain_1 = 1\n    d = \"\\$A \\${B}\"\n    l = { \"a\", \"b\\\"c\" }\n"
            "    e = {  }\n    i = { -1, 2 }\n}\n {\n    u = 0\n}\n",
            written(file));
}

TEST(AttrFileTest, WriteFileThroughTheClient) {
  char dir[] = "/tmp/attrfileXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/out.udb";
  AttrFile file("w", nullptr, 0);
  file.root()->setInt32("Port", 4000);
  EXPECT_TRUE(file.writeFile(path.c_str()));
  AttrFile back("r", nullptr, 0);
  EXPECT_TRUE(back.parseFile(path.c_str()));
  EXPECT_EQ(4000, back.root()->getInt32("Port", 0));
  OutputCapture capture;
  // A failed open returns false without a message, just as it does for reading.
  EXPECT_FALSE(file.writeFile((std::string(dir) + "/no/such/dir").c_str()));
  EXPECT_EQ("", capture.joined());
  // The file goes first, since rmdir only removes an empty directory.
  remove(path.c_str());
  rmdir(dir);
}

// Random trees: names and texts over characters that need quoting and
// escaping, every value kind, nesting.
class TreeMaker {
 public:
  TreeMaker(unsigned seed, bool intLists) : rng_(seed), intLists_(intLists) {}

  // The root is depth 0 and nodes at depth 4 get values but no children, which limits a tree to
  // five levels. The index behind each name keeps the names within a node distinct, so no value
  // replaces another and no children are merged.
  void fill(AttrNode *node, int depth) {
    int attrs = pick(0, 5);
    for (int i = 0; i < attrs; i++) addValue(node, text(1, 8) + "_" + std::to_string(i));
    if (depth >= 4) return;
    int children = pick(0, 3);
    for (int i = 0; i < children; i++) {
      std::string name = pick(0, 5) == 0 ? "" : text(1, 6) + "#" + std::to_string(i);
      // An unnamed child has to be added as a new node, since several may stand side by side. A
      // named one is looked up and created if absent.
      fill(name.empty() ? node->addChild("") : node->child(name.c_str()), depth + 1);
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string text(int lo, int hi) {
    static const char kSpecial[] = "\"\\$'{}.=#; \t\n\r\a\b\v\f\x01\x02\x03\x7f\xc3\xa9-+,%";
    std::string s;
    int n = pick(lo, hi);
    for (int i = 0; i < n; i++) {
      int kind = pick(0, 3);
      // sizeof counts the closing NUL, so the last usable index is two less. The other branches
      // never give a NUL either.
      if (kind == 0) s += kSpecial[pick(0, (int)sizeof kSpecial - 2)];
      else if (kind == 1) s += (char)pick(1, 255);
      else s += (char)('a' + pick(0, 25));
    }
    return s;
  }

  void addValue(AttrNode *node, const std::string &name) {
    const char *n = name.c_str();
    // Integer lists are only drawn when the parser will be told to accept them.
    switch (pick(0, intLists_ ? 5 : 4)) {
      case 0: node->setStr(n, text(0, 12).c_str()); break;
      case 1: node->setInt32(n, (i32)(u32)rng_()); break;
      // The upper half is at least 1, so the value never fits 32 bits. The parser picks the width
      // from the value, and a smaller one would come back as a 32-bit integer.
      case 2: node->setInt64(n, ((u64)pick(1, 0x7fffffff) << 32) | (u32)rng_()); break;
      case 3: {
        int count = pick(0, 3);
        // The loop below does not run for a count of 0, so an empty list has to be stored
        // explicitly.
        if (count == 0) node->setEmptyStrList(n);
        for (int i = 0; i < count; i++) node->appendStrList(n, text(0, 6).c_str());
        break;
      }
      // Looks like a macro on purpose; without the writer's escaping it would be expanded when
      // read back.
      case 4: node->setStr(n, ("$" + text(1, 3) + "${" + text(0, 3) + "}").c_str()); break;
      default: {
        // At least one element: an empty list is read back as a list of strings, so an empty
        // integer list could not survive the round trip.
        int count = pick(1, 3);
        for (int i = 0; i < count; i++) node->appendInt32List(n, (i32)(u32)rng_());
        break;
      }
    }
  }

  std::mt19937 rng_;
  bool intLists_;
};

TEST(AttrFileTest, RoundTripOfRandomTrees) {
  for (unsigned seed = 1; seed <= 300; seed++) {
    // Even seeds use integer lists and odd ones do not. The same flag has to reach both the
    // generator and the parser.
    bool intLists = seed % 2 == 0;
    AttrFile original("o", nullptr, 0);
    TreeMaker(seed, intLists).fill(original.root(), 0);
    std::string text = written(original);
    MemFiles files;
    files.add("t.udb", text);
    Parsed p = parse(files, "t.udb", intLists ? kIntLists : kPlain);
    ASSERT_TRUE(p.ok) << "seed " << seed << "\n" << p.messages << "\n" << text;
    // Compares dumps rather than written texts, so a fault that the writer made the same way twice
    // could not hide.
    ASSERT_EQ(attr_dump(original.root()), p.tree) << "seed " << seed << "\n" << text;
  }
}

}  // namespace
