/*
 * Checks how AttrReader turns files into tokens, with macros, conditionals and includes already
 * applied. MemFiles supplies texts under chosen names through an AttrClient, and when built with
 * true it also reaches files on disk. Most tests call read_all(), which joins the tokens and line
 * ends into one string next to the captured messages. The others hold a reader themselves to check
 * its helper calls, its state after a failure, how long token pointers last and its fatal errors.
 */
#include "ut_attrreader.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "attr_memfiles.h"
#include "child_process.h"
#include "gen_cwd.h"
#include "gen_exit.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "ut_attrclient.h"

namespace {

// ASSERT_NE returns from the function it stands in, which must therefore return void. A failure
// here leaves the helper but does not stop the calling test.
void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs(text.c_str(), f);
  fclose(f);
}

struct Read {
  std::string tokens;    // every token followed by '|', lines ended by '/'
  std::string messages;  // "code:text" one after the other
};

// Every token of the file, with the location of each line's first token.
Read read_all(MemFiles &files, const char *path, bool withLocations = false) {
  Read r;
  AttrClient *client = files.client();
  // The capture spans the inner block, so messages given while the reader is destroyed are
  // collected too. The block also ends the reader before its client is deleted.
  OutputCapture capture;
  {
    AttrReader reader(0, 1, nullptr, client);
    if (!reader.open(path)) r.tokens = "(not opened)";
    bool lineStart = true;
    while (char *t = reader.nextToken()) {
      // where() is asked after the token was read, so it names the line of that token. After an
      // include this can be a line of another file.
      if (lineStart && withLocations) r.tokens += std::string("[") + reader.where() + "]";
      r.tokens += std::string(t) + "|";
      // The state after a token tells whether it was the last of its line. The '/' thus marks
      // logical lines: two lines joined by a backslash get one '/', and blank or comment lines get
      // none.
      lineStart = reader.atEndOfLine();
      if (lineStart) r.tokens += "/";
    }
  }
  delete client;
  r.messages = capture.joined();
  return r;
}

struct Case {
  const char *name;
  std::string text;
  const char *tokens;
  const char *messages;
};

