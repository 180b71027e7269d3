/*
 * Ends the process through one replaceable hook, after reporting why. The fatal and assertion
 * functions send their message first and call the hook last, because the default hook does not
 * return. Ordinary messages go through the output hook, while the assertion line and the
 * out-of-memory report are written more directly. The exiting flag divides the first, orderly exit
 * from a repeated one, and other modules can read it.
 */
#include "gen_exit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_rawio.h"
#include "gen_string.h"
#include "genout.h"
#include "plat_exit.h"

gen_exit_fn gen_exit_hook = gen_default_exit;
// gen_vfclose reads this too, and leaves streams open once it is set.
u8 gen_exiting;

void gen_default_exit(int exit_code) {
  // A fatal path inside an exit handler must not run the handlers again.
  if (gen_exiting) plat_exit_now(exit_code);
  gen_exiting = 1;
  // Objects destroyed from now on may still be in use by other exit work.
  gen_free_hook = gen_free_noop;
  // Must come after the two assignments above, since the exit handlers run inside this call and
  // depend on both.
  exit(exit_code);
}

// The noinline attribute and the empty assembly statement, which claims to use both arguments,
// keep the compiler from removing the call, so a breakpoint here is reached with the tag readable.
__attribute__((noinline)) int gen_breakpoint_tag(const char *tag, int zero) {
  __asm__ volatile("" : : "r"(tag), "r"(zero) : "memory");
  return 0;
}

void gen_fatal(int exit_code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  gen_output_hook(exit_code == 0 ? GEN_LEVEL_NONE : GEN_LEVEL_FATAL, format, args);
  va_end(args);
  gen_exit_hook(exit_code);
}

void gen_perror_exit(int exit_code, const char *format, ...) {
  gen_breakpoint_tag("PERROR_EXIT", 0);
  va_list args;
  va_start(args, format);
  // GEN_ERRNO is added to the level to ask for the system's error text, so nothing before this
  // call may change errno.
  gen_output_hook(GEN_ERRNO + GEN_LEVEL_FATAL, format, args);
  va_end(args);
  gen_exit_hook(exit_code);
}

void gen_exit_success(void) { gen_exit_hook(0); }

void gen_assertf(bool condition, const char *format, ...) {
  if (condition) return;
  gen_breakpoint_tag("GEN_ASSERT", 0);
  // The prefix joins the format, so the line-feed rule still reads the
  // caller's format.
  char *joined = gen_concat2("assertion: ", format);
  va_list args;
  va_start(args, format);
  gen_output_hook(GEN_LEVEL_NONE, joined, args);
  va_end(args);
  // Released before the exit hook, which may not return.
  gen_free_hook(joined);
  gen_exit_hook(1);
}

void gen_assert(int condition, const char *expression, const char *file, int line, int code) {
  if (condition) return;
  gen_breakpoint_tag("ASSERT", 0);
  // Brings buffered normal output out ahead of the assertion line, so the two appear in the order
  // they happened.
  fflush(stdout);
  gen_fprintf(stderr, "Assertion ");
  if (expression != NULL && strcmp(expression, "x") != 0) gen_fprintf(stderr, "(%s) ", expression);
  if (code != 0) gen_fprintf(stderr, "[%d] ", code);
  gen_fprintf(stderr, "failed in '%s' on line %d", file, line);
  const char *name = gen_getprogname();
  if (name != NULL && name[0] != '\0') gen_fprintf(stderr, " in %s", name);
  gen_fprintf(stderr, "\n");
  gen_exit_hook(1);
}

void gen_out_of_memory(unsigned size) {
  const char *name = gen_getprogname();
  if (name != NULL) {
    gen_write_stderr(name, (int)strlen(name));
    gen_write_stderr(": ", 2);
  }
  static const char head[] = "fatal: Out of memory (0x";
  static const char tail[] = " bytes requested)\n";
  static const char digits[] = "0123456789ABCDEF";
  // Room for the head, eight digits and the tail without their terminators, as the line is written
  // by length.
  char line[sizeof head - 1 + 8 + sizeof tail - 1];
  memcpy(line, head, sizeof head - 1);
  // Takes four bits at a time from the top, with shifts 28, 24 and so on down to 0, so size 0x1234
  // prints as 00001234.
  for (int i = 0; i < 8; i++) line[sizeof head - 1 + i] = digits[(size >> (28 - 4 * i)) & 0xF];
  memcpy(line + sizeof head - 1 + 8, tail, sizeof tail - 1);
  gen_write_stderr(line, (int)sizeof line);
  gen_breakpoint_tag("OUT_OF_MEM", 0);
  gen_exit_hook(3);
}
