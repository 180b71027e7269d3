// Sleeping for a while.
#ifndef PLAT_SLEEP_H
#define PLAT_SLEEP_H

// Sleeps for ms milliseconds; an interrupting signal does not cut it short,
// a request to end the process does, as it ends a wait (plat_poll.h).
void plat_sleep_ms(unsigned ms);

#endif
