// A child process for the process tests. Its options run in order:
//   --out N / --err N   write N bytes ("0123456789" repeated) to stdout / stderr
//   --echo N            copy N bytes (or up to the end) of stdin to stdout
//   --exit CODE         end with that exit code (default 0)
//   --signal N          raise signal N
//   --sleep MS          sleep
//   --env NAME          print the variable's value (or "(unset)") and a line feed
//   --pwd               print the working directory
//   --environ           print every environment entry, each ended by a NUL
//   --fds               print how many descriptors above 2 are open
//   --sigpipe           print "default" or "changed", SIGPIPE's action
//   --blocked           print how many signals are blocked
//   --args              print every later argument on a line of its own
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

void write_all(int fd, const char *bytes, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, bytes, n);
    if (put <= 0) exit(120);
    bytes += put;
    n -= (size_t)put;
  }
}

void write_pattern(int fd, long count) {
  static const char digits[] = "0123456789";
  char chunk[4096];
  for (size_t i = 0; i < sizeof chunk; i++) chunk[i] = digits[i % 10];
  long done = 0;
  // Chunks of whole tens keep the pattern running across them.
  while (done < count) {
    long n = count - done < 4000 ? count - done : 4000;
    write_all(fd, chunk, (size_t)n);
    done += n;
  }
}

void echo_stdin(long count) {
  char chunk[4096];
  long done = 0;
  while (count < 0 || done < count) {
    size_t want = sizeof chunk;
    if (count >= 0 && count - done < (long)want) want = (size_t)(count - done);
    ssize_t got = read(0, chunk, want);
    if (got <= 0) break;
    write_all(1, chunk, (size_t)got);
    done += got;
  }
}

void print_line(const std::string &text) { write_all(1, (text + "\n").c_str(), text.size() + 1); }

int open_descriptors(void) {
  DIR *directory = opendir("/proc/self/fd");
  if (directory == NULL) return -1;
  int count = 0;
  while (struct dirent *entry = readdir(directory)) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(directory)) count++;
  }
  closedir(directory);
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  // Deaths by signal are part of the tests; they leave no core file.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  int code = 0;
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : "0";
    if (option == "--out") {
      write_pattern(1, atol(value)), i++;
    } else if (option == "--err") {
      write_pattern(2, atol(value)), i++;
    } else if (option == "--echo") {
      echo_stdin(atol(value)), i++;
    } else if (option == "--exit") {
      code = atoi(value), i++;
    } else if (option == "--signal") {
      raise(atoi(value)), i++;
    } else if (option == "--sleep") {
      struct timespec pause = {atol(value) / 1000, (atol(value) % 1000) * 1000000L};
      nanosleep(&pause, NULL), i++;
    } else if (option == "--env") {
      const char *found = getenv(value);
      print_line(found != NULL ? found : "(unset)"), i++;
    } else if (option == "--environ") {
      for (char **entry = environ; *entry != NULL; entry++) write_all(1, *entry, strlen(*entry) + 1);
    } else if (option == "--pwd") {
      char path[4096];
      print_line(getcwd(path, sizeof path) != NULL ? path : "?");
    } else if (option == "--fds") {
      print_line(std::to_string(open_descriptors()));
    } else if (option == "--sigpipe") {
      struct sigaction action;
      sigaction(SIGPIPE, NULL, &action);
      print_line(action.sa_handler == SIG_DFL ? "default" : "changed");
    } else if (option == "--blocked") {
      sigset_t mask;
      sigprocmask(SIG_BLOCK, NULL, &mask);
      int blocked = 0;
      for (int s = 1; s < NSIG; s++) blocked += sigismember(&mask, s) == 1;
      print_line(std::to_string(blocked));
    } else if (option == "--args") {
      for (i++; i < argc; i++) print_line(argv[i]);
    } else {
      return 121;
    }
  }
  return code;
}
