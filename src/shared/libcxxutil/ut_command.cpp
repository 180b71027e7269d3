/*
 * Runs child processes, feeds their input, collects their output and reports how they ended.
 * UTCommand holds the arguments and options; start turns them into a child through ut_spawn and
 * sets a bit in watch_ for the process and for each collected output. Every poll or wait then runs
 * service steps, which read or wait and clear a bit when its source has ended. Once watch_ is 0
 * the command counts as finished, and only then may the exit status be asked for. Children that
 * are still uncollected when their command lets go of them pass to the shared orphans list.
 */
#include "ut_command.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_env.h"
#include "gen_exit.h"
#include "gen_string.h"
#include "genout.h"
#include "plat_poll.h"
#include "plat_file.h"
#include "plat_process.h"
#include "ut_argv.h"
#include "ut_bytebuffer.h"
#include "ut_idle.h"
#include "ut_process.h"
#include "ut_string.h"
#include "ut_stringlist.h"
#include "ut_time.h"

#define SYSTEM_ASSERT(condition, text) gen_assert((condition), text, "../src/shared/libcxxutil/ut_system", __LINE__, 0)

namespace {

// A pipe's whole capacity in one read.
const u32 read_size = 65536;
// How long a service step waits at most between looks at a child whose end
// the system cannot signal on a descriptor.
const i32 poll_slice_ms = 10;

// Children that outlived their UTCommand: collected by the event loop, and
// at every start of another child, so that none stays a zombie.
class OrphanReaper final : public Idler {
 public:
  ~OrphanReaper() = default;

  void adopt(int pid) {
    pids_.push_back(pid);
    // Looks at once, so a child that has already ended needs no idler. Without a notifier, the
    // list is looked at again by the next adopt or ut_spawn.
    reap();
    IdleNotifier *notifier = IdleNotifier::instance();
    if (!pids_.empty() && !registered_ && notifier != NULL) {
      notifier->addIdler(this);
      registered_ = true;
    }
  }

  void reap() {
    // Erasing moves the next id into slot i, so i advances only past a child that still runs.
    for (size_t i = 0; i < pids_.size();) {
      int status = 0;
      if (plat_child_wait(pids_[i], false, &status) == PLAT_CHILD_RUNNING) {
        i++;
      } else {
        // A failed wait drops the id too; otherwise it would stay in the list for good.
        pids_.erase(pids_.begin() + (long)i);
      }
    }
  }

  void onIdle(IdleNotifier *notifier) override {
    reap();
    if (pids_.empty()) {
      notifier->removeIdler(this);
      // Lets a later adopt register the idler again.
      registered_ = false;
    }
  }

  bool runsInNestedWait() override { return true; }

