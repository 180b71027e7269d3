// Where the event logs go when the process fails or ends: the directory
// named by QZT_RNE_DUMP_PATH, or else a fresh per-process directory under
// the temporary directory, made only when a dump needs it.
#ifndef RNE_DUMP_H
#define RNE_DUMP_H

// Once per process: chooses the per-process directory and, when
// QZT_RNE_DUMP_PATH is set, makes that directory (its absolute form goes
// back into the environment for children) and, when it could be made,
// catches crashes and dumps at exit.
void rne_dump_startup(void);

// Dumps the calling thread's log and tells the user on standard error where,
// or where it could not be written: also when the directory cannot be made,
// or when start-up found every per-process name taken. *dir_out (when given)
// receives the directory, which stays owned here, or NULL when nothing was
// dumped.
void gen_rne_dumpnotice(const char **dir_out);

// Exit handler: dumps the calling thread's log into QZT_RNE_DUMP_PATH.
void rne_dump_atexit(void);

// Crash handler: dumps the failing thread's log, prints the notice, removes
// the files of held locks and ends the process with exit code 1, without
// running exit handlers. Async-signal-safe: everything it needs was
// prepared beforehand.
void rne_crash_signal(int signal_number);

// Makes ready what rne_crash_dumpnotice needs; call again after the
// program name changes.
void rne_prepare_crash_dump(void);

// The async-signal-safe form of gen_rne_dumpnotice, for a fault handler that
// goes on with its own report: dumps the failing thread's log, prints the
// notice (that it could not be written, when so) and gives the directory,
// or NULL when nothing was dumped.
const char *rne_crash_dumpnotice(void);

// Catches illegal instructions, arithmetic faults, bad addresses, bus errors
// and aborts with rne_crash_signal, on a stack of its own.
void rne_install_crash_handlers(void);

#endif
