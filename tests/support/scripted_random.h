// The system's random source as the support library sees it, scripted by a
// test: the words pushed here come out first, in order, and the real source
// takes over once they are used up. A test gets this source by linking the
// object library qzt_scripted_random, whose definition of plat_random_bytes
// then stands in for the platform's.
#ifndef SCRIPTED_RANDOM_H
#define SCRIPTED_RANDOM_H

#include "gen_types.h"

void scripted_random_push(u32 word);
// Drops the words not yet used.
void scripted_random_clear();

#endif
