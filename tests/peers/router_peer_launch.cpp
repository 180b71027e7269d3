/*
 * Starts a plugin as a child process, waits for it to connect, and reports how it ended. The pid
 * from the launch feeds both later steps. The child is reaped either while its connection is
 * awaited, which then ends this program too, or by the final report.
 */
#include "router_peer_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_wire.h"

int launch_option_index(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--launch") == 0) return i;
  return argc;
}

pid_t launch_plugin(int port, char **argv) {
  std::string port_text = std::to_string(port);
  std::vector<char *> args = {argv[0], (char *)"-connect_servicerouter", &port_text[0]};
  for (char **more = argv + 1; *more != nullptr; more++) args.push_back(*more);
  args.push_back(nullptr);
  // Our earlier output has to leave before the child, which shares stdout, writes its own.
  fflush(stdout);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) peer::die("cannot fork");
  if (pid == 0) {
    // A stand-in that dies must not leave the plugin behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call; if it died before,
    // getppid already differs and the child must leave by itself.
    if (getppid() != parent) _exit(127);
    int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) dup2(nothing, 0);
    execv(args[0], args.data());
    fprintf(stderr, "router_peer: cannot start %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  printf("launched pid=%d\n", (int)pid);
  fflush(stdout);
  return pid;
}

int accept_launched_plugin(int port_fd, pid_t pid) {
  // 1200 turns of at most 50 ms make up the 60 s; each turn looks for a connection first, then for
  // the plugin's end.
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 50) {
    pollfd waiting = {port_fd, POLLIN, 0};
    if (poll(&waiting, 1, 50) == 1) {
      int fd = peer::accept_nodelay(port_fd);
      if (fd < 0) peer::die("accept failed");
      close(port_fd);
      return fd;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      printf("not connected\n");
      printf(WIFEXITED(status) ? "exit %d\n" : "signal %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      fflush(stdout);
      exit(0);
    }
  }
  peer::die("the plugin did not connect within 60 s");
}

void report_plugin_end(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) peer::die("lost the plugin");
  if (WIFEXITED(status))
    printf("exit %d\n", WEXITSTATUS(status));
  else
    printf("signal %d\n", WTERMSIG(status));
  fflush(stdout);
}