TEST(AttrReaderTest, LinesTokensAndMacros) {
  // A line may end in "\r\n", "\n" or a lone "\r". Numbers are not kept whole: 1.5 gives three
  // tokens and -5 gives two. A macro outside quotes is split into tokens, so "1 2" gives two,
  // while inside quotes it stays part of the one string. An undefined ${U} is reported and leaves
  // its name, but an undefined $U in quotes stays as it is, without a message. A macro that
  // reaches itself is reported once, and the inner reference is left unexpanded.
  const Case cases[] = {
      {"empty file", "", "", ""},
      {"no line end", "a = 1", "a|=|1|/", ""},
      {"line ends", "a\r\nb\rc\n\nd\r", "a|/b|/c|/d|/", ""},
      {"continuation", "a = 1 \\\nb = 2\nc", "a|=|1|b|=|2|/c|/", ""},
      {"comment", "x = \"#1\" # note\n#all\n  # more", "x|=|\"#1\"|/", ""},
      {"name then comment", "a#b", "a|/", ""},
      {"names", "dir/sub 0x1F a.b 1.5 -5 12abc", "dir/sub|0x1F|a|.|b|1|.|5|-|5|12abc|/", ""},
      {"operators", "+= -= *= /= %= ^= &= |= && || ++ -- = ! $ x$",
       "+=|-=|*=|/=|%=|^=|&=|\\|=|&&|\\|\\||++|--|=|!|$|x|$|/", ""},
      {"macro as tokens", "%define A 1 2\nv = ${A}", "v|=|1|2|/", ""},
      {"macro in quotes", "%define A 1 2\nv = \"${A}\" \"$A\"", "v|=|\"1 2\"|\"1 2\"|/", ""},
      {"undefined braced", "v = ${U} \"${U}\"", "v|=|U|\"U\"|/",
       "3:macro not defined(U) ...3:macro not defined(U) ..."},
      {"undefined plain", "v = \"$U x$\"", "v|=|\"$U x$\"|/", ""},
      {"escaped dollar", "v = \"\\${A}\"", "v|=|\"\\${A}\"|/", ""},
      {"unclosed brace", "v = ${A", "v|=|$|{|A|/", ""},
      // A "${" without its own '}' takes the next one, however far; past the
      // last '}' every "${" stays as it is.
      {"unclosed braces before a closed one", "%define A 1\nv = ${ ${A} \"${ ${A} ${\" ${",
       "v|=| ${A|\" ${A ${\"|$|{|/",
       "3:macro not defined( ${A) ...3:macro not defined( ${A) ..."},
      {"unclosed braces in a value", "%define A \"${ ${\" ${\n%define B 2\nv = ${A} \"${A}\"",
       "v|=|\"${ ${\"|$|{|\"\\\"${ ${\\\" ${\"|/", ""},
      {"unterminated string", "v = \"open\nw", "v|=|\"open|/w|/", ""},
      {"recursion", "%define A ${A}\n${A}", "A|/", "3:\"t.udb\", line 2: error: macro recursion detected for: \"A\""},
      {"recursion in quotes", "%define A x\"$A\"\nv = \"$A\"", "v|=|\"x\\\"$A\\\"\"|/",
       "3:\"t.udb\", line 2: error: macro recursion detected for: \"A\""},
      // Inside quotes every identifier of a value that names a macro is
      // expanded again, and characters with escapes are escaped.
      {"identifiers in values", "%define P /lib/X/2\n%define X zz\nv = \"${P}\"", "v|=|\"/lib/zz/2\"|/", ""},
      {"escapes in values", "%define Q say \"hi\"\tnow\nv = \"${Q}\"", "v|=|\"say \\\"hi\\\"\\tnow\"|/", ""},
      {"skipped lines", "%if 0\nhidden\n%endif\nshown", "shown|/", ""},
      {"locations", "a\n\nb \\\nc\nd", "[\"t.udb\", line 1]a|/[\"t.udb\", line 3]b|c|/[\"t.udb\", line 5]d|/", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemFiles files;
    files.add("t.udb", c.text);
    Read r = read_all(files, "t.udb", strcmp(c.name, "locations") == 0);
    std::string expected = c.tokens;
    std::string escaped;
    // The operators case has tokens that contain '|', which is also the separator, so its table
    // entry writes them as "\|". This loop drops the backslash: "\|\||" becomes "|||", the token
    // "||" and its separator. The other cases are compared as written, because backslashes there
    // belong to the tokens.
    for (size_t i = 0; i < expected.size(); i++) {
      if (expected[i] == '\\' && i + 1 < expected.size() && expected[i + 1] == '|') continue;
      escaped += expected[i];
    }
    EXPECT_EQ(strcmp(c.name, "operators") == 0 ? escaped : expected, r.tokens);
    EXPECT_EQ(c.messages, r.messages);
  }
}

// A relative include is looked up from the directory of the file that names it, so "deeper.udb" in
// dir/sub.udb means dir/deeper.udb. When the included files end, both the location and __DIR__ go
// back to those of top.udb.
TEST(AttrReaderTest, IncludesAndDirMacro) {
  MemFiles files;
  files.add("top.udb", "a = \"${__DIR__}\"\n%include \"dir/sub.udb\"\nb = \"${__DIR__}\"\n");
  files.add("dir/sub.udb", "s = \"${__DIR__}\"\n%include \"deeper.udb\"\n");
  files.add("dir/deeper.udb", "d = 1\n");
  Read r = read_all(files, "top.udb", true);
  // __DIR__ is absolute, whatever form the path of the file took.
  std::string cwd = gen_getcwd();
  EXPECT_EQ("[\"top.udb\", line 1]a|=|\"" + cwd + "\"|/[\"dir/sub.udb\", line 1]s|=|\"" + cwd + "/dir\"|/" +
                "[\"dir/deeper.udb\", line 1]d|=|1|/[\"top.udb\", line 3]b|=|\"" + cwd + "\"|/",
            r.tokens);
  EXPECT_EQ("", r.messages);
}

// An include anchored at ${__DIR__} finds its file whether the top-level
// file was named by a bare name, a relative path or an absolute one.
TEST(AttrReaderTest, IncludesAnchoredAtTheDirectoryOfTheFile) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string inc = tmp.path() + "/inc";
  ASSERT_EQ(0, mkdir(inc.c_str(), 0700));
  ASSERT_EQ(0, mkdir((inc + "/sub").c_str(), 0700));
  write_file(inc + "/dirinc.udb", "%include \"${__DIR__}/sub/defs.udb\"\nd = \"${__DIR__}\"\n");
  write_file(inc + "/sub/defs.udb", "x = 1\n");
  std::string saved = gen_getcwd();
  // Each pair names the same file from another working directory. The expected tokens are the same
  // for all three, so neither the include nor the value of __DIR__ may depend on the form of the
  // path.
  const struct {
    std::string cwd, path;
  } forms[] = {{inc, "dirinc.udb"}, {tmp.path(), "inc/dirinc.udb"}, {"/", inc + "/dirinc.udb"}};
  for (const auto &form : forms) {
    SCOPED_TRACE(form.path);
    ASSERT_EQ(0, chdir(form.cwd.c_str()));
    // gen_forgetcwd() is called after each chdir(), here and on the way back, and the two should
    // stay paired.
    gen_forgetcwd();
    // No text is added, so both files are read from disk.
    MemFiles onDisk(true);
    Read r = read_all(onDisk, form.path.c_str());
    EXPECT_EQ("x|=|1|/d|=|\"" + inc + "\"|/", r.tokens);
    EXPECT_EQ("", r.messages);
  }
  ASSERT_EQ(0, chdir(saved.c_str()));
  gen_forgetcwd();
}

