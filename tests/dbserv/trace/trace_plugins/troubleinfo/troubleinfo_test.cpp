/*
 * Crashes child processes on purpose and checks what the handlers report, where the report goes
 * and which tool receives it. Each test sets up a CrashScene, runs a body that installs handlers
 * and then faults or reports an error, and compares exit code, standard error, tool log and report
 * file. Standard error is often compared as a whole, so an additional line of output fails the
 * test. The small functions at the top each cause one kind of fault.
 */
#include "troubleinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gen_shm.h"
#include "gen_version.h"
#include "rne_dump.h"
#include "troubleinfo_fixture.h"

namespace {

// Volatile operands are read at run time, so the compiler cannot work out the division beforehand.
volatile int zero = 0;
volatile int seven = 7;
volatile int sink;
// 2^30 levels with 512 bytes each would need 512 GiB, so the stack ends long before the recursion
// does. Being volatile, the limit also keeps the compiler from assuming anything about the depth.
volatile int unbounded_depth = 1 << 30;

// Reached through a variable, so that the compiler sees no constant address
// to warn about.
volatile int *volatile address_0x10 = (volatile int *)(uintptr_t)0x10;

// Address 0x10 lies in the lowest page, which Linux normally leaves unmapped, so the access
// faults. Kept out of line, the faulting instruction has a function of its own.
[[gnu::noinline]] void write_to_0x10() { *address_0x10 = 1; }
[[gnu::noinline]] void read_from_0x10() { sink = *address_0x10; }
// The processor's fault is wanted, not the sanitizer's report; neither
// operand is known, so the compiler cannot turn the division into a test.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void divide_by_zero() { sink = seven / zero; }
// On x86 this becomes the ud2 instruction, which the kernel answers with SIGILL.
[[gnu::noinline]] void illegal_instruction() { __builtin_trap(); }
[[gnu::noinline]] void abort_process() { abort(); }

// The work after the call keeps every level a frame of its own.
[[gnu::noinline]] void nest_then_write(int depth) {
  // Called with 100, this makes 101 frames, for depths 100 down to 0, before the write faults.
  if (depth > 0)
    nest_then_write(depth - 1);
  else
    write_to_0x10();
  sink = depth;
}

[[gnu::noinline]] void overflow_stack(int depth) {
  // Volatile storage cannot be optimised away, and reading it after the recursive call keeps that
  // call from becoming a jump that reuses the frame.
  volatile char room[512];
  room[0] = (char)depth;
  if (depth < unbounded_depth) overflow_stack(depth + 1);
  sink = room[0];
}

bool is_whole_address(const std::string &text) {
  // 18 characters are "0x" and sixteen digits, so 0x10 written without its leading zeros fails, as
  // do capital digits.
  return text.size() == 18 && text.compare(0, 2, "0x") == 0 &&
         text.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// PROGRAM_NAME is set from a literal at compile time, so it is ready here although another source
// file defines it.
const std::string NAME = CrashScene::PROGRAM_NAME;
const std::string INTERNAL_ERROR = NAME + ": error: An internal error has occurred.\n";

// The exact line a user sees when a report file was kept and has to be posted by hand.
std::string run_faultpost_notice(const std::string &report) {
  return NAME + ": error: Run \"faultpost " + report + "\" to report this bug.\n";
}

void install_and_write_to_0x10() {
  // The argument 1 includes arithmetic faults; with 0 they keep their default action.
  troubleinfo_install_handlers(1);
  write_to_0x10();
}

TEST(TroubleinfoTest, WithoutFaultpostTheDocumentGoesToStandardErrorFollowedByTheNotices) {
  CrashScene scene;
  ChildResult child = scene.run(install_and_write_to_0x10);
  // The handler must end the process through an exit; death by the signal itself would leave
  // exited false.
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 1);
  const std::string document = document_in(child.err);
  ASSERT_FALSE(document.empty()) << child.err;
  // Takes what follows the document to the end of the output, so the two notices must come last
  // and in this order.
  EXPECT_EQ(child.err.substr(child.err.find(document) + document.size()),
            INTERNAL_ERROR + NAME + ": error: The xml output has been included above.\n");

  ReportFields report = read_report_text(document);
  ASSERT_TRUE(report.well_formed) << document;
  EXPECT_EQ(report.at("root"), "troubleinfo version=1");
  EXPECT_EQ(report.at("/signal/signo"), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(report.at("/signal/access"), "write");
  // Has to stop the test when it fails, since the two elements are indexed below.
  ASSERT_EQ(report.count("/signal/addr"), 2u);
  const std::string instruction = report.values["/signal/addr"][0];
  EXPECT_TRUE(is_whole_address(instruction)) << instruction;
  EXPECT_EQ(report.values["/signal/addr"][1], "0x0000000000000010");
  // The walk starts at the faulting instruction, not in the handler.
  EXPECT_EQ(report.at("/stacktrace/frame/addr"), instruction);
  // The event-log dump was not started in this child, so there is no directory to name.
  EXPECT_EQ(report.count("/rnepath"), 0u);
  EXPECT_EQ(report.at("/prog"), NAME);
  EXPECT_EQ(report.count("/feature"), 0u);
  EXPECT_EQ(report.at("/host"), "55");
  EXPECT_EQ(report.at("/version"), std::to_string(gen_getmajorversion()));
  EXPECT_EQ(report.at("/rundir"), scene.program_dir());
  EXPECT_EQ(report.at("/builddir"), BUILD_TREE);
  EXPECT_EQ(report.at("/what").rfind("pdtrace_plugin", 0), 0u) << report.at("/what");
  EXPECT_EQ(report.count("/timeslot"), 0u);
}

TEST(TroubleinfoTest, EachKindOfFaultIsNamedAndOnlyABadAddressTellsTheAccess) {
  struct Case {
    const char *label;
    void (*fault)();
    const char *signo;
    const char *access;  // NULL: no access element
  };
  const Case cases[] = {
      {"write", write_to_0x10, "EXCEPTION_ACCESS_VIOLATION", "write"},
      {"read", read_from_0x10, "EXCEPTION_ACCESS_VIOLATION", "read"},
      {"divide", divide_by_zero, "EXCEPTION_INT_DIVIDE_BY_ZERO", NULL},
      {"trap", illegal_instruction, "EXCEPTION_ILLEGAL_INSTRUCTION", NULL},
      {"abort", abort_process, "SIGABRT", NULL},
  };
  // One scene serves every case: it has no tools, so each report is read from the child's standard
  // error and not from a file.
  CrashScene scene;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ChildResult child = scene.run([&] {
      troubleinfo_install_handlers(1);
      c.fault();
    });
    EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
    ReportFields report = read_report_text(document_in(child.err));
    ASSERT_TRUE(report.well_formed) << child.err;
    EXPECT_EQ(report.at("/signal/signo"), c.signo);
    EXPECT_EQ(report.count("/signal/access"), c.access != NULL ? 1u : 0u);
    if (c.access != NULL) {
      EXPECT_EQ(report.at("/signal/access"), c.access);
    }
    // A bad address adds the address that was accessed to that of the instruction.
    EXPECT_EQ(report.count("/signal/addr"), c.access != NULL ? 2u : 1u);
    EXPECT_TRUE(is_whole_address(report.at("/signal/addr"))) << report.at("/signal/addr");
  }
}

TEST(TroubleinfoTest, ArithmeticFaultsAreLeftAloneWithoutIncludeFpe) {
  CrashScene scene;
  ChildResult child = scene.run([] {
    troubleinfo_install_handlers(0);
    divide_by_zero();
  });
  // Accepts death by signal as well as an exit with an error code; what counts is that the child
  // did not get past the division and that no document appeared.
  EXPECT_FALSE(child.exited && child.exit_code == 0);
  EXPECT_EQ(child.err.find("<troubleinfo"), std::string::npos) << child.err;
}

TEST(TroubleinfoTest, ADeepStackListsExactlyFiftyFrames) {
  CrashScene scene;
  ChildResult child = scene.run([] {
    troubleinfo_install_handlers(1);
    nest_then_write(100);
  });
  ReportFields report = read_report_text(document_in(child.err));
  ASSERT_TRUE(report.well_formed) << child.err;
  // The recursion offers more than a hundred frames, so exactly fifty shows the limit and not a
  // short walk.
  EXPECT_EQ(report.count("/stacktrace/frame"), 50u);
  EXPECT_EQ(report.at("/stacktrace/frame/addr"), report.at("/signal/addr"));
}

TEST(TroubleinfoTest, AStackOverflowIsReportedFromTheHandlersOwnStack) {
  CrashScene scene;
  ChildResult child = scene.run([] {
    // The overflowing stack has no room left for a signal handler, so installing must also provide
    // a separate stack for it.
    troubleinfo_install_handlers(1);
    overflow_stack(0);
  });
  // The output is cut to 2000 characters to keep a failure message short.
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err.substr(0, 2000);
  ReportFields report = read_report_text(document_in(child.err));
  ASSERT_TRUE(report.well_formed) << child.err.substr(0, 2000);
  EXPECT_EQ(report.at("/signal/signo"), "EXCEPTION_STACK_OVERFLOW");
  // An overflow is also a bad memory access, but it is reported under its own name and without the
  // access.
  EXPECT_EQ(report.count("/signal/access"), 0u);
  EXPECT_EQ(report.count("/stacktrace/frame"), 50u);
}

TEST(TroubleinfoTest, FaultpostGetsTheReportAndItIsDeletedWhenPosted) {
  CrashScene scene;
  scene.add_tool("faultpost");
  scene.add_tool("faultfmt");
  ChildResult child = scene.run([] {
    // Has to run before the fault, or the report would have no rnepath element.
    rne_dump_startup();
    install_and_write_to_0x10();
  });
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
  // Both tools are present, yet the log holds a single call, so the formatter was not run.
  EXPECT_EQ(scene.tool_calls(), "faultpost\narg:--delete\narg:" + scene.report_path() + "\n");
  EXPECT_FALSE(file_exists(scene.report_path()));
  EXPECT_EQ(child.err.find("<troubleinfo"), std::string::npos);
  EXPECT_EQ(child.err.find("An internal error"), std::string::npos) << child.err;

  // The report itself is gone by now; the copy that the tool was handed is read in its place.
  ReportFields report = read_report_file(scene.handed_report_path());
  ASSERT_TRUE(report.well_formed) << file_text(scene.handed_report_path());
  EXPECT_EQ(report.at("/signal/signo"), "EXCEPTION_ACCESS_VIOLATION");
  // The event-log dump directory, which the dump notice names too.
  const std::string dump_dir = report.at("/rnepath");
  EXPECT_EQ(dump_dir.rfind(scene.temp_dir() + "/QZT_RNE_", 0), 0u) << dump_dir;
  EXPECT_NE(child.err.find("RNE logs of this event are in " + dump_dir + "\n"), std::string::npos) << child.err;
}

TEST(TroubleinfoTest, AReportThatFaultpostRefusedStaysAndTheUserIsToldHowToPostIt) {
  CrashScene scene;
  scene.add_tool("faultpost");
  ChildResult child = scene.run(install_and_write_to_0x10, 1);
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
  EXPECT_EQ(scene.tool_calls(), "faultpost\narg:--delete\narg:" + scene.report_path() + "\n");
  EXPECT_TRUE(read_report_file(scene.report_path()).well_formed);
  EXPECT_EQ(child.err, INTERNAL_ERROR + run_faultpost_notice(scene.report_path()));
}

TEST(TroubleinfoTest, APrintedReportRunsTheFormatterWithTheProgramPath) {
  CrashScene scene;
  scene.add_tool("faultpost");
  scene.add_tool("faultfmt");
  ChildResult child = scene.run([] {
    // No separate install call is needed: configuring with 3 sets the feature number and the
    // handlers, and here leads to the formatter instead of faultpost.
    troubleinfo_configure(42, 3);
    write_to_0x10();
  });
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
  EXPECT_EQ(scene.tool_calls(), "faultfmt\narg:--stderr\narg:--noxml\narg:" + scene.report_path() + "\narg:" +
                                    scene.program_path() + "\n");
  // The formatter's own line follows the error notice, so the notice is written before the tool
  // runs.
  EXPECT_EQ(child.err, INTERNAL_ERROR + "faultfmt: report formatted\n");
  EXPECT_FALSE(file_exists(scene.report_path()));
  ReportFields report = read_report_file(scene.handed_report_path());
  ASSERT_TRUE(report.well_formed);
  EXPECT_EQ(report.at("/feature"), "42");
}

TEST(TroubleinfoTest, ADnmFileBesideTheProgramKeepsTheFormatterAway) {
  CrashScene scene;
  scene.add_tool("faultpost");
  scene.add_tool("faultfmt");
  // The name is the program's with ".dnm" added, here tracecrash.dnm.
  scene.add_file_beside_program(std::string(CrashScene::PROGRAM_NAME) + ".dnm");
  ChildResult child = scene.run([] {
    // Automatic posting is off and printing is on, so the formatter would be the tool to run; with
    // the file present neither is, and the report stays for the user.
    troubleinfo_set_auto_report(0);
    troubleinfo_set_print_report(1);
    install_and_write_to_0x10();
  });
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
  EXPECT_EQ(scene.tool_calls(), "");
  EXPECT_EQ(child.err, INTERNAL_ERROR + run_faultpost_notice(scene.report_path()));
  EXPECT_TRUE(read_report_file(scene.report_path()).well_formed);
}

// The report's name is chosen at start-up and can be foreseen: whatever
// stands there at the fault (a link, a FIFO, a file, a directory) is neither
// followed nor written; the report then goes to standard error after a line
// that says so, and no tool is handed a report that does not exist.
TEST(TroubleinfoTest, WhateverStandsUnderTheReportsNameIsLeftAloneAndTheReportGoesToStandardError) {
  const struct {
    const char *what;
    // Returns 0 on success. The FIFO has no reader, so a plain open for writing would block and
    // the child would hang.
    std::function<int(const std::string &name, const std::string &victim)> plant;
  } cases[] = {
      {"link to a file",
       [](const std::string &name, const std::string &victim) { return symlink(victim.c_str(), name.c_str()); }},
      {"dangling link",
       [](const std::string &name, const std::string &) { return symlink("/nonexistent/x", name.c_str()); }},
      {"FIFO", [](const std::string &name, const std::string &) { return mkfifo(name.c_str(), 0600); }},
      {"file",
       [](const std::string &name, const std::string &) { return close(open(name.c_str(), O_CREAT | O_WRONLY, 0)); }},
      {"directory", [](const std::string &name, const std::string &) { return mkdir(name.c_str(), 0700); }},
  };
  for (const auto &c : cases) {
    // A new scene for each case, so nothing planted earlier stands in the way of the next.
    CrashScene scene;
    scene.add_tool("faultpost");
    const std::string victim = scene.temp_dir() + "/victim";
    {
      FILE *file = fopen(victim.c_str(), "w");
      ASSERT_NE(file, nullptr);
      fputs("keep", file);
      fclose(file);
    }
    ChildResult child = scene.run([&] {
      // Comes before the planting: the report's name is fixed here, so the handler cannot avoid
      // the obstacle by picking a free name.
      troubleinfo_install_handlers(1);
      ASSERT_EQ(c.plant(scene.report_path(), victim), 0);
      write_to_0x10();
    });
    EXPECT_TRUE(child.exited && child.exit_code == 1) << c.what << ": " << child.err;
    // Writing through the link would have changed or emptied this text.
    EXPECT_EQ(file_text(victim), "keep") << c.what;
    EXPECT_EQ(scene.tool_calls(), "") << c.what;
    // Position 0 demands that this line comes first, ahead of the document it announces.
    EXPECT_EQ(child.err.rfind(NAME + ": error: The crash report could not be written to " + scene.report_path() +
                                  "; it follows here.\n",
                              0),
              0u)
        << c.what << ": " << child.err;
    EXPECT_TRUE(read_report_text(document_in(child.err)).well_formed) << c.what << ": " << child.err;
    EXPECT_NE(child.err.find(INTERNAL_ERROR + NAME + ": error: The xml output has been included above.\n"),
              std::string::npos)
        << c.what << ": " << child.err;
  }
}

// A full temporary directory: the report file can be made, but the report
// does not reach it whole (here nothing, or its first 100 bytes). No tool is
// handed a report cut short: the file goes, and the report goes to standard
// error after the line that says so.
TEST(TroubleinfoTest, AReportThatDoesNotReachItsFileWholeGoesToStandardError) {
  const struct {
    const char *what;
    // The largest size in bytes to which the child may grow a file. With 0 the file can still be
    // created but takes no byte.
    rlim_t room;
    bool fault;
  } cases[] = {
      {"a fault, nothing written", 0, true},
      {"a fault, cut short", 100, true},
      {"an error report, cut short", 100, false},
  };
  for (const auto &c : cases) {
    CrashScene scene;
    scene.add_tool("faultpost");
    ChildResult child = scene.run([&c] {
      troubleinfo_install_handlers(1);
      // Writing past the limit raises SIGXFSZ, which would kill the child; when it is ignored, the
      // write fails with an error that the report code can handle.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit room = {c.room, c.room};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);
      // The handler ends the process, so the error report below is reached just in the case
      // without a fault, and that child exits with 0.
      if (c.fault) write_to_0x10();
      troubleinfo_report_error("the program goes on");
    });
    EXPECT_TRUE(child.exited && child.exit_code == (c.fault ? 1 : 0)) << c.what << ": " << child.err;
    EXPECT_EQ(scene.tool_calls(), "") << c.what;
    // The shortened file must be removed, or a later reader could take it for a whole report.
    EXPECT_FALSE(file_exists(scene.report_path())) << c.what;
    const std::string line =
        NAME + ": error: The crash report could not be written to " + scene.report_path() + "; it follows here.\n";
    size_t at = child.err.find(line);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << child.err;
    // Everything after the announcing line has to be the document and then the two notices, with
    // nothing in between.
    const std::string rest = child.err.substr(at + line.size());
    const std::string document = document_in(rest);
    EXPECT_EQ(rest.find(document), 0u) << c.what << ": " << child.err;
    EXPECT_TRUE(read_report_text(document).well_formed) << c.what << ": " << child.err;
    EXPECT_EQ(rest.substr(document.size()),
              INTERNAL_ERROR + NAME + ": error: The xml output has been included above.\n")
        << c.what;
  }
}

// A segment's name outlives the process that made it: a caught fault removes
// the names of the segments the process still holds, as it removes its lock
// files.
TEST(TroubleinfoTest, AFaultRemovesTheNamesOfTheProcesssSegments) {
  CrashScene scene;
  const std::string key_file = scene.temp_dir() + "/key";
  ChildResult child = scene.run([&] {
    // gen_shmget takes the key by address, and the value found here afterwards names the segment.
    u32 key = 0;
    int handle = gen_shmget(&key, 4096, 1);
    ASSERT_GE(handle, 0);
    ASSERT_NE(gen_shmat(handle, 0), nullptr);
    // The child's memory is out of the test's reach, so the key travels through a file. It is
    // closed before the fault so that the buffered number is really written.
    FILE *file = fopen(key_file.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file, "%u", key);
    fclose(file);
    install_and_write_to_0x10();
  });
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
  std::string key = file_text(key_file);
  // An empty text means that the child stopped at an assertion before it wrote the key.
  ASSERT_FALSE(key.empty());
  EXPECT_FALSE(file_exists("/dev/shm/QZT_" + key)) << "segment " << key << " left behind";
  // Shared memory outlives the test, so a segment left by a failure is removed here.
  unlink(("/dev/shm/QZT_" + key).c_str());
}

TEST(TroubleinfoTest, ModeZeroInstallsTheHandlersOnlyWhenFaultpostExists) {
  for (bool with_faultpost : {false, true}) {
    SCOPED_TRACE(with_faultpost ? "with faultpost" : "without faultpost");
    CrashScene scene;
    if (with_faultpost) scene.add_tool("faultpost");
    ChildResult child = scene.run([&] {
      EXPECT_EQ(troubleinfo_faultpost_available(), with_faultpost);
      // Asked before anything is configured, the mode depends on the presence of faultpost alone:
      // 3 with it, 2 without.
      EXPECT_EQ(troubleinfo_mode(), with_faultpost ? 3 : 2);
      // Mode 0 leaves the choice to the code: with faultpost the handlers are installed and the
      // feature 7 reaches the report, without it the fault runs no tool.
      troubleinfo_configure(7, 0);
      write_to_0x10();
    });
    EXPECT_EQ(scene.tool_calls().empty(), !with_faultpost) << child.err;
    if (with_faultpost) {
      EXPECT_EQ(read_report_file(scene.handed_report_path()).at("/feature"), "7");
    }
  }
}

const char *command_log() { return "COMMAND LOG"; }
void on_signal(int) {
  // write may be called in a signal handler, unlike printf. The size less one leaves out the
  // closing NUL.
  static const char called[] = "SIGNAL CALLBACK\n";
  ssize_t written = write(2, called, sizeof called - 1);
  (void)written;
}

// Compares which elements exist and not their texts, since addresses and directories differ
// between two runs. The map is sorted, so equal sets give equal lists.
std::vector<std::string> element_paths(const ReportFields &report) {
  std::vector<std::string> paths;
  for (const auto &entry : report.values) paths.push_back(entry.first);
  return paths;
}

TEST(TroubleinfoTest, ACallersCommandLogAndSignalCallbackChangeNothingInTheReport) {
  CrashScene plain;
  ReportFields without = read_report_text(document_in(plain.run(install_and_write_to_0x10).err));
  ASSERT_TRUE(without.well_formed);

  CrashScene hooked;
  ChildResult child = hooked.run([] {
    troubleinfo_set_cmdlog_provider(command_log);
    troubleinfo_set_signal_callback(on_signal);
    install_and_write_to_0x10();
  });
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 1);
  // Both hooks produce texts that occur nowhere else, so their absence shows that neither reached
  // the output.
  EXPECT_EQ(child.err.find("COMMAND LOG"), std::string::npos) << child.err;
  EXPECT_EQ(child.err.find("SIGNAL CALLBACK"), std::string::npos) << child.err;
  ReportFields with = read_report_text(document_in(child.err));
  ASSERT_TRUE(with.well_formed) << child.err;
  EXPECT_EQ(element_paths(with), element_paths(without));
}

