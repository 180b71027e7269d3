/*
 * Checks a helper that runs a lambda in a forked child. The first test reads output, exit code and
 * signal from the result it gets back. The second wraps each call in EXPECT_NONFATAL_FAILURE,
 * which passes only when the call adds exactly one non-fatal failure containing the given text.
 */
#include "child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

TEST(RunInChild, CapturesTheOutputAndHowTheChildEnded) {
  ChildResult returned = run_in_child([] {
    // Stdio buffers text bound for a pipe, so this arrives only if the child flushes before _exit.
    printf("out");
    fprintf(stderr, "err");
  });
  EXPECT_TRUE(returned.exited);
  EXPECT_EQ(returned.exit_code, 0);
  EXPECT_EQ(returned.out, "out");
  EXPECT_EQ(returned.err, "err");

  ChildResult exited = run_in_child([] { exit(4); });
  EXPECT_TRUE(exited.exited);
  EXPECT_EQ(exited.exit_code, 4);

  ChildResult killed = run_in_child([] { raise(SIGKILL); });
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGKILL);
}

// A failure in the child fails the calling test, also when the child ends
// by exit or by a signal right after it.
TEST(RunInChild, FailuresOfTheChildFailTheTest) {
  EXPECT_NONFATAL_FAILURE(run_in_child([] { EXPECT_EQ(1 + 1, 3) << "child expectation"; }), "child expectation");
  // Fatal in the child, yet expected as a non-fatal failure in the parent.
  EXPECT_NONFATAL_FAILURE(run_in_child([] { ASSERT_TRUE(false) << "child assertion"; }), "child assertion");
  EXPECT_NONFATAL_FAILURE(run_in_child([] {
                            ADD_FAILURE() << "before exit";
                            exit(0);
                          }),
                          "before exit");
  EXPECT_NONFATAL_FAILURE(run_in_child([] {
                            ADD_FAILURE() << "before the signal";
                            raise(SIGKILL);
                          }),
                          "before the signal");
}

}  // namespace