TEST(AttrReaderTest, FailedIncludeEndsTheInput) {
  MemFiles files;
  files.add("dir/t.udb", "a\n%include \"sub.udb\"\nb\n");
  AttrClient *client = files.client();
  OutputCapture capture;
  AttrReader reader(0, 1, nullptr, client);
  ASSERT_TRUE(reader.open("dir/t.udb"));
  EXPECT_STREQ("a", reader.nextToken());
  // The b after the include is not delivered. A caller that sees null must ask failed() to tell an
  // error from a normal end.
  EXPECT_EQ(nullptr, reader.nextToken());
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ("3:\"dir/t.udb\", line 2: error: could not open \"dir/sub.udb\" ", capture.joined());
  // The failure lasts: even the file that opened a moment ago is refused by this reader.
  EXPECT_FALSE(reader.open("dir/t.udb"));
  delete client;
}

TEST(AttrReaderTest, IncludeMany) {
  char dir[] = "/tmp/attrreaderXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string conf = std::string(dir) + "/conf";
  mkdir(conf.c_str(), 0700);
  mkdir((conf + "/CVS").c_str(), 0700);
  // The names are created out of order, yet the result must list a before b. The file c.txt does
  // not fit the pattern, and the one in CVS lies a level below it.
  for (const char *name : {"b.udb", "a.udb", "c.txt", "CVS/x.udb"}) {
    FILE *f = fopen((conf + "/" + name).c_str(), "w");
    // The first letter of the name becomes the first token, so the result shows which files were
    // read and in what order.
    fprintf(f, "%c = \"${__DIR__}\"\n", name[0]);
    fclose(f);
  }
  std::string top = std::string(dir) + "/top.udb";
  MemFiles files(true);
  // The top file exists in memory only, but its path lies in the real directory, so the patterns
  // are resolved there. The second pattern matches nothing, which is an error that ends the input:
  // "after" never appears.
  files.add(top, "%include_many \"conf/*.udb\"\nend = \"${__DIR__}\"\n%include_many \"conf/x*.udb\"\nafter\n");
  Read r = read_all(files, top.c_str());
  EXPECT_EQ("a|=|\"" + conf + "\"|/b|=|\"" + conf + "\"|/end|=|\"" + dir + "\"|/", r.tokens);
  EXPECT_EQ("3:\"" + top + "\", line 3: error: Unsupported format for include_multi", r.messages);
  // The files and then the directories are removed, so that the next read finds no conf directory
  // and gives the other message.
  for (const char *name : {"b.udb", "a.udb", "c.txt", "CVS/x.udb"}) unlink((conf + "/" + name).c_str());
  rmdir((conf + "/CVS").c_str());
  rmdir(conf.c_str());
  files.add(top, "%include_many \"conf/*.udb\"\n");
  r = read_all(files, top.c_str());
  EXPECT_EQ("3:\"" + top + "\", line 1: error: could not open directory \"" + conf + "/\" ", r.messages);
  unlink(top.c_str());
  rmdir(dir);
}

