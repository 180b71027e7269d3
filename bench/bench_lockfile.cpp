// A lock taken and released, as the router client does around its instance
// file, against the bare calls the lock rests on.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "gen_lockfile.h"

namespace {

// A directory of its own, in the temporary directory the suite uses.
std::string bench_dir() {
  static std::string dir;
  if (dir.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") + "/qzt_bench_lock_XXXXXX";
    if (mkdtemp(&pattern[0]) != NULL) dir = pattern;
  }
  return dir;
}

void lock_cycle_ours(benchmark::State &state) {
  const std::string path = bench_dir() + "/instance.txt";
  for (auto _ : state) {
    GenLock *lock = NULL;
    if (!gen_lock(path.c_str(), &lock, 0, -1)) {
      state.SkipWithError("cannot take the lock");
      return;
    }
    gen_unlock(lock);
  }
}

void lock_cycle_syscalls(benchmark::State &state) {
  const std::string name = bench_dir() + "/instance.lock";
  for (auto _ : state) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
      state.SkipWithError("cannot take the lock");
      return;
    }
    unlink(name.c_str());
    close(fd);
  }
}

BENCHMARK(lock_cycle_ours)->Name("lock take and release|ours");
BENCHMARK(lock_cycle_syscalls)->Name("lock take and release|syscalls");

}  // namespace