 private:
  std::vector<int> pids_;
  bool registered_ = false;
};

OrphanReaper orphans;

void close_all(const int *fds, int count) {
  for (int i = 0; i < count; i++) {
    if (fds[i] >= 0) plat_close(fds[i]);
  }
}

// The extra "name=value" entries first, then ours; empty when there are no
// extras (the child then gets ours unchanged).
// Whether one of the entries from index first on defines the name of entry
// ("name=value").
bool defined_in(const char *entry, const std::vector<std::string> &entries, size_t first) {
  // The comparison takes in the equals sign: for PATH=/bin it covers the five characters PATH=, so
  // an entry for PATHEXT does not match.
  size_t length = strcspn(entry, "=");
  for (size_t i = first; i < entries.size(); i++)
    if (entries[i].compare(0, length + 1, entry, length + 1) == 0) return true;
  return false;
}

// Fills envp with pointers into the strings of extras, so extras must outlive envp and stay
// unchanged once the pointers are taken. This is why all strings are built in a first loop and
// pointed to in a second. With A=1, B=2 and A=3 set in that order, the first A is passed over and
// the child gets B=2 and A=3.
void build_environment(const UTStringList *names, const UTStringList *values, std::vector<std::string> *extras,
                       std::vector<char *> *envp) {
  // An envp left empty, without even its closing NULL, tells ut_spawn to pass no environment of
  // its own.
  if (names == NULL || values == NULL || names->count() == 0) return;
  const UTStringList::Node *value = values->head();
  for (const UTStringList::Node *name = names->head(); name != NULL; name = name->next) {
    // A name without a partner in the shorter value list is defined as empty.
    extras->push_back(std::string(name->value.text()) + "=" + (value != NULL ? value->value.text() : ""));
    if (value != NULL) value = value->next;
  }
  // One definition per name, the extra one: the dynamic loader and the
  // shells take the last of two, the C library the first. A name set twice
  // keeps its later value.
  for (size_t i = 0; i < extras->size(); i++)
    if (!defined_in((*extras)[i].c_str(), *extras, i + 1)) envp->push_back(&(*extras)[i][0]);
  for (char *const *entry = plat_environment(); *entry != NULL; entry++)
    if (!defined_in(*entry, *extras, 0)) envp->push_back(*entry);
  envp->push_back(NULL);
}

// A pipe for one stream: the child's end and the parent's end.
bool make_pipe(bool child_reads, int *child_end, int *parent_end) {
  // In both directions the server end is the one written to and the client end the one read from.
  int server = -1;
  int client = -1;
  UTPipe::createPair(&server, &client);
  if (server < 0) return false;
  *child_end = child_reads ? client : server;
  *parent_end = child_reads ? server : client;
  return true;
}

UTPipe *wrap(int fd) { return fd >= 0 ? new UTPipe(fd, false) : NULL; }

}  // namespace

// A NULL pipe argument leaves that stream unpiped. The pipe results are filled in only after the
// child has started, except that a joined stderr gets NULL early, so callers should set them
// beforehand.
bool ut_spawn(char *const *argv, int argc, const char *directory, int *process, UTPipe **stdinPipe,
              UTPipe **stdoutPipe, UTPipe **stderrPipe, bool stderrToStdout, bool skipDash,
              const UTStringList *envNames, const UTStringList *envValues) {
  (void)argc;
  orphans.reap();
  *process = 0;
  // The value -1 marks an end that was not opened, which lets close_all and wrap handle any
  // partial set.
  int child[3] = {-1, -1, -1};
  int parent[3] = {-1, -1, -1};
  bool piped = (stdinPipe == NULL || make_pipe(true, &child[0], &parent[0])) &&
               (stdoutPipe == NULL || make_pipe(false, &child[1], &parent[1])) &&
               (stderrPipe == NULL || stderrToStdout || make_pipe(false, &child[2], &parent[2]));
  if (stderrPipe != NULL && stderrToStdout) *stderrPipe = NULL;
  int child_stderr = child[2];
  // Joined stderr shares the stdout pipe, or descriptor 1 when stdout is not piped.
  if (stderrToStdout) child_stderr = child[1] >= 0 ? child[1] : 1;
  std::vector<std::string> extras;
  std::vector<char *> envp;
  build_environment(envNames, envValues, &extras, &envp);
  // With skipDash the program to run is named without its first character, while argv[0] goes to
  // the child as it stands: -/bin/sh runs /bin/sh, which sees the leading dash that marks a login
  // shell.
  bool started = piped && argv != NULL && argv[0] != NULL &&
                 ut_create_process_argv(argv[0] + (skipDash && argv[0][0] != '\0' ? 1 : 0), argv, directory,
                                        process, child[0], child[1], child_stderr, 0,
                                        envp.empty() ? NULL : envp.data());
  // The child has its own copies by now. If ours stayed open, reading an output would never reach
  // its end, because a writer would still exist.
  close_all(child, 3);
  if (!started) {
    close_all(parent, 3);
    return false;
  }
  if (stdinPipe != NULL) *stdinPipe = wrap(parent[0]);
  if (stdoutPipe != NULL) *stdoutPipe = wrap(parent[1]);
  if (stderrPipe != NULL && !stderrToStdout) *stderrPipe = wrap(parent[2]);
  return true;
}

