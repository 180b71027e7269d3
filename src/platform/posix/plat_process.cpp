#include "plat_process.h"
#include "plat_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

// The child's standard streams, each a dup2 of the parent's descriptor or
// an open of /dev/null; everything else is closed.
int add_stdio_actions(posix_spawn_file_actions_t *actions, const int stdio[3]) {
  for (int target = 0; target < 3; target++) {
    int source = stdio[target];
    int error = 0;
    if (source == PLAT_STDIO_NULL) {
      error = posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                               0);
    } else if (source >= 0) {
      // A dup2 onto the same number clears the close-on-exec flag.
      error = posix_spawn_file_actions_adddup2(actions, source, target);
    }
    if (error != 0) return error;
  }
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

int spawn_attributes(posix_spawnattr_t *attributes) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  int error = posix_spawnattr_setsigdefault(attributes, &set);
  sigemptyset(&set);
  if (error == 0) error = posix_spawnattr_setsigmask(attributes, &set);
  if (error == 0) error = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return error;
}

// A program named by a relative path is the caller's: the child changes
// its directory before the program is looked up, so the name is made
// absolute first. A name without '/' is searched on PATH as it is.
std::string program_path(const char *program) {
  if (program[0] == '/' || strchr(program, '/') == NULL) return program;
  std::string cwd(4096, '\0');
  while (getcwd(&cwd[0], cwd.size()) == NULL) {
    if (errno != ERANGE) return program;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(strlen(cwd.c_str()));
  return cwd + "/" + program;
}

// A source among 0, 1 and 2 other than its own target would be replaced by
// an earlier target's copy before its own is made: such a source is given
// as a copy above 2. Returns the error, with the copies to close in extra.
int lift_low_sources(const int stdio[3], int lifted[3], int extra[3]) {
  for (int target = 0; target < 3; target++) {
    int source = stdio[target];
    if (source >= 0 && source < 3 && source != target) {
      extra[target] = fcntl(source, F_DUPFD_CLOEXEC, 3);
      if (extra[target] < 0) return errno;
      source = extra[target];
    }
    lifted[target] = source;
  }
  return 0;
}

}  // namespace

int plat_spawn(const struct plat_spawn_request *request, int *pid) {
  *pid = -1;
  if (request->program == NULL || request->program[0] == '\0' || request->argv == NULL) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  int stdio[3], extra[3] = {-1, -1, -1};
  int error = lift_low_sources(request->stdio, stdio, extra);
  if (error == 0) error = add_stdio_actions(&actions, stdio);
  if (error == 0 && request->directory != NULL) {
    error = posix_spawn_file_actions_addchdir_np(&actions, request->directory);
  }
  if (error == 0) error = spawn_attributes(&attributes);
  if (error == 0) {
    pid_t child = -1;
    std::string program = program_path(request->program);
    error = posix_spawnp(&child, program.c_str(), &actions, &attributes, request->argv,
                         request->envp != NULL ? request->envp : environ);
    if (error == 0) *pid = (int)child;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : extra)
    if (fd >= 0) close(fd);
  return error;
}

int plat_exec(const char *path, char *const *argv) {
  if (path == NULL || argv == NULL) return EINVAL;
  struct sigaction previous;
  struct sigaction standard;
  sigemptyset(&standard.sa_mask);
  standard.sa_flags = 0;
  standard.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &standard, &previous);
  execv(path, argv);
  int error = errno;
  sigaction(SIGPIPE, &previous, NULL);
  return error;
}

