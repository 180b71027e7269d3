// Waiting for descriptors to become ready.
#ifndef PLAT_POLL_H
#define PLAT_POLL_H

#include <poll.h>

// poll(2) over count entries for at most timeout_ms milliseconds (negative:
// without limit). An interrupting signal does not end the wait: it goes on
// for the time that is left. Returns the number of entries with events, 0
// when the time ran out, or -1 with errno.
int plat_poll(struct pollfd *fds, unsigned count, int timeout_ms);

#endif
