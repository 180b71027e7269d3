// One shared-memory round as the decoder makes it for a packet buffer:
// create a segment, map it, fill 2 MiB, release it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "gen_shm.h"

namespace {

const u32 SEGMENT_SIZE = 2u << 20;

void shm_cycle_ours(benchmark::State &state) {
  for (auto _ : state) {
    u32 key = 0;
    int handle = gen_shmget(&key, SEGMENT_SIZE, 1);
    void *view = handle < 0 ? NULL : gen_shmat(handle, 0);
    if (view == NULL) {
      state.SkipWithError("cannot create a segment");
      return;
    }
    memset(view, (int)key, SEGMENT_SIZE);
    benchmark::DoNotOptimize(view);
    gen_shmdt(view);
  }
}

// The process id in the name keeps two concurrent runs apart, since O_EXCL makes shm_open fail on
// a name that already exists. Every round reuses the same name, so the shm_unlink that ends a
// round must come before the next shm_open.
void shm_cycle_syscalls(benchmark::State &state) {
  const std::string name = "/QZT_bench_" + std::to_string(getpid());
  for (auto _ : state) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // A new object has length zero; without ftruncate the memset below would touch pages past its
    // end and raise SIGBUS.
    if (fd < 0 || ftruncate(fd, SEGMENT_SIZE) != 0) {
      state.SkipWithError("cannot create a segment");
      return;
    }
    void *view = mmap(NULL, SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      state.SkipWithError("cannot map a segment");
      return;
    }
    // Writing the whole segment makes the kernel supply its pages, so that cost is part of the
    // round.
    memset(view, fd, SEGMENT_SIZE);
    benchmark::DoNotOptimize(view);
    munmap(view, SEGMENT_SIZE);
    close(fd);
    shm_unlink(name.c_str());
  }
}

BENCHMARK(shm_cycle_ours)->Name("shm cycle 2MiB|ours");
BENCHMARK(shm_cycle_syscalls)->Name("shm cycle 2MiB|syscalls");

}  // namespace
