/*
 * Launches a child and gets its STP connection onto the caller's transport, then can wait for the
 * process to end. The set-up calls edit the owned UTCommand; launch checks the preconditions,
 * opens the listener, starts the program and loops over pollConnected until the child is accepted,
 * dies or the limit runs out. An STPError passed along carries the outcome, and its code decides
 * whether the next step runs. Set-up and setTransport must come before launch. After detachCommand
 * only the process number is of use, which is why the exit wait is a free function.
 */
#include "stp_childprocess.h"

#include <stdio.h>

#include "gen_exit.h"
#include "plat_process.h"
#include "plat_sleep.h"
#include "stp_dispatch.h"
#include "stp_message.h"
#include "stp_transport.h"
#include "ut_command.h"
#include "ut_retryhandler.h"

namespace {

// A child that neither connects nor dies must not hold its parent for ever.
const u32 kDefaultLaunchMs = 60000;
// Kept short because a dying child need not show on the listening socket: between service turns
// the loop asks the process itself.
const i32 kServiceStepMs = 250;
const u32 kDefaultExitWaitMs = 60000;
const u32 kExitPollMs = 50;

// Waits in short sleeps; for processes, which no transport reports on.
class SleepRetryHandler : public RetryHandler {
 public:
  // The same offset TimeoutSTPRetryHandler adds, so 60000 ms is passed on as 1060000.
  explicit SleepRetryHandler(u32 milliseconds) : RetryHandler((int)(milliseconds + 1000000)) {}
  void waitOnce() override { plat_sleep_ms(kExitPollMs); }
};

// A zero-time wait: true once the child has ended (and is then collected).
bool child_ended(UTCommand *command) { return !command->isExecuting() || command->wait(0); }

// The command is gone once the caller has taken it away.
void require_command(const UTCommand *command) {
  gen_assert(command != nullptr, "_prog_handle != NULL", __FILE__, __LINE__, 0);
}

bool process_ended(int process) {
  return plat_child_state(process) == PLAT_CHILD_ENDED || !plat_process_alive((u32)process);
}

}  // namespace

STPChildProcess::STPChildProcess(u8 terminateOnDestroy) : command_(new UTCommand("")) {
  command_->setTerminateOnDestroy(terminateOnDestroy != 0);
}

STPChildProcess::~STPChildProcess() { delete command_; }

void STPChildProcess::setCommandLine(const char *text) {
  require_command(command_);
  command_->setCommandLine(text);
}

void STPChildProcess::setArgv(char **argv, int count) {
  require_command(command_);
  command_->setArgv(argv, count);
}

void STPChildProcess::appendArgument(const char *text) {
  require_command(command_);
  command_->appendArg(text);
}

void STPChildProcess::insertArgument(const char *text, int index) {
  require_command(command_);
  command_->insertArg(text, index);
}

void STPChildProcess::setWorkingDirectory(const char *directory) {
  require_command(command_);
  command_->setWorkingDirectory(directory);
}

// A refused launch returns before the handler starts and before terminateChild, so a second call
// cannot kill the child already running. Once started, the handler is finished on success and
// failure alike.
void STPChildProcess::launch(RetryHandler *handler, STPError *error) {
  STPError local;
  STPError *result = error != nullptr ? error : &local;
  result->clear();
  if (!checkLaunchable(result)) return;
  if (handler != nullptr) handler->start();
  if (startLaunch(result)) awaitConnection(handler, result);
  if (handler != nullptr) handler->finish();
  if (result->code != STP_ERR_NONE) terminateChild();
}

bool STPChildProcess::checkLaunchable(STPError *error) const {
  if (transport_ == nullptr) {
    error->set(STP_ERR_USAGE, "[launch]: transport required to launch STPChildProcess.");
  } else if (command_ == nullptr || command_->program() == nullptr) {
    error->set(STP_ERR_USAGE, "[launch]: command required to launch STPChildProcess.");
  } else if (command_->isExecuting()) {
    error->set(STP_ERR_USAGE, "[launch]: Child is already launched.");
  }
  return error->code == STP_ERR_NONE;
}

