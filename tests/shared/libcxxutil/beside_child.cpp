// A dynamically linked child without a run path: it starts only when the
// loader finds beside_lib through LD_LIBRARY_PATH.
#include <stdio.h>

#include "beside_lib.h"

int main() {
  puts(beside_greeting());
  return 0;
}
