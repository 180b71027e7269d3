#include "plat_poll.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>

#include "plat_clock.h"
#include "plat_signal.h"

namespace {

// Wait sets up to this size need no allocation.
const unsigned STACK_ENTRIES = 64;
// Once the process was asked to end, no wait blocks longer than this: the
// waiter gets to look at the request within this time, whenever its wait
// began, and one that does not look is not spinning.
const int ENDING_STEP_MS = 100;

short poll_events_of(unsigned wanted) {
  short events = 0;
  if (wanted & PLAT_WAIT_READ) events |= POLLIN;
  if (wanted & PLAT_WAIT_WRITE) events |= POLLOUT;
  if (wanted & PLAT_WAIT_URGENT) events |= POLLPRI;
  return events;
}

unsigned short ready_of(short revents) {
  unsigned short ready = 0;
  if (revents & POLLIN) ready |= PLAT_WAIT_READ;
  if (revents & POLLOUT) ready |= PLAT_WAIT_WRITE;
  if (revents & POLLPRI) ready |= PLAT_WAIT_URGENT;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) ready |= PLAT_WAIT_FAILED;
  if (revents & POLLNVAL) ready |= PLAT_WAIT_NOT_OPEN;
  return ready;
}

// poll(2), restarted after an interrupting signal with the time that is left;
// a request to end the process ends the wait as if its time were up, so that
// the caller gets to look.
int poll_restarting(struct pollfd *fds, unsigned count, int timeout_ms) {
  uint32_t deadline = timeout_ms > 0 ? plat_tick_ms() + (uint32_t)timeout_ms : 0;
  for (;;) {
    int result = poll(fds, (nfds_t)count, timeout_ms);
    if (result >= 0 || errno != EINTR) return result;
    if (plat_termination_signal() != 0) return 0;
    if (timeout_ms > 0) {
      int32_t left = (int32_t)(deadline - plat_tick_ms());
      timeout_ms = left > 0 ? (int)left : 0;
    }
  }
}

}  // namespace

int plat_wait(struct plat_wait_entry *entries, unsigned count, int timeout_ms) {
  // A request that comes after this test wakes the wait through its pipe.
  int wake = -1;
  if (plat_termination_signal() != 0) {
    if (timeout_ms < 0 || timeout_ms > ENDING_STEP_MS) timeout_ms = ENDING_STEP_MS;
  } else {
    wake = plat_termination_wake_descriptor();
  }
  unsigned total = count + (wake >= 0 ? 1 : 0);
  struct pollfd on_stack[STACK_ENTRIES + 1];
  struct pollfd *fds = on_stack;
  if (total > STACK_ENTRIES + 1) {
    fds = (struct pollfd *)malloc(total * sizeof(struct pollfd));
    if (fds == NULL) {
      errno = ENOMEM;
      return -1;
    }
  }
  for (unsigned k = 0; k < count; k++) {
    entries[k].ready = 0;
    // A negative descriptor makes poll skip the entry.
    fds[k].fd = entries[k].wanted != 0 ? entries[k].descriptor : -1;
    fds[k].events = poll_events_of(entries[k].wanted);
    fds[k].revents = 0;
  }
  if (wake >= 0) {
    fds[count].fd = wake;
    fds[count].events = POLLIN;
    fds[count].revents = 0;
  }
  int result = poll_restarting(fds, total, timeout_ms);
  // The request itself is no entry's readiness: alone, it ends the wait as
  // if its time were up.
  if (result > 0 && wake >= 0 && fds[count].revents != 0) result--;
  if (result > 0) {
    for (unsigned k = 0; k < count; k++) entries[k].ready = ready_of(fds[k].revents);
  }
  if (fds != on_stack) {
    int saved = errno;
    free(fds);
    errno = saved;
  }
  return result;
}