bool STPChildProcess::startLaunch(STPError *error) {
  if (connected_) return true;
  i32 port = 0;
  int socket = STPTransport::getListenSocket(&port, error, true);
  if (error->code != STP_ERR_NONE) return false;
  // Listening first, so that the transport owns the socket whatever happens.
  if (!transport_->startListenOnFD(socket, error)) {
    transport_->closeListenSocket(socket, nullptr);
    return false;
  }
  // Any local user may connect to the port before the child does.
  transport_->acceptOwnUserOnly();
  // Fits any 32-bit value: at most 11 characters and the NUL.
  char text[16];
  snprintf(text, sizeof text, "%d", port);
  // With index 1 and port 5000 the child sees "localhost" as argument 1 and "5000" as argument 2,
  // or "5000" as argument 1 without the host.
  if (insertHost_) {
    command_->insertArg("localhost", connectArgIndex_);
    command_->insertArg(text, connectArgIndex_ + 1);
  } else {
    command_->insertArg(text, connectArgIndex_);
  }
  command_->addProgramDirToLibraryPath();
  if (!command_->start()) {
    error->set(STP_ERR_CHILD, "[launch]: Program could not start (not found?).");
  } else if (child_ended(command_)) {
    error->set(STP_ERR_CHILD, "[launch]: Program died upon launch.");
  }
  return error->code == STP_ERR_NONE;
}

// The caller's handler was already started by launch; only the default limit is started here.
// Polling comes before the limit is asked, so a child that connects during the last wait is still
// accepted.
void STPChildProcess::awaitConnection(RetryHandler *handler, STPError *error) {
  TimeoutSTPRetryHandler bound(transport_, kDefaultLaunchMs);
  RetryHandler *limit = handler != nullptr ? handler : &bound;
  if (handler == nullptr) bound.start();
  for (;;) {
    if (pollConnected(error) || error->code != STP_ERR_NONE) return;
    if (handler != nullptr) {
      handler->waitOnce();
    } else {
      STPTransport::serviceOnce(transport_, kServiceStepMs, nullptr);
    }
    transport_->error().copyTo(error);
    if (error->code != STP_ERR_NONE) return;
    if (!limit->shouldRetry()) {
      error->set(STP_ERR_TIMEOUT, "[launch]: Timed out while waiting for child to connect.");
      return;
    }
  }
}

// Pass a cleared error: it is not cleared here, and a code left in it would terminate a child that
// is still connecting.
bool STPChildProcess::pollConnected(STPError *error) {
  STPError local;
  STPError *result = error != nullptr ? error : &local;
  if (command_ == nullptr || (!command_->isExecuting() && !connected_)) {
    result->set(STP_ERR_USAGE, "[launch]: No launch is in progress.");
    return false;
  }
  if (transport_ == nullptr) {
    result->set(STP_ERR_USAGE, "[launch]: Transport is required.");
    return false;
  }
  // Once accepted, the answer stays true even if the child has ended since.
  if (connected_) return true;
  if (child_ended(command_)) {
    result->set(STP_ERR_CHILD, "[launch]: Program died before connecting.");
  } else {
    connected_ = transport_->tryAccept(true, result);
  }
  if (result->code != STP_ERR_NONE) terminateChild();
  return connected_ != 0;
}

void STPChildProcess::terminateChild() {
  if (command_ != nullptr) command_->terminate();
  // A listener left behind would refuse the next launch.
  if (transport_ != nullptr && transport_->isListening()) transport_->disconnect(nullptr);
}

// After detachCommand this gives -1, and waitForExit then returns at once; read the handle first
// if it is needed later.
int STPChildProcess::getProcessHandle() const { return command_ != nullptr ? command_->processHandle() : -1; }

UTCommand *STPChildProcess::detachCommand() {
  UTCommand *command = command_;
  command_ = nullptr;
  return command;
}

void STPChildProcess::waitForExit(RetryHandler *handler) { stp_wait_process_exit(getProcessHandle(), handler); }

// Starts and finishes the handler itself, so pass one that is not running. The default polls every
// 50 ms for 60000 ms, roughly 1200 times. The process is checked before the limit, so one that
// ended during the last sleep is not terminated.
void stp_wait_process_exit(int process, RetryHandler *handler) {
  if (process <= 0) return;
  SleepRetryHandler bound(kDefaultExitWaitMs);
  RetryHandler *limit = handler != nullptr ? handler : &bound;
  limit->start();
  for (;;) {
    if (process_ended(process)) break;
    if (!limit->shouldRetry()) {
      ut_terminate_process(process);
      break;
    }
    limit->waitOnce();
  }
  limit->finish();
}
