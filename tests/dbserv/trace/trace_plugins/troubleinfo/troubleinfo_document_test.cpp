/*
 * Checks the pieces of the crash document one at a time, without a crash: each test lets a writer
 * function fill a TroubleWriter over a temporary file and compares the text that arrives. The
 * fault and error writers also put out the opening troubleinfo tag, while the stack and rnepath
 * writers add to what is there. The name tables, the trimming and the program part are called
 * directly.
 */
#include "troubleinfo_document.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// What a writer put into a file, after it was flushed.
std::string written(const std::function<void(TroubleWriter &)> &write) {
  FILE *file = tmpfile();
  // A text that no test expects turns a missing temporary file into a readable failure.
  if (file == NULL) return "(no temporary file)";
  {
    // The inner block ends the writer's life before the file is read, so nothing is still held in
    // its buffer.
    TroubleWriter out(fileno(file));
    write(out);
  }
  std::string text;
  rewind(file);
  // c is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = fgetc(file)) != EOF;) text += (char)c;
  fclose(file);
  return text;
}

TEST(TroubleinfoDocumentTest, NamesComeFromTheTablesAndUnknownCodesHaveNone) {
  EXPECT_STREQ(exceptionName(0xC0000005u), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(exceptionName(0x80000001u), "EXCEPTION_GUARD_PAGE");
  EXPECT_STREQ(exceptionName(0xC00000FDu), "EXCEPTION_STACK_OVERFLOW");
  // An unknown code gives a null pointer, which a caller must check before using it as text.
  EXPECT_EQ(exceptionName(0xC0000007u), nullptr);
  EXPECT_STREQ(signalName(SIGSEGV), "SIGSEGV");
  EXPECT_STREQ(signalName(SIGABRT), "SIGABRT");
  EXPECT_STREQ(signalName(SIGBUS), "SIGBUS");
  EXPECT_EQ(signalName(SIGUSR1), nullptr);
}

TEST(TroubleinfoDocumentTest, TheFaultLineNamesTheFaultOrGivesTheNumber) {
  struct Case {
    plat_fault fault;
    std::string expected;
  };
  // Only the access fault carries the access and a second address. The stack overflow has a data
  // address too, 0x7ffc0000, and it is left out. A signal without a name appears as its number,
  // taken from SIGUSR1 because that differs between platforms.
  const Case cases[] = {
      {{PLAT_FAULT_ACCESS, SIGSEGV, 0xFFFFFFFF12345678ull, 0x10, PLAT_ACCESS_WRITE},
       "<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo><addr>0xffffffff12345678</addr>"
       "<access>write</access><addr>0x0000000000000010</addr></signal>\n"},
      {{PLAT_FAULT_STACK_OVERFLOW, SIGSEGV, 0x401000, 0x7ffc0000, PLAT_ACCESS_UNKNOWN},
       "<signal><signo>EXCEPTION_STACK_OVERFLOW</signo><addr>0x0000000000401000</addr></signal>\n"},
      {{PLAT_FAULT_IN_PAGE, SIGBUS, 0x401000, 0x7000, PLAT_ACCESS_UNKNOWN},
       "<signal><signo>EXCEPTION_IN_PAGE_ERROR</signo><addr>0x0000000000401000</addr></signal>\n"},
      {{PLAT_FAULT_FLT_SUBSCRIPT, SIGFPE, 1, 0, PLAT_ACCESS_UNKNOWN},
       "<signal><signo>EXCEPTION_ARRAY_BOUNDS_EXCEEDED</signo><addr>0x0000000000000001</addr></signal>\n"},
      {{PLAT_FAULT_SIGNAL, SIGSEGV, 2, 0, PLAT_ACCESS_UNKNOWN},
       "<signal><signo>SIGSEGV</signo><addr>0x0000000000000002</addr></signal>\n"},
      {{PLAT_FAULT_SIGNAL, SIGUSR1, 3, 0, PLAT_ACCESS_UNKNOWN},
       "<signal><signo>" + std::to_string(SIGUSR1) + "</signo><addr>0x0000000000000003</addr></signal>\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(written([&](TroubleWriter &out) { troubleinfo_write_fault(out, &c.fault); }),
              "<troubleinfo version=\"1\">\n" + c.expected);
  }
}

TEST(TroubleinfoDocumentTest, TextsAreEscapedAndTheRunDirectoryIsOmittedWhenThereIsNone) {
  // A control character that XML 1.0 forbids becomes a question mark, while the tab, which it
  // allows, stays. The null directory adds no element at all.
  EXPECT_EQ(written([](TroubleWriter &out) {
              troubleinfo_write_error(out, "a<b & c>d\x02\te");
              troubleinfo_write_rnepath(out, NULL);
              troubleinfo_write_rnepath(out, "/tmp/x&y");
            }),
            "<troubleinfo version=\"1\">\n<error>a&lt;b &amp; c&gt;d?\te</error>\n<rnepath>/tmp/x&amp;y</rnepath>\n");
}

TEST(TroubleinfoDocumentTest, TheStackStartsAtTheGivenFrameAndKeepsFiftyAtMost) {
  std::vector<u64> frames;
  // Frame i has the address 0x1000 + i, so an address in the output tells its index.
  for (u64 i = 0; i < 80; ++i) frames.push_back(0x1000 + i);
  auto stack = [&](int count, u64 start) {
    return written([&](TroubleWriter &out) { troubleinfo_write_stack(out, frames.data(), count, start); });
  };
  const std::string frame_3 = "<frame><addr>0x0000000000001003</addr></frame>\n";
  const std::string frame_52 = "<frame><addr>0x0000000000001034</addr></frame>\n";
  const std::string frame_53 = "<frame><addr>0x0000000000001035</addr></frame>\n";

  const std::string from_3 = stack(80, 0x1003);
  // rfind with position 0 tests for a prefix. Starting at index 3, fifty frames end at index 52,
  // which is 0x1034, so 0x1035 must be absent.
  EXPECT_EQ(from_3.rfind("<stacktrace>\n" + frame_3, 0), 0u) << from_3;
  EXPECT_NE(from_3.find(frame_52 + "</stacktrace>\n"), std::string::npos);
  EXPECT_EQ(from_3.find(frame_53), std::string::npos);

  // A start address that is not among the frames drops none of them: the list begins at the first.
  const std::string short_stack = stack(2, 0x9999);
  EXPECT_EQ(short_stack,
            "<stacktrace>\n<frame><addr>0x0000000000001000</addr></frame>\n"
            "<frame><addr>0x0000000000001001</addr></frame>\n</stacktrace>\n");
  EXPECT_EQ(stack(0, 0), "<nostacktrace/>\n");
}

TEST(TroubleinfoDocumentTest, NumbersAndTrimming) {
  EXPECT_EQ(written([](TroubleWriter &out) {
              // Written as a difference because 2147483648 does not fit an int. The smallest
              // values matter since their positive counterparts do not fit the same type.
              out.decimal(-2147483647 - 1);
              out.text(" ");
              out.decimal(0);
              out.text(" ");
              out.decimal(INT64_MIN);
            }),
            "-2147483648 0 -9223372036854775808");
  EXPECT_EQ(troubleinfo_trimmed("a b \t\n\r\f"), "a b");
  EXPECT_EQ(troubleinfo_trimmed("   "), "");
  EXPECT_EQ(troubleinfo_trimmed(NULL), "");
}

TEST(TroubleinfoDocumentTest, TheProgramPartHasTheFeatureOnlyWhenOneIsSet) {
  // -3 is a feature like another; just the special constant leaves the element out.
  EXPECT_EQ(troubleinfo_program_text(TROUBLEINFO_NO_FEATURE).find("<feature>"), std::string::npos);
  EXPECT_NE(troubleinfo_program_text(-3).find("</prog><feature>-3</feature><host>55</host>"), std::string::npos);
}

}  // namespace