// The calls share one position in the input, so their order matters: each starts where the one
// before it stopped. Helpers that do not find what they ask for leave the token in place, except
// the expect calls further down.
TEST(AttrReaderTest, TokenHelpers) {
  MemFiles files;
  files.add("t.udb", "}} \"a\\x41\\101\\n\" x:y 12 rest of it\nnext seven\n");
  AttrClient *client = files.client();
  AttrReader reader(0, 1, nullptr, client);
  ASSERT_TRUE(reader.open("t.udb"));
  EXPECT_TRUE(reader.acceptToken("}"));
  EXPECT_TRUE(reader.acceptToken("}"));
  // The next token is the quoted string. The refusal leaves it unread, and nextToken() then
  // returns it.
  EXPECT_FALSE(reader.acceptToken("}"));
  char *quoted = reader.nextToken();
  EXPECT_STREQ("aAA\n", reader.unquote(quoted));
  // The same call on a string that did not come from the reader gives null.
  EXPECT_EQ(nullptr, reader.unquote((char *)"\"other\""));
  EXPECT_STREQ(nullptr, reader.nextTokenUnless("x"));
  // The text ends before the ':', which stays unread, so acceptEither() can take it next. That
  // call returns 1 or 2 for the argument that matched.
  EXPECT_STREQ("x", reader.nextTextUntil(":"));
  EXPECT_EQ(1, reader.acceptEither(":", "y"));
  EXPECT_EQ(2, reader.acceptEither("z", "y"));
  EXPECT_EQ(12u, reader.expectNumber());
  EXPECT_STREQ("rest of it", reader.restOfLine());
  EXPECT_TRUE(reader.atEndOfLine());
  OutputCapture capture;
  // A failed expectToken() still uses up the token: "next" is gone, and expectNumber() reports
  // "seven". A failed expectNumber() returns 0 and uses up its token as well, which leaves the
  // reader at the end.
  EXPECT_FALSE(reader.expectToken("prev"));
  EXPECT_EQ(0u, reader.expectNumber());
  EXPECT_EQ(nullptr, reader.nextToken());
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ("3:\"t.udb\", line 2: error: expected \"prev\", got \"next\""
            "3:\"t.udb\", line 2: error: expected a number, got \"seven\"",
            capture.joined());
  delete client;
}

// A caller may keep the token pointers of a line while reading more of it. The 6000 tokens and the
// long macro make the line's storage grow, and no earlier token may move or be overwritten. The
// last token has 20000 letters plus two quotes, 20002 in all.
TEST(AttrReaderTest, TokensOfALongLineStayValid) {
  std::string line;
  for (int i = 0; i < 6000; i++) line += "tok" + std::to_string(i) + " ";
  MemFiles files;
  files.add("t.udb", "%define M \"" + std::string(20000, 'm') + "\"\n" + line + "${M}\n");
  AttrClient *client = files.client();
  AttrReader reader(0, 1, nullptr, client);
  ASSERT_TRUE(reader.open("t.udb"));
  std::vector<char *> tokens;
  while (char *t = reader.nextToken()) tokens.push_back(t);
  ASSERT_EQ(6001u, tokens.size());
  for (int i = 0; i < 6000; i++) ASSERT_EQ("tok" + std::to_string(i), tokens[(size_t)i]);
  EXPECT_EQ(20002u, strlen(tokens[6000]));
  delete client;
}

TEST(AttrReaderTest, RawLinesAndSyntax) {
  MemFiles files;
  files.add("t.udb", "a # b \\\nc\n");
  AttrClient *client = files.client();
  AttrReader reader(0, 1, nullptr, client);
  // With raw lines, '#' and the backslash at the line end lose their meaning and come out as
  // tokens. The c then follows from the next line.
  reader.setRawLines(1);
  reader.setSyntaxChar(9, 'x');
  ASSERT_TRUE(reader.open("t.udb"));
  EXPECT_EQ(1, reader.includeDepth());
  std::string tokens;
  while (char *t = reader.nextToken()) tokens += std::string(t) + "|";
  EXPECT_EQ("a|#|b|\\|c|", tokens);
  delete client;
}

// The error ends the process, so it has to happen in a child. The reader gets 1 as its first
// argument, where the other tests pass 0 and go on after errors.
TEST(AttrReaderTest, FatalErrorsEndTheProcess) {
  ChildResult child = run_in_child([] {
    MemFiles files;
    files.add("t.udb", "x\n");
    AttrReader reader(1, 1, nullptr, files.client());
    reader.open("t.udb");
    reader.nextToken();
    reader.error("bad %d", 1);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(1, child.exit_code);
  EXPECT_NE(std::string::npos, child.err.find("\"t.udb\", line 1: error: bad 1"));
}

}  // namespace
