/*
 * Checks the start of the plugin: which switches cause a fault to be reported and by which tool,
 * what the beginning sets up, and when the main loop may stop. Pure decisions are checked through
 * tables of inputs and results. Code that has to crash or print runs in a child process, so that
 * the fault ends only the child and the parent judges its exit code, output and tool calls. In the
 * crash tests the switch values must be in place before trace_plugin_setup_crash_report reads
 * them, and the faulting write comes last.
 */
#include "trace_plugin_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "child_process.h"
#include "genout.h"
#include "trace_plugin_error_hook.h"
#include "troubleinfo_fixture.h"
#include "xswitch.h"

namespace {

TEST(TracePluginEntryTest, TheSwitchesChooseWhetherAndHowFaultsAreReported) {
  struct Case {
    bool use_faultpost, dash_run_fixes, int_val;
    bool install;
    u8 auto_report, print_report;
  };
  // Only use_faultpost alone gives auto_report 1 and print_report 0. Either of the other two
  // switches overrides it: {true, true, false} gives 0 and 1, just as {false, true, false} does.
  const Case cases[] = {
      {false, false, false, false, 1, 0}, {true, false, false, true, 1, 0}, {false, true, false, true, 0, 1},
      {false, false, true, true, 0, 1},   {true, true, false, true, 0, 1},  {true, false, true, true, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.use_faultpost) + std::to_string(c.dash_run_fixes) + std::to_string(c.int_val));
    CrashReportChoice choice = trace_plugin_crash_report_choice(c.use_faultpost, c.dash_run_fixes, c.int_val);
    EXPECT_EQ(choice.install, c.install);
    // Without an installed handler the two report settings have no effect, so the 1 and 0 in the
    // first row are not compared.
    if (!c.install) continue;
    EXPECT_EQ(choice.auto_report, c.auto_report);
    EXPECT_EQ(choice.print_report, c.print_report);
  }
}

// Reached through a variable, so that the compiler sees no constant address
// to warn about.
volatile int *volatile address_0x10 = (volatile int *)(uintptr_t)0x10;

// The volatile target keeps the compiler from dropping a store whose result nobody reads. Address
// 0x10 lies in the first page, which is normally unmapped, so the store raises a signal.
[[gnu::noinline]] void write_to_0x10() { *address_0x10 = 1; }

TEST(TracePluginEntryTest, UseFaultpostForSignalsPostsTheReportAndDashRunFixesPrintsIt) {
  struct Case {
    int switch_number;
    const char *tool;
  };
  for (const Case &c : {Case{XSWITCH_USE_FAULTPOST_FOR_SIGNALS, "faultpost"}, Case{XSWITCH_DASH_RUN_FIXES, "faultfmt"}}) {
    SCOPED_TRACE(c.tool);
    CrashScene scene;
    // Both tools are present in each round, so picking the wrong one would show up in the recorded
    // calls.
    scene.add_tool("faultpost");
    scene.add_tool("faultfmt");
    ChildResult child = scene.run([&] {
      xswitch_init_defaults();
      xswitch_values[c.switch_number] = 1;
      trace_plugin_setup_crash_report();
      write_to_0x10();
    });
    EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
    // Searching backwards from position 0 can match only at the start, so this checks which tool
    // was called first and leaves its arguments open.
    EXPECT_EQ(scene.tool_calls().rfind(std::string(c.tool) + "\n", 0), 0u) << scene.tool_calls();
  }
}

TEST(TracePluginEntryTest, TheBeginningReadsTheSwitchFilesAndInstallsTheHook) {
  CrashScene scene;
  scene.add_tool("faultpost");
  {
    // The inner block closes the stream, so the line is flushed to disk before the child reads the
    // file.
    std::ofstream switches(scene.program_path() + ".xsw");
    switches << "UseFaultpostForSignals 1\n";
  }
  ChildResult child = scene.run([&] {
    trace_plugin_begin(scene.program_path().c_str());
    EXPECT_STREQ(gen_getprogname(), CrashScene::PROGRAM_NAME);
    EXPECT_EQ(gen_output_hook, &TracePluginErrorHook);
    EXPECT_NE(xswitch_values[XSWITCH_USE_FAULTPOST_FOR_SIGNALS], 0);
    trace_plugin_setup_crash_report();
    write_to_0x10();
  });
  EXPECT_TRUE(child.exited && child.exit_code == 1) << child.err;
  EXPECT_EQ(scene.tool_calls(), "faultpost\narg:--delete\narg:" + scene.report_path() + "\n");
}

TEST(TracePluginEntryTest, WithoutTheSwitchesNoHandlerIsInstalled) {
  CrashScene scene;
  scene.add_tool("faultpost");
  ChildResult child = scene.run([] {
    xswitch_init_defaults();
    trace_plugin_setup_crash_report();
    write_to_0x10();
  });
  EXPECT_EQ(scene.tool_calls(), "");
  EXPECT_EQ(child.err.find("<troubleinfo"), std::string::npos);
}

TEST(TracePluginEntryTest, AStandaloneStartIsRefusedOnStandardOutputWithExitCodeZero) {
  ChildResult child = run_in_child([] {
    gen_setprogname("tracearch");
    EXPECT_EQ(trace_plugin_refuse_standalone(), 0);
  });
  EXPECT_EQ(child.out, "Error: tracearch may not be run as a standalone program.\n");
  EXPECT_EQ(child.err, "");
}

TEST(TracePluginEntryTest, TheLoopEndsOnlyAfterAnAcceptedConnectionWhenOnlyTheStateManagerIsLeft) {
  struct Case {
    bool accepted;
    int connections;
    bool whiteboard;
    bool done;
  };
  // After an accepted connection, zero connections end the loop whatever whiteboard says, but one
  // connection ends it only if whiteboard is true: {true, 1, false} keeps running. Before any
  // acceptance even zero connections do not end it.
  const Case cases[] = {
      {false, 0, false, false}, {false, 1, true, false}, {true, 2, true, false}, {true, 1, true, true},
      {true, 0, true, true},    {true, 1, false, false}, {true, 0, false, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(trace_plugin_main_loop_done(c.accepted, c.connections, c.whiteboard), c.done)
        << c.accepted << " " << c.connections << " " << c.whiteboard;
}

}  // namespace
