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

TEST(AsprintfSink, FixedPartHoldsExactly1024Characters) {
  GenSpillSink sink;
  sink.fill = 0;
  sink.heap = NULL;
  sink.used = 0;
  sink.capacity = 0;
  std::string block(1000, 'x');
  EXPECT_EQ(gen_spill_append(&sink, block.data(), 1000), 1000);
  for (int i = 0; i < 24; i++) gen_spill_putc('y', &sink);
  EXPECT_EQ(sink.fill, 1024);
  EXPECT_EQ(sink.heap, nullptr);

  gen_spill_putc('z', &sink);
  ASSERT_NE(sink.heap, nullptr);
  EXPECT_EQ(sink.used, 1);
  EXPECT_EQ(sink.heap[0], 'z');

  // One append that straddles the boundary is split across both parts.
  GenSpillSink straddle;
  straddle.fill = 1020;
  straddle.heap = NULL;
  straddle.used = 0;
  straddle.capacity = 0;
  EXPECT_EQ(gen_spill_append(&straddle, "abcdefg", 7), 7);
  EXPECT_EQ(std::string(straddle.fixed + 1020, 4), "abcd");
  EXPECT_EQ(std::string(straddle.heap, (size_t)straddle.used), "efg");
  gen_free_hook(sink.heap);
  gen_free_hook(straddle.heap);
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
