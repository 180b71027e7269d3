// Starting a child program that talks STP to its parent. The parent listens
// on a free loopback port, puts the port (after "localhost" when asked) into
// the child's arguments at an agreed position, starts the child and accepts
// its connection on the given transport. A launch is always bounded: by the
// caller's retry handler, else by a default time limit, and it ends early
// when the child cannot start or dies first.
#ifndef STP_CHILDPROCESS_H
#define STP_CHILDPROCESS_H

#include "gen_types.h"

class RetryHandler;
class STPTransport;
class UTCommand;
struct STPError;

class STPChildProcess {
 public:
  // With terminateOnDestroy the child is killed when the launcher is
  // deleted while it still owns the command.
  explicit STPChildProcess(u8 terminateOnDestroy);
  ~STPChildProcess();
  STPChildProcess(const STPChildProcess &) = delete;
  STPChildProcess &operator=(const STPChildProcess &) = delete;

  // Command set-up; the command must not have been detached.
  void setCommandLine(const char *text);
  void setArgv(char **argv, int count);
  void appendArgument(const char *text);
  void insertArgument(const char *text, int index);
  void setWorkingDirectory(const char *directory);

  void setTransport(STPTransport *transport) { transport_ = transport; }
  void setInsertHost(u8 insert) { insertHost_ = insert; }
  void setConnectArgIndex(i32 index) { connectArgIndex_ = index; }

  // Code 0 in *error when the child has connected; else 3 (wrong use), 4 (the
  // child did not start or died) or 7 (time-out). A child left running
  // after a failure is terminated.
  void launch(RetryHandler *handler, STPError *error);
  bool pollConnected(STPError *error);
  int getProcessHandle() const;
  // The caller owns the command from now on.
  UTCommand *detachCommand();
  void waitForExit(RetryHandler *handler);

 private:
  bool checkLaunchable(STPError *error) const;
  bool startLaunch(STPError *error);
  void awaitConnection(RetryHandler *handler, STPError *error);
  void terminateChild();

  STPTransport *transport_ = nullptr;
  u8 connected_ = 0;
  u8 insertHost_ = 1;
  i32 connectArgIndex_ = 1;
  UTCommand *command_;
};

// Waits for the process to end; when the handler (by default a time limit)
// gives up, the process is terminated. Nothing for a handle below 1.
void stp_wait_process_exit(int process, RetryHandler *handler);

#endif