bool ut_spawn_argv(char *const *argv, int argc, int *process, UTPipe **stdinPipe, UTPipe **stdoutPipe,
                   UTPipe **stderrPipe, bool option2, bool stderrToStdout, const char *directory, bool option1,
                   bool skipDash, const UTStringList *envNames, const UTStringList *envValues) {
  (void)option1;
  (void)option2;
  return ut_spawn(argv, argc, directory, process, stdinPipe, stdoutPipe, stderrPipe, stderrToStdout, skipDash,
                  envNames, envValues);
}

bool ut_spawn_command_line(const char *line, int *process, UTPipe **stdinPipe, UTPipe **stdoutPipe,
                           UTPipe **stderrPipe, bool option2, bool stderrToStdout, const char *directory,
                           bool option1) {
  int argc = 0;
  char **argv = ut_split_command_line(line, &argc, false, false);
  bool started = argc > 0 && ut_spawn_argv(argv, argc, process, stdinPipe, stdoutPipe, stderrPipe, option2,
                                           stderrToStdout, directory, option1, false, NULL, NULL);
  // The spawn, which would have set this, was not reached.
  if (argc == 0) *process = 0;
  ut_free_argv(argv);
  return started;
}

void *UTCommand::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTCommand::operator delete(void *object) { gen_free_hook(object); }

UTCommand::UTCommand(const char *commandLine) {
  init();
  if (commandLine != NULL) setCommandLine(commandLine);
}

UTCommand::UTCommand(char **argv, int n) {
  init();
  SYSTEM_ASSERT(argv != NULL, "argv != NULL");
  setArgv(argv, n);
}

// Both constructors run this first. An argc_ of -1 stands for no arguments set and a process_ of
// -1 for no child. By default, destroying a command kills a child that still runs.
void UTCommand::init() {
  argv_ = NULL;
  argc_ = -1;
  option1_ = false;
  option2_ = false;
  stderrToStdout_ = false;
  workingDirectory_ = NULL;
  terminateOnDestroy_ = true;
  waitOnDestroy_ = false;
  programHasDash_ = false;
  pipeStdin_ = false;
  collectStdout_ = false;
  collectStderr_ = false;
  addProgramDirToLibraryPath_ = false;
  wantExitStatus_ = false;
  process_ = -1;
  executing_ = false;
  stdoutData_ = NULL;
  stderrData_ = NULL;
  stdinPipe_ = NULL;
  stdoutPipe_ = NULL;
  stderrPipe_ = NULL;
  envNames_ = NULL;
  envValues_ = NULL;
  watch_ = 0;
  statusKnown_ = 0;
  exitStatus_ = -1;
  rawStatus_ = 0;
  exitCode_ = -1;
  serviceCount_ = 0;
  drained_ = 0;
  processWatch_ = -1;
  readBuffer_ = NULL;
  libraryPath_ = NULL;
}

UTCommand::~UTCommand() {
  // The kill must come before the wait, which has no time limit and would otherwise last until the
  // child ended by itself.
  bool killed = terminateOnDestroy_ && terminate();
  if (waitOnDestroy_) wait(-1);
  // The process bit is still set only while the child is uncollected; after a completed wait,
  // process_ is -1.
  if (process_ > 0 && (watch_ & WATCH_PROCESS)) {
    int status = 0;
    // A killed child ends at once; one left running is collected later.
    if (killed) {
      plat_child_wait(process_, true, &status);
    } else {
      orphans.adopt(process_);
    }
  }
  if (processWatch_ >= 0) plat_close(processWatch_);
  gen_free_hook(readBuffer_);
  freeArgv();
  gen_free_hook(workingDirectory_);
  gen_free_hook(libraryPath_);
  delete stdoutData_;
  delete stderrData_;
  delete stdinPipe_;
  delete stdoutPipe_;
  // Both pointers are deleted, so they must not name the same pipe.
  SYSTEM_ASSERT(stderrPipe_ == NULL || stderrPipe_ != stdoutPipe_, "_stderr_handle != _stdout_handle");
  delete stderrPipe_;
  delete envNames_;
  delete envValues_;
}

void UTCommand::freeArgv() {
  ut_free_argv(argv_);
  argv_ = NULL;
  argc_ = -1;
}

