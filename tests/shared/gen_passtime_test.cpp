/*
 * Opens and closes nested passes with gen_pass_begin and gen_pass_end and checks the memory and
 * time tables they lead to. Passes must close in the reverse order of their opening, and a report
 * needs all of them closed; the last test breaks these rules and looks for the failed assertion in
 * the child's error output. The other tests read the table that the child printed.
 */
#include "gen_passtime.h"

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "gen_alloc.h"

namespace {

// Counts size bytes for the passes that are active.
void allocate(u32 size) { gen_free_hook(gen_pass_calloc(1, size)); }

// Pass records live for the process: each scenario runs in a child.
ChildResult scenario(void (*body)()) {
  return run_in_child([body] {
    body();
    // The table may still sit in the stdio buffer; flushing it here gets it to the parent however
    // the child ends.
    fflush(stdout);
  });
}

TEST(GenPasstimeTest, ASubpassCountsForItsPassOnlyWithSubpasses) {
  // The outer pass has 100 + 5 = 105 bytes of its own and 135 with the 30 of the nested "in". The
  // second "in" runs outside it, so its 20 bytes raise "in" to 50 and leave outer alone. The
  // percentages are shares of 105 + 50 = 155.
  ChildResult result = scenario([] {
    gen_pass_begin("outer");
    allocate(100);
    gen_pass_begin("in");
    allocate(30);
    gen_pass_end("in");
    allocate(5);
    gen_pass_end("outer");
    gen_pass_begin("in");
    allocate(20);
    gen_pass_end("in");
    gen_pass_report_memory(stdout);
  });
  EXPECT_EQ(result.out,
            "\n"
            "Pass_memory_resu  Mem______  Pct_  Mem_w/_subpasses  Entries\n"
            "Memory in outer:        105   67%               135        1\n"
            "Memory in in:            50   32%                50        2\n"
            "Total surveyed memory allocation: 155\n");
}

// The figures are unsigned: a pass whose own share went below zero sorts
// first and gets no percentage.
TEST(GenPasstimeTest, ANamelessPassCountsForNoEnclosingPass) {
  // The 7 nameless bytes are missing from the with-subpasses figures of A and B, both 3. A's own
  // share is that 3 less the 10 bytes that passed during B, hence -7, and the total is -7 + 3 =
  // -4.
  ChildResult result = scenario([] {
    gen_pass_begin("A");
    gen_pass_begin("B");
    gen_pass_begin(NULL);
    allocate(7);
    gen_pass_end(NULL);
    allocate(3);
    gen_pass_end("B");
    gen_pass_end("A");
    gen_pass_report_memory(stdout);
  });
  EXPECT_EQ(result.out,
            "\n"
            "Pass_memory_  Mem______  Pct_  Mem_w/_subpasses  Entries\n"
            "Memory in A:         -7    0%                 3        1\n"
            "Memory in B:          3    0%                 3        1\n"
            "Total surveyed memory allocation:  -4\n");
}

TEST(GenPasstimeTest, TheTimeTableListsEveryPass) {
  ChildResult result = scenario([] {
    gen_pass_begin("first");
    gen_pass_begin("second");
    gen_pass_end("second");
    gen_pass_end("first");
    gen_pass_report_time(stdout);
  });
  // Only the header line is compared whole, as the times differ from run to run.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1),
            "Pass_timing_res  Time____  Pct_  Time_w/_subpasses  Entries\n");
  EXPECT_NE(result.out.find("Time in first: "), std::string::npos);
  EXPECT_NE(result.out.find("Time in second:"), std::string::npos);
  EXPECT_NE(result.out.find("\nTotal surveyed time:"), std::string::npos);
}

TEST(GenPasstimeTest, APassEnteredInsideItselfEndsNamelessFirst) {
  // The inner A becomes a nameless pass: it has to be closed with NULL, its 4 bytes are not
  // counted for A, and A keeps a single entry.
  ChildResult nested = scenario([] {
    gen_pass_begin("A");
    gen_pass_begin("A");
    allocate(4);
    gen_pass_end(NULL);
    gen_pass_end("A");
    gen_pass_report_memory(stdout);
  });
  EXPECT_TRUE(nested.exited);
  EXPECT_EQ(nested.exit_code, 0);
  EXPECT_NE(nested.out.find("Memory in A:          0    0%                 0        1\n"), std::string::npos)
      << nested.out;
}

TEST(GenPasstimeTest, MisuseFailsItsAssertion) {
  struct Case {
    const char *assertion;
    void (*misuse)();
  };
  const Case cases[] = {
      {"(top != NULL)", [] { gen_pass_end("A"); }},
      {"((pass == NULL) == (top->name == NULL))",
       [] {
         gen_pass_begin("A");
         gen_pass_begin("A");
         gen_pass_end("A");
       }},
      {"(!strcmp(top->name, pass))",
       [] {
         gen_pass_begin("A");
         gen_pass_end("B");
       }},
      {"(pass_stack == NULL)",
       [] {
         gen_pass_begin("A");
         gen_pass_report_time(stdout);
       }},
      {"(i < max_max_passes)",
       [] {
         static char names[65][16];
         // Each pass ends before the next begins, so the assertion is set off by the number of
         // different names, not by the depth of nesting.
         for (int i = 0; i < 65; i++) {
           snprintf(names[i], sizeof names[i], "p%d", i);
           gen_pass_begin(names[i]);
           gen_pass_end(names[i]);
         }
       }},
  };
  for (const Case &c : cases) {
    ChildResult result = scenario(c.misuse);
    EXPECT_TRUE(result.exited) << c.assertion;
    EXPECT_EQ(result.exit_code, 1) << c.assertion;
    EXPECT_NE(result.err.find(c.assertion), std::string::npos) << result.err;
  }
}

}  // namespace
