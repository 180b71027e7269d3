/*
 * Most functions here hand a single request to the plat_ layer; spawning and waiting on
 * descriptors add steps of their own. A command goes from gen_spawn to gen_spawn_ex, which wraps
 * it in a shell call, starts it and blocks until it ends. gen_waitfds drops unused descriptors,
 * waits, then turns a clock difference into a bounded time. No state is kept here between calls.
 */
#include "gen_process.h"

#include <limits.h>
#include <stddef.h>
#include <stdio.h>

#include <vector>

#include "gen_exit.h"
#include "gen_os.h"
#include "plat_clock.h"
#include "plat_poll.h"
#include "plat_process.h"
#include "plat_thread.h"

int gen_spawn_ex(char *command_line, const char *options) {
  if (command_line == NULL) return -1;
  bool quiet = false;
  for (const char *c = options; c != NULL && *c != '\0'; c++) {
    if (*c == 'q') quiet = true;
  }
  // Buffered text must go out before the child writes to the same streams, or it would appear
  // after the child's output.
  fflush(stdout);
  fflush(stderr);
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  char *argv[] = {shell, flag, command_line, NULL};
  plat_spawn_request request = {};
  request.program = shell;
  request.argv = argv;
  for (int &stream : request.stdio) stream = quiet ? PLAT_STDIO_NULL : PLAT_STDIO_INHERIT;
  int pid = -1;
  if (plat_spawn(&request, &pid) != 0) return -1;
  int status = -1;
  if (plat_child_wait(pid, true, &status) != PLAT_CHILD_ENDED) return -1;
  return status;
}

int gen_spawn(char *command_line) { return gen_spawn_ex(command_line, ""); }

int gen_execv_quoted(const char *path, char **argv) {
  // Text still in the stdio buffers would be lost with the old image once plat_exec succeeds.
  fflush(stdout);
  fflush(stderr);
  plat_exec(path, argv);
  return -1;
}

unsigned gen_getpid(void) { return plat_process_id(); }

bool gen_isprocessalive(unsigned pid) { return plat_process_alive(pid); }

void gen_setcputimelimit(int seconds) {
  int error = plat_cpu_time_limit(seconds < 0 ? 0u : (unsigned)seconds);
  if (error != 0) gen_fatal(1, "could not set information of job object: %d", error);
}

int gen_sleep(unsigned seconds) {
  gen_sleepms(seconds * 1000u);
  return 0;
}

int gen_yield(void) {
  gen_sleepms(0);
  return 0;
}

bool gen_setlowpriority(int level) { return plat_low_priority(level > 0) == 0; }

unsigned gen_waitfds(unsigned timeout_ms, int count, const int *fds) {
  std::vector<plat_wait_entry> items;
  for (int i = 0; i < count; i++) {
    if (fds[i] != -1) items.push_back(plat_wait_entry{fds[i], PLAT_WAIT_READ, 0});
  }
  if (items.empty()) {
    gen_sleepms(timeout_ms);
    return timeout_ms;
  }
  u32 start = plat_tick_ms();
  int limit = timeout_ms > (unsigned)INT_MAX ? INT_MAX : (int)timeout_ms;
  if (plat_wait(items.data(), (unsigned)items.size(), limit) == 0) return timeout_ms;
  // The unsigned subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32.
  i32 elapsed = (i32)(plat_tick_ms() - start);
  if (elapsed < 1) return 1;
  return (unsigned)elapsed <= timeout_ms ? (unsigned)elapsed : timeout_ms;
}