void UTCommand::setCommandLine(const char *line) {
  freeArgv();
  argv_ = ut_split_command_line(line, &argc_, false, false);
}

void UTCommand::setArgv(char **argv, int n) {
  // A negative n means that argv ends with a NULL entry, which is searched for here.
  int count = n;
  if (count < 0) {
    count = 0;
    while (argv != NULL && argv[count] != NULL) count++;
  }
  // Copied before the old arguments are freed, so argv may be this command's own array.
  char **copy = ut_dup_argv(argv, count);
  freeArgv();
  argv_ = copy;
  argc_ = count;
}

void UTCommand::appendArg(const char *text) { insertArg(text, argc_ < 0 ? 0 : argc_); }

// Creates an empty argument list on first use, so a command can be built up by appendArg alone.
void UTCommand::insertArg(const char *text, int index) {
  if (text == NULL) return;
  if (argv_ == NULL) {
    argv_ = ut_dup_argv(NULL, 0);
    argc_ = 0;
  }
  ut_argv_insert(&argv_, &argc_, index, text);
}

void UTCommand::replaceArg(const char *text, int index) {
  if (text == NULL || argv_ == NULL || index < 0 || index >= argc_) return;
  // The copy comes first because text may be the very argument being replaced.
  char *copy = gen_strdup(text);
  gen_free_hook(argv_[index]);
  argv_[index] = copy;
}

void UTCommand::setEnv(const char *name, const char *value) {
  if (envNames_ == NULL) {
    envNames_ = new UTStringList();
    envValues_ = new UTStringList();
  }
  // The lists run in parallel: the value at a position belongs to the name at the same position,
  // so both must grow together.
  envNames_->pushBackText(name);
  envValues_->pushBackText(value);
}

void UTCommand::setWorkingDirectory(const char *directory) { gen_strassign(&workingDirectory_, directory); }

void UTCommand::setCollectStdout(bool collect) {
  collectStdout_ = collect;
  // An existing buffer is kept with its contents; switching collection off discards them.
  if (collect && stdoutData_ == NULL) stdoutData_ = new UTByteBuffer();
  if (!collect) {
    delete stdoutData_;
    stdoutData_ = NULL;
  }
}

void UTCommand::setCollectStderr(bool collect) {
  collectStderr_ = collect;
  if (collect) {
    if (stderrData_ == NULL) stderrData_ = new UTByteBuffer();
    // Collecting stderr and joining it to stdout exclude each other. The later call wins, as
    // setStderrToStdout switches collection off in turn.
    stderrToStdout_ = false;
  } else {
    delete stderrData_;
    stderrData_ = NULL;
  }
}

void UTCommand::setStderrToStdout(bool join) {
  stderrToStdout_ = join;
  if (join) setCollectStderr(false);
}

char **UTCommand::argv(int *argc) const {
  if (argc != NULL) *argc = argc_;
  return argv_;
}

// Works only for a program given by absolute path and returns NULL for others. For
// /opt/tool/bin/run with /lib inherited, the value is /lib:/opt/tool/bin, so inherited directories
// are searched first. The result belongs to the command and is replaced by the next call. argv_
// must hold at least one argument.
const char *UTCommand::libraryPathValue() {
  const char *name = argv_[0] + (programHasDash_ && argv_[0][0] != '\0' ? 1 : 0);
  const char *slash = strrchr(name, '/');
  if (name[0] != '/' || slash == NULL) return NULL;
  // When the only slash is the leading one, the directory is that slash itself rather than an
  // empty string.
  std::string directory(name, slash == name ? 1 : (size_t)(slash - name));
  const char *inherited = gen_getenv("LD_LIBRARY_PATH", NULL);
  std::string value = inherited != NULL ? std::string(inherited) + ":" + directory : directory;
  gen_strassign(&libraryPath_, value.c_str());
  return libraryPath_;
}

