/*
 * Checks the ways a process can be ended: the message, the exit code and what exit handlers may
 * still do. Each call that ends the process runs in a child, and the parent compares the exit code
 * and the captured output. Conditions that hold are run the same way and must leave the child to
 * finish with code 0 and no message.
 */
#include "gen_exit.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "gen_alloc.h"
#include "genout.h"

namespace {

// Cases that expect a message without the "prog: " prefix call run_in_child directly instead.
ChildResult run_named(const std::function<void()> &body) {
  return run_in_child([&] {
    gen_setprogname("prog");
    body();
  });
}

void expect_exit(const ChildResult &child, int code, const std::string &err) {
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, code);
  EXPECT_EQ(child.err, err);
}

TEST(FatalPaths, PrintTheirMessageAndExitWithTheirCode) {
  expect_exit(run_named([] { gen_fatal(5, "boom %d", 1); }), 5, "prog: fatal: boom 1\n");
  // Code 0 drops the word "fatal", and text that already ends in a line feed gets no second one.
  expect_exit(run_named([] { gen_fatal(0, "quiet end\n"); }), 0, "prog: quiet end\n");
  expect_exit(run_named([] { gen_exit_success(); }), 0, "");
  expect_exit(run_named([] {
                errno = ENOENT;
                gen_perror_exit(1, "cannot open %s", "x");
              }),
              1, std::string("prog: fatal: cannot open x: ") + strerror(ENOENT) + "\n");
  expect_exit(run_named([] {
                // With errno 0 there is no system error text to add, so the message ends after its
                // own words.
                errno = 0;
                gen_perror_exit(7, "no errno");
              }),
              7, "prog: fatal: no errno\n");
}

TEST(FatalPaths, OutOfMemoryReportsEightUpperCaseHexDigits) {
  expect_exit(run_named([] { gen_out_of_memory(0x1234); }), 3,
              "prog: fatal: Out of memory (0x00001234 bytes requested)\n");
  // A size with its top bit set must print as unsigned.
  expect_exit(run_in_child([] { gen_out_of_memory(0xFFFFFFF0u); }), 3,
              "fatal: Out of memory (0xFFFFFFF0 bytes requested)\n");
}

TEST(Assertions, AssertfGoesThroughTheHookAtLevelZero) {
  expect_exit(run_named([] { gen_assertf(false, "bad %d\n", 3); }), 1, "prog: assertion: bad 3\n");
  expect_exit(run_named([] { gen_assertf(false, "no line feed"); }), 1, "prog: assertion: no line feed\n");
  expect_exit(run_named([] { gen_assertf(true, "never"); }), 0, "");
}

// Discards its text. Installed during the assert cases, it shows that gen_assert's message does
// not pass through the output hook.
void silent_hook(int, const char *, va_list) {}

TEST(Assertions, AssertWritesStraightToStandardError) {
  const struct {
    const char *name;
    const char *expression;
    int code;
    // The expression "x" and a null one are both left out of the message, a code appears in
    // brackets when it is not 0, and a null or empty program name drops the final "in".
    const char *expected;
  } cases[] = {
      {"prog", "x", 0, "Assertion failed in 'f.c' on line 12 in prog\n"},
      {"prog", NULL, 0, "Assertion failed in 'f.c' on line 12 in prog\n"},
      {"prog", "a > b", 7, "Assertion (a > b) [7] failed in 'f.c' on line 12 in prog\n"},
      {NULL, "ok()", 0, "Assertion (ok()) failed in 'f.c' on line 12\n"},
      {"", "x", -2, "Assertion [-2] failed in 'f.c' on line 12\n"},
  };
  for (const auto &c : cases) {
    ChildResult child = run_in_child([&] {
      gen_setprogname(c.name);
      gen_output_hook = silent_hook;
      // Left without a flush: it must still reach child.out although the assertion ends the
      // process.
      printf("pending");
      gen_assert(0, c.expression, "f.c", 12, c.code);
    });
    expect_exit(child, 1, c.expected);
    EXPECT_EQ(child.out, "pending");
  }
  expect_exit(run_named([] { gen_assert(1, "x", "f.c", 1, 0); }), 0, "");
}

// Exit handlers run after the exit has begun: blocks they free must stay
// readable, since other exit work may still use them.
TEST(DefaultExit, FreeBecomesANoOpOnceTheExitBegins) {
  ChildResult child = run_named([] {
    atexit([] {
      // Static, so that the leak checker sees the block that is kept on purpose.
      static char *block = (char *)gen_calloc_hook(1, 8);
      strcpy(block, "alive");
      // Reading the block after this call is valid only because the hook has already become
      // gen_free_noop, which the third printed value confirms.
      gen_free_hook(block);
      printf("%s %d %d", block, gen_exiting, gen_free_hook == gen_free_noop);
    });
    gen_fatal(2, "stop");
  });
  EXPECT_EQ(child.exit_code, 2) << child.err;
  EXPECT_EQ(child.out, "alive 1 1");
}

TEST(DefaultExit, AFatalPathInsideAnExitHandlerEndsAtOnce) {
  ChildResult child = run_named([] {
    // Exit handlers run in reverse order of registration, so the one calling gen_fatal runs first;
    // its code 4 wins and this one must not run any more.
    atexit([] { write(1, "earlier handler ran", 19); });
    atexit([] { gen_fatal(4, "again"); });
    gen_fatal(2, "first");
  });
  expect_exit(child, 4, "prog: fatal: first\nprog: fatal: again\n");
  EXPECT_EQ(child.out, "");
}

TEST(BreakpointTag, DoesNothing) { EXPECT_EQ(gen_breakpoint_tag("ASSERT", 0), 0); }

}  // namespace
