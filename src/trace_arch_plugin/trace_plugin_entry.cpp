/*
 * Holds the start-up steps and the decisions that main delegates. trace_plugin_begin has to run
 * first, and the crash-report setup after it, because that reads the switch values which the
 * defaults, the switch files and the state manager have set by then. A pending termination signal
 * overrides the normal exit code.
 */
#include "trace_plugin_entry.h"

#include <stdio.h>

#include "gen_init.h"
#include "genout.h"
#include "plat_signal.h"
#include "trace_plugin_error_hook.h"
#include "troubleinfo.h"
#include "xswitch.h"
#include "xswitch_files.h"

void trace_plugin_begin(const char *argv0) {
  // The support library first: it puts /dev/null on the standard descriptors
  // a launcher left closed. Whatever is opened before would take their
  // numbers, and the wake-up pipe of the requests to end would then become
  // standard error.
  gen_init(argv0, 0, 0);
  plat_catch_termination();
  xswitch_init_defaults();
  xswitch_load_files();
  trace_plugin_error_hook_install();
}

int trace_plugin_end_request(void) { return plat_termination_signal(); }

// With SIGTERM, number 15, the result is 143 whatever code says.
int trace_plugin_exit_code(int code) {
  int request = trace_plugin_end_request();
  return request != 0 ? 128 + request : code;
}

// With only use_faultpost on, the handlers are installed and the report is posted; adding int_val
// switches it to printing.
CrashReportChoice trace_plugin_crash_report_choice(bool use_faultpost, bool dash_run_fixes, bool int_val) {
  const bool printed = dash_run_fixes || int_val;
  CrashReportChoice choice;
  choice.install = use_faultpost || printed;
  choice.auto_report = !printed;
  choice.print_report = printed;
  return choice;
}

void trace_plugin_setup_crash_report(void) {
  CrashReportChoice choice = trace_plugin_crash_report_choice(xswitch_values[XSWITCH_USE_FAULTPOST_FOR_SIGNALS] != 0,
                                                              xswitch_values[XSWITCH_DASH_RUN_FIXES] != 0,
                                                              xswitch_values[XSWITCH_INT_VAL] != 0);
  if (!choice.install) return;
  troubleinfo_set_auto_report(choice.auto_report);
  troubleinfo_set_print_report(choice.print_report);
  troubleinfo_install_handlers(1);
}

int trace_plugin_refuse_standalone(void) {
  const char *name = gen_getprogname();
  gen_fprintf(stdout, "Error: %s may not be run as a standalone program.\n", name != NULL ? name : "");
  fflush(stdout);
  return 0;
}

// Requiring an accepted connection keeps the loop from ending before the first trace server
// arrives, when the count is already low.
bool trace_plugin_main_loop_done(bool accepted_connection, int service_connections, bool whiteboard_connected) {
  return accepted_connection && service_connections <= (whiteboard_connected ? 1 : 0);
}