bool UTCommand::start() {
  if (executing_ || argv_ == NULL || argc_ < 1) return false;
  delete stdinPipe_;
  delete stdoutPipe_;
  delete stderrPipe_;
  // ut_spawn leaves the pipes of unpiped streams untouched, and the code below tells by NULL which
  // ones exist.
  stdinPipe_ = stdoutPipe_ = stderrPipe_ = NULL;
  statusKnown_ = 0;
  exitStatus_ = exitCode_ = -1;
  drained_ = 0;
  char **copy = ut_dup_argv(argv_, argc_);
  // The library path goes into copies, so repeated starts do not pile up entries in envNames_.
  UTStringList names(envNames_);
  UTStringList values(envValues_);
  const char *libraryPath = addProgramDirToLibraryPath_ ? libraryPathValue() : NULL;
  if (libraryPath != NULL) {
    names.pushBackText("LD_LIBRARY_PATH");
    // Added last, it overrides an LD_LIBRARY_PATH given through setEnv, since build_environment
    // keeps the later value.
    values.pushBackText(libraryPath);
  }
  int pid = 0;
  executing_ = ut_spawn_argv(copy, argc_, &pid, pipeStdin_ ? &stdinPipe_ : NULL,
                             collectStdout_ ? &stdoutPipe_ : NULL, collectStderr_ ? &stderrPipe_ : NULL, option2_,
                             stderrToStdout_, workingDirectory_, option1_, programHasDash_, &names, &values);
  ut_free_argv(copy);
  if (!executing_) return false;
  process_ = pid;
  watch_ = WATCH_PROCESS;
  // The service steps read until a pipe is empty, and writeStdin may fill one; in blocking mode
  // either could hang the caller.
  if (stdinPipe_ != NULL) plat_set_nonblocking(stdinPipe_->fd());
  if (stdoutPipe_ != NULL) {
    watch_ |= WATCH_STDOUT;
    plat_set_nonblocking(stdoutPipe_->fd());
  }
  if (stderrPipe_ != NULL) {
    watch_ |= WATCH_STDERR;
    plat_set_nonblocking(stderrPipe_->fd());
  }
  // A negative result means there is no descriptor to wait on; waitForActivity then looks at the
  // child in short slices.
  processWatch_ = plat_child_watch(pid);
  return true;
}

// One read of what the output holds; true when bytes arrived. The end of
// the output, or a failure, ends its watch.
bool UTCommand::readOutput(int bit) {
  UTPipe *pipe = bit == WATCH_STDOUT ? stdoutPipe_ : stderrPipe_;
  UTByteBuffer *data = bit == WATCH_STDOUT ? stdoutData_ : stderrData_;
  u8 *target = NULL;
  if (data != NULL) {
    // Straight into the collecting buffer.
    if (data->capacity() - data->writeOffset() < read_size) data->grow(read_size);
    target = data->base() + data->writeOffset();
  } else {
    // Output that is no longer collected is still read and thrown away, because a full pipe would
    // block the child.
    if (readBuffer_ == NULL) readBuffer_ = (u8 *)gen_calloc_hook(1, read_size);
    target = readBuffer_;
  }
  long got = plat_pipe_read(pipe->fd(), target, read_size);
  // A short read emptied the pipe: the next step waits before reading.
  if (got < (long)read_size) {
    drained_ |= (u32)bit;
  } else {
    drained_ &= ~(u32)bit;
  }
  if (got > 0) {
    if (data != NULL) {
      u32 start = data->writeOffset();
      // The new bytes are counted in before the line ends are converted, beginning at the first
      // byte of this read.
      data->setWriteOffset(start + (u32)got);
      data->crlfToLf(start);
    }
    return true;
  }
  // An empty pipe whose writer is still open keeps its watch. A result of 0 or another error falls
  // through and ends it.
  if (got < 0 && errno == EAGAIN) return false;
  watch_ &= ~(u32)bit;
  pipe->markFailed();
  return false;
}

// Every result but a running child ends the process watch, yet only a normal collection makes the
// status known. With the bit gone, terminate no longer signals this id.
void UTCommand::noteEnd(int result, int status) {
  if (result == PLAT_CHILD_RUNNING) return;
  bool ended = result == PLAT_CHILD_ENDED;
  statusKnown_ = ended ? 1 : 0;
  exitStatus_ = exitCode_ = ended ? status : -1;
  watch_ &= ~(u32)WATCH_PROCESS;
}

