/*
 * Makes, uses and closes IPv4 TCP sockets, plus a connected Unix-domain pair, and turns errno into
 * PLAT_SOCK codes. Connect, listen and accept hand out descriptors that are already non-blocking
 * and close-on-exec. Failed system calls are reported through fail, which reads errno and so has
 * to run before another call can change it. Connect, listen and accept also store PLAT_SOCK_OK on
 * success; the other calls that take error leave it untouched then, so there only the return value
 * tells.
 */
#include "plat_socket.h"
#include "plat_poll.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Some causes share a code: ENOMEM counts as ENOBUFS does, EBADF as ENOTSOCK. An errno not listed,
// such as EINTR or ENETUNREACH, becomes PLAT_SOCK_OTHER.
int map_errno(int err) {
  switch (err) {
    case 0: return PLAT_SOCK_OK;
    case EAGAIN: return PLAT_SOCK_WOULDBLOCK;
    case EACCES: return PLAT_SOCK_ACCES;
    case EFAULT: return PLAT_SOCK_FAULT;
    case EINVAL: return PLAT_SOCK_INVAL;
    case EINPROGRESS: return PLAT_SOCK_INPROGRESS;
    case EBADF:
    case ENOTSOCK: return PLAT_SOCK_NOTSOCK;
    case EMSGSIZE: return PLAT_SOCK_MSGSIZE;
    case EOPNOTSUPP: return PLAT_SOCK_OPNOTSUPP;
    case ENETDOWN: return PLAT_SOCK_NETDOWN;
    case ENETRESET: return PLAT_SOCK_NETRESET;
    case ECONNABORTED: return PLAT_SOCK_CONNABORTED;
    case ECONNRESET: return PLAT_SOCK_CONNRESET;
    case ENOBUFS:
    case ENOMEM: return PLAT_SOCK_NOBUFS;
    case ENOTCONN: return PLAT_SOCK_NOTCONN;
    case ESHUTDOWN: return PLAT_SOCK_SHUTDOWN;
    case ETIMEDOUT: return PLAT_SOCK_TIMEDOUT;
    case EHOSTUNREACH: return PLAT_SOCK_HOSTUNREACH;
    case EADDRINUSE: return PLAT_SOCK_ADDRINUSE;
    case ECONNREFUSED: return PLAT_SOCK_CONNREFUSED;
    case EPIPE: return PLAT_SOCK_PIPE;
    default: return PLAT_SOCK_OTHER;
  }
}

