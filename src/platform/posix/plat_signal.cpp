#include "plat_signal.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Room for the handler's frames, also in an instrumented build.
alignas(16) char crash_stack[256 * 1024];

const int crash_signals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT};
const int termination_signals[] = {SIGTERM, SIGINT, SIGHUP};

plat_fault_fn fault_handler;

volatile sig_atomic_t termination_signal;
// A pipe the first request writes one byte to, so that a wait that began
// just before it still wakes; -1 while requests are not caught.
int wake_pipe[2] = {-1, -1};

void note_termination(int number) {
  if (termination_signal != 0) return;
  termination_signal = number;
  int saved = errno;
  if (wake_pipe[1] >= 0 && write(wake_pipe[1], "", 1) < 0) {
    // Full or gone: the flag alone tells.
  }
  errno = saved;
}

int open_wake_pipe() { return pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK); }

// A forked child's requests are its own: a byte of the parent's must not
// wake it, nor one of its own the parent.
void renew_wake_pipe_in_child() {
  close(wake_pipe[0]);
  close(wake_pipe[1]);
  if (open_wake_pipe() != 0) wake_pipe[0] = wake_pipe[1] = -1;
}

// With a recoverer, SIGBUS stays with on_bus_error, and what would else have
// handled it is kept here.
plat_bus_recover_fn bus_recoverer;
struct sigaction bus_fallback;

int use_crash_stack() {
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  return sigaltstack(&stack, NULL);
}

struct CodeKind {
  int signal_number;
  int code;
  int kind;
};

// The processor's reasons, as the kernel reports them in si_code.
const CodeKind code_kinds[] = {
    {SIGSEGV, SEGV_MAPERR, PLAT_FAULT_ACCESS},
    {SIGSEGV, SEGV_ACCERR, PLAT_FAULT_ACCESS},
    {SIGBUS, BUS_ADRALN, PLAT_FAULT_MISALIGNED},
    {SIGBUS, BUS_ADRERR, PLAT_FAULT_IN_PAGE},
    {SIGBUS, BUS_OBJERR, PLAT_FAULT_IN_PAGE},
    {SIGILL, ILL_PRVOPC, PLAT_FAULT_PRIVILEGED_INSTRUCTION},
    {SIGILL, ILL_PRVREG, PLAT_FAULT_PRIVILEGED_INSTRUCTION},
    {SIGFPE, FPE_INTDIV, PLAT_FAULT_INT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_INTOVF, PLAT_FAULT_INT_OVERFLOW},
    {SIGFPE, FPE_FLTDIV, PLAT_FAULT_FLT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_FLTOVF, PLAT_FAULT_FLT_OVERFLOW},
    {SIGFPE, FPE_FLTUND, PLAT_FAULT_FLT_UNDERFLOW},
    {SIGFPE, FPE_FLTRES, PLAT_FAULT_FLT_INEXACT},
    {SIGFPE, FPE_FLTINV, PLAT_FAULT_FLT_INVALID},
    {SIGFPE, FPE_FLTSUB, PLAT_FAULT_FLT_SUBSCRIPT},
};

int kind_of(int number, int code) {
  // Zero and below: sent by a process (kill, raise, abort), whatever the number.
  if (code <= 0) return PLAT_FAULT_SIGNAL;
  for (const CodeKind &entry : code_kinds)
    if (entry.signal_number == number && entry.code == code) return entry.kind;
  if (number == SIGSEGV) return PLAT_FAULT_ACCESS;
  if (number == SIGBUS) return PLAT_FAULT_IN_PAGE;
  if (number == SIGILL) return PLAT_FAULT_ILLEGAL_INSTRUCTION;
  return PLAT_FAULT_SIGNAL;
}

// Memory this close to the stack pointer is missing only where the stack
// ends, so a bad access there is the stack running out.
const uint64_t STACK_OVERFLOW_REACH = 64 * 1024;

bool next_to(uint64_t address, uint64_t stack_pointer) {
  uint64_t distance = address < stack_pointer ? stack_pointer - address : address - stack_pointer;
  return distance <= STACK_OVERFLOW_REACH;
}

