// Sleeping for a while.
#ifndef PLAT_SLEEP_H
#define PLAT_SLEEP_H

// Sleeps for ms milliseconds; an interrupting signal does not cut it short.
void plat_sleep_ms(unsigned ms);

#endif