void UTCommand::checkProcess() {
  int status = -1;
  int result = plat_child_wait(process_, false, &status);
  noteEnd(result, status);
}

void UTCommand::waitForActivity(i32 timeoutMs) {
  // Four entries are enough: two outputs, the process and stdin. bits records which watch each
  // entry stands for.
  plat_wait_entry items[4];
  int bits[4];
  unsigned count = 0;
  const int outputs[2] = {WATCH_STDOUT, WATCH_STDERR};
  for (int bit : outputs) {
    if (!(watch_ & (u32)bit)) continue;
    items[count] = plat_wait_entry{(bit == WATCH_STDOUT ? stdoutPipe_ : stderrPipe_)->fd(), PLAT_WAIT_READ, 0};
    bits[count++] = bit;
  }
  if ((watch_ & WATCH_PROCESS) && processWatch_ >= 0) {
    items[count] = plat_wait_entry{processWatch_, PLAT_WAIT_READ, 0};
    bits[count++] = WATCH_PROCESS;
  }
  if ((watch_ & WATCH_STDIN) && stdinPipe_ != NULL) {
    items[count] = plat_wait_entry{stdinPipe_->fd(), PLAT_WAIT_WRITE, 0};
    bits[count++] = WATCH_STDIN;
  }
  bool unwatched_process = (watch_ & WATCH_PROCESS) && processWatch_ < 0;
  // Without a descriptor the end of the child cannot wake the wait, so a timeout of 1000 or an
  // endless one is cut to 10.
  if (unwatched_process && (timeoutMs < 0 || timeoutMs > poll_slice_ms)) timeoutMs = poll_slice_ms;
  if (plat_wait(items, count, timeoutMs) < 0) {
    // Giving up all watches lets finishIfDone end the command with an unknown status; otherwise a
    // wait without limit would loop on the same failure.
    watch_ = 0;
    return;
  }
  for (unsigned i = 0; i < count; i++) {
    if (!items[i].ready) continue;
    // A ready stdin needs no action here: waking up is enough, as writeStdin then tries again.
    if (bits[i] == WATCH_STDOUT || bits[i] == WATCH_STDERR) readOutput(bits[i]);
    if (bits[i] == WATCH_PROCESS) checkProcess();
  }
  if (unwatched_process) checkProcess();
}

void UTCommand::finishIfDone() {
  // The command lasts until the child is collected and its watched outputs have ended. A
  // grandchild that inherited an output can thus keep it executing after the child itself is gone.
  if (watch_ != 0) return;
  // A failed wait leaves the child uncollected: it is collected later.
  if (process_ > 0 && statusKnown_ == 0) orphans.adopt(process_);
  if (processWatch_ >= 0) plat_close(processWatch_);
  processWatch_ = -1;
  executing_ = false;
  process_ = -1;
}

// One step makes at most one successful direct read and returns without waiting if bytes came. An
// output marked drained is skipped until waitForActivity finds it ready, and its next full read
// clears the mark.
void UTCommand::service(i32 timeoutMs) {
  if (watch_ != 0) {
    serviceCount_++;
    // Each step starts with the other output, so that neither starves.
    const int first = (serviceCount_ & 1) ? WATCH_STDERR : WATCH_STDOUT;
    const int order[2] = {first, first == WATCH_STDOUT ? WATCH_STDERR : WATCH_STDOUT};
    bool arrived = false;
    for (int bit : order) {
      if (!arrived && (watch_ & (u32)bit) && !(drained_ & (u32)bit)) arrived = readOutput(bit);
    }
    if (!arrived && watch_ != 0) waitForActivity(timeoutMs);
  }
  // This also runs when watch_ was 0 on entry, as after writeStdin or clearWatchMask removed the
  // last bit.
  finishIfDone();
}

bool UTCommand::poll(i32 timeoutMs) {
  if (executing_ && process_ > 0) {
    service(timeoutMs);
    // True means a step was made, even if that step finished the command; the next call then
    // returns false.
    return true;
  }
  cancelReads();
  return false;
}

