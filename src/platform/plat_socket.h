// TCP and stream sockets with neutral types: descriptors are ints, addresses
// are host text and port, and failures come back as the PLAT_SOCK_* codes
// below (mapped from errno). Waiting for readiness is plat_wait (plat_poll.h). Every socket made here is non-blocking and
// closed on exec; TCP sockets have TCP_NODELAY and SO_REUSEADDR set. Sends
// never raise SIGPIPE, and calls interrupted by a signal are retried.
#ifndef PLAT_SOCKET_H
#define PLAT_SOCKET_H

#include <stddef.h>
#include <stdint.h>

enum {
  PLAT_SOCK_OK = 0,
  PLAT_SOCK_WOULDBLOCK,
  PLAT_SOCK_ACCES,
  PLAT_SOCK_FAULT,
  PLAT_SOCK_INVAL,
  PLAT_SOCK_INPROGRESS,
  PLAT_SOCK_NOTSOCK,
  PLAT_SOCK_MSGSIZE,
  PLAT_SOCK_OPNOTSUPP,
  PLAT_SOCK_NETDOWN,
  PLAT_SOCK_NETRESET,
  PLAT_SOCK_CONNABORTED,
  PLAT_SOCK_CONNRESET,
  PLAT_SOCK_NOBUFS,
  PLAT_SOCK_NOTCONN,
  PLAT_SOCK_SHUTDOWN,
  PLAT_SOCK_TIMEDOUT,
  PLAT_SOCK_HOSTUNREACH,
  PLAT_SOCK_ADDRINUSE,
  PLAT_SOCK_CONNREFUSED,
  PLAT_SOCK_PIPE,
  PLAT_SOCK_NORESOLVE,
  PLAT_SOCK_OTHER
};

// Connects to host (dotted IPv4 text or a name, IPv4 only) at port. Returns
// the non-blocking socket, or -1 with *error set (PLAT_SOCK_NORESOLVE for an
// unknown host, PLAT_SOCK_INVAL for a port outside 1 to 65535,
// PLAT_SOCK_TIMEDOUT for a connection not made within
// PLAT_SOCK_CONNECT_LIMIT_MS or cut short by a request to end the process).
enum { PLAT_SOCK_CONNECT_LIMIT_MS = 10000 };
int plat_sock_connect(const char *host, int port, int *error);

// A listening socket bound to 127.0.0.1 (loopback_only) or to any address at
// port (0: the system chooses), backlog 5. *stage tells which step failed:
// 1 socket, 2 bind, 3 listen. Returns -1 with *error on failure.
int plat_sock_listen(int port, bool loopback_only, int *stage, int *error);

// The port a socket is bound to, or -1.
int plat_sock_local_port(int fd, int *error);

// Accepts one waiting client; -1 with *error (PLAT_SOCK_WOULDBLOCK when none
// is waiting).
int plat_sock_accept(int listen_fd, int *error);

// Makes a socket from elsewhere non-blocking.
bool plat_sock_set_nonblocking(int fd, int *error);

// A connected pair of local stream sockets.
bool plat_sock_pair(int fds[2], int *error);

// Bytes moved, 0 for a peer that has closed (recv only), or -1 with *error.
// Neither ever blocks, whatever the socket's mode.
long plat_sock_send(int fd, const void *bytes, size_t n, int *error);
long plat_sock_recv(int fd, void *bytes, size_t n, int *error);

// Shuts down both directions; false with *error.
bool plat_sock_shutdown(int fd, int *error);
bool plat_sock_close(int fd, int *error);

// The dotted IPv4 address of the peer or of the local end into text (at
// least 16 bytes); false when the socket has none (not connected, or not
// IPv4).
bool plat_sock_peer_address(int fd, char *text, size_t size);
bool plat_sock_local_address(int fd, char *text, size_t size);

// The user that owns the other end of a connected socket of this machine:
// for a Unix-domain socket the peer's credentials; for TCP the socket in the
// kernel's socket table whose own address and port are the connection's peer
// and whose peer is this end, listed as established. False when there is
// none: a peer on another machine, one that has closed meanwhile, or a table
// that cannot be read. Reads at most PLAT_SOCK_TABLE_LIMIT bytes of each
// table, in time linear in what it reads; a peer listed beyond is not found.
enum { PLAT_SOCK_TABLE_LIMIT = 64 << 20 };
bool plat_sock_peer_owner(int fd, uint32_t *uid);

// The dotted IPv4 address of a host name (the first the resolver gives) into
// text (at least 16 bytes); false when it cannot be resolved. May wait for
// DNS.
bool plat_sock_resolve(const char *host, char *text, size_t size);

#endif
