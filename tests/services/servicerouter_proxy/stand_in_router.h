// The stand-in router (tests/peers/router_peer.cpp) as a child process of
// the test, the event-loop turns that let the proxy answer it, and the
// proxy started against it as the router launches a plugin; every step has
// its own deadline.
#ifndef STAND_IN_ROUTER_H
#define STAND_IN_ROUTER_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "servicerouter_proxy.h"
#include "ut_idle.h"

extern char **environ;

// The ceiling of every wait for an event, generous for a busy machine.
inline const int STEP_MS = 30000;

inline long now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

inline void turnLoop() {
  IdleNotifier *notifier = IdleNotifier::instance();
  notifier->notifyIdlers(false);
  notifier->runTimers(false);
  notifier->wait(10, true, false);
}

class StandInRouter {
 public:
  explicit StandInRouter(const char *argument = nullptr)
      : StandInRouter(argument != nullptr ? std::vector<std::string>{argument} : std::vector<std::string>()) {}

  explicit StandInRouter(const std::vector<std::string> &arguments) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv = {(char *)ROUTER_PEER};
    for (const std::string &argument : arguments) argv.push_back((char *)argument.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, ROUTER_PEER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    commands_ = in[1];
    output_ = out[0];
  }

  ~StandInRouter() {
    close(commands_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }

  // The next line it prints; "" when none came within the step's time.
  // This process's event loop turns meanwhile, so that the proxy answers.
  std::string nextLine() {
    long deadline = now_ms() + STEP_MS;
    while (buffered_.find('\n') == std::string::npos) {
      pollfd ready = {output_, POLLIN, 0};
      if (now_ms() > deadline) return "";
      if (poll(&ready, 1, 0) != 1) {
        turnLoop();
        continue;
      }
      char chunk[256];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, (size_t)n);
    }
    size_t end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }

  std::string port() {
    std::string line = nextLine();
    return line.rfind("port ", 0) == 0 ? line.substr(5) : "";
  }

  void command(const std::string &line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(commands_, text.data(), text.size()), (ssize_t)text.size());
  }

  // True when it ended within the step's time with code 0.
  bool endedCleanly() {
    long deadline = now_ms() + STEP_MS;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (now_ms() > deadline) return false;
      usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// Runs the top level of the event loop until done holds; false when the
// step's time ran out first.
inline bool run_loop_until(const std::function<bool()> &done) {
  long deadline = now_ms() + STEP_MS;
  while (!done()) {
    if (now_ms() > deadline) return false;
    turnLoop();
  }
  return true;
}

// Start-up as the router launches the process: the connect option, then
// the router's negotiation and PersistentService.
inline ServiceRouter_Proxy *start_proxy(StandInRouter *router, RetryHandler *deadline) {
  std::string port = router->port();
  char program[] = "plugin", option[] = "-connect_servicerouter";
  char *argv[] = {program, option, &port[0], nullptr};
  int argc = 3;
  EXPECT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, deadline, 0, 1));
  EXPECT_EQ(router->nextLine(), "negotiated peer=plugin");
  EXPECT_EQ(router->nextLine(), "recv PersistentService persistent=0");
  return ServiceRouter_Proxy::global();
}

// A stand-in router and the proxy started against it, with a retry handler
// of one step's time.
struct RouterSession {
  explicit RouterSession(const std::vector<std::string> &arguments = {}) : router(arguments) {
    proxy = start_proxy(&router, &deadline);
  }
  StandInRouter router;
  IdleNotifierRetryHandler deadline{1000000 + STEP_MS, 100, IdleNotifier::instance()};
  ServiceRouter_Proxy *proxy = nullptr;
};

// A service connection's end of no fields and no messages; the stand-in
// router answers its NEGOTIATE with one of the same kind.
inline const STPSpec empty_client_spec = {"Client", "client", "1", 0, 0, nullptr, 0, nullptr, 0, nullptr};

class EmptyClient : public STPSpecClass {
 public:
  EmptyClient() : STPSpecClass(empty_client_spec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

#endif
