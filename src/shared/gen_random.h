// The program's own pseudo-random generator. Its sequence is fixed by the
// seed: x' = (15016 x + 1000999) mod 2029052025, kept as two base-65536
// digits. Peers that seed it expect exactly these numbers.
#ifndef GEN_RANDOM_H
#define GEN_RANDOM_H

#include "gen_types.h"

// x = high * 65536 + low.
struct gen_random_state {
  i32 low;
  i32 high;
};

// low = seed & 0xFFFF, high = (seed >> 16) & 0x7FFF.
void gen_srandom(unsigned seed);
// Seeds with the current time in seconds.
void gen_srandom_time(void);
// One step of state; the new value, 0 to 2029052024.
int gen_random_step(gen_random_state *state);
// The next value of the process-wide sequence, seeded from the clock when
// nothing seeded it before.
int gen_random(void);

#endif
