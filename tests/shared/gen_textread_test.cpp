/*
 * Checks the readers of lines, words and whole files, the detection of archives and ELF files, and
 * the functions that append and copy. In-memory streams serve the line and sniffing tests, while
 * the rest work in a temporary directory that the fixture makes and removes for each test. The
 * line readers share a buffer and capacity that the caller starts at NULL and 0, passes to each
 * call and finally frees. Calls that may hang, end the process or need a changed resource limit
 * run in a child process.
 */
#include "gen_textread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "genout.h"
#include "output_capture.h"

namespace {

// Copies the result and then releases it through the free hook, so callers must not use the
// pointer again. NULL turns into "<null>", which tells a missing line from an empty one.
std::string take(char *result) {
  std::string text = result != NULL ? result : "<null>";
  gen_free_hook(result);
  return text;
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/gen_textread_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Returns the full path, so that a test can create a file and pass it on in one expression.
  // Binary mode keeps carriage returns and other bytes as they are.
  std::string write(const std::string &name, const std::string &bytes) const {
    FILE *f = fopen(path(name).c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path(name);
  }
  // A file that cannot be opened reads as "", the same as an empty one.
  std::string read(const std::string &name) const {
    FILE *f = fopen(path(name).c_str(), "rb");
    std::string text;
    // Must be an int: in a char, the byte 0xFF could not be told from EOF.
    int c;
    while (f != NULL && (c = fgetc(f)) != EOF) text += (char)c;
    if (f != NULL) fclose(f);
    return text;
  }

  std::string dir_;
};

// Every result of a reader on a stream over bytes, joined with '|'; a NULL
// result ends the list as "<end>".
std::string all_lines(const std::string &bytes, char *(*reader)(FILE *, char **, unsigned *)) {
  FILE *stream = fmemopen((void *)bytes.data(), bytes.size(), "rb");
  // Both must start out like this; the reader then allocates and enlarges the buffer, which is
  // kept from one line to the next.
  char *buffer = NULL;
  unsigned capacity = 0;
  std::string out;
  // The bound ends the test if a reader never returns NULL.
  for (int guard = 0; guard < 100; guard++) {
    char *line = reader(stream, &buffer, &capacity);
    if (line == NULL) break;
    out += std::string(line) + "|";
  }
  gen_free_hook(buffer);
  fclose(stream);
  return out + "<end>";
}

TEST(LineReader, LineEnds) {
  // "\r\n" is a single line end and a bare "\r" is one too, so "\r\r\n" makes two empty lines. A
  // last line without an end still counts, but nothing follows a final line end.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\rc\n\nd", "a|b|c||d|<end>"},
      {"x", "x|<end>"},
      {"\n", "|<end>"},
      {"ab\r", "ab|<end>"},
      {"\r", "|<end>"},
      {"\r\r\n", "||<end>"},
      {"", "<end>"},
  };
  for (const auto &c : cases) EXPECT_EQ(all_lines(c.first, gen_readline), c.second) << c.first;
}

TEST(LineReader, BufferGrowth) {
  std::string bytes = std::string(247, 'a') + "\n" + std::string(248, 'b') + "\n" + std::string(1000, 'c');
  FILE *stream = fmemopen((void *)bytes.data(), bytes.size(), "rb");
  char *buffer = NULL;
  unsigned capacity = 0;
  ASSERT_NE(gen_readline(stream, &buffer, &capacity), nullptr);
  EXPECT_EQ(capacity, 248u);  // 247 bytes and the terminator fill it
  EXPECT_EQ(strlen(buffer), 247u);
  ASSERT_NE(gen_readline(stream, &buffer, &capacity), nullptr);
  // The second line needs 248 bytes and a terminator, one more than the buffer has. The capacities
  // 248, 504 and 1016 are each 8 below a power of two; the last is the first of them to hold the
  // 1001 bytes of the third line.
  EXPECT_EQ(capacity, 504u);
  EXPECT_EQ(strlen(buffer), 248u);
  ASSERT_NE(gen_readline(stream, &buffer, &capacity), nullptr);
  EXPECT_EQ(capacity, 1016u);
  EXPECT_EQ(std::string(buffer), std::string(1000, 'c'));
  EXPECT_EQ(gen_readline(stream, &buffer, &capacity), nullptr);
  gen_free_hook(buffer);
  fclose(stream);

  // An empty first line still yields a buffer.
  FILE *empty = fmemopen((void *)"\n", 1, "rb");
  buffer = NULL;
  capacity = 0;
  EXPECT_STREQ(gen_readline(empty, &buffer, &capacity), "");
  EXPECT_EQ(capacity, 248u);
  gen_free_hook(buffer);
  fclose(empty);
}

// Random byte files: lines of every length around the growth boundaries,
// bare \r, \r\n, \n and a \r at the very end now and then.
std::string random_text(std::mt19937 &random) {
  // The largest line that fits a capacity is one byte shorter than it: 247, 503 and 1015. The list
  // holds values around each of these.
  static const int lengths[] = {0, 1, 245, 246, 247, 248, 501, 502, 503, 1013, 1014, 1015, 3000};
  std::string bytes;
  int lines = 1 + (int)(random() % 40);
  for (int i = 0; i < lines; i++) {
    // The 13 here, and the 4 used with ends below, are the lengths of the arrays and have to
    // change with them.
    int length = random() % 2 ? lengths[random() % 13] : (int)(random() % 20);
    for (int j = 0; j < length; j++) {
      char c;
      // Line-end bytes are drawn again, so that a line of the chosen length is not split by
      // accident.
      do c = (char)(random() % 256);
      while (c == '\r' || c == '\n');
      bytes += c;
    }
    // "\n\r" is two line ends, not one, and so adds an empty line.
    static const char *const ends[] = {"\n", "\r", "\r\n", "\n\r"};
    bytes += ends[random() % 4];
  }
  // Dropping the last byte leaves the last line without an end, or cuts "\r\n" down to "\r".
  if (random() % 3 == 0) bytes.pop_back();
  if (random() % 4 == 0) bytes += "\r";
  return bytes;
}

// Prints each line as "L" and the hex digits of its bytes, the same form as the Python script
// prints, so the two outputs can be compared as text. The bytes must not contain zeros, since the
// inner loop stops at the first one.
std::string hex_lines_ours(const std::string &bytes) {
  FILE *stream = fmemopen((void *)bytes.data(), bytes.size(), "rb");
  char *buffer = NULL;
  unsigned capacity = 0;
  std::string out;
  while (gen_readline(stream, &buffer, &capacity) != NULL) {
    // The stored length: bytes may hold NULs, so count up to the position
    // the reader reached rather than to the first NUL.
    out += "L";
    for (const char *p = buffer; *p != '\0'; p++) {
      char hex[3];
      // Without the cast, a byte from 0x80 up could be sign-extended and print as more than two
      // digits.
      snprintf(hex, sizeof hex, "%02x", (unsigned char)*p);
      out += hex;
    }
    out += "\n";
  }
  gen_free_hook(buffer);
  fclose(stream);
  return out;
}

// Python's splitlines reads all forty files in one process: a process per
// file cost most of this test's time under the sanitizers, for nothing.
TEST_F(TextFiles, LineReaderAgreesWithPythonSplitlines) {
  std::mt19937 random(1116);
  std::vector<std::string> texts;
  // The script stands in single quotes for the shell and so uses double quotes only. The "L" keeps
  // an empty line visible, and files are opened as bytes because splitlines on text would also
  // split at other characters.
  std::string command = "python3 -c 'import sys\n"
                        "for name in sys.argv[1:]:\n"
                        "  print(\"F\")\n"
                        "  for line in open(name, \"rb\").read().splitlines(): print(\"L\" + line.hex())'";
  for (int file = 0; file < 40; file++) {
    std::string bytes = random_text(random);
    // NUL bytes end the text of a line for its readers; keep them out so
    // that both sides compare the same text.
    for (char &c : bytes)
      if (c == '\0') c = 'z';
    texts.push_back(bytes);
    command += " " + write("r" + std::to_string(file), bytes);
  }
  FILE *python = popen((command + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(python, nullptr);
  std::string output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, python)) > 0) output.append(chunk, got);
  int status = pclose(python);
  // The shell exits with 127 when it cannot find a command, so a machine without Python skips the
  // test instead of failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(status, 0);
  // Each file's lines follow its "F" line.
  std::vector<std::string> expected;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (line == "F") {
      // An "F" line opens the entry for the next file. It cannot be mistaken for data, because
      // each data line starts with "L".
      expected.emplace_back();
    } else if (!expected.empty()) {
      expected.back() += line + "\n";
    }
    at = end + 1;
  }
  // Has to hold before the loop, which uses the same index for both vectors.
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t file = 0; file < texts.size(); file++)
    EXPECT_EQ(hex_lines_ours(texts[file]), expected[file]) << "file " << file;
}