void describe_context(const void *context, plat_fault *fault) {
#if defined(__x86_64__)
  const ucontext_t *uc = (const ucontext_t *)context;
  fault->instruction_address = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
  if (fault->kind != PLAT_FAULT_ACCESS) return;
  if (next_to(fault->data_address, (uint64_t)uc->uc_mcontext.gregs[REG_RSP])) {
    fault->kind = PLAT_FAULT_STACK_OVERFLOW;
    return;
  }
  // Bit 1 of the page-fault error code: the access was a write.
  fault->access = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? PLAT_ACCESS_WRITE : PLAT_ACCESS_READ;
#else
  (void)context;
  (void)fault;
#endif
}

void on_fault_signal(int number, siginfo_t *info, void *context) {
  plat_fault fault;
  memset(&fault, 0, sizeof fault);
  fault.signal_number = number;
  fault.kind = kind_of(number, info->si_code);
  fault.access = PLAT_ACCESS_UNKNOWN;
  if (fault.kind != PLAT_FAULT_SIGNAL) fault.data_address = (uint64_t)(uintptr_t)info->si_addr;
  describe_context(context, &fault);
  fault_handler(&fault);
}

// A bus error the recoverer cannot mend goes where it would have gone without
// it, once, as SA_RESETHAND does.
void on_bus_error(int number, siginfo_t *info, void *context) {
  // Only a fault has an address; a bus error sent by a process goes on.
  bool fault = info->si_code > 0;
  if (fault && bus_recoverer(info->si_addr)) return;
  struct sigaction fallback = bus_fallback;
  bool with_info = (fallback.sa_flags & SA_SIGINFO) != 0;
  bool ignored = !with_info && fallback.sa_handler == SIG_IGN;
  if (ignored && !fault) return;
  signal(SIGBUS, SIG_DFL);
  if (with_info) {
    fallback.sa_sigaction(number, info, context);
  } else if (fallback.sa_handler != SIG_DFL && !ignored) {
    fallback.sa_handler(number);
  } else {
    raise(number);
  }
}

// Installs action for number, or keeps it for on_bus_error to fall back on.
int install(int number, const struct sigaction *action) {
  if (number == SIGBUS && bus_recoverer != NULL) {
    bus_fallback = *action;
    return 0;
  }
  return sigaction(number, action, NULL);
}

}  // namespace

int plat_recover_bus_errors(plat_bus_recover_fn recover) {
  if (bus_recoverer != NULL) {
    bus_recoverer = recover;
    return 0;
  }
  if (use_crash_stack() != 0 || sigaction(SIGBUS, NULL, &bus_fallback) != 0) return -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, NULL) != 0) return -1;
  bus_recoverer = recover;
  return 0;
}

int plat_catch_termination(void) {
  if (wake_pipe[0] < 0) {
    if (open_wake_pipe() != 0) return -1;
    pthread_atfork(NULL, NULL, renew_wake_pipe_in_child);
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = note_termination;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns, and its caller looks.
  for (int number : termination_signals)
    if (sigaction(number, &action, NULL) != 0) return -1;
  return 0;
}

int plat_termination_signal(void) { return termination_signal; }

int plat_termination_wake_descriptor(void) { return wake_pipe[0]; }

int plat_ignore_broken_pipe(void) { return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0; }

int plat_catch_crashes(plat_crash_fn handler) {
  if (use_crash_stack() != 0) return -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int number : crash_signals)
    if (install(number, &action) != 0) return -1;
  return 0;
}

int plat_catch_faults(plat_fault_fn handler, bool include_arithmetic) {
  if (use_crash_stack() != 0) return -1;
  fault_handler = handler;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int number : crash_signals) {
    if (number == SIGFPE && !include_arithmetic) continue;
    if (install(number, &action) != 0) return -1;
  }
  return 0;
}

int plat_backtrace(uint64_t *addresses, int max) {
  void *frames[256];
  int count = max <= 0 ? 0 : backtrace(frames, max < 256 ? max : 256);
  for (int i = 0; i < count; ++i) addresses[i] = (uint64_t)(uintptr_t)frames[i];
  return count;
}
