// Program start-up and exit clean-up of the support library. gen_init is the
// first thing main does: everything that prints the program's name or looks
// for files beside the program depends on it.
#ifndef GEN_INIT_H
#define GEN_INIT_H

// Sets the program's path and name from argv0 (the running program's file
// when argv0 is not absolute), the '/' path profile and the view-path mode,
// and ignores broken pipes. The first call also runs the installation check
// and registers gen_exit_cleanup; every call starts the crash-dump
// directory. main passes argv[0], 0, 0; flags is not used.
void gen_init(const char *argv0, int flags, int viewpath_mode);
void gen_init_alt(const char *argv0, int flags, int viewpath_mode);

// Once, at exit: view paths off, the program's name, path and directory
// forgotten.
void gen_exit_cleanup(void);

// The platform's own start-up step, run by the first gen_init; nothing is
// needed here.
void gen_platform_setup(void);

#endif
