// Runs a piece of test code in a forked child process and captures what it
// writes, so that exits, crashes and exact output bytes can be checked.
#ifndef CHILD_PROCESS_H
#define CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

struct ChildResult {
  bool exited = false;  // ended through exit or _exit
  int exit_code = -1;   // valid when exited
  int signal = 0;       // the signal that ended it, when not exited
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// Runs body in a child whose standard output and error go to pipes. When body
// returns, the child ends with _exit(0). Every failed expectation or
// assertion of the child, also one before the child exits or crashes, fails
// the calling test with the child's file, line and message.
ChildResult run_in_child(const std::function<void()> &body);

// fork, with every stdio stream flushed first: what this process had
// buffered is written once, here, and never again by a child that writes
// through stdio (into a file a test compares, say).
pid_t fork_flushed();

// Waits until process pid sleeps, blocked in a call such as a wait for
// descriptors; false when it did not within 30 s.
bool wait_until_sleeping(pid_t pid);

#endif
