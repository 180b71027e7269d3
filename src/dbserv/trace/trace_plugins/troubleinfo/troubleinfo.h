// The crash report: on a fault the process writes the "troubleinfo" document
// and hands it to the suite's fault-report tool "faultpost", or has the
// formatter "faultfmt" print it, or tells the user how to report it; then it
// ends with exit code 1. Both tools are looked for beside the program.
#ifndef TROUBLEINFO_H
#define TROUBLEINFO_H

#include "gen_types.h"

// Catches faults (illegal instructions, bad addresses, bus errors, aborts;
// arithmetic faults with include_fpe) on a stack of their own.
void troubleinfo_install_handlers(u8 include_fpe);
// Automatic reporting through "faultpost" (initially on), or a printed report
// through "faultfmt" (initially off).
void troubleinfo_set_auto_report(u8 on);
void troubleinfo_set_print_report(u8 on);
// Sets the feature number and the flags by mode (2: print nothing
// automatically, 3: print, others: post automatically) and installs the
// handlers; with mode 0 only when "faultpost" exists.
void troubleinfo_configure(int feature, int mode);
// 3 when "faultpost" exists, else 2.
int troubleinfo_mode(void);
// Writes a report for the calling point that does not end the process.
void troubleinfo_report_error(const char *text);
bool troubleinfo_faultpost_available(void);
void troubleinfo_set_feature(int number);

// A caller's source of its command log, and a caller's function for the
// signal of a fault. The report has no part for either, so both are accepted
// and never called: no caller's code runs inside the fault handling.
typedef const char *(*troubleinfo_cmdlog_fn)(void);
typedef void (*troubleinfo_signal_fn)(int signal_number);
void troubleinfo_set_cmdlog_provider(troubleinfo_cmdlog_fn provider);
void troubleinfo_set_signal_callback(troubleinfo_signal_fn callback);

#endif