int plat_run_and_wait_in_fault(const char *path, char *const *argv) {
  if (path == NULL || argv == NULL) return -1;
  // _Fork runs no fork handlers, so locks the faulting code may hold (the
  // allocator's) are never waited for.
  pid_t child = _Fork();
  if (child < 0) return -1;
  if (child == 0) {
    struct sigaction standard;
    memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGPIPE, &standard, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execv(path, argv);
    _exit(127);
  }
  // A request to end the process ends the wait too, however long the tool
  // takes: the tool is asked to end and is not waited for.
  int status = 0;
  for (;;) {
    pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (got < 0 && errno != EINTR) return -1;
    if (plat_termination_signal() != 0) {
      kill(child, SIGTERM);
      return -1;
    }
    struct timespec step = {0, 10 * 1000 * 1000};
    nanosleep(&step, NULL);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

char *const *plat_environment(void) { return environ; }

int plat_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int plat_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

long plat_pipe_read(int fd, void *buffer, unsigned long size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return (long)got;
}

long plat_pipe_write(int fd, const void *bytes, unsigned long size) {
  // A reader that has gone away must not end this process: SIGPIPE stays
  // blocked around the write, and one that it raised is taken back unseen.
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t put;
  do {
    put = write(fd, bytes, size);
  } while (put < 0 && errno == EINTR);
  int error = errno;
  if (put < 0 && error == EPIPE && !already_pending) {
    struct timespec none = {0, 0};
    while (sigtimedwait(&pipe_signal, NULL, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  errno = error;
  return (long)put;
}


int plat_stream_descriptor(FILE *stream) { return stream != NULL ? fileno(stream) : -1; }

int plat_bytes_waiting(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

int plat_child_wait(int pid, bool block, int *status) {
  if (pid <= 0) return PLAT_CHILD_GONE;
  int raw = 0;
  pid_t got;
  do {
    got = waitpid((pid_t)pid, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return PLAT_CHILD_RUNNING;
  if (got < 0) return PLAT_CHILD_GONE;
  if (WIFEXITED(raw)) {
    *status = WEXITSTATUS(raw);
  } else {
    *status = 128 + WTERMSIG(raw);
  }
  return PLAT_CHILD_ENDED;
}

int plat_child_state(int pid) {
  if (pid <= 0) return PLAT_CHILD_GONE;
  siginfo_t info;
  info.si_pid = 0;
  int result;
  do {
    result = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result != 0) return PLAT_CHILD_GONE;
  return info.si_pid == pid ? PLAT_CHILD_ENDED : PLAT_CHILD_RUNNING;
}

int plat_child_kill(int pid) {
  if (pid <= 0) return EINVAL;
  return kill((pid_t)pid, SIGKILL) == 0 ? 0 : errno;
}

int plat_child_watch(int pid) {
#ifdef SYS_pidfd_open
  if (pid > 0) return (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
#endif
  (void)pid;
  return -1;
}

bool plat_process_alive(uint32_t pid) {
  // 0 and ids beyond pid_t would address process groups, not one process.
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  if (kill((pid_t)pid, 0) != 0 && errno != EPERM) return false;
  // An ended process that nobody has collected yet still answers kill.
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE *stat = fopen(path, "re");
  if (stat == NULL) return true;
  char state = 0;
  // The command name in parentheses may hold blanks: the state follows the
  // last ')'.
  int c;
  int previous = 0;
  long after = -1;
  while ((c = fgetc(stat)) != EOF) {
    if (previous == ')' && c == ' ') after = ftell(stat);
    previous = c;
  }
  if (after >= 0 && fseek(stat, after, SEEK_SET) == 0) state = (char)fgetc(stat);
  fclose(stat);
  return state != 'Z' && state != 'X';
}

int plat_cpu_time_limit(unsigned seconds) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CPU, &limit) != 0) return errno;
  // The soft limit signals the process; it may not exceed the hard one.
  limit.rlim_cur = (limit.rlim_max != RLIM_INFINITY && seconds > limit.rlim_max) ? limit.rlim_max : seconds;
  return setrlimit(RLIMIT_CPU, &limit) == 0 ? 0 : errno;
}

int plat_low_priority(bool low) { return setpriority(PRIO_PROCESS, 0, low ? 19 : 0) == 0 ? 0 : errno; }
