/* The C library's string and memory routines on buffers of several sizes
   and alignments. */
#include <string.h>

static volatile int sink;
static char source[300], target[300];

int main(void) {
  for (int i = 0; i < 299; i++) source[i] = (char)('a' + i % 26);
  int total = 0;
  for (int offset = 0; offset < 4; offset++) {
    memcpy(target + offset, source, 200);
    memset(target + 250, offset, 40);
    memmove(target + 10, target + 13 + offset, 100);
    total += (int)strlen(source + offset) + strcmp(source, target) + (strchr(source, 'q') - source);
  }
  sink = total;
  return 0;
}
