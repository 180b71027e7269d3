// A program of the tests run as a real child process: its standard input
// takes command lines, its standard output is read line by line and its
// standard error is collected; every wait has its own deadline, and a child
// still running when the object ends is killed by its pid.
#ifndef PEER_PROCESS_H
#define PEER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class PeerProcess {
 public:
  // argv[0] is the program's path; env holds "NAME=VALUE" entries that
  // replace or add to this process's environment. The standard descriptors
  // in closed (0, 1, 2) are left closed in the child, as a launcher may.
  PeerProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const std::vector<int> &closed = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  bool started() const { return pid_ > 0 || ended_; }
  pid_t pid() const { return pid_; }

  // The next line of standard output; false when none came within
  // timeout_ms or the output ended.
  bool nextLine(std::string *line, int timeout_ms);
  // Lines until one that starts with prefix, returned in *line; every line
  // read on the way is appended to *skipped when given.
  bool lineStarting(const std::string &prefix, std::string *line, int timeout_ms,
                    std::vector<std::string> *skipped = nullptr);

  void send(const std::string &line);
  void closeInput();

  // Waits for the end, reading the rest of both outputs; false when it did
  // not end within timeout_ms.
  bool wait(int timeout_ms);
  bool exited() const { return exited_; }
  int exitCode() const { return exit_code_; }
  // Standard output not yet taken as lines, and all of standard error.
  const std::string &restOfOutput() const { return out_; }
  const std::string &errorOutput() const { return err_; }

 private:
  // Reads what is ready, waiting at most timeout_ms; false when nothing
  // came.
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool ended_ = false, exited_ = false;
  int exit_code_ = -1;
};

// Milliseconds of a monotonic clock, for deadlines.
long peer_process_now_ms();

#endif
