// The exit hook, fatal exits and assertions. Every end of the process that
// the program decides on goes through gen_exit_hook.
#ifndef GEN_EXIT_H
#define GEN_EXIT_H

#include "gen_format.h"
#include "gen_types.h"

// Exit codes: 0 success, 1 fatal errors and assertions, 3 out of memory. The
// functions below that end the process do not return while gen_default_exit
// is the hook; a replaced hook that returns makes them return too.

typedef void (*gen_exit_fn)(int exit_code);

extern gen_exit_fn gen_exit_hook;

// 0 until the process starts to end, then 1 for good.
extern u8 gen_exiting;

// The first call sets gen_exiting, makes gen_free_hook a no-op (objects
// destroyed from then on may still be in use) and exits normally, running the
// exit handlers and flushing stdio. A call while exiting (a fatal path inside
// an exit handler) ends the process at once, without either.
void gen_default_exit(int exit_code);

// The message at level 2, "fatal: " (level 0, no word, when exit_code is 0),
// through gen_output_hook with its newline rule (a line feed unless the
// format ends in one); then the exit hook with exit_code.
void gen_fatal(int exit_code, const char *format, ...) GEN_PRINTF(2, 3);
// The message at level 2 with the errno text ("fatal: text: errno text" and
// a line feed), whatever the exit code; then the exit hook with exit_code.
void gen_perror_exit(int exit_code, const char *format, ...) GEN_PRINTF(2, 3);
// No message; the exit hook with 0.
void gen_exit_success(void);
// When condition is false: "assertion: " and the formatted text at level 0
// through gen_output_hook (a line feed unless the format ends in one); then
// the exit hook with 1.
void gen_assertf(bool condition, const char *format, ...) GEN_PRINTF(2, 3);
// When condition is 0: after flushing standard output, one line straight on
// standard error, not through gen_output_hook, so that it is seen whatever
// hook is in: "Assertion (expression) [code] failed in 'file' on line N in
// prog" (the expression left out when NULL or "x", the code when 0, the
// program name when none is set); then the exit hook with 1.
void gen_assert(int condition, const char *expression, const char *file, int line, int code);

// Fatal paths call this with their tag just before they end the process, so
// that a debugger can stop there.
int gen_breakpoint_tag(const char *tag, int zero);

// Reports "prog: fatal: Out of memory (0x<8 hex digits> bytes requested)"
// and a line feed without the heap or stdio, then the exit hook with 3.
void gen_out_of_memory(unsigned size);

#endif
