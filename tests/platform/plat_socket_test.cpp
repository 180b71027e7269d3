/*
 * Exercises the plat_sock_* calls on real sockets: data transfer, descriptor flags, error codes,
 * name resolution and the lookup of the peer's user. Loopback builds a connected pair through the
 * calls under test, and the tests work on its descriptors directly. Since those sockets do not
 * block, plat_wait comes before a read or an accept whose data or connection may still be on its
 * way. The peer-owner cases are functions that return text, so that one table can compare a user
 * id, a failed lookup and a reason to skip.
 */
#include "plat_socket.h"

#include "plat_poll.h"

#include <gtest/gtest.h>
#include <string.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "unprivileged.h"

namespace {

struct Loopback {
  int listener = -1, client = -1, server = -1;
  Loopback() {
    int stage, error;
    // Port 0 lets the system choose a free port, so tests that run side by side do not collide.
    // The number it chose is read back for the client.
    listener = plat_sock_listen(0, true, &stage, &error);
    int port = plat_sock_local_port(listener, &error);
    client = plat_sock_connect("127.0.0.1", port, &error);
    // Accept on a non-blocking listener gives -1 while its queue is empty, so the connection gets
    // time to arrive there first.
    plat_wait_entry entry = {listener, PLAT_WAIT_READ, 0};
    plat_wait(&entry, 1, 10000);
    server = plat_sock_accept(listener, &error);
  }
  ~Loopback() {
    int error;
    for (int fd : {listener, client, server})
      if (fd >= 0) plat_sock_close(fd, &error);
  }
};

TEST(PlatSocket, LoopbackConnectionCarriesBytesBothWays) {
  Loopback link;
  ASSERT_GE(link.server, 0);
  int error;
  EXPECT_EQ(plat_sock_send(link.client, "ping", 4, &error), 4);
  plat_wait_entry entry = {link.server, PLAT_WAIT_READ, 0};
  ASSERT_EQ(plat_wait(&entry, 1, 10000), 1);
  // Zeroed and longer than the four bytes received, so that the bytes form a terminated string for
  // the comparison below.
  char got[8] = {};
  EXPECT_EQ(plat_sock_recv(link.server, got, sizeof got, &error), 4);
  EXPECT_STREQ(got, "ping");
  char text[64];
  ASSERT_TRUE(plat_sock_peer_address(link.server, text, sizeof text));
  EXPECT_STREQ(text, "127.0.0.1");
  ASSERT_TRUE(plat_sock_local_address(link.client, text, sizeof text));
  EXPECT_STREQ(text, "127.0.0.1");
}

TEST(PlatSocket, SocketsAreNonBlockingAndCloseOnExecWithNoDelay) {
  Loopback link;
  for (int fd : {link.listener, link.client, link.server}) {
    // O_NONBLOCK is a status flag, read with F_GETFL, while FD_CLOEXEC belongs to the descriptor
    // and is read with F_GETFD.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    // Starting from 0 makes a getsockopt that fails show up as a failed expectation too.
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    EXPECT_NE(nodelay, 0) << fd;
  }
  int error;
  char byte;
  // Nothing was sent and the only connection has been accepted, so both calls find nothing to take
  // and must return at once. A blocking socket would hang here.
  EXPECT_EQ(plat_sock_recv(link.client, &byte, 1, &error), -1);
  EXPECT_EQ(error, PLAT_SOCK_WOULDBLOCK);
  EXPECT_EQ(plat_sock_accept(link.listener, &error), -1);
  EXPECT_EQ(error, PLAT_SOCK_WOULDBLOCK);
}

TEST(PlatSocket, PeerClosingGivesZeroOnReadAndAnErrorNotASignalOnWrite) {
  Loopback link;
  int error;
  plat_sock_close(link.client, &error);
  link.client = -1;
  char buffer[4096];
  plat_wait_entry entry = {link.server, PLAT_WAIT_READ, 0};
  // The end of the stream counts as readable. Without the wait the read could come too early and
  // report would-block instead of 0.
  plat_wait(&entry, 1, 10000);
  EXPECT_EQ(plat_sock_recv(link.server, buffer, sizeof buffer, &error), 0);
  memset(buffer, 'x', sizeof buffer);
  long sent = 0;
  // The first sends may succeed, because the kernel takes the bytes before the peer's reset comes
  // back. The loop therefore goes on until a send fails, for at most 100 rounds. A SIGPIPE with
  // its default action would end the test process here.
  for (int i = 0; i < 100 && sent >= 0; i++) sent = plat_sock_send(link.server, buffer, sizeof buffer, &error);
  EXPECT_EQ(sent, -1);
  EXPECT_TRUE(error == PLAT_SOCK_PIPE || error == PLAT_SOCK_CONNRESET) << error;
}

TEST(PlatSocket, ConnectFailuresAreNamed) {
  struct Case {
    const char *host;
    int expected;
  } cases[] = {{"no-such-host.invalid", PLAT_SOCK_NORESOLVE}, {"127.0.0.1", PLAT_SOCK_CONNREFUSED}};
  // A port that was just free: bound, then released.
  int stage, error;
  int probe = plat_sock_listen(0, true, &stage, &error);
  int port = plat_sock_local_port(probe, &error);
  plat_sock_close(probe, &error);
  for (const Case &each : cases) {
    // Both hosts get the same port: the .invalid name must fail while it is being resolved,
    // whereas the literal address gets as far as the closed port and is refused.
    EXPECT_EQ(plat_sock_connect(each.host, port, &error), -1) << each.host;
    EXPECT_EQ(error, each.expected) << each.host;
  }
}

TEST(PlatSocket, ResolveGivesDottedText) {
  struct Case {
    const char *host;
    // Null marks a row whose resolution must fail; the text buffer is not compared then.
    const char *expected;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"no-such-host.invalid", nullptr},
               {nullptr, nullptr}};
  for (const Case &each : cases) {
    char text[64] = "unchanged";
    bool resolved = plat_sock_resolve(each.host, text, sizeof text);
    EXPECT_EQ(resolved, each.expected != nullptr) << (each.host != nullptr ? each.host : "(null)");
    if (each.expected != nullptr) {
      EXPECT_STREQ(text, each.expected);
    }
  }
}

