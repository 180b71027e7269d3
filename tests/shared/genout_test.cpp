/*
 * Checks the message output, the stream and heap printing helpers, the 64-bit number formatter and
 * the stored program name. Cases that depend on errno, on exact standard error text or on the
 * process ending run in a child, whose two output streams and exit code are compared by the
 * parent. The hook test swaps in a capture instead and sees the codes before any text is laid out.
 */
#include "genout.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "output_capture.h"

namespace {

// Turns ordinary arguments into the va_list that the default output function takes.
void emit(int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  gen_default_output(code, format, args);
  va_end(args);
}

struct OutputCase {
  const char *name;     // program name, NULL for none
  int code;
  int errno_before;
  const char *format;
  const char *argument;  // the one %s argument, when the format has one
  std::string expected;  // standard error; "@" stands for strerror(errno_before)
  int errno_after;
};

// The wording of strerror differs between platforms, so the expected text carries "@" and gets the
// local wording here.
std::string with_errno_text(std::string text, int error) {
  size_t at = text.find('@');
  if (at != std::string::npos) text.replace(at, 1, strerror(error));
  return text;
}

TEST(DefaultOutput, WritesNameLevelWordTextAndLineFeedExactly) {
  // Codes 1 to 5 have a level word, 6 drops the program name too, and other codes print the name
  // alone. Above 100 the level is the code minus 100: 102 with ENOENT prints as "fatal", appends
  // the errno text and leaves errno at 0. Code 100 itself does neither.
  const OutputCase cases[] = {
      {"prog", 4, 0, "bad value %s", "7", "prog: warning: bad value 7\n", 0},
      {"prog", 1, 0, "x", NULL, "prog: disaster: x\n", 0},
      {"prog", 2, 0, "x", NULL, "prog: fatal: x\n", 0},
      {"prog", 3, 0, "x", NULL, "prog: error: x\n", 0},
      {"prog", 5, 0, "x", NULL, "prog: info: x\n", 0},
      {"prog", 0, 0, "text", NULL, "prog: text\n", 0},
      {"prog", 6, 0, "plain", NULL, "plain\n", 0},
      {"prog", 6, 0, "plain\n", NULL, "plain\n", 0},
      {"prog", 7, 0, "seven", NULL, "prog: seven\n", 0},
      {"prog", -3, 0, "negative", NULL, "prog: negative\n", 0},
      // The line feed rule reads the format, not the formatted text.
      {"prog", 4, 0, "%s", "ends\n", "prog: warning: ends\n\n", 0},
      {"prog", 3, 0, "", NULL, "prog: error: \n", 0},
      {"prog", 4, 0, NULL, NULL, "prog: warning: ", 0},
      {NULL, 4, 0, "x", NULL, "warning: x\n", 0},
      {"", 4, 0, "x", NULL, "warning: x\n", 0},
      // Codes above 100 add the errno text, only when errno is set.
      {"prog", 102, ENOENT, "cannot open %s", "x", "prog: fatal: cannot open x: @\n", 0},
      {"prog", 102, 0, "x", NULL, "prog: fatal: x\n", 0},
      {"prog", 102, ENOENT, "line\n", NULL, "prog: fatal: line\n: @\n", 0},
      {"prog", 107, EACCES, "x", NULL, "prog: x: @\n", 0},
      {"prog", 106, EACCES, "x", NULL, "x: @\n", 0},
      {"prog", 100, ENOENT, "x", NULL, "prog: x\n", ENOENT},
      {"prog", 4, EACCES, "x", NULL, "prog: warning: x\n", EACCES},
  };
  for (const OutputCase &c : cases) {
    ChildResult child = run_in_child([&] {
      gen_setprogname(c.name);
      // Set after the program name, since that call might change errno. The printf below reads
      // errno while its arguments are evaluated, before it can alter it itself.
      errno = c.errno_before;
      // The argument is passed even when the format has no %s; printf-style functions ignore
      // surplus arguments.
      emit(c.code, c.format, c.argument);
      printf("%d", errno);
    });
    SCOPED_TRACE(std::string("code ") + std::to_string(c.code) + " format " + (c.format ? c.format : "NULL"));
    EXPECT_EQ(child.err, with_errno_text(c.expected, c.errno_before));
    EXPECT_EQ(child.out, std::to_string(c.errno_after));
  }
}

TEST(DefaultOutput, FlushesPendingStandardOutputFirst) {
  ChildResult child = run_in_child([] {
    printf("pending");
    gen_warning("w");
    printf("|after");
  });
  EXPECT_EQ(child.out, "pending|after");
  EXPECT_EQ(child.err, "warning: w\n");
}

TEST(OutputHook, WrappersPassTheirLevelsToAReplacedHook) {
  OutputCapture capture;
  gen_error("e%d", 3);
  gen_warning("w%d", 4);
  gen_info("i%d", 5);
  gen_message("m%d", 6);
  gen_perror("p%d", 102);
  // The messages are joined without a separator: "3:e3" and "4:w4" read as "3:e34:w4". The last
  // one shows that gen_perror sends code 102.
  EXPECT_EQ(capture.joined(), "3:e34:w45:i56:m6102:p102");
}

TEST(StreamPrint, CountsAcceptedCharactersAndRejectsNull) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  std::string long_text(2000, 'q');
  // 2000 letters and two brackets make 2002, and the long text must not be cut by a fixed-size
  // buffer.
  EXPECT_EQ(gen_fprintf(file, "<%s>", long_text.c_str()), 2002);
  rewind(file);
  char back[2100] = {};
  EXPECT_EQ(fread(back, 1, sizeof back, file), 2002u);
  EXPECT_EQ(std::string(back), "<" + long_text + ">");
  fclose(file);

