// Stands in for the platform's random source: linked as an object into a
// test, this definition is taken and the library's is never pulled in.
#include "scripted_random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <deque>

#include "plat_random.h"

namespace {

std::deque<u32> &script() {
  static std::deque<u32> words;
  return words;
}

}  // namespace

int plat_random_bytes(void *buffer, size_t size) {
  if (size == sizeof(u32) && !script().empty()) {
    u32 word = script().front();
    script().pop_front();
    memcpy(buffer, &word, sizeof word);
    return 0;
  }
  return getrandom(buffer, size, 0) == (ssize_t)size ? 0 : EIO;
}

void scripted_random_push(u32 word) { script().push_back(word); }

void scripted_random_clear() { script().clear(); }