TEST(LineReader, ConfigurationLinesAndWords) {
  std::string text = "  # note\n\t x = 1  # c\n\n  y\t\n";
  FILE *stream = fmemopen((void *)text.data(), text.size(), "rb");
  char *buffer = NULL;
  unsigned capacity = 0;
  // The fourth argument skips lines that are empty and the fifth cuts off comments. With both set,
  // the first line is empty once its comment is gone, so the call goes on to "x = 1".
  EXPECT_STREQ(gen_readconfigline(stream, &buffer, &capacity, true, true), "x = 1");
  EXPECT_STREQ(gen_readconfigline(stream, &buffer, &capacity, true, true), "y");
  EXPECT_EQ(gen_readconfigline(stream, &buffer, &capacity, true, true), nullptr);
  rewind(stream);
  // With neither flag the line is only trimmed, so the comment comes back as text.
  EXPECT_STREQ(gen_readconfigline(stream, &buffer, &capacity, false, false), "# note");
  EXPECT_STREQ(gen_readconfigline(stream, &buffer, &capacity, false, true), "x = 1");
  EXPECT_STREQ(gen_readconfigline(stream, &buffer, &capacity, false, true), "");
  gen_free_hook(buffer);
  fclose(stream);

  EXPECT_EQ(all_lines("  ab\tc", gen_readword), "ab|c|<end>");
  EXPECT_EQ(all_lines(" \n\f ", gen_readword), "<end>");
  // 250 characters are more than the 248 bytes with which the line reader's buffer starts.
  std::string long_word(250, 'w');
  EXPECT_EQ(all_lines(long_word + " x", gen_readword), long_word + "|x|<end>");
  EXPECT_EQ(all_lines(long_word, gen_readword), long_word + "|<end>");
}

