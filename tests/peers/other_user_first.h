// Another local user who connects first to the port that a launched peer is
// to connect back to: what the launcher must not take for its child.
#ifndef OTHER_USER_FIRST_H
#define OTHER_USER_FIRST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace peer {

// From a process of its own as the user 65534 (the caller is root), connects
// to 127.0.0.1 at port; returns that process's id once it is connected, -1
// when it could not. The process writes "closed" to the file at path (made
// before it gives up root's rights) when the other end closes its
// connection, and ends then, or after 60 s.
inline pid_t connect_first_as_another_user(int port, const char *path) {
  int connected[2];
  if (pipe(connected) != 0) return -1;
  pid_t other = fork();
  if (other == 0) {
    close(connected[0]);
    int said = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const unsigned id = 65534;
    if (said < 0 || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(5);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (sockaddr *)&address, sizeof address) != 0 || write(connected[1], "c", 1) != 1)
      _exit(4);
    timeval limit = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    long got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    }
    _exit(got == 0 && write(said, "closed\n", 7) != 7 ? 6 : 0);
  }
  close(connected[1]);
  char byte;
  bool made = other > 0 && read(connected[0], &byte, 1) == 1;
  close(connected[0]);
  return made ? other : -1;
}

}  // namespace peer

#endif