bool UTCommand::wait(i32 timeoutMs) {
  if (!executing_ || process_ <= 0) return false;
  if (timeoutMs < 0) {
    while (executing_) poll(1000);
    return true;
  }
  u32 start = ut_get_tick_count();
  i32 step = timeoutMs < 1000 ? timeoutMs : 1000;
  for (;;) {
    poll(step);
    if (!executing_) break;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32.
    i32 elapsed = (i32)(ut_get_tick_count() - start);
    if (elapsed >= timeoutMs) break;
    // A limit of 2500 with nothing happening is waited out as 1000, 1000 and 500.
    step = timeoutMs - elapsed;
    if (step > 1000) step = 1000;
  }
  // One last step without waiting catches a child that ended just at the limit.
  poll(0);
  if (executing_) return false;
  cancelReads();
  return true;
}

bool UTCommand::terminate() {
  // Once collected, the id may already belong to another process.
  if (!executing_ || process_ <= 0 || !(watch_ & WATCH_PROCESS)) return false;
  // The child is only signalled here; collecting it is left to later steps or the destructor.
  return plat_child_kill(process_) == 0;
}

// Reads what the watched pipes already hold. The loop stops at an empty pipe, because the
// descriptors do not block.
void UTCommand::cancelReads() {
  const int outputs[2] = {WATCH_STDOUT, WATCH_STDERR};
  for (int bit : outputs) {
    while ((watch_ & (u32)bit) && readOutput(bit)) {
    }
  }
}

// Stops watching the outputs, so that the end of the process alone finishes the command.
void UTCommand::clearWatchMask() { watch_ &= WATCH_PROCESS; }

// May be called only when no child is executing. If the status was never learned, it warns and
// returns 0 instead of the -1 kept in the fields.
i32 UTCommand::finishedStatus(i32 value) {
  SYSTEM_ASSERT(!executing_, "!_is_executing");
  SYSTEM_ASSERT(process_ == -1, "_child_pid == -1");
  if (!statusKnown_) {
    gen_warning("Unable to get exit status of program");
    return 0;
  }
  return value;
}

i32 UTCommand::exitStatus() { return finishedStatus(exitStatus_); }

i32 UTCommand::exitCode() { return finishedStatus(exitCode_); }

const u8 *UTCommand::stdoutData(u32 *length) {
  SYSTEM_ASSERT(collectStdout_, "_collect_stdout");
  *length = stdoutData_->writeOffset();
  // The bytes still belong to the collecting buffer, so the pointer is good only until that buffer
  // grows or is deleted.
  return stdoutData_->base();
}

const u8 *UTCommand::stderrData(u32 *length) {
  SYSTEM_ASSERT(collectStderr_, "_collect_stderr");
  *length = stderrData_->writeOffset();
  return stderrData_->base();
}

namespace {

// The extra byte ends the text with a NUL. No buffer or no output gives NULL with a length of 0,
// and a copy must be freed through gen_free_hook.
char *text_copy(const UTByteBuffer *data, u32 *length) {
  u32 size = data != NULL ? data->writeOffset() : 0;
  if (length != NULL) *length = size;
  if (size == 0) return NULL;
  char *text = (char *)gen_calloc_hook(1, size + 1);
  memcpy(text, data->base(), size);
  return text;
}

}  // namespace

// The buffer keeps its data, so a second call returns another copy.
char *UTCommand::takeStdoutText(u32 *length) { return text_copy(stdoutData_, length); }

char *UTCommand::takeStderrText(u32 *length) { return text_copy(stderrData_, length); }

char *UTCommand::readLine(i32 timeoutMs, bool fromStdout) {
  UTByteBuffer *data = fromStdout ? stdoutData_ : stderrData_;
  if (data == NULL) return NULL;
  char *line = data->getLine(false);
  // Only a positive timeout limits the wait; 0 or less waits until a line comes or the command has
  // ended.
  bool limited = timeoutMs > 0;
  u32 deadline = ut_get_tick_count() + (u32)timeoutMs;
  i32 remaining = limited ? timeoutMs : -1;
  while (line == NULL) {
    if (!poll(remaining)) break;
    line = data->getLine(false);
    if (!limited) continue;
    // The signed difference turns negative once the deadline has passed, also across a wrap of the
    // tick count.
    remaining = (i32)(deadline - ut_get_tick_count());
    if (remaining <= 0) break;
  }
  return line;
}