TEST(LineReader, WholeLines) {
  std::string text = std::string(5000, 'x') + "\nshort\nlast";
  FILE *stream = fmemopen((void *)text.data(), text.size(), "rb");
  // Unlike gen_readline, this reader keeps the newline and returns a new block for each line,
  // which take() frees.
  EXPECT_EQ(take(gen_fgetline(stream)), std::string(5000, 'x') + "\n");
  EXPECT_EQ(take(gen_fgetline(stream)), "short\n");
  EXPECT_EQ(take(gen_fgetline(stream)), "last");
  // At the end of the stream the result is an empty string, not NULL; only a NULL stream gives
  // NULL.
  EXPECT_EQ(take(gen_fgetline(stream)), "");
  fclose(stream);
  EXPECT_EQ(gen_fgetline(NULL), nullptr);
}

TEST(Sniffing, ArchiveKindsFromHeads) {
  // "\x7F" is a literal of its own because the 'E' after it would be read as another hex digit. A
  // head that starts like an archive but fits no known kind is UNKNOWN, while "!<a" is too short
  // to tell and counts as NONE. A "\r" before the newline makes an archive DAMAGED.
  const std::pair<std::string, int> cases[] = {
      {"!<arch>\nrest", GEN_ARCHIVE_AR},        {"<aiaff>\n", GEN_ARCHIVE_AIAFF},
      {"!<elfa>\nxx", GEN_ARCHIVE_ELFA},        {"!<arch64>\nxx", GEN_ARCHIVE_AR64},
      {"!<armored", GEN_ARCHIVE_UNKNOWN},       {"\x7F" "ELF\x02\x01", GEN_ARCHIVE_NONE},
      {"!<a", GEN_ARCHIVE_NONE},                {"", GEN_ARCHIVE_NONE},
      {"!<arch64>\r\nxx", GEN_ARCHIVE_DAMAGED},
  };
  OutputCapture capture;
  for (const auto &c : cases) {
    std::string bytes = "pre" + c.first;
    FILE *stream = fmemopen((void *)bytes.data(), bytes.size(), "rb");
    // Starting at offset 3 shows that the check looks at the current position, not at the start of
    // the stream, and that it puts the position back afterwards.
    fseek(stream, 3, SEEK_SET);
    EXPECT_EQ(gen_archivekind(stream, "lib.a"), c.second) << c.first;
    EXPECT_EQ(ftell(stream), 3);
    EXPECT_EQ(gen_iself(stream), c.first.rfind("\x7F" "ELF", 0) == 0);
    EXPECT_EQ(ftell(stream), 3);
    fclose(stream);
  }
  // Only the damaged head prints a message; the unknown kind is reported through the return value
  // alone.
  EXPECT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(gen_archivekind(NULL, NULL), GEN_ARCHIVE_NONE);
  EXPECT_FALSE(gen_iself(NULL));
}

