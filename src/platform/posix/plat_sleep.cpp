#include "plat_sleep.h"

#include <limits.h>

#include "plat_poll.h"

// A wait for no descriptor: it ends on a request to end as every wait does.
void plat_sleep_ms(unsigned ms) { plat_wait(nullptr, 0, ms > (unsigned)INT_MAX ? INT_MAX : (int)ms); }
