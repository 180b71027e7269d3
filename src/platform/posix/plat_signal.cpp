#include "plat_signal.h"

#include <signal.h>
#include <string.h>

namespace {

// Room for the handler's frames, also in an instrumented build.
alignas(16) char crash_stack[256 * 1024];

const int crash_signals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT};

}  // namespace

int plat_ignore_broken_pipe(void) { return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0; }

int plat_catch_crashes(plat_crash_fn handler) {
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  if (sigaltstack(&stack, NULL) != 0) return -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int number : crash_signals)
    if (sigaction(number, &action, NULL) != 0) return -1;
  return 0;
}