TEST(TroubleinfoTest, AnErrorReportLetsTheProgramGoOnAndEachReportGetsItsOwnFile) {
  CrashScene scene;
  scene.add_tool("faultpost");
  ChildResult child = scene.run(
      [] {
        // No handler is installed in this child; an error report works without one. The control
        // character at the end must come back as a question mark.
        troubleinfo_report_error("first <&> report\x01");
        troubleinfo_report_error("second report");
        printf("going on\n");
      },
      1);
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "going on\n");
  // With a fixed temporary name, the next free name is the counter alone.
  const std::string second_report = scene.temp_dir() + "/1.xml";
  // The tools end with status 1, so both reports are refused, both files stay, and each gets its
  // own pair of notices.
  EXPECT_EQ(child.err, INTERNAL_ERROR + run_faultpost_notice(scene.report_path()) + INTERNAL_ERROR +
                           run_faultpost_notice(second_report));

  ReportFields first = read_report_file(scene.report_path());
  ASSERT_TRUE(first.well_formed) << file_text(scene.report_path());
  EXPECT_EQ(first.at("/error"), "first <&> report?");
  // Without a fault there is no signal element, but the stack of the reporting call is still
  // listed.
  EXPECT_EQ(first.count("/signal"), 0u);
  EXPECT_GT(first.count("/stacktrace/frame"), 0u);
  EXPECT_EQ(read_report_file(second_report).at("/error"), "second report");
}

}  // namespace
