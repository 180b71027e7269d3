/*
 * Checks the stream copy by the bytes written, the result and the input position left behind, and
 * the raw writes by what a child process leaves on standard error.
 */
#include "gen_rawio.h"

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

FILE *stream_holding(const std::string &text) {
  FILE *file = tmpfile();
  fwrite(text.data(), 1, text.size(), file);
  rewind(file);
  return file;
}

std::string contents(FILE *file) {
  rewind(file);
  std::string text;
  int c;
  while ((c = fgetc(file)) != EOF) text += (char)c;
  return text;
}

TEST(CopyStream, CopiesCountBytesAndDropsThePadOfAnOddCount) {
  std::string input(3000, 'a');
  for (size_t i = 0; i < input.size(); i++) input[i] = (char)('a' + i % 26);
  const struct {
    // An odd count takes one byte more from the input than it copies: 5 copies input[0] to
    // input[4] and leaves input[6] next. A negative count copies to the end; 3001 also copies all
    // 3000 bytes but returns -1 for the one missing.
    i64 count;
    int result;
    size_t copied;
    int next;  // the next byte left in the input
  } cases[] = {
      {5, 0, 5, input[6]}, {4, 0, 4, input[4]}, {2049, 0, 2049, input[2050]},
      {-1, 0, 3000, EOF},  {-5, 0, 3000, EOF},  {3001, -1, 3000, EOF},
  };
  for (const auto &c : cases) {
    FILE *in = stream_holding(input);
    FILE *out = tmpfile();
    EXPECT_EQ(gen_copystream(in, out, c.count), c.result);
    EXPECT_EQ(contents(out), input.substr(0, c.copied));
    EXPECT_EQ(fgetc(in), c.next);
    fclose(in);
    fclose(out);
  }
}

TEST(CopyStream, ReportsAShortWrite) {
  FILE *in = stream_holding(std::string(100, 'x'));
  // A stream opened for reading refuses writes, so the copy fails on its output while the input
  // still has data.
  FILE *out = fopen("/dev/null", "r");
  EXPECT_EQ(gen_copystream(in, out, 100), -2);
  fclose(in);
  fclose(out);
}

TEST(RawIo, WritesToStandardErrorWithoutBuffering) {
  ChildResult child = run_in_child([] {
    gen_write_stderr("raw bytes", 9);
    const char text[] = "via fd";
    EXPECT_EQ(gen_write(2, text, 6), 6);
  });
  EXPECT_EQ(child.err, "raw bytesvia fd");
}

}  // namespace
