// A child for the launcher's tests: writes its arguments, one a line, to
// "argv.txt" in its working directory, then acts as its last argument says:
//   connect  connects to 127.0.0.1 at the port (the first all-digit
//            argument) and stays until the parent closes (at most 60 s);
//   exit     ends at once with exit code 3;
//   sleep    never connects; ends after 60 s unless killed first;
//   intruder-first
//            (run as root) a process of its own as the user 65534 connects
//            to the port first; once it is connected, connects as connect
//            does and writes its own port to "child.txt". The other user's
//            process writes "closed" to "other_user.txt" when the parent closes
//            its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "other_user_first.h"

namespace {

const int kLifeSeconds = 60;

bool all_digits(const char *text) { return text[0] != '\0' && strspn(text, "0123456789") == strlen(text); }

int find_port(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (all_digits(argv[i])) return atoi(argv[i]);
  return -1;
}

void write_arguments(int argc, char **argv) {
  FILE *f = fopen("argv.txt", "w");
  if (f == nullptr) exit(2);
  for (int i = 0; i < argc; i++) fprintf(f, "%s\n", argv[i]);
  fclose(f);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, (sockaddr *)&address, sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Until the parent closes the connection (at most 60 s); true when it did.
bool stay(int fd) {
  timeval limit = {kLifeSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  long got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
  }
  close(fd);
  return got == 0;
}

int connect_and_stay(int port) {
  int fd = connect_to(port);
  if (fd < 0) return 4;
  stay(fd);
  return 0;
}

int intruder_first(int port) {
  pid_t other = peer::connect_first_as_another_user(port, "other_user.txt");
  if (other < 0) return 5;
  int fd = connect_to(port);
  if (fd < 0) return 4;
  sockaddr_in own = {};
  socklen_t length = sizeof own;
  getsockname(fd, (sockaddr *)&own, &length);
  FILE *f = fopen("child.txt", "w");
  if (f == nullptr) return 2;
  fprintf(f, "%d\n", (int)ntohs(own.sin_port));
  fclose(f);
  stay(fd);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  write_arguments(argc, argv);
  const char *mode = argv[argc - 1];
  if (strcmp(mode, "connect") == 0) return connect_and_stay(find_port(argc, argv));
  if (strcmp(mode, "intruder-first") == 0) return intruder_first(find_port(argc, argv));
  if (strcmp(mode, "sleep") == 0) {
    sleep(kLifeSeconds);
    return 0;
  }
  return 3;
}
