// The event loop against what it wraps: one top-level turn over N registered
// sockets of which one is readable, against a bare poll() over the same
// descriptors; and one timer run that fires 1000 due timers, against a plain
// loop that makes the same 1000 calls.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ut_idle.h"
#include "ut_time.h"

namespace {

// Counts its read events; the readable socket is never drained, so it stays
// ready on every turn.
class CountingListener final : public SocketListener {
 public:
  explicit CountingListener(int fd) : fd_(fd) {}
  bool isOpen() override { return true; }
  int getSocket() override { return fd_; }
  bool wantsRead() override { return true; }
  bool wantsWrite() override { return false; }
  bool hasBufferedInput() override { return false; }
  bool isClosed() override { return false; }
  void onReadable() override { reads++; }
  void onWritable() override {}
  void onBufferedInput() override {}
  void onClosed() override {}
  u64 reads = 0;

 private:
  int fd_;
};

// N socketpairs; the first one has a byte waiting.
class Sockets {
 public:
  explicit Sockets(int count) {
    for (int i = 0; i < count; i++) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
      ends_.push_back(pair[0]);
      ends_.push_back(pair[1]);
      ready.push_back(pair[0]);
    }
    ok = (int)ready.size() == count && write(ends_[1], "x", 1) == 1;
  }
  ~Sockets() {
    for (int fd : ends_) close(fd);
  }
  std::vector<int> ready;
  bool ok;

 private:
  std::vector<int> ends_;
};

void loop_turn_ours(benchmark::State &state, int count) {
  Sockets sockets(count);
  IdleNotifier notifier(false);
  std::vector<CountingListener *> listeners;
  for (int fd : sockets.ready) {
    listeners.push_back(new CountingListener(fd));
    notifier.addSocketListener(listeners.back());
  }
  if (!sockets.ok) state.SkipWithError("cannot make the sockets");
  for (auto _ : state) {
    notifier.notifyIdlers(false);
    notifier.runTimers(false);
    notifier.wait(1000, true, false);
  }
  if (listeners.empty() || listeners[0]->reads != (u64)state.iterations()) state.SkipWithError("missed a read");
  for (CountingListener *listener : listeners) delete listener;
}

void loop_turn_poll(benchmark::State &state, int count) {
  Sockets sockets(count);
  std::vector<pollfd> fds;
  for (int fd : sockets.ready) fds.push_back({fd, POLLIN, 0});
  if (!sockets.ok) state.SkipWithError("cannot make the sockets");
  u64 reads = 0;
  for (auto _ : state) {
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (const pollfd &fd : fds)
      if (fd.revents & POLLIN) reads++;
  }
  if (reads != (u64)state.iterations()) state.SkipWithError("missed a read");
}

class CountingTimer final : public TimerListener {
 public:
  void onTimer(u32 now) override { sum += now | 1; }
  u64 sum = 0;
};

const int TIMERS = 1000;

// Interval 0: every timer is due again at every run.
void timer_run_ours(benchmark::State &state) {
  IdleNotifier notifier(false);
  std::vector<CountingTimer> timers(TIMERS);
  for (CountingTimer &timer : timers) notifier.addTimer(&timer, 0);
  for (auto _ : state) notifier.runTimers(false);
  if (timers.back().sum == 0) state.SkipWithError("no timer fired");
}

void timer_run_loop(benchmark::State &state) {
  std::vector<CountingTimer> timers(TIMERS);
  std::vector<TimerListener *> listeners;
  for (CountingTimer &timer : timers) listeners.push_back(&timer);
  for (auto _ : state) {
    u32 now = ut_get_tick_count();
    for (TimerListener *listener : listeners) listener->onTimer(now);
    benchmark::ClobberMemory();
  }
}

int register_all() {
  for (int count : {1, 16, 256}) {
    std::string name = "loop turn " + std::to_string(count) + " sockets|";
    benchmark::RegisterBenchmark((name + "ours").c_str(), loop_turn_ours, count);
    benchmark::RegisterBenchmark((name + "poll").c_str(), loop_turn_poll, count);
  }
  benchmark::RegisterBenchmark("timer run 1000 due|ours", timer_run_ours);
  benchmark::RegisterBenchmark("timer run 1000 due|loop", timer_run_loop);
  return 0;
}

const int registered = register_all();

}  // namespace
