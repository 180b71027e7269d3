/*
 * Runs a test body in a forked child and hands its output, exit status and test failures back to
 * the parent. run_in_child sets up three pipes, for stdout, stderr and failures; the child writes
 * each failure as a record, and the parent drains the pipes, reaps the child and reports the
 * failures as its own. The parent must drain before it waits, since a child blocked on a full pipe
 * would not exit.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace {

// Failures travel from the child as "file\0line\0message\0".
const char field_end = '\0';

// write may take only part of the bytes or be interrupted by a signal, so it loops until done. Any
// other error ends it quietly.
void write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += (size_t)n;
  }
}

// In the child: takes every failure, also one inside a check that expects
// failures in the parent, and sends it to the parent the moment it happens,
// so that none is lost when the child exits or crashes afterwards.
class FailureForwarder : public ::testing::ScopedFakeTestPartResultReporter {
 public:
  // The base class stores results through the pointer given here; null works because the override
  // below doesn't call the base version.
  FailureForwarder(InterceptMode mode, int fd) : ScopedFakeTestPartResultReporter(mode, nullptr), fd_(fd) {}
  void ReportTestPartResult(const ::testing::TestPartResult &result) override {
    if (!result.failed()) return;
    std::string record = result.file_name() != nullptr ? result.file_name() : "";
    record += field_end + std::to_string(result.line_number()) + field_end + result.message() + field_end;
    write_all(fd_, record);
  }

 private:
  int fd_;
};

// The forwarders stay in place until the child ends; the one of this thread
// also replaces a reporter the parent had put in for it.
std::optional<FailureForwarder> all_threads_forwarder, this_thread_forwarder;

void forward_failures_to(int fd) {
  all_threads_forwarder.emplace(FailureForwarder::INTERCEPT_ALL_THREADS, fd);
  this_thread_forwarder.emplace(FailureForwarder::INTERCEPT_ONLY_CURRENT_THREAD, fd);
}

void report_child_failures(const std::string &records) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = records.find(field_end, start)) != std::string::npos; start = end + 1)
    fields.push_back(records.substr(start, end - start));
  // Only complete groups of three are reported; a cut-off record is left to the check below.
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    const char *file = fields[i].empty() ? "unknown file" : fields[i].c_str();
    ADD_FAILURE_AT(file, atoi(fields[i + 1].c_str())) << "in the child process:\n" << fields[i + 2];
  }
  // A record cut short leaves bytes after the last terminator or an incomplete group. "f", "12"
  // and an unterminated "ms" give two fields, with start at 5 of 7 bytes.
  if (start != records.size() || fields.size() % 3 != 0)
    ADD_FAILURE() << "the child process ended in the middle of reporting a failure";
}

// Drains the pipes until the child has closed them all.
void read_pipes(const std::vector<int> &fds_in, const std::vector<std::string *> &sinks) {
  std::vector<struct pollfd> fds;
  for (int fd : fds_in) fds.push_back({fd, POLLIN, 0});
  size_t open_count = fds.size();
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      // A closed pipe keeps its slot with fd -1, which poll skips, so the indexes still match
      // sinks. Hang-ups also set revents, and the read then returns the remaining data or 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

void run_child(int out_fd, int err_fd, int failure_fd, const std::function<void()> &body) {
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  close(out_fd);
  close(err_fd);
  forward_failures_to(failure_fd);
  body();
  // _exit skips the stdio flush along with exit handlers and static destructors copied from the
  // parent, so buffered output has to be flushed by hand.
  fflush(stdout);
  fflush(stderr);
  _exit(0);
}

}  // namespace

ChildResult run_in_child(const std::function<void()> &body) {
  ChildResult result;
  int out_pipe[2], err_pipe[2], failure_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe2(failure_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the child process";
    return result;
  }
  pid_t pid = fork_flushed();
  if (pid < 0) {
    ADD_FAILURE() << "no child process: " << strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], failure_pipe[0], failure_pipe[1]}) close(fd);
    return result;
  }
  if (pid == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(failure_pipe[0]);
    run_child(out_pipe[1], err_pipe[1], failure_pipe[1], body);
  }
  // Without closing its own write ends the parent would not see end of file, and read_pipes would
  // not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(failure_pipe[1]);
  std::string failures;
  read_pipes({out_pipe[0], err_pipe[0], failure_pipe[0]}, {&result.out, &result.err, &failures});
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  report_child_failures(failures);
  return result;
}

pid_t fork_flushed() {
  // Unflushed output would be copied into the child and could be written twice.
  fflush(nullptr);
  return fork();
}

bool wait_until_sleeping(pid_t pid) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  // At one millisecond per round this waits at least 30 seconds before giving up. A process that
  // is gone yields an empty text and also ends in false.
  for (int i = 0; i < 30000; i++) {
    std::ifstream file(stat_path);
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may
    // hold anything.
    size_t name_end = stat.rfind(')');
    // The state sits two characters past the last parenthesis: in "12 (a) b) S" the search skips
    // the one inside the name.
    if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S') return true;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}
