// The parts of the program's start-up and main loop that decide from the
// command line, the feature switches and the connection counts alone.
#ifndef TRACE_PLUGIN_ENTRY_H
#define TRACE_PLUGIN_ENTRY_H

#include "gen_types.h"

// The start of main, before the router: the support library from argv0
// (before anything is opened), the catching of requests to end, the feature
// switches (compiled defaults, then the switch files), and the message hook.
void trace_plugin_begin(const char *argv0);

// Requests to end the program (SIGTERM, SIGINT, SIGHUP), caught from
// trace_plugin_begin on, end it through its normal clean-up: the number of
// the first, 0 while none came.
int trace_plugin_end_request(void);
// The exit code of a program that would otherwise end with code: 128 plus
// the signal's number after a request to end.
int trace_plugin_exit_code(int code);

// How faults are reported, from the switches UseFaultpostForSignals,
// dashRunFixes and IntVal: the handlers are installed when any is on; a run
// with dashRunFixes or IntVal prints the report, otherwise it is posted.
struct CrashReportChoice {
  bool install;
  u8 auto_report;
  u8 print_report;
};
CrashReportChoice trace_plugin_crash_report_choice(bool use_faultpost, bool dash_run_fixes, bool int_val);

// Applies the choice the current switch values make.
void trace_plugin_setup_crash_report(void);

// Tells a user who started the program by hand that the suite starts it,
// on standard output; the program then ends with the returned exit code 0.
int trace_plugin_refuse_standalone(void);

// The main loop ends once a service connection was accepted and no more are
// left than the state manager's (counted when it is connected).
bool trace_plugin_main_loop_done(bool accepted_connection, int service_connections, bool whiteboard_connected);

#endif