  va_list none{};
  EXPECT_EQ(gen_vfprintf(NULL, "x", none), -1);
  EXPECT_EQ(gen_vfprintf(stdout, NULL, none), -1);

  FILE *read_only = fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  // A stream that cannot be written accepts no characters and gives 0, while the NULL arguments
  // above give -1.
  EXPECT_EQ(gen_fprintf(read_only, "abc"), 0);
  fclose(read_only);
}

TEST(HeapPrint, FormatsIntoANewString) {
  char *text = gen_strprintf("%d-%s-%05x", -7, "ab", 0xbeef);
  EXPECT_STREQ(text, "-7-ab-0beef");
  free(text);
  std::string wide(5000, 'w');
  // The result is as long as it needs to be, and the caller owns it and releases it with free.
  text = gen_strprintf("%s!", wide.c_str());
  EXPECT_TRUE(std::string(text) == wide + "!");
  free(text);
}

TEST(Str64, WritesHexAndSignedDecimal) {
  const struct {
    u64 value;
    char letter;
    const char *expected;
  } cases[] = {
      {0, 'x', "0"},
      {0xDEADBEEFCAFEull, 'x', "deadbeefcafe"},
      {~0ull, 'x', "ffffffffffffffff"},
      {0, 'd', "0"},
      {12345, 'd', "12345"},
      {1ull << 63, 'd', "-9223372036854775808"},
      {~0ull, 'd', "-1"},
  };
  for (const auto &c : cases) {
    // 21 bytes are just enough for the longest result, "-9223372036854775808": a sign, 19 digits
    // and the terminator.
    char buffer[21];
    EXPECT_EQ(gen_str64(buffer, c.value, c.letter), buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(Str64, MisuseEndsTheProcess) {
  const struct {
    bool null_buffer;
    char letter;
    const char *expected;
  } cases[] = {
      {true, 'x', "prog: fatal: gen_str64(): Buffer to fill is NULL\n"},
      {false, 'q', "prog: fatal: gen_str64(): Unrecognized format character\n"},
  };
  for (const auto &c : cases) {
    // Both misuses print a fatal message and exit with code 1, so they would take the test program
    // down with them.
    ChildResult child = run_in_child([&] {
      gen_setprogname("prog");
      char buffer[21];
      gen_str64(c.null_buffer ? NULL : buffer, 1, c.letter);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(child.err, c.expected);
  }
}

TEST(ProgramName, IsAnOwnedCopy) {
  char name[] = "first";
  const char *stored = gen_setprogname(name);
  // Changing the caller's array afterwards must not show in the stored name, and the returned
  // pointer is the stored copy itself. The name is then reset to NULL, so later tests start
  // without one.
  name[0] = 'X';
  EXPECT_STREQ(gen_getprogname(), "first");
  EXPECT_EQ(stored, gen_getprogname());
  gen_setprogname(NULL);
  EXPECT_EQ(gen_getprogname(), nullptr);
}

}  // namespace
