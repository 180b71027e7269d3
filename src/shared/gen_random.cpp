/*
 * Steps a linear congruential generator held as two base-65536 digits, which keeps the products
 * within 32 bits. Seeding fills one process-wide state, and gen_random seeds it from the clock if
 * nothing has yet. gen_random_step multiplies, carries and reduces whatever state it is given,
 * then lets normalise repair the digits.
 */
#include "gen_random.h"

#include <time.h>

namespace {

// 2029052025 = modulus_high * 65536 + modulus_low.
const i32 modulus_high = 30960;
const i32 modulus_low = 57465;

gen_random_state process_state;
bool seeded;

// Brings the two digits back into their ranges without changing the value
// they stand for modulo 2029052025.
void normalise(gen_random_state *s) {
  for (;;) {
    bool changed = false;
    while (s->low < 0) {
      // A low of -1 borrows 1 and becomes 65535; -65536 borrows 2 and becomes 65536, which the
      // next loop carries back.
      i32 borrow = ((-s->low) >> 16) + 1;
      s->low += borrow * 65536;
      s->high -= borrow;
      changed = true;
    }
    while (s->low >= 65536) {
      s->high += s->low >> 16;
      s->low &= 0xFFFF;
      changed = true;
    }
    while (s->high < 0) {
      s->high += modulus_high;
      s->low += modulus_low;
      changed = true;
    }
    while (s->high > modulus_high) {
      s->high -= modulus_high;
      s->low -= modulus_low;
      changed = true;
    }
    if (!changed) return;
  }
}

}  // namespace

void gen_srandom(unsigned seed) {
  process_state.low = (i32)(seed & 0xFFFF);
  process_state.high = (i32)((seed >> 16) & 0x7FFF);
  seeded = true;
}

void gen_srandom_time(void) { gen_srandom((unsigned)(u32)time(NULL)); }

int gen_random_step(gen_random_state *state) {
  // From seed 1, low becomes 1016015, which carries 15 and leaves 32975.
  state->low = state->low * 15016 + 1000999;
  state->high = state->high * 15016 + (state->low >> 16);
  state->low &= 0xFFFF;
  i32 q = state->high / modulus_high;
  state->high -= q * modulus_high;
  state->low -= q * modulus_low;
  normalise(state);
  return state->high * 65536 + state->low;
}

int gen_random(void) {
  if (!seeded) gen_srandom_time();
  return gen_random_step(&process_state);
}