// Returns -1 so that a caller can store the code and leave in one statement.
int fail(int *error) {
  *error = map_errno(errno);
  return -1;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reusing the address lets a listener bind its port while old connections on it are still in
// time-wait; no-delay sends small writes at once instead of gathering them.
bool set_tcp_options(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// A dotted address is taken without a lookup; other text goes to the resolver, which may block.
// The hints admit IPv4 only, so the first result can be read as a sockaddr_in.
bool resolve_ipv4(const char *host, struct in_addr *address) {
  if (inet_pton(AF_INET, host, address) == 1) return true;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = NULL;
  if (getaddrinfo(host, NULL, &hints, &found) != 0 || found == NULL) return false;
  *address = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// A connection under way that is made within the limit; errno otherwise
// (ETIMEDOUT also when a request to end the process ended the wait).
bool made_within(int fd, int limit_ms) {
  plat_wait_entry entry = {fd, PLAT_WAIT_WRITE, 0};
  int ready = plat_wait(&entry, 1, limit_ms);
  if (ready <= 0) {
    if (ready == 0) errno = ETIMEDOUT;
    return false;
  }
  // Writable only means that the attempt is over; SO_ERROR holds its outcome. For a refused
  // connection getsockopt itself still returns 0 and failure is ECONNREFUSED, which goes into
  // errno and comes out of fail as PLAT_SOCK_CONNREFUSED.
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return false;
  errno = failure;
  return failure == 0;
}

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

bool address_text(const struct sockaddr_in *address, char *text, size_t size) {
  if (address->sin_family != AF_INET) return false;
  return inet_ntop(AF_INET, &address->sin_addr, text, (socklen_t)size) != NULL;
}

}  // namespace

int plat_sock_connect(const char *host, int port, int *error) {
  // A port beyond 16 bits would wrap to another one.
  if (port < 1 || port > 65535) {
    *error = PLAT_SOCK_INVAL;
    return -1;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  if (host == NULL || !resolve_ipv4(host, &address.sin_addr)) {
    *error = PLAT_SOCK_NORESOLVE;
    return -1;
  }
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  // The peer names the address: one that never answers (its accept queue
  // full, its packets dropped) would hold the process for the system's
  // whole connect time-out, a couple of minutes, per connection asked for.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(error);
  // A non-blocking connect usually reports EINPROGRESS. After EINTR the attempt also goes on in
  // the kernel, so it is waited for rather than started again.
  bool made = connect(fd, (struct sockaddr *)&address, sizeof address) == 0 ||
              ((errno == EINPROGRESS || errno == EINTR) && made_within(fd, PLAT_SOCK_CONNECT_LIMIT_MS));
  if (!made || !set_tcp_options(fd)) {
    fail(error);
    close_keeping_errno(fd);
    return -1;
  }
  *error = PLAT_SOCK_OK;
  return fd;
}

// On failure stage tells which step it was: 1 making the socket and setting its options, 2 bind, 3
// listen. Port 0 lets the kernel choose a free port, which plat_sock_local_port can then read.
int plat_sock_listen(int port, bool loopback_only, int *stage, int *error) {
  *stage = 1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || !set_tcp_options(fd)) {
    fail(error);
    if (fd >= 0) close_keeping_errno(fd);
    return -1;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  *stage = 2;
  if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
    fail(error);
    close_keeping_errno(fd);
    return -1;
  }
  *stage = 3;
  if (listen(fd, 5) != 0) {
    fail(error);
    close_keeping_errno(fd);
    return -1;
  }
  *error = PLAT_SOCK_OK;
  return fd;
}

int plat_sock_local_port(int fd, int *error) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  if (getsockname(fd, (struct sockaddr *)&address, &length) != 0) return fail(error);
  return ntohs(address.sin_port);
}

// On Linux an accepted socket does not inherit the listener's flags, so accept4 sets them. With no
// connection waiting on a non-blocking listener, EAGAIN becomes PLAT_SOCK_WOULDBLOCK.
int plat_sock_accept(int listen_fd, int *error) {
  int fd;
  do {
    fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(error);
  if (!set_tcp_options(fd)) {
    fail(error);
    close_keeping_errno(fd);
    return -1;
  }
  *error = PLAT_SOCK_OK;
  return fd;
}

bool plat_sock_set_nonblocking(int fd, int *error) {
  if (set_nonblocking(fd)) return true;
  fail(error);
  return false;
}

bool plat_sock_pair(int fds[2], int *error) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) return true;
  fail(error);
  return false;
}

// May take fewer than n bytes, and the count returned says how many. MSG_NOSIGNAL makes a closed
// connection an EPIPE error instead of a SIGPIPE that could end the process.
long plat_sock_send(int fd, const void *bytes, size_t n, int *error) {
  ssize_t sent;
  do {
    sent = send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(error);
  return (long)sent;
}

// For n above 0, a result of 0 means the peer has ended its sending; no data yet is -1 with
// PLAT_SOCK_WOULDBLOCK.
long plat_sock_recv(int fd, void *bytes, size_t n, int *error) {
  ssize_t got;
  do {
    got = recv(fd, bytes, n, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(error);
  return (long)got;
}

bool plat_sock_shutdown(int fd, int *error) {
  if (shutdown(fd, SHUT_RDWR) == 0) return true;
  fail(error);
  return false;
}

bool plat_sock_close(int fd, int *error) {
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close somebody else's.
  if (close(fd) == 0 || errno == EINTR) return true;
  fail(error);
  return false;
}

bool plat_sock_peer_address(int fd, char *text, size_t size) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  if (getpeername(fd, (struct sockaddr *)&address, &length) != 0) return false;
  return address_text(&address, text, size);
}

bool plat_sock_local_address(int fd, char *text, size_t size) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  if (getsockname(fd, (struct sockaddr *)&address, &length) != 0) return false;
  return address_text(&address, text, size);
}

bool plat_sock_resolve(const char *host, char *text, size_t size) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  return host != NULL && resolve_ipv4(host, &address.sin_addr) && address_text(&address, text, size);
}
