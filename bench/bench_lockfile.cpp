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

// A directory of its own in the temporary directory, removed at exit (every
// cycle removes its lock file).
class BenchDir {
 public:
  BenchDir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") + "/qzt_bench_lock_XXXXXX";
    if (mkdtemp(&pattern[0]) != NULL) path_ = pattern;
  }
  ~BenchDir() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

std::string bench_dir() {
  static BenchDir dir;
  return dir.path();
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

// The bare calls, optionally with the record that every lock file holds.
void bare_lock_cycle(benchmark::State &state, bool with_record) {
  const std::string name = bench_dir() + "/instance.lock";
  const char record[] = "\x01\x02\x00\x00\x15\x00\x00\x00Disk0123456789abcdef";
  for (auto _ : state) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || (with_record && write(fd, record, sizeof record) != sizeof record)) {
      state.SkipWithError("cannot take the lock");
      return;
    }
    unlink(name.c_str());
    close(fd);
  }
}

void lock_cycle_syscalls(benchmark::State &state) { bare_lock_cycle(state, false); }
void lock_cycle_syscalls_record(benchmark::State &state) { bare_lock_cycle(state, true); }

BENCHMARK(lock_cycle_ours)->Name("lock take and release|ours");
BENCHMARK(lock_cycle_syscalls)->Name("lock take and release|syscalls");
BENCHMARK(lock_cycle_syscalls_record)->Name("lock take and release|+record");

}  // namespace
