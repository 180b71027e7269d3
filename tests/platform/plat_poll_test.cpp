/*
 * Exercises waiting on descriptors through real pipes, a loopback TCP connection and forked
 * processes. Each test builds a set of entries, calls the wait, then compares the returned count
 * and the ready flags written into the set. The tests about a request to end do their work in
 * children, because catching a termination signal changes the whole process; the children report
 * back through their exit status.
 */
#include "plat_poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "plat_signal.h"
#include "plat_sleep.h"

namespace {

// A pipe, closed at the end of the test.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  // The -1 marks an end as closed, so the destructor doesn't close the same number again after a
  // test has closed it early.
  void closeEnd(int end) {
    if (fd[end] >= 0) close(fd[end]);
    fd[end] = -1;
  }
  void put(const char *text) { ASSERT_EQ(write(fd[1], text, strlen(text)), (ssize_t)strlen(text)); }
  int fd[2];
};

// Ready starts with all bits set, so an entry that isn't ready passes only if the wait itself
// clears the field to 0.
plat_wait_entry entry(int descriptor, unsigned short wanted) { return {descriptor, wanted, 0xFFFF}; }

TEST(PlatWait, ReadyFlagsOfPipes) {
  struct Case {
    const char *name;
    bool data;
    bool writer_closed;
    // Index into Pipe::fd: 0 is the reading end, 1 the writing end.
    int end;
    unsigned short wanted;
    int result;
    unsigned short ready;
  } cases[] = {
      {"data to read", true, false, 0, PLAT_WAIT_READ, 1, PLAT_WAIT_READ},
      {"room to write", false, false, 1, PLAT_WAIT_WRITE, 1, PLAT_WAIT_WRITE},
      {"read and write wanted, only write ready", false, false, 1, PLAT_WAIT_READ | PLAT_WAIT_WRITE, 1,
       PLAT_WAIT_WRITE},
      {"nothing yet: the time runs out", false, false, 0, PLAT_WAIT_READ, 0, 0},
      {"writer gone: a failure, whatever was wanted", false, true, 0, PLAT_WAIT_URGENT, 1, PLAT_WAIT_FAILED},
      {"wanting nothing leaves the entry out", true, false, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    if (c.data) p.put("x");
    if (c.writer_closed) p.closeEnd(1);
    plat_wait_entry set[] = {entry(p.fd[c.end], c.wanted)};
    EXPECT_EQ(plat_wait(set, 1, 0), c.result);
    EXPECT_EQ(set[0].ready, c.ready);
    EXPECT_EQ(set[0].descriptor, p.fd[c.end]) << "the set is the caller's and only ready changes";
  }
}

TEST(PlatWait, AClosedDescriptorIsAFailure) {
  Pipe p;
  // closeEnd overwrites the field with -1, so the number is saved first. Nothing may open a
  // descriptor before the wait, or the number could be in use again.
  int stale = p.fd[0];
  p.closeEnd(0);
  plat_wait_entry set[] = {entry(stale, PLAT_WAIT_READ)};
  EXPECT_EQ(plat_wait(set, 1, 0), 1);
  EXPECT_EQ(set[0].ready, PLAT_WAIT_FAILED | PLAT_WAIT_NOT_OPEN);
}

TEST(PlatWait, UrgentDataOfATcpConnection) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  // The port stays 0, so bind picks a free one, and getsockname below fetches it for connect.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0);
  // The backlog lets connect finish before accept is called, so one thread can play both sides.
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, (sockaddr *)&address, &length), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, (sockaddr *)&address, sizeof address), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  ASSERT_EQ(send(client, "!", 1, MSG_OOB), 1);
  plat_wait_entry set[] = {entry(server, PLAT_WAIT_URGENT)};
  EXPECT_EQ(plat_wait(set, 1, 5000), 1);
  // Masked, since other flags may accompany the urgent one.
  EXPECT_EQ(set[0].ready & PLAT_WAIT_URGENT, PLAT_WAIT_URGENT);
  close(server);
  close(client);
  close(listener);
}

