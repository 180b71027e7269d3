// The hostile peer's attacks on the program, one table: each attack, how
// the program must come out of it, and whether the program as it stands is
// known to fail it.
#ifndef HOSTILE_ATTACKS_H
#define HOSTILE_ATTACKS_H

#include <random>
#include <string>
#include <vector>

#include "hostile_target.h"

namespace hostile {

struct Ctx {
  Target &t;
  std::mt19937_64 &rng;
  unsigned scale;        // sizes are multiplied by it
  size_t sent = 0;       // bytes the attack sent, for the memory bound
  // Packet rings the attack's connections hold at once, for the memory
  // bound: each is the first block of each of its two segments at least.
  size_t rings = 0;
  long long stalled_ms = -1;  // set by start-up attacks: how long the program took after the attack
};

// How the program must come out of an attack.
const int kStaysUp = -1;

struct Attack {
  const char *name;
  // What is sent, in a line.
  const char *recipe;
  // A failure of the attack itself (empty when it ran), before the checks.
  std::string (*run)(Ctx &);
  // kStaysUp, or the exit code the program must end with.
  int end;
  // Known to fail against the program as it stands: flip once mended.
  bool expected_to_fail;
  // Heavy (hundreds of MiB or minutes): only in the long runs.
  bool long_only;
  // Starts the program itself (start-up attacks).
  bool fresh;
};

const std::vector<Attack> &attacks();

}  // namespace hostile

#endif
