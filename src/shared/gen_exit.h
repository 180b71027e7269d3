// The exit hook, fatal exits and assertions. Every end of the process that
// the program decides on goes through gen_exit_hook.
#ifndef GEN_EXIT_H
#define GEN_EXIT_H

#include "gen_format.h"
#include "gen_types.h"

typedef void (*gen_exit_fn)(int exit_code);

extern gen_exit_fn gen_exit_hook;

// 0 until the process starts to end, then 1 for good.
extern u8 gen_exiting;

void gen_default_exit(int exit_code);

void gen_fatal(int exit_code, const char *format, ...) GEN_PRINTF(2, 3);
void gen_perror_exit(int exit_code, const char *format, ...) GEN_PRINTF(2, 3);
void gen_exit_success(void);
void gen_assertf(bool condition, const char *format, ...) GEN_PRINTF(2, 3);
void gen_assert(int condition, const char *expression, const char *file, int line, int code);

// Fatal paths call this with their tag just before they end the process, so
// that a debugger can stop there.
int gen_breakpoint_tag(const char *tag, int zero);

// Reports without the heap or stdio, then exits with code 3.
void gen_out_of_memory(unsigned size);

#endif