// Larger sets than the wait keeps on its stack, with the ready entries at
// both ends and in between.
TEST(PlatWait, ALargeSetReportsEachEntry) {
  Pipe quiet;
  Pipe busy;
  busy.put("x");
  // All 300 entries watch the same quiet pipe; then 0, 150 and 299 are switched to the busy one.
  // The expected result of 3 therefore counts entries, not distinct descriptors.
  std::vector<plat_wait_entry> set(300, entry(quiet.fd[0], PLAT_WAIT_READ));
  for (size_t k : {(size_t)0, (size_t)150, set.size() - 1}) set[k].descriptor = busy.fd[0];
  EXPECT_EQ(plat_wait(set.data(), (unsigned)set.size(), 0), 3);
  for (size_t k = 0; k < set.size(); k++) {
    bool ready = set[k].descriptor == busy.fd[0];
    EXPECT_EQ(set[k].ready, ready ? PLAT_WAIT_READ : 0) << "entry " << k;
  }
}

TEST(PlatWait, AnEmptySetWaitsOutItsTime) {
  EXPECT_EQ(plat_wait(nullptr, 0, 1), 0);
}

// Once the process was asked to end, a wait or sleep that begins after the
// request ends within 100 ms, whatever its own limit: the waiter gets to
// look. Each in a child whose alarm is the hang guard; a ready entry is still
// reported, and the wait of a forked child's parent is not woken by the
// child's request.
TEST(PlatWait, ARequestToEndCutsEveryLaterWaitShort) {
  // Both pipes exist before the forks, so each child inherits them. The write end of the quiet one
  // stays open, which keeps its reader from reporting a hang-up.
  Pipe quiet;
  Pipe busy;
  busy.put("x");
  const struct {
    const char *what;
    // The lambdas capture nothing, which lets them convert to this plain function pointer; the
    // descriptors come in as arguments.
    int (*run)(int quiet, int busy);
    int result;
  } cases[] = {
      {"a wait without limit", [](int q, int) {
         plat_wait_entry e = entry(q, PLAT_WAIT_READ);
         return plat_wait(&e, 1, -1);
       }, 0},
      {"a long wait", [](int q, int) {
         plat_wait_entry e = entry(q, PLAT_WAIT_READ);
         return plat_wait(&e, 1, 60000);
       }, 0},
      {"a ready entry", [](int q, int b) {
         plat_wait_entry e[2] = {entry(q, PLAT_WAIT_READ), entry(b, PLAT_WAIT_READ)};
         return plat_wait(e, 2, 60000) == 1 && e[1].ready == PLAT_WAIT_READ ? 1 : -1;
       }, 1},
      {"a sleep", [](int, int) {
         plat_sleep_ms(60000);
         return 0;
       }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    pid_t child = fork();
    if (child == 0) {
      alarm(30);
      // raise returns only after the handler has run, so the request is already pending when the
      // wait or sleep begins. Exit status 2 means the setup failed, 3 a wrong result; a child
      // killed by its alarm fails WIFEXITED instead.
      if (plat_catch_termination() != 0 || raise(SIGTERM) != 0) _exit(2);
      _exit(c.run(quiet.fd[0], busy.fd[0]) == c.result ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// A forked child's request is its own: the parent's wait goes on until its
// entry is ready.
TEST(PlatWait, AChildsRequestToEndDoesNotWakeItsParent) {
  // An extra process stands in as the parent, so the test runner itself never catches termination.
  pid_t parent = fork();
  if (parent == 0) {
    alarm(30);
    if (plat_catch_termination() != 0) _exit(2);
    Pipe done;
    pid_t child = fork();
    if (child == 0) {
      raise(SIGTERM);
      // Gives the parent time to enter its wait before the byte arrives.
      plat_sleep_ms(200);
      done.put("x");
      _exit(0);
    }
    // This process still holds the write end too, so the child's exit alone causes no hang-up; the
    // byte is what makes the entry ready.
    plat_wait_entry e = entry(done.fd[0], PLAT_WAIT_READ);
    int result = plat_wait(&e, 1, 60000);
    waitpid(child, nullptr, 0);
    // Two things must hold: the wait ended because of the entry, giving 1, and no termination
    // signal was recorded in this process.
    _exit(result == 1 && plat_termination_signal() == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
