/*
 * Swaps the allocator's calloc and realloc hooks for wrappers that bump a shared counter and
 * forward to the saved hooks. Separately, it builds a connected loopback socket pair within one
 * thread, through a listener that is closed before returning.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

gen_calloc_fn saved_calloc;
gen_realloc_fn saved_realloc;

void *counting_calloc(unsigned count, unsigned size) {
  allocations++;
  return saved_calloc(count, size);
}

void *counting_realloc(void *block, int size) {
  allocations++;
  return saved_realloc(block, size);
}

}  // namespace

u64 allocations;

// Calls must alternate, starting with on: a second on would save the wrappers themselves, which
// would then recurse forever. Off leaves the total readable.
void count_allocations(bool on) {
  if (on) {
    saved_calloc = gen_calloc_hook;
    saved_realloc = gen_realloc_hook;
    gen_calloc_hook = counting_calloc;
    gen_realloc_hook = counting_realloc;
    allocations = 0;
  } else {
    gen_calloc_hook = saved_calloc;
    gen_realloc_hook = saved_realloc;
  }
}

namespace {

void set_nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool tcp_pair(int *ours, int *theirs) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port asks for any free one; getsockname writes the chosen port into address for the
  // connect below.
  if (bind(listener, (sockaddr *)&address, sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      getsockname(listener, (sockaddr *)&address, &length) != 0) {
    close(listener);
    return false;
  }
  *ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen backlog completes the handshake, so connecting before accept does not block.
  bool ok = ::connect(*ours, (sockaddr *)&address, sizeof address) == 0;
  *theirs = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  set_nodelay(*ours);
  set_nodelay(*theirs);
  return ok && *theirs >= 0;
}
