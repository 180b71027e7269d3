/*
 * Forks the body under ptrace and stops that process at its system calls. At the entry of an
 * exclusive creation inside dir, the parent reads the path out of the child's memory and creates
 * that file first, so the child's own call then meets an existing name. Signals other than SIGSTOP
 * are passed on, and the loop runs until the child ends and its wait status can be returned.
 */
#include "name_race.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The path the traced process hands to a system call, read word by word.
std::string path_at(pid_t pid, uint64_t address) {
  std::string path;
  for (size_t offset = 0; offset < 4096; offset += sizeof(long)) {
    // A peeked word may itself be -1, so only errno tells a failed read.
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, (void *)(uintptr_t)(address + offset), nullptr);
    if (errno != 0) break;
    const char *bytes = (const char *)&word;
    for (size_t i = 0; i < sizeof word; i++) {
      if (bytes[i] == '\0') return path;
      path += bytes[i];
    }
  }
  return path;
}

// The path of an exclusive creation the process is entering, or "".
std::string exclusive_creation(pid_t pid, const struct __ptrace_syscall_info &call) {
  if (call.op != PTRACE_SYSCALL_INFO_ENTRY) return "";
  uint64_t path, flags;
  if (call.entry.nr == SYS_openat) {
    path = call.entry.args[1];
    flags = call.entry.args[2];
#ifdef SYS_open
  } else if (call.entry.nr == SYS_open) {
    path = call.entry.args[0];
    flags = call.entry.args[1];
#endif
  } else {
    return "";
  }
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) return "";
  return path_at(pid, path);
}

bool inside(const std::string &path, const std::string &dir) {
  // The slash check keeps /tmp/ab/x from counting as inside /tmp/a.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

NameRace run_with_names_taken(const std::function<void()> &body, const std::string &dir, int times) {
  NameRace race;
  pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    // Stops here so that the parent can set its options before body makes a call.
    raise(SIGSTOP);
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return race;
  if (!WIFSTOPPED(status)) {
    race.status = status;
    return race;
  }
  race.traced = true;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void *)(uintptr_t)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(uintptr_t)deliver);
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = 0;
    // PTRACE_O_TRACESYSGOOD marks system call stops with 0x80; another stop is taken as a signal
    // and delivered at the next resume.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
      continue;
    }
    struct __ptrace_syscall_info call = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof call, &call) <= 0) continue;
    std::string path = exclusive_creation(pid, call);
    if ((int)race.taken.size() < times && inside(path, dir)) {
      // Fails when the name already exists, and such a name is neither recorded nor counted
      // towards times.
      int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd >= 0) {
        close(fd);
        race.taken.push_back(path);
      }
    }
  }
  race.status = status;
  return race;
}