// ---- the owner of the other end

std::string owner_of_peer(int fd) {
  uint32_t uid = 0;
  // The id counts only if the lookup succeeds. A failure becomes "none", which a row can expect
  // like any other outcome.
  return plat_sock_peer_owner(fd, &uid) ? "owner " + std::to_string(uid) : "none";
}

std::string own_user() { return "owner " + std::to_string(geteuid()); }

// Waits before accepting because the listener does not block; if the wait runs out, accept returns
// -1. The caller owns the descriptor returned.
int accept_one(int listener) {
  plat_wait_entry entry = {listener, PLAT_WAIT_READ, 0};
  plat_wait(&entry, 1, 10000);
  int error;
  return plat_sock_accept(listener, &error);
}

// Both ends of a loopback connection are sockets of this user.
std::string own_ipv4_socket() {
  Loopback link;
  // The lookup is made from both ends. If they disagree, both answers go into the text, so the
  // failure message shows which end was wrong.
  std::string server = owner_of_peer(link.server), client = owner_of_peer(link.client);
  return server == client ? server : server + " but " + client + " from the client";
}

// An IPv6 socket may reach an IPv4 listener on the mapped address; it is
// listed in the IPv6 table.
std::string own_ipv6_socket_on_a_mapped_address() {
  // The listener has already served the pair's own client; the IPv6 client below becomes a second
  // connection on it.
  Loopback link;
  int error;
  int port = plat_sock_local_port(link.listener, &error);
  int client = socket(AF_INET6, SOCK_STREAM, 0);
  if (client < 0) return "skipped: no IPv6 here";
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons((uint16_t)port);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
  std::string outcome = "not connected";
  if (connect(client, (sockaddr *)&address, sizeof address) == 0) {
    int server = accept_one(link.listener);
    // The owner is looked up while the client is still open, since a closed peer has none to
    // report.
    outcome = owner_of_peer(server);
    plat_sock_close(server, &error);
  }
  close(client);
  return outcome;
}

