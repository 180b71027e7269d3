// The owner lookup of a connection's other end reads the kernel's socket
// table, which every local user adds to: one lookup with N other loopback
// connections open and with 2N, so that the ratio of the two shows that the
// cost grows with the table no faster than linearly. The connection looked
// up has lost its peer, so that both tables are read to their end.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <vector>

#include "plat_poll.h"
#include "plat_socket.h"

namespace {

// Loopback connections, both ends of each open in this process.
class Crowd {
 public:
  explicit Crowd(int connections) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    int stage, error;
    listener_ = plat_sock_listen(0, true, &stage, &error);
    port_ = plat_sock_local_port(listener_, &error);
    for (int i = 0; i < connections && ok_; i++) {
      int client = -1, server = -1;
      ok_ = connectPair(&client, &server);
      fds_.push_back(client);
      fds_.push_back(server);
    }
  }
  // Reset, not closed: closed connections would stay in the table for a
  // minute and swell the next row's.
  ~Crowd() {
    linger reset = {1, 0};
    int error;
    for (int fd : fds_) {
      if (fd < 0) continue;
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      plat_sock_close(fd, &error);
    }
    plat_sock_close(listener_, &error);
  }
  bool ok() const { return ok_; }

  // A connection whose client has closed: its server end is looked up.
  int orphan() {
    int client = -1, server = -1, error;
    if (!connectPair(&client, &server)) return -1;
    plat_sock_close(client, &error);
    fds_.push_back(server);
    return server;
  }

 private:
  bool connectPair(int *client, int *server) {
    int error;
    *client = plat_sock_connect("127.0.0.1", port_, &error);
    plat_wait_entry entry = {listener_, PLAT_WAIT_READ, 0};
    plat_wait(&entry, 1, 10000);
    *server = plat_sock_accept(listener_, &error);
    return *client >= 0 && *server >= 0;
  }

  int listener_ = -1;
  int port_ = 0;
  bool ok_ = true;
  std::vector<int> fds_;
};

void peer_owner_lookup(benchmark::State &state) {
  Crowd crowd((int)state.range(0));
  int fd = crowd.orphan();
  if (!crowd.ok() || fd < 0) {
    state.SkipWithError("the connections could not be made");
    return;
  }
  for (auto _ : state) {
    uint32_t uid = 0;
    if (plat_sock_peer_owner(fd, &uid)) state.SkipWithError("a closed peer was found");
  }
}

// "|ours" at the doubled count, "|half" at the count, so the ratio table
// divides the two.
BENCHMARK(peer_owner_lookup)
    ->Arg(8000)
    ->Name("peer owner lookup, 4000 connections doubled|ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(peer_owner_lookup)
    ->Arg(4000)
    ->Name("peer owner lookup, 4000 connections doubled|half")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
