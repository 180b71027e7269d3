/*
 * Spawns a program with three pipes and talks to it through them. The reading goes through pump,
 * which appends what came to out_ or err_ and drops a descriptor at its end; nextLine cuts lines
 * from out_, and wait keeps pumping after the child has ended. Because a pump serves both streams,
 * a child that writes much to standard error is not blocked while its lines are awaited. Timeouts
 * become monotonic deadlines, so repeated short reads do not extend them.
 */
#include "peer_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char **environ;

long peer_process_now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

namespace {

std::vector<std::string> merged_environment(const std::vector<std::string> &overrides) {
  std::vector<std::string> merged;
  for (char **entry = environ; *entry != nullptr; entry++) {
    std::string text = *entry;
    // Whole names are compared, so an override of PATH leaves a variable named PATHEXT in place.
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string &o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) merged.push_back(text);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  // Points into texts, which must stay alive and unchanged until the spawn is done.
  for (std::string &text : texts) out.push_back(&text[0]);
  out.push_back(nullptr);
  return out;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::vector<int> &closed) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child; the copies dup2 makes do not have the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int ends[] = {in[0], out[1], err[1]};
  for (int fd = 0; fd < 3; fd++) {
    if (std::find(closed.begin(), closed.end(), fd) != closed.end())
      posix_spawn_file_actions_addclose(&actions, fd);
    else
      posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
  }
  std::vector<std::string> args = argv, environment = merged_environment(env);
  std::vector<char *> arg_pointers = pointers(args), env_pointers = pointers(environment);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held a write end open, reading that output would never reach its end.
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

PeerProcess::~PeerProcess() {
  closeInput();
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool PeerProcess::pump(int timeout_ms) {
  std::vector<pollfd> fds;
  if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
  if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
  if (fds.empty()) return false;
  if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return false;
  for (const pollfd &fd : fds) {
    // A hangup without data counts too: read then returns 0 and the descriptor is closed.
    if (fd.revents == 0) continue;
    char chunk[4096];
    ssize_t n = read(fd.fd, chunk, sizeof chunk);
    bool is_out = fd.fd == out_fd_;
    if (n > 0) {
      (is_out ? out_ : err_).append(chunk, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
      close(fd.fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool PeerProcess::nextLine(std::string *line, int timeout_ms) {
  long deadline = peer_process_now_ms() + timeout_ms;
  size_t end;
  // Buffered lines are served before the deadline is looked at, so a timeout of 0 can still take
  // one.
  while ((end = out_.find('\n')) == std::string::npos) {
    long left = deadline - peer_process_now_ms();
    if (left <= 0 || out_fd_ < 0) return false;
    pump((int)left);
  }
  *line = out_.substr(0, end);
  out_.erase(0, end + 1);
  return true;
}

bool PeerProcess::lineStarting(const std::string &prefix, std::string *line, int timeout_ms,
                               std::vector<std::string> *skipped) {
  long deadline = peer_process_now_ms() + timeout_ms;
  std::string next;
  while (nextLine(&next, (int)std::max(0L, deadline - peer_process_now_ms()))) {
    if (next.rfind(prefix, 0) == 0) {
      *line = next;
      return true;
    }
    if (skipped != nullptr) skipped->push_back(next);
  }
  return false;
}

void PeerProcess::send(const std::string &line) {
  std::string text = line + "\n";
  size_t at = 0;
  while (in_ >= 0 && at < text.size()) {
    // A pipe may take only part of the text; the loop resumes at the first unsent byte.
    ssize_t n = write(in_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += (size_t)n;
  }
}

void PeerProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool PeerProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return ended_;
  long deadline = peer_process_now_ms() + timeout_ms;
  while (!ended_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      exited_ = WIFEXITED(status);
      exit_code_ = exited_ ? WEXITSTATUS(status) : -1;
      break;
    }
    long left = deadline - peer_process_now_ms();
    if (left <= 0) return false;
    // With both outputs closed pump returns at once, so this sleep keeps the loop from spinning.
    if (out_fd_ < 0 && err_fd_ < 0) usleep(10000);
    pump((int)std::min(left, 20L));
  }
  // The child is gone, but its last output may still be in the pipes. A process that inherited
  // them could keep them open, so a quiet second ends the reading too.
  while (pump(1000)) {
  }
  return true;
}