TEST_F(TextFiles, ArchiveMadeByArAndADamagedCopy) {
  write("member.txt", "hello\n");
  std::string archive = path("lib.a");
  if (system(("cd '" + dir_ + "' && ar rc lib.a member.txt 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no ar";
  std::string bytes = read("lib.a");
  ASSERT_EQ(bytes.compare(0, 8, "!<arch>\n"), 0);
  std::string damaged = bytes;
  // The newline is the last of the eight magic bytes, at index 7, so this puts the carriage return
  // right in front of it.
  damaged.insert(7, "\r");
  write("damaged.a", damaged);

  OutputCapture capture;
  FILE *good = fopen(archive.c_str(), "rb");
  EXPECT_EQ(gen_archivekind(good, archive.c_str()), GEN_ARCHIVE_AR);
  EXPECT_EQ(ftell(good), 0);
  fclose(good);
  FILE *bad = fopen(path("damaged.a").c_str(), "rb");
  EXPECT_EQ(gen_archivekind(bad, NULL), GEN_ARCHIVE_DAMAGED);
  EXPECT_EQ(ftell(bad), 0);
  fclose(bad);
  EXPECT_EQ(capture.joined(),
            "3:archive file '<unknown>' has had carriage-returns (\\r)\n\tinserted before new-lines (\\n) and is "
            "unusable.\n\tNOTE: This can be caused by some Windows archive managers, which\n\tcan corrupt binary "
            "files unless automatic CR/LF conversion is\n\texplicitly disabled.\n");

  // On Linux this link leads to the running test program, an ELF file that is sure to exist.
  FILE *self = fopen("/proc/self/exe", "rb");
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(gen_iself(self));
  EXPECT_EQ(gen_archivekind(self, NULL), GEN_ARCHIVE_NONE);
  fclose(self);
}

TEST_F(TextFiles, WholeFileReaders) {
  // A last line without a newline counts as well, so both forms give 2. A missing file gives 0,
  // just like an empty one.
  EXPECT_EQ(gen_countlines(write("two", "a\nb").c_str()), 2u);
  EXPECT_EQ(gen_countlines(write("two_ended", "a\nb\n").c_str()), 2u);
  EXPECT_EQ(gen_countlines(write("empty", "").c_str()), 0u);
  EXPECT_EQ(gen_countlines(path("missing").c_str()), 0u);

  char bytes[4];
  EXPECT_EQ(gen_readbytes(write("abc", "abcdef").c_str(), bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "abcd");
  EXPECT_LT(gen_readbytes(path("missing").c_str(), bytes, 4), 0);

  char *buffer = NULL;
  unsigned length = 7;
  EXPECT_EQ(gen_readfile(path("abc").c_str(), &buffer, &length), 0);
  EXPECT_EQ(length, 6u);
  EXPECT_STREQ(buffer, "abcdef");
  gen_free_hook(buffer);
  // buffer still holds the pointer freed above and length is 6; a failed read has to reset both.
  EXPECT_EQ(gen_readfile(path("missing").c_str(), &buffer, &length), -1);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(gen_readfile(dir_.c_str(), &buffer, NULL), -1);  // a directory reads as nothing

  EXPECT_EQ(take(gen_readfile_or_die(path("abc").c_str())), "abcdef");
  static std::string empty, missing;
  empty = path("empty");
  missing = path("missing");
  // An empty file is as fatal as a missing one and gives the same message.
  for (const std::string *name : {&empty, &missing}) {
    static const std::string *which;
    which = name;
    // The function ends the process, so it runs in a child. If it returned after all, "survived"
    // would show up in the output.
    ChildResult child = run_in_child([] {
      gen_setprogname("prog");
      gen_readfile_or_die(which->c_str());
      printf("survived");
    });
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "prog: fatal: Cannot open file '" + *name + "'\n");
  }
}

// The readers of a whole file by name take regular files only: a pipe
// without a writer would hold them in the open for ever, and a device has
// no end.
TEST_F(TextFiles, WholeFileReadersRefuseWithoutWaitingWhatIsNoRegularFile) {
  static std::string pipe, device;
  pipe = path("pipe");
  device = "/dev/zero";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Each entry returns true if its reader reports failure in its own way: -1, a negative count, 0
  // or NULL. The readfile entry starts length at 1 to see it reset.
  const struct {
    const char *what;
    bool (*refused)(const char *name);
  } cases[] = {
      {"readfile",
       [](const char *name) {
         char *buffer = NULL;
         unsigned length = 1;
         return gen_readfile(name, &buffer, &length) == -1 && buffer == NULL && length == 0;
       }},
      {"readbytes",
       [](const char *name) {
         char bytes[4];
         return gen_readbytes(name, bytes, 4) < 0;
       }},
      {"countlines", [](const char *name) { return gen_countlines(name) == 0; }},
      {"readfirstline", [](const char *name) { return gen_readfirstline(name) == NULL; }},
      {"readwords", [](const char *name) { return gen_readwords(name, NULL) == NULL; }},
      {"copyfile_to_stream",
       [](const char *name) {
         FILE *sink = fopen("/dev/null", "w");
         bool refused = gen_copyfile_to_stream(name, sink) == -1;
         fclose(sink);
         return refused;
       }},
  };
  for (const auto &c : cases) {
    for (const std::string *name : {&pipe, &device}) {
      // A reader that blocks is ended by the alarm signal in the child, so it fails its own case
      // and does not hold up the whole run.
      ChildResult child = run_in_child([&] {
        alarm(30);  // only against a reader that hangs
        EXPECT_TRUE(c.refused(name->c_str())) << c.what << " " << *name;
      });
      EXPECT_TRUE(child.exited) << c.what << " " << *name << " ended by signal " << child.signal;
    }
  }
}

TEST_F(TextFiles, FirstLines) {
  write("first", "line one\r\nline two\n");
  EXPECT_EQ(take(gen_readfirstline(path("first").c_str())), "line one");
  EXPECT_EQ(take(gen_readfirstline(write("empty", "").c_str())), "<null>");
  EXPECT_EQ(take(gen_readfirstline(path("missing").c_str())), "<null>");
  mkdir(path("d").c_str(), 0755);
  mkdir(path("d/s").c_str(), 0755);
  write("d/s/n", "deep\n");
  write("d/n", "shallow\n");
  write("d/rel", "sub/../x\n");
  // A NULL part is left out of the path: directory, NULL and "n" lead to d/n, and with both parts
  // NULL the first argument is itself the file.
  EXPECT_EQ(take(gen_readfirstline_at(path("d").c_str(), "s", "n", "x")), "deep");
  EXPECT_EQ(take(gen_readfirstline_at(path("d").c_str(), NULL, "n", "x")), "shallow");
  EXPECT_EQ(take(gen_readfirstline_at(path("d").c_str(), "n", NULL, "x")), "shallow");
  EXPECT_EQ(take(gen_readfirstline_at(path("first").c_str(), NULL, NULL, "x")), "line one");
  // The last argument is returned when the file is missing. take() frees the result, so it has to
  // be an allocated copy and not the literal itself.
  EXPECT_EQ(take(gen_readfirstline_at(path("d").c_str(), NULL, "missing", "x")), "x");
  EXPECT_EQ(take(gen_readfirstline_at(path("d").c_str(), NULL, "missing", NULL)), "<null>");
  // The path in the file is taken relative to the directory and "sub/.." is resolved in the text
  // alone, since d/sub does not exist. An absolute path comes back unchanged, with its trailing
  // slash.
  EXPECT_EQ(take(gen_readpathfile(path("d").c_str(), "rel")), path("d/x"));
  write("d/abs", "/opt/x/\n");
  EXPECT_EQ(take(gen_readpathfile(path("d").c_str(), "abs")), "/opt/x/");
  EXPECT_EQ(take(gen_readpathfile(path("d").c_str(), "missing")), "<null>");
}

TEST_F(TextFiles, Words) {
  unsigned count = 9;
  char **words = gen_splitwords(" a  bb ", &count);
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(words[0], "a");
  EXPECT_STREQ(words[1], "bb");
  // The array ends with a NULL that count does not include.
  EXPECT_EQ(words[2], nullptr);
  gen_freewords(words, (int)count);
  EXPECT_EQ(gen_splitwords("", &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(gen_splitwords(NULL, NULL), nullptr);
  words = gen_readwords(write("w", "one\ttwo\nthree\n").c_str(), &count);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(words[2], "three");
  gen_freewords(words, (int)count);
  EXPECT_EQ(gen_readwords(path("missing").c_str(), &count), nullptr);
  EXPECT_EQ(gen_readwords(NULL, &count), nullptr);
}

// Only a regular file is appended to: a FIFO nobody reads, a directory or a
// device is refused at once, and a text that did not reach the file whole
// (the file may not grow: a full disk) is a failure, not a success.
TEST_F(TextFiles, AppendRefusesWhatIsNoRegularFileAndReportsAShortWrite) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  for (const std::string &target : {path("fifo"), path("dir"), std::string("/dev/null")}) {
    ChildResult child = run_in_child([&] {
      // Opening a FIFO for writing normally waits for a reader; the alarm turns such a wait into a
      // failure.
      alarm(5);
      EXPECT_EQ(gen_appendf(target.c_str(), "%s", "x"), -1) << target;
    });
    EXPECT_TRUE(child.exited) << target << ": ended by signal " << child.signal;
  }
  ChildResult child = run_in_child([&] {
    // The signal sent for exceeding the file size limit ends the process by default. When it is
    // ignored, the write fails with an error that gen_appendf has to report.
    signal(SIGXFSZ, SIG_IGN);
    // This lowers the hard limit as well, which an ordinary process cannot raise again, so it must
    // stay within the child.
    struct rlimit limit = {4, 4};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(gen_appendf(path("full").c_str(), "%s", "more than four bytes"), -1);
  });
  EXPECT_TRUE(child.exited) << "ended by signal " << child.signal;
}

TEST_F(TextFiles, AppendAndCopy) {
  std::string log = path("log");
  const char *format = "%s %I64x|";  // the engine's own 64-bit length
  EXPECT_EQ(gen_appendf(log.c_str(), format, "value", 0x123456789abcull), 0);
  EXPECT_EQ(gen_appendf(log.c_str(), "%d", 7), 0);
  EXPECT_EQ(read("log"), "value 123456789abc|7");
  // A missing directory is not created; the append fails.
  EXPECT_EQ(gen_appendf(path("none/log").c_str(), "x"), -1);

  std::string big(20000, 'c');
  write("src", big);
  FILE *out = fopen(path("out").c_str(), "wb");
  EXPECT_EQ(gen_copyfile_to_stream(path("src").c_str(), out), 0);
  EXPECT_EQ(gen_copytextfile_to_stream(path("src").c_str(), out), 0);
  EXPECT_EQ(gen_copyfile_to_stream(path("missing").c_str(), out), -1);
  // A file that opens but cannot be read is a failure, not an empty copy.
  EXPECT_EQ(gen_copyfile_to_stream(dir_.c_str(), out), -1);
  fclose(out);
  // Exactly two copies show that both successful calls wrote everything and that the failed ones
  // added nothing.
  EXPECT_EQ(read("out"), big + big);
  // Every write to this device fails as if the disk were full.
  FILE *full = fopen("/dev/full", "wb");
  if (full != NULL) {
    // Without buffering the error appears during the copy; otherwise it might come up only in
    // fclose, after the function has returned.
    setvbuf(full, NULL, _IONBF, 0);
    EXPECT_EQ(gen_copyfile_to_stream(path("src").c_str(), full), -1);
    fclose(full);
  }
}

}  // namespace