char *UTCommand::pollLine(i32 timeoutMs, bool fromStdout) {
  UTByteBuffer *data = fromStdout ? stdoutData_ : stderrData_;
  if (data == NULL) return NULL;
  char *line = data->getLine(false);
  if (line != NULL) return line;
  poll(timeoutMs);
  // Successive steps start with different outputs, so a first step that brought only the other
  // output's bytes is followed by one that tries this one first.
  poll(0);
  return data->getLine(true);
}

char *UTCommand::pollStdoutLine(i32 timeoutMs) { return pollLine(timeoutMs, true); }

char *UTCommand::pollStderrLine(i32 timeoutMs) { return pollLine(timeoutMs, false); }

bool UTCommand::writeStdin(const void *data, int n) {
  if (stdinPipe_ == NULL) return false;
  const char *bytes = (const char *)data;
  int left = n;
  bool ok = true;
  // Adds stdin to the waits below, so that they end as soon as the pipe has room.
  watch_ |= WATCH_STDIN;
  while (left > 0) {
    int put = 0;
    if (!stdinPipe_->write(&put, bytes, left)) {
      ok = false;
      break;
    }
    bytes += put;
    left -= put;
    // Polling between writes also reads the outputs. Otherwise the child could block on a full
    // output pipe while we wait for it to read its input.
    if (left > 0 && !poll(1000)) {
      ok = false;
      break;
    }
  }
  // A bit left set would keep watch_ from reaching 0 and the command from finishing.
  watch_ &= ~(u32)WATCH_STDIN;
  return ok;
}

bool UTCommand::writeStdin(const char *text) { return writeStdin(text, text != NULL ? (int)strlen(text) : 0); }

// Runs the line to its end. Results are written only on success, and a length only if its text is
// asked for too. The texts are copies for the caller to free, and NULL where nothing was written.
bool ut_run_command(const char *line, char **stdoutText, char **stderrText, u32 *stdoutLength, u32 *stderrLength,
                    i32 *exitStatus) {
  UTCommand command(line);
  if (stdoutText != NULL) command.setCollectStdout(true);
  if (stderrText != NULL) command.setCollectStderr(true);
  if (exitStatus != NULL) command.setWantExitStatus(true);
  if (!command.start() || !command.wait(-1)) return false;
  if (exitStatus != NULL) *exitStatus = command.exitStatus();
  if (stdoutText != NULL) *stdoutText = command.takeStdoutText(stdoutLength);
  if (stderrText != NULL) *stderrText = command.takeStderrText(stderrLength);
  return true;
}

bool ut_run_command_to_string(UTString *output, const char *line, bool wantStdout, bool wantStderr, int *hadStderr,
                              i32 *exitStatus) {
  char *out = NULL;
  char *err = NULL;
  if (!ut_run_command(line, wantStdout ? &out : NULL, wantStderr ? &err : NULL, NULL, NULL, exitStatus)) {
    return false;
  }
  output->clear();
  // Error text comes before normal output, whatever order the child wrote them in, and each is
  // taken up to its first NUL.
  if (err != NULL) output->append(err, (int)strlen(err));
  if (out != NULL) output->append(out, (int)strlen(out));
  // An empty stderr gives no text, so 1 means that something was written to it.
  if (hadStderr != NULL) *hadStderr = err != NULL ? 1 : 0;
  gen_free_hook(out);
  gen_free_hook(err);
  return true;
}

u32 ut_get_process_id(int process) { return process > 0 ? (u32)process : 0; }

// The check matters because POSIX kill takes 0 and negative ids as process groups.
bool ut_terminate_process(int process) { return process > 0 && plat_child_kill(process) == 0; }