// Connected by a process of the user 65534, which keeps its end open until
// told.
std::string another_users_socket() {
  if (geteuid() != 0) return "skipped: needs root to play another user";
  Loopback link;
  int error;
  int port = plat_sock_local_port(link.listener, &error);
  // This pipe tells the child when to end: nothing is written to it, and closing its write end
  // gives the child's read an end of file.
  int go[2];
  if (pipe(go) != 0) return "no pipe";
  pid_t other = fork();
  if (other == 0) {
    // The child must drop its own copy of the write end, or its read would never see the end of
    // file.
    close(go[1]);
    if (!become_user(UNPRIVILEGED_ID)) _exit(2);
    int fd = plat_sock_connect("127.0.0.1", port, &error);
    char byte;
    // _exit leaves without running the exit handlers and destructors inherited from the test
    // process.
    _exit(fd >= 0 && read(go[0], &byte, 1) >= 0 ? 0 : 3);
  }
  close(go[0]);
  int server = accept_one(link.listener);
  std::string outcome = owner_of_peer(server);
  // Closed only after the lookup, so that the other user's socket is still open while its owner is
  // sought. It must also precede waitpid, which would otherwise wait for a child that is itself
  // waiting.
  close(go[1]);
  waitpid(other, nullptr, 0);
  plat_sock_close(server, &error);
  return outcome;
}

// The other end closed before the lookup: no socket is connected there.
std::string peer_that_has_closed() {
  Loopback link;
  int error;
  plat_sock_close(link.client, &error);
  link.client = -1;
  plat_wait_entry entry = {link.server, PLAT_WAIT_READ, 0};
  plat_wait(&entry, 1, 10000);
  char byte;
  // A read of 0 proves that the close has arrived before the owner is asked for.
  if (plat_sock_recv(link.server, &byte, 1, &error) != 0) return "close not seen";
  return owner_of_peer(link.server);
}

std::string own_unix_socket() {
  int fds[2], error;
  if (!plat_sock_pair(fds, &error)) return "no pair";
  std::string outcome = owner_of_peer(fds[0]);
  plat_sock_close(fds[0], &error);
  plat_sock_close(fds[1], &error);
  return outcome;
}

TEST(PlatSocket, PeerOwnerIsTheUserOfTheSocketAtTheOtherEnd) {
  const struct {
    const char *what;
    std::string (*outcome)();
    std::string expected;
  } rows[] = {
      {"own IPv4 socket", own_ipv4_socket, own_user()},
      {"own IPv6 socket on a mapped address", own_ipv6_socket_on_a_mapped_address, own_user()},
      {"another user's socket", another_users_socket, "owner " + std::to_string(UNPRIVILEGED_ID)},
      {"a peer that has closed", peer_that_has_closed, "none"},
      {"own Unix-domain socket", own_unix_socket, own_user()},
  };
  // Reasons to skip are gathered and reported after the loop, because GTEST_SKIP returns from the
  // test and would drop the rows still to come.
  std::string skipped;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::string outcome = row.outcome();
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    if (outcome.rfind("skipped: ", 0) == 0) {
      skipped += std::string(row.what) + " " + outcome + "; ";
      continue;
    }
    EXPECT_EQ(outcome, row.expected);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(PlatSocket, PairIsConnectedAndNonBlocking) {
  int fds[2], error;
  ASSERT_TRUE(plat_sock_pair(fds, &error));
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(plat_sock_send(fds[0], "x", 1, &error), 1);
  char byte = 0;
  EXPECT_EQ(plat_sock_recv(fds[1], &byte, 1, &error), 1);
  EXPECT_EQ(byte, 'x');
  plat_sock_close(fds[0], &error);
  plat_sock_close(fds[1], &error);
}

}  // namespace
