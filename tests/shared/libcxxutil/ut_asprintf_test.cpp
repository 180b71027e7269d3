#include "ut_asprintf.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "genout.h"
#include "output_capture.h"
#include "taken_text.h"
#include "ut_string.h"

namespace {

// Texts of every length around the fixed part of the sink, and far beyond
// it so that the heap block is enlarged several times.
TEST(Asprintf, WholeTextAtEveryLengthAroundTheSpill) {
  for (int length : {0, 1, 1023, 1024, 1025, 1026, 2048, 2049, 5000, 100000}) {
    SCOPED_TRACE(length);
    std::string filler;
    for (int i = 0; i < length; i++) filler += (char)('a' + i % 26);
    char *text = gen_asprintf("%s", filler.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), (size_t)length);
    EXPECT_EQ(take_text(text), filler);
  }
  EXPECT_EQ(take_text(gen_asprintf("%d-%s-%c-%05.1f", -12, "x", 'y', 2.5)), "-12-x-y-002.5");
}

TEST(Asprintf, FormatsWithTheProgramsOwnEngine) {
  // Our dialect: I64 is 64 bits, l is 32 bits.
  const char *dialect = "%I64d %lx";
  EXPECT_EQ(take_text(gen_asprintf(dialect, (i64)-5000000000ll, (u32)0xABCDEF01u)), "-5000000000 abcdef01");
}

// The three heap printers share one core: each gives the same text at every
// length around the block that is formatted once.
TEST(Asprintf, HeapPrintersAgreeAroundTheFixedBlock) {
  for (int length : {0, 1, 1023, 1024, 1025, 4096}) {
    SCOPED_TRACE(length);
    std::string expected = std::string((size_t)length, 'p') + "-7";
    std::string filler((size_t)length, 'p');
    EXPECT_EQ(take_text(gen_asprintf("%s-%d", filler.c_str(), 7)), expected);
    EXPECT_EQ(take_text(gen_strprintf("%s-%d", filler.c_str(), 7)), expected);
    UTString appended("x");
    appended.appendf("%s-%d", filler.c_str(), 7);
    EXPECT_EQ(std::string(appended.text()), "x" + expected);
  }
}

int counting_putc(int, void *sink) {
  ++*(int *)sink;
  return 1;
}

char *vasprintf_of(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vasprintf(format, args);
  va_end(args);
  return text;
}

bool guarded(void *sink, const char *name, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool done = gen_vformat_guarded(sink, name, counting_putc, format, args);
  va_end(args);
  return done;
}

TEST(FormatGuard, NullFormatOrSinkIsReportedAsAnError) {
  OutputCapture capture;
  const char *no_format = NULL;
  EXPECT_EQ(vasprintf_of(no_format), nullptr);
  int count = 0;
  EXPECT_FALSE(guarded(&count, "caller", NULL));
  EXPECT_FALSE(guarded(NULL, "caller", "%d", 1));
  EXPECT_TRUE(guarded(&count, "caller", "%d", 42));

  EXPECT_EQ(count, 2);
  EXPECT_EQ(capture.joined(),
            "3:[gen_asprintf]: Format was NULL (illegal)."
            "3:[caller]: Format was NULL (illegal)."
            "3:[caller]: buf was NULL (illegal).");
}

}  // namespace
