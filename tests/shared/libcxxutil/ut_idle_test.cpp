/*
 * Drives IdleNotifier, an event loop for sockets, descriptors, timers, idlers and asynchronous
 * requests, with fake listeners that note each handler call in the shared list calls. A test
 * registers listeners, makes something ready, turns the loop and compares the list, so order and
 * number of calls are checked together. The react hooks run inside the handlers and are used to
 * add, remove or destroy listeners or to wait again in the middle of a pass. Timer tests step a
 * fake clock by hand. Tests that end the process, change its limits or destroy the global notifier
 * run in a forked child.
 */
#include "ut_idle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_tick_clock.h"
#include "gen_exit.h"
#include "ut_time.h"

namespace {

// Every handler call of the test listeners, in order: "name:event".
std::vector<std::string> calls;
typedef std::vector<std::string> Calls;

void record(const std::string &name, const char *event) { calls.push_back(name + ":" + event); }

// Both ends of a socketpair, closed at the end of the test.
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    closeEnd(0);
    closeEnd(1);
  }
  // The descriptor is set to -1 after closing, so a test may close an end early and the destructor
  // won't close the same number again, which might belong to something else by then.
  void closeEnd(int end) {
    if (fd[end] >= 0) close(fd[end]);
    fd[end] = -1;
  }
  void send(int end, const std::string &text) {
    ASSERT_EQ(write(fd[end], text.data(), text.size()), (ssize_t)text.size());
  }
  int fd[2];
};

class FakeSocket : public SocketListener {
 public:
  // A negative descriptor makes a listener without an open socket, which the loop treats as ready
  // on every turn. Many tests use this to get calls without any real input.
  FakeSocket(const char *name, int fd) : open(fd >= 0), fd_(fd), name_(name) {}
  bool isOpen() override { return open; }
  int getSocket() override { return fd_; }
  bool wantsRead() override { return want_read; }
  bool wantsWrite() override { return want_write; }
  bool wantsOob() override { return want_oob; }
  bool hasBufferedInput() override { return buffered > 0; }
  bool isClosed() override { return closed; }
  void onReadable() override { handle("read"); }
  void onWritable() override { handle("write"); }
  void onOob() override { handle("oob"); }
  void onBufferedInput() override {
    // One call uses up one unit of buffered input, and the count drops before the hook runs, so
    // that the hook sees the new state.
    buffered--;
    handle("buffered");
  }
  void onClosed() override { handle("closed"); }

  bool open;
  bool want_read = true;
  bool want_write = false;
  bool want_oob = false;
  bool closed = false;
  int buffered = 0;
  // Runs after each handler; it must not delete this listener.
  std::function<void(const char *event)> react;

 protected:
  // The call is noted before the hook runs, so calls made from inside the hook come after it in
  // the list.
  void handle(const char *event) {
    record(name_, event);
    if (react) react(event);
  }
  int fd_;
  std::string name_;
};

// Reads what arrives; at the end of the stream it stops wanting input,
// reports itself closed and leaves the notifier.
class Reader : public FakeSocket {
 public:
  Reader(const char *name, int fd, IdleNotifier *notifier) : FakeSocket(name, fd), notifier_(notifier) {}
  void onReadable() override {
    char buffer[256];
    ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0) received.append(buffer, (size_t)got);
    // Zero bytes mean the end of the stream. The descriptor stays readable from then on, so
    // without giving up want_read the listener would be called again on every turn; the closed
    // flag makes the loop call onClosed instead.
    if (got == 0) {
      closed = true;
      want_read = false;
    }
    FakeSocket::onReadable();
  }
  void onClosed() override {
    FakeSocket::onClosed();
    // Leaves the notifier from inside one of its own callbacks, so the dispatch pass has to cope
    // with an entry that vanishes while it is being handled.
    notifier_->removeSocketListener(this);
  }
  std::string received;

 private:
  IdleNotifier *notifier_;
};

class FakeTimer : public TimerListener {
 public:
  explicit FakeTimer(const char *name, bool nested = true) : name_(name), nested_(nested) {}
  void onTimer(u32 now) override {
    last_now = now;
    record(name_, "timer");
    if (react) react();
  }
  // Says whether the timer may fire while a handler is itself waiting in the loop; tests set it to
  // false for a timer that belongs to the top level only.
  bool firesInNestedWait() override { return nested_; }
  u32 last_now = 0;
  std::function<void()> react;

 private:
  std::string name_;
  bool nested_;
};

class FakeAlarm : public AlarmHandler {
 public:
  // The base class registers the alarm with the global notifier by itself, so tests create alarms
  // with new and often keep no pointer.
  FakeAlarm(const char *name, u32 ms, int *deleted) : AlarmHandler(ms), name_(name), deleted_(deleted) {}
  // Counts destructions. An alarm that has fired is deleted by the loop, and this counter is how a
  // test sees that it happened exactly once.
  ~FakeAlarm() override { ++*deleted_; }

 protected:
  void onAlarm() override { record(name_, "alarm"); }

 private:
  std::string name_;
  int *deleted_;
};

class FakeIdler final : public Idler {
 public:
  explicit FakeIdler(std::string name, bool nested = true) : name_(name), nested_(nested) {}
  void onIdle(IdleNotifier *) override {
    record(name_, "idle");
    if (react) react();
  }
  bool runsInNestedWait() override { return nested_; }
  std::function<void()> react;

 private:
  std::string name_;
  bool nested_;
};

// Signalled when its descriptor is readable; reads what is there.
class PipeObject : public ObjectListener {
 public:
  PipeObject(const char *name, int fd) : ObjectListener(fd), name_(name) {}
  bool isActive() override { return active; }
  int getHandle() override { return handle_; }
  void onSignalled() override {
    char buffer[64];
    ssize_t got = read(handle_, buffer, sizeof buffer);
    if (got > 0) received.append(buffer, (size_t)got);
    record(name_, "signalled");
    if (react) react();
  }
  bool active = true;
  std::string received;
  std::function<void()> react;

 private:
  std::string name_;
};

class FakeRequest : public AsyncIOListener {
 public:
  FakeRequest(const char *name, u32 id) : id_(id), name_(name) {}
  u32 requestId() override { return id_; }
  void onComplete() override {
    record(name_, "complete");
    if (react) react();
  }
  // The loop stores the result and sets the flag here, separately from calling onComplete. Tests
  // can thus tell a request that is complete from one whose handler has run.
  void setResult(u32 a, u32 b) override {
    result = {a, b};
    complete = true;
  }
  bool isComplete() override { return complete; }
  std::pair<u32, u32> result;
  bool complete = false;
  std::function<void()> react;

 private:
  u32 id_;
  std::string name_;
};

// One full turn as a main loop would make it: idlers, then due timers, then a wait that dispatches
// what became ready. The last argument says that the turn is not nested in a handler.
void top_level_turn(IdleNotifier *notifier, i32 timeout_ms = 1000) {
  notifier->notifyIdlers(false);
  notifier->runTimers(false);
  notifier->wait(timeout_ms, true, false);
}

// Turns the loop until done holds; a bounded number of turns.
bool turn_until(IdleNotifier *notifier, const std::function<bool()> &done) {
  // The condition is checked before each turn, so no turn is made once it holds. Twenty waits of
  // at most a second each stay well below the 60 seconds of the watchdog.
  for (int i = 0; i < 20 && !done(); i++) top_level_turn(notifier);
  return done();
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    // A wait that should have returned at once ends the test instead of
    // hanging it.
    alarm(60);
  }
  // Cancels the watchdog, so that it can't strike during a later test that uses no fixture.
  void TearDown() override { alarm(0); }
  // Has to be called before timers are added, because their due times are reckoned from the clock
  // at that moment.
  void useFakeClock(u32 now) { fake_clock.emplace(now); }
  // Declared before the notifier and therefore destroyed after it.
  std::optional<FakeTickClock> fake_clock;
  IdleNotifier notifier{false};
};

// A child whose fatal ends skip the exit handlers, as the end of a test
// child does.
ChildResult run_quietly(const std::function<void()> &body) {
  return run_in_child([&] {
    // _exit skips the exit handlers and also the flushing of stdio. Both streams are flushed
    // first, or output the child had printed into a pipe would be lost.
    gen_exit_hook = [](int code) {
      fflush(stdout);
      fflush(stderr);
      _exit(code);
    };
    body();
  });
}

int listening_socket(u16 *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the system picks a free one, and getsockname then tells which. This
  // avoids clashes with ports already in use.
  EXPECT_EQ(bind(fd, (sockaddr *)&address, sizeof address), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(getsockname(fd, (sockaddr *)&address, &length), 0);
  *port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The connection is completed by the system as soon as the socket is listening, so this returns
  // although nobody has accepted yet and the loop has not turned.
  EXPECT_EQ(connect(fd, (sockaddr *)&address, sizeof address), 0);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sockets

// A pipe reports a gone writer as a hang-up without readable data; a socket
// reports it as readable.
TEST_F(LoopTest, DataArrivesAndThePeerCloses) {
  for (bool use_pipe : {false, true}) {
    calls.clear();
    Pair pair;
    if (use_pipe) {
      // The socket pair is closed and the same two slots are filled with a pipe, reading end
      // first, so the rest of the test and the destructor work for both kinds.
      pair.closeEnd(0);
      pair.closeEnd(1);
      ASSERT_EQ(pipe2(pair.fd, O_CLOEXEC), 0);
    }
    Reader reader("r", pair.fd[0], &notifier);
    notifier.addSocketListener(&reader);
    pair.send(1, "ping");
    EXPECT_TRUE(turn_until(&notifier, [&] { return reader.received == "ping"; }));
    pair.closeEnd(1);
    EXPECT_TRUE(turn_until(&notifier, [&] { return notifier.registrationCount() == 0; })) << use_pipe;
    EXPECT_EQ(reader.received, "ping");
    // The second read is the one that finds the end of the stream. For the pipe it happens only if
    // the loop passes a bare hang-up to the read handler as well.
    EXPECT_EQ(calls, Calls({"r:read", "r:read", "r:closed"})) << use_pipe;
  }
}

TEST_F(LoopTest, LoopbackTcpConnectionIsAcceptedReadAndSeenClosing) {
  u16 port;
  int listening = listening_socket(&port);
  FakeSocket acceptor("accept", listening);
  Reader *reader = nullptr;
  // The new connection gets its listener from inside the acceptor's handler, so the registration
  // happens in the middle of a dispatch pass.
  acceptor.react = [&](const char *) {
    int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(fd, 0);
    reader = new Reader("conn", fd, &notifier);
    notifier.addSocketListener(reader);
  };
  notifier.addSocketListener(&acceptor);
  int client = connect_loopback(port);
  ASSERT_EQ(send(client, "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_TRUE(turn_until(&notifier, [&] { return reader != nullptr && reader->received == "hello"; }));
  close(client);
  EXPECT_TRUE(turn_until(&notifier, [&] { return reader != nullptr && reader->closed; }));
  // Only the acceptor is left. The flag is set in the read handler and no further turn follows, so
  // the closed handler, which removes the reader, must have run in that same turn.
  EXPECT_EQ(notifier.registrationCount(), 1);
  if (reader != nullptr) {
    close(reader->getSocket());
    delete reader;
  }
  close(listening);
}

TEST_F(LoopTest, AWritableSocketGetsItsWriteHandler) {
  Pair pair;
  FakeSocket writer("w", pair.fd[0]);
  // The send buffer of a new socket is empty, so writing is possible at once. With reading
  // switched off, the write handler is the only one that can be called.
  writer.want_read = false;
  writer.want_write = true;
  notifier.addSocketListener(&writer);
  top_level_turn(&notifier);
  EXPECT_EQ(calls, Calls({"w:write"}));
}

TEST_F(LoopTest, ListenerWithoutOpenSocketIsReadyOnEveryTurn) {
  FakeSocket source("s", -1);
  source.want_write = true;
  notifier.addSocketListener(&source);
  // Without limit, yet no wait happens.
  for (int i = 0; i < 3; i++) notifier.wait(-1, true, false);
  EXPECT_EQ(calls, Calls({"s:read", "s:write", "s:read", "s:write", "s:read", "s:write"}));
}

TEST_F(LoopTest, BufferedInputIsHandledWithoutWaiting) {
  Pair pair;
  FakeSocket buffered("b", pair.fd[0]);
  buffered.buffered = 2;
  notifier.addSocketListener(&buffered);
  // No byte is waiting in the socket, and the wait has no limit. It returns only because the
  // listener reports input it already holds, and each turn handles one unit of it.
  notifier.wait(-1, true, false);
  notifier.wait(-1, true, false);
  EXPECT_EQ(calls, Calls({"b:buffered", "b:buffered"}));
  EXPECT_FALSE(notifier.anyPendingInput());
}

TEST_F(LoopTest, WaitsWithoutDispatchLeaveTheFlagsForTheNextDispatch) {
  Pair pair;
  FakeSocket socket("s", pair.fd[0]);
  notifier.addSocketListener(&socket);
  pair.send(1, "x");
  notifier.wait(0, false, false);
  EXPECT_FALSE(notifier.anyReady()) << "a zero wait without dispatch looks at nothing";
  // Makes even a zero wait without dispatch look at the descriptors, so the byte is noticed and
  // flagged while no handler is called.
  notifier.setAlwaysWait(true);
  notifier.wait(0, false, false);
  EXPECT_TRUE(notifier.anyReady());
  EXPECT_TRUE(calls.empty());
  // With the data gone, only the flag can make this wait return.
  char byte;
  ASSERT_EQ(read(pair.fd[0], &byte, 1), 1);
  notifier.wait(-1, true, false);
  EXPECT_EQ(calls, Calls({"s:read"}));
}

TEST_F(LoopTest, RemovalAndAdditionDuringADispatchPass) {
  // With -1 as descriptor these are ready on every turn, so a single zero wait visits them in the
  // order they were added.
  FakeSocket a("a", -1), b("b", -1), c("c", -1), d("d", -1);
  for (FakeSocket *s : {&a, &b, &c}) {
    s->want_write = true;
    notifier.addSocketListener(s);
  }
  d.want_read = false;
  d.buffered = 1;
  a.react = [&](const char *) { notifier.removeSocketListener(&a); };
  b.react = [&](const char *event) {
    // The changes are to happen once, at the read call. The hook also runs for b's write call,
    // where d would be added again.
    if (strcmp(event, "read") != 0) return;
    notifier.removeSocketListener(&c);
    notifier.addSocketListener(&d);
  };
  notifier.wait(0, true, false);
  // a's write handler is skipped once a has left; c never runs; d, added
  // meanwhile, is visited in the same pass.
  EXPECT_EQ(calls, Calls({"a:read", "b:read", "b:write", "d:buffered"}));
  // a removed itself and b removed c, which leaves b and d. In the second wait d stays silent: its
  // buffered input is used up and it wants neither reading nor writing.
  EXPECT_EQ(notifier.registrationCount(), 2);
  calls.clear();
  notifier.wait(0, true, false);
  EXPECT_EQ(calls, Calls({"b:read", "b:write"}));
}

TEST_F(LoopTest, AddingARegisteredSocketListenerKeepsOneEntry) {
  FakeSocket a("a", -1), b("b", -1);
  notifier.addSocketListener(&a);
  notifier.addSocketListener(&b);
  notifier.addSocketListener(&a);
  EXPECT_EQ(notifier.registrationCount(), 2);
  notifier.wait(0, true, false);
  // The test does not fix where a stands after being added again, so the calls are sorted before
  // they are compared.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, Calls({"a:read", "b:read"}));
}

TEST_F(LoopTest, InterruptedWaitGoesOn) {
  // A signal handler can't capture variables, so the descriptor is static.
  static int signal_fd;
  Pair pair;
  signal_fd = pair.fd[1];
  struct sigaction action = {}, saved;
  // The signal both interrupts the wait and supplies the data. A wait that gave up when
  // interrupted would return without any call; one that goes on finds the byte.
  action.sa_handler = [](int) { (void)!write(signal_fd, "s", 1); };
  sigaction(SIGUSR1, &action, &saved);
  FakeSocket socket("s", pair.fd[0]);
  notifier.addSocketListener(&socket);
  // The signal comes only once the wait sleeps, so that it interrupts it.
  pid_t child = fork();
  if (child == 0) {
    if (wait_until_sleeping(getppid())) kill(getppid(), SIGUSR1);
    _exit(0);
  }
  notifier.wait(20000, true, false);
  EXPECT_EQ(calls, Calls({"s:read"}));
  waitpid(child, nullptr, 0);
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(LoopFailure, AFailedWaitIsReportedAndTheTurnGoesOn) {
  ChildResult result = run_quietly([] {
    calls.clear();
    IdleNotifier notifier(false);
    // More wait entries than descriptors allowed makes the wait fail.
    rlimit limit = {8, 8};
    // poll() refuses more entries than the limit on descriptors, here 16 against 8, with "Invalid
    // argument". The lowered limit affects the whole process, which is one reason for using a
    // child.
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<FakeSocket *> sockets;
    for (int i = 0; i < 16; i++) {
      sockets.push_back(new FakeSocket("open", 0));
      notifier.addSocketListener(sockets.back());
    }
    // This listener needs no descriptor to be ready, so it shows that dispatching still takes
    // place after the failed wait.
    FakeSocket ready("ready", -1);
    notifier.addSocketListener(&ready);
    notifier.wait(0, true, false);
    printf("%s\n", calls.empty() ? "" : calls[0].c_str());
    for (FakeSocket *socket : sockets) delete socket;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.err, "error: Wait failed: Invalid argument\n") << "through the output hook, with the level";
  EXPECT_EQ(result.out, "ready:read\n");
}

// A listener whose descriptor is not open (closed behind the loop's back) is
// never called for it: the wait reports it as a failed wait and goes on
// waiting on the others, instead of finding it ready on every turn.
TEST(LoopFailure, ADescriptorThatIsNotOpenIsReportedAndNotReady) {
  struct Case {
    const char *what;
    bool other_ready;
    const char *out;
  } cases[] = {
      {"alone", false, "\n"},
      {"beside a ready socket", true, "good:read\n"},
  };
  for (const Case &each : cases) {
    ChildResult result = run_quietly([&] {
      // A forked child does not inherit a pending alarm, so it sets its own.
      alarm(10);
      calls.clear();
      IdleNotifier notifier(false);
      Pair pair;
      // Closed after the pair is made, so that nothing reuses its number.
      int gone[2];
      ASSERT_EQ(pipe(gone), 0);
      close(gone[0]);
      close(gone[1]);
      FakeSocket bad("bad", gone[0]);
      notifier.addSocketListener(&bad);
      FakeSocket good("good", pair.fd[0]);
      notifier.addSocketListener(&good);
      if (each.other_ready) pair.send(1, "x");
      // With a ready socket the 5000 ms serve only as an upper limit, as the wait should end at
      // once. Without one, the wait has to last its 50 ms although the bad descriptor is reported
      // right away.
      notifier.wait(each.other_ready ? 5000 : 50, true, false);
      printf("%s\n", calls.empty() ? "" : calls[0].c_str());
    });
    EXPECT_TRUE(result.exited) << each.what;
    // The whole output is compared, so the message must appear once and not again for each time
    // the wait is resumed.
    EXPECT_EQ(result.err, "error: Wait failed: Bad file descriptor\n") << each.what;
    EXPECT_EQ(result.out, each.out) << each.what;
  }
}

// ---------------------------------------------------------------------------
// Listeners destroyed while registered

TEST_F(LoopTest, ADestroyedSocketListenerIsNeverCalled) {
  FakeSocket first("first", -1);
  FakeSocket *second = new FakeSocket("second", -1);
  notifier.addSocketListener(&first);
  notifier.addSocketListener(second);
  // The second listener is due in the same pass when it is deleted. Its destruction has to take it
  // out of the notifier at once, or the pass would call through a dangling pointer.
  first.react = [&](const char *) {
    delete second;
    second = nullptr;
  };
  notifier.wait(0, true, false);
  EXPECT_EQ(calls, Calls({"first:read"}));
  EXPECT_EQ(notifier.registrationCount(), 1);
}

TEST_F(LoopTest, ADestroyedIdlerIsNeverCalled) {
  FakeIdler *idlers[2] = {new FakeIdler("a"), new FakeIdler("b")};
  // The order in which idlers run is not assumed. Either one deletes the other, so exactly one
  // call and one registration remain whichever comes first.
  for (FakeIdler *idler : idlers) notifier.addIdler(idler);
  // Whichever runs first deletes the other.
  idlers[0]->react = [&] {
    delete idlers[1];
    idlers[1] = nullptr;
  };
  idlers[1]->react = [&] {
    delete idlers[0];
    idlers[0] = nullptr;
  };
  notifier.notifyIdlers(false);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(notifier.registrationCount(), 1);
  // One of the two pointers is already NULL. Deleting the survivor takes its registration along,
  // hence the count of 0.
  delete idlers[0];
  delete idlers[1];
  EXPECT_EQ(notifier.registrationCount(), 0);
}

TEST_F(LoopTest, ADestroyedTimerIsNeverCalled) {
  useFakeClock(100);
  FakeTimer first("first");
  FakeTimer *second = new FakeTimer("second");
  notifier.addTimer(&first, 10);
  notifier.addTimer(second, 10);
  first.react = [&] {
    delete second;
    second = nullptr;
  };
  // Both timers were set at 100 for 10 ms later. Equal due times fire in the order added, so first
  // runs and deletes second just before its turn. The one registration left is that of first,
  // which is armed again.
  fake_clock->now = 110;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"first:timer"}));
  EXPECT_EQ(notifier.registrationCount(), 1);
}

TEST_F(LoopTest, DestroyedObjectAndAsyncListenersAreNeverCalled) {
  Pair pair;
  PipeObject first("first", pair.fd[0]);
  // Both objects watch the same descriptor, so a single byte makes both ready. The first handler
  // then removes the other one before it is reached.
  PipeObject *second = new PipeObject("second", pair.fd[0]);
  FakeRequest done("done", 1);
  FakeRequest *gone = new FakeRequest("gone", 1);
  notifier.addObjectListener(&first);
  notifier.addObjectListener(second);
  notifier.addAsyncIOListener(&done);
  notifier.addAsyncIOListener(gone);
  first.react = [&] {
    delete second;
    second = nullptr;
    // Completes requests with id 1 from inside the object handler. The handler of done then
    // deletes gone, which has the same id, while requests are being dispatched.
    notifier.completeAsyncIO(1, 0, 0);
  };
  done.react = [&] {
    delete gone;
    gone = nullptr;
  };
  pair.send(1, "x");
  notifier.wait(1000, true, false);
  EXPECT_EQ(calls, Calls({"first:signalled", "done:complete"}));
}

// ---------------------------------------------------------------------------
// Nested waits

TEST_F(LoopTest, ANestedWaitRunsSocketListenersAndPeriodicTimersButNoAlarm) {
  IdleNotifier *global = IdleNotifier::instance();
  ASSERT_NE(global, nullptr);
  Pair outer_pair, inner_pair;
  FakeSocket outer("outer", outer_pair.fd[0]), inner("inner", inner_pair.fd[0]);
  FakeTimer periodic("periodic");
  IdleNotifierRetryHandler nested_wait(50, global);
  int alarms_deleted = 0;
  // Due at once, yet it must not fire before the top level runs timers again. The global notifier
  // is used because alarms register there.
  new FakeAlarm("alarm", 0, &alarms_deleted);
  global->addTimer(&periodic, 0);
  global->addSocketListener(&outer);
  global->addSocketListener(&inner);
  outer.react = [&](const char *) {
    char byte;
    // Takes the byte out first; otherwise the socket would still be readable in the nested wait
    // and this handler would be entered again.
    ASSERT_EQ(read(outer_pair.fd[0], &byte, 1), 1);
    EXPECT_EQ(global->msUntilNextTimer(true), 0) << "the periodic timer is due";
    // With the periodic timer away only the alarm is left, and although it is overdue the nested
    // question answers -1, meaning no timer to wait for.
    global->removeTimer(&periodic);
    EXPECT_EQ(global->msUntilNextTimer(true), -1) << "an alarm never shortens a nested wait";
    global->addTimer(&periodic, 0);
    nested_wait.waitOnce();
  };
  inner.react = [&](const char *) {
    char byte;
    ASSERT_EQ(read(inner_pair.fd[0], &byte, 1), 1);
  };
  outer_pair.send(1, "o");
  inner_pair.send(1, "i");
  global->wait(1000, true, false);
  // Both sockets had data before the outer wait began. inner is served by the nested wait and must
  // not be called again when the outer pass goes on.
  EXPECT_EQ(calls, Calls({"outer:read", "periodic:timer", "inner:read"}));
  EXPECT_EQ(alarms_deleted, 0);

  calls.clear();
  global->removeTimer(&periodic);
  // The first top-level run fires the alarm and deletes it. The second shows that it left no entry
  // behind, so only the two sockets stay registered.
  global->runTimers(false);
  global->runTimers(false);
  EXPECT_EQ(calls, Calls({"alarm:alarm"}));
  EXPECT_EQ(alarms_deleted, 1);
  EXPECT_EQ(global->registrationCount(), 2);
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(LoopTest, TimersWithTheSameDueTimeFireInTheOrderAdded) {
  useFakeClock(1000);
  FakeTimer a("a"), b("b"), c("c");
  notifier.addTimer(&a, 50);
  notifier.addTimer(&b, 20);
  fake_clock->now = 1030;
  // Added at 1030 for 20 ms, it is due at 1050 just like a, which was added at 1000 for 50 ms. At
  // 1049 only b with its 1020 is due, and at 1050 a comes before c.
  notifier.addTimer(&c, 20);
  fake_clock->now = 1049;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"b:timer"}));
  fake_clock->now = 1050;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"b:timer", "a:timer", "c:timer"}));
  EXPECT_EQ(a.last_now, 1050u);
}

TEST_F(LoopTest, ALateTimerFiresOnceAndIsRearmedFromTheRun) {
  useFakeClock(0);
  FakeTimer timer("t");
  notifier.addTimer(&timer, 100);
  // The due times 100, 200 and 300 have all passed, but the timer fires just once. The next due
  // time counts from this run, 350 + 100 = 450, and not from the missed one.
  fake_clock->now = 350;
  notifier.runTimers(false);
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"t:timer"}));
  EXPECT_EQ(notifier.msUntilNextTimer(false), 100);
  fake_clock->now = 450;
  notifier.runTimers(false);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(LoopTest, TimersAcrossTheTickWrap) {
  // Ten ticks before the 32-bit counter wraps. The late timer is due at 0x5A, a small number after
  // the wrap, the early one at 0xFFFFFFFB. Compared as plain numbers, late would seem to come
  // first and to be long overdue.
  useFakeClock(0xFFFFFFF6u);
  FakeTimer early("early"), late("late");
  notifier.addTimer(&late, 100);
  notifier.addTimer(&early, 5);
  EXPECT_EQ(notifier.msUntilNextTimer(false), 5);
  fake_clock->now = 0xFFFFFFFBu;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"early:timer"}));
  // Taken out because it was armed again and would be the next one due, which would hide the late
  // timer in the checks that follow.
  notifier.removeTimer(&early);
  fake_clock->now = 0x00000059u;  // 99 ms after the late timer was added
  notifier.runTimers(false);
  EXPECT_EQ(notifier.msUntilNextTimer(false), 1);
  fake_clock->now = 0x0000005Au;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"early:timer", "late:timer"}));
  EXPECT_EQ(notifier.msUntilNextTimer(false), 100);
}

TEST_F(LoopTest, CallbacksThatRemoveAndAddTimers) {
  useFakeClock(0);
  FakeTimer a("a"), b("b"), c("c");
  notifier.addTimer(&a, 10);
  notifier.addTimer(&b, 10);
  // b is due in this same run but is removed before its turn. c is due at once, yet being added
  // during the run it has to wait for the next one; otherwise a timer that kept adding others
  // could hold the run forever.
  a.react = [&] {
    notifier.removeTimer(&b);
    notifier.addTimer(&c, 0);
  };
  fake_clock->now = 10;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"a:timer"}));
  a.react = nullptr;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"a:timer", "c:timer"}));
}

TEST_F(LoopTest, TimeUntilTheNextTimer) {
  useFakeClock(500);
  EXPECT_EQ(notifier.msUntilNextTimer(false), -1);
  FakeTimer top_only("top", false), periodic("periodic");
  notifier.addTimer(&top_only, 30);
  notifier.addTimer(&periodic, 200);
  struct Case {
    u32 now;
    bool nested;
    i32 ms;
  } cases[] = {{500, false, 30}, {500, true, 200}, {529, false, 1}, {600, false, 0}, {600, true, 100}, {900, true, 0}};
  for (const Case &c : cases) {
    fake_clock->now = c.now;
    EXPECT_EQ(notifier.msUntilNextTimer(c.nested), c.ms) << c.now << (c.nested ? " nested" : "");
  }
  notifier.removeTimer(&periodic);
  // The timer that is left does not fire in nested waits, so for such a wait there is none.
  EXPECT_EQ(notifier.msUntilNextTimer(true), -1);
}

// A long wait ends when the next timer that may fire in it is due, so that
// the turn comes round in time to run it. A wait that is not cut short ends
// the child through its watchdog.
TEST(LoopTimers, ADueTimerCutsALongWaitShort) {
  const struct {
    const char *what;
    bool one_shot;
    bool nested;
    u32 due_in_ms;
  } cases[] = {
      {"overdue periodic timer, top level", false, false, 0},
      {"periodic timer, top level", false, false, 30},
      {"periodic timer, nested", false, true, 30},
      {"alarm, top level", true, false, 30},
  };
  for (const auto &c : cases) {
    ChildResult result = run_quietly([&] {
      alarm(10);
      IdleNotifier *global = IdleNotifier::instance();
      FakeTimer timer("t");
      int deleted = 0;
      // An alarm registers itself with the global notifier when it is made; the other timer has to
      // be added by hand.
      if (c.one_shot)
        new FakeAlarm("a", c.due_in_ms, &deleted);
      else
        global->addTimer(&timer, c.due_in_ms);
      // Ten minutes, far beyond the watchdog of 10 seconds. If the wait is not cut short, the
      // child dies by SIGALRM and the check on the signal fails.
      global->wait(600000, true, c.nested);
      printf("returned\n");
    });
    EXPECT_EQ(result.signal, 0) << c.what;
    EXPECT_EQ(result.out, "returned\n") << c.what;
  }
}

TEST_F(LoopTest, TimerRegistration) {
  useFakeClock(0);
  FakeTimer timer("t"), stranger("s");
  EXPECT_EQ(notifier.timerInterval(&timer), -1);
  EXPECT_FALSE(notifier.rescheduleTimer(&timer, 5));
  notifier.addTimer(&timer, 40);
  EXPECT_EQ(timer.notifier(), &notifier);
  // Unlike sockets and idlers, a timer listener added twice has two entries. timerInterval()
  // answers for the first, 40, and at 60 both have come due, which gives two calls.
  notifier.addTimer(&timer, 60);
  EXPECT_EQ(notifier.registrationCount(), 2);
  EXPECT_EQ(notifier.timerInterval(&timer), 40);
  fake_clock->now = 60;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"t:timer", "t:timer"}));
  // Rescheduling replaces all entries of the listener in this notifier with a single one, due 25
  // ms from now.
  EXPECT_TRUE(notifier.rescheduleTimer(&timer, 25));
  EXPECT_EQ(notifier.registrationCount(), 1);
  EXPECT_EQ(notifier.msUntilNextTimer(false), 25);
  EXPECT_FALSE(notifier.removeTimer(&stranger));
  EXPECT_TRUE(notifier.removeTimer(&timer));
  EXPECT_FALSE(notifier.removeTimer(&timer));
}

// A listener's entries in one notifier are its own: removing them leaves its
// entries in another, and a notifier that goes while the listener is armed
// takes only its own entries with it.
TEST_F(LoopTest, ATimerListenerKeepsItsEntriesOfEachNotifierApart) {
  useFakeClock(0);
  FakeTimer timer("t");
  {
    IdleNotifier other(false);
    other.addTimer(&timer, 10);
    notifier.addTimer(&timer, 20);
    other.addTimer(&timer, 30);
    // Removes both entries in that notifier, the one of 10 ms and the one of 30 ms, which is why
    // the next call finds none. The entry in the fixture's notifier is untouched.
    EXPECT_TRUE(other.removeTimer(&timer));
    EXPECT_FALSE(other.removeTimer(&timer));
    EXPECT_EQ(notifier.timerInterval(&timer), 20);
    // Leaves the listener armed when the inner notifier is destroyed at the end of this block. The
    // listener must forget that notifier but keep its entry in the other.
    other.addTimer(&timer, 40);
  }
  fake_clock->now = 20;
  notifier.runTimers(false);
  EXPECT_EQ(calls, Calls({"t:timer"}));
  IdleNotifier later(false);
  later.addTimer(&timer, 5);
  EXPECT_TRUE(notifier.removeTimer(&timer));
  EXPECT_EQ(notifier.registrationCount(), 0);
  EXPECT_EQ(later.timerInterval(&timer), 5);
}

TEST_F(LoopTest, AnAlarmMadeInAHandlerFiresOnceAtTheNextTopLevelRun) {
  IdleNotifier *global = IdleNotifier::instance();
  int deleted = 0;
  FakeIdler maker("maker");
  maker.react = [&] { new FakeAlarm("alarm", 0, &deleted); };
  global->addIdler(&maker);
  global->notifyIdlers(false);
  global->removeIdler(&maker);
  // A nested run passes over the alarm although it is due. The next top-level run fires it, and
  // the one after that has nothing left to fire.
  global->runTimers(true);
  EXPECT_EQ(deleted, 0);
  global->runTimers(false);
  global->runTimers(false);
  EXPECT_EQ(calls, Calls({"maker:idle", "alarm:alarm"}));
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(global->registrationCount(), 0);
}

TEST_F(LoopTest, AnAlarmRestartsAFullIntervalFromNowAndGoesWhenDestroyed) {
  useFakeClock(1000);
  IdleNotifier *global = IdleNotifier::instance();
  int deleted = 0;
  FakeAlarm *alarm = new FakeAlarm("alarm", 100, &deleted);
  fake_clock->now = 1080;
  alarm->restart();
  // The alarm was due at 1100, only 20 ms away. The restart counts the full interval from 1080, so
  // it is now due at 1180.
  EXPECT_EQ(global->msUntilNextTimer(false), 100);
  EXPECT_EQ(global->timerInterval(alarm), 100);
  delete alarm;
  EXPECT_EQ(global->registrationCount(), 0);
  EXPECT_EQ(deleted, 1);
}

// ---------------------------------------------------------------------------
// Idlers

TEST_F(LoopTest, EveryIdlerRunsOncePerPass) {
  std::vector<FakeIdler *> idlers;
  for (int i = 0; i < 20; i++) idlers.push_back(new FakeIdler("i" + std::to_string(i), i % 2 == 0));
  for (FakeIdler *idler : idlers) notifier.addIdler(idler);
  // Adding an idler a second time must not give it a second call, so the pass still makes 20.
  notifier.addIdler(idlers[0]);
  FakeIdler late("late");
  // An idler added in the middle of a pass has its first turn in the next pass. It is removed
  // again below because it would run in a nested pass and disturb the count.
  idlers[3]->react = [&] { notifier.addIdler(&late); };
  notifier.notifyIdlers(false);
  EXPECT_EQ(calls.size(), 20u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "late:idle"), 0);
  calls.clear();
  notifier.removeIdler(&late);
  notifier.notifyIdlers(true);
  // Idlers with even numbers were made to run in nested waits, so 10 of the 20 are called. The
  // number is read from the name, as 4 from "i4:idle".
  EXPECT_EQ(calls.size(), 10u);
  for (const std::string &call : calls) EXPECT_EQ(std::stoi(call.substr(1)) % 2, 0) << call;
  for (FakeIdler *idler : idlers) delete idler;
  EXPECT_EQ(notifier.registrationCount(), 0);
}

// ---------------------------------------------------------------------------
// Object and asynchronous-I/O listeners

TEST_F(LoopTest, AnObjectListenerIsSignalledByItsDescriptorWhileActive) {
  Pair pair;
  PipeObject object("o", pair.fd[0]);
  notifier.addObjectListener(&object);
  object.active = false;
  pair.send(1, "x");
  // The byte is already there, but an inactive object is passed over and the data stays in the
  // descriptor until the object is active again.
  notifier.wait(0, true, false);
  EXPECT_TRUE(calls.empty());
  object.active = true;
  notifier.wait(1000, true, false);
  EXPECT_EQ(calls, Calls({"o:signalled"}));
  EXPECT_EQ(object.received, "x");
  EXPECT_TRUE(notifier.removeObjectListener(&object));
  EXPECT_FALSE(notifier.removeObjectListener(&object));
}

// A descriptor handler that reports a completion for every request id that
// arrives on its pipe.
struct Completions {
  // The object needs a descriptor from the pair, so the pair has to be declared first. The hook
  // keeps a pointer to this struct, which therefore must stay where it is.
  explicit Completions(IdleNotifier *notifier) : object("pipe", pair.fd[0]) {
    object.react = [this, notifier] {
      for (char id : object.received) notifier->completeAsyncIO((u32)id, (u32)id * 10, 7);
      // Without this the next signal would report the ids already handled once more.
      object.received.clear();
    };
    notifier->addObjectListener(&object);
  }
  Pair pair;
  PipeObject object;
};

TEST_F(LoopTest, CompletedRequestsAreDispatchedInTheSameTurn) {
  Completions completions(&notifier);
  FakeRequest request("r", 3);
  notifier.addAsyncIOListener(&request);
  completions.pair.send(1, "\3");
  notifier.wait(1000, true, false);
  EXPECT_EQ(calls, Calls({"pipe:signalled", "r:complete"}));
  // The byte is the id 3, so the pipe handler reports 3 * 10 = 30 and 7. The request is dispatched
  // after the descriptor in the same turn, with no second wait.
  EXPECT_EQ(request.result, std::make_pair(30u, 7u));
}

TEST_F(LoopTest, WaitingForOneRequestCompletesThoseBeforeIt) {
  Completions completions(&notifier);
  FakeRequest before("before", 1), awaited("awaited", 2), after("after", 3);
  for (FakeRequest *request : {&before, &awaited, &after}) notifier.addAsyncIOListener(request);
  // The ids arrive as 3, 1, 2, but the order of registration decides. The wait dispatches the
  // request registered before the awaited one, marks the awaited one complete without calling its
  // handler, and leaves the later one alone.
  completions.pair.send(1, "\3\1\2");
  notifier.waitAsyncIO(&awaited);
  EXPECT_EQ(calls, Calls({"pipe:signalled", "before:complete"}));
  EXPECT_TRUE(awaited.complete);
  // The later one keeps its flag for the next dispatch.
  EXPECT_TRUE(notifier.dispatchReady());
  EXPECT_EQ(calls.back(), "after:complete");
  calls.clear();

  // The requests stay registered after completing, so they can complete again. This time the
  // awaited handler runs first, and the earlier request keeps its flag until the next dispatch.
  completions.pair.send(1, "\1\2");
  notifier.waitAsyncIOAndComplete(&awaited);
  EXPECT_EQ(calls, Calls({"pipe:signalled", "awaited:complete"}));
  notifier.dispatchReady();
  EXPECT_EQ(calls.back(), "before:complete");
}

TEST_F(LoopTest, WaitingForARequestNothingCanCompleteEnds) {
  FakeRequest request("r", 1), stranger("s", 2);
  notifier.addAsyncIOListener(&request);
  // There is no descriptor or timer that could bring a completion, so waiting would last forever.
  // Each of these calls has to return, also for a request that was never added and for NULL.
  notifier.waitAsyncIO(&request);
  notifier.waitAsyncIOAndComplete(&request);
  notifier.waitAsyncIO(&stranger);
  notifier.waitAsyncIO(nullptr);
  EXPECT_TRUE(calls.empty());
  // A completion that is already there is only taken.
  notifier.completeAsyncIO(1, 0, 0);
  // Takes the completion without calling the handler. Nothing is then left for dispatchReady() to
  // do.
  notifier.waitAsyncIO(&request);
  EXPECT_FALSE(notifier.dispatchReady());
}

// ---------------------------------------------------------------------------
// The retry handler over the loop

TEST_F(LoopTest, ARetryHandlerWaitsForDataThatATimerSends) {
  Pair pair;
  Reader reader("r", pair.fd[0], &notifier);
  FakeTimer sender("sender");
  int firings = 0;
  sender.react = [&] {
    // The data is sent at the second firing, so one turn is not enough and the loop below really
    // has to go round more than once.
    if (++firings == 2) pair.send(1, "late");
  };
  notifier.addSocketListener(&reader);
  notifier.addTimer(&sender, 5);
  IdleNotifierRetryHandler handler(1005000, 1000, &notifier);
  EXPECT_EQ(handler.timeout(), 5000u);
  handler.start();
  while (reader.received.empty()) {
    handler.waitOnce();
    // Ends the loop when the handler's time has run out, so missing data fails the check below
    // instead of hanging the test.
    if (!handler.shouldRetry()) break;
  }
  handler.finish();
  EXPECT_EQ(reader.received, "late");
}

TEST_F(LoopTest, ARetryHandlerTurnsEachOfItsNotifiers) {
  IdleNotifier other(false);
  FakeIdler here("here"), there("there");
  notifier.addIdler(&here);
  other.addIdler(&there);
  IdleNotifierRetryHandler handler(0, nullptr);
  handler.waitOnce();
  EXPECT_TRUE(calls.empty());
  handler.addNotifier(&notifier);
  handler.addNotifier(&other);
  // Adding the same notifier again must not make it turn twice: there is one call for it below,
  // and after one removal a second finds nothing.
  handler.addNotifier(&other);
  handler.waitOnce();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, Calls({"here:idle", "there:idle"}));
  EXPECT_TRUE(handler.removeNotifier(&other));
  EXPECT_FALSE(handler.removeNotifier(&other));
  calls.clear();
  handler.waitOnce();
  EXPECT_EQ(calls, Calls({"here:idle"}));
  EXPECT_EQ(handler.timeout(), RetryHandler::NO_TIMEOUT);
}

// ---------------------------------------------------------------------------
// The global notifier

TEST(GlobalNotifier, IsMadeOnceAndNeverAgainAfterItsEnd) {
  ChildResult result = run_quietly([] {
    IdleNotifier *global = IdleNotifier::instance();
    printf("%d\n", global != nullptr && IdleNotifier::instance() == global);
    // Destroys the global notifier as the end of the program would. From then on instance() gives
    // NULL instead of making a new one.
    DeleteAble::deleteAllAtExit();
    printf("%d\n", IdleNotifier::instance() == nullptr);
    int deleted = 0;
    // An alarm can't register without the global notifier, so making one is fatal. The process
    // ends inside the constructor and the line after it is never printed.
    new FakeAlarm("alarm", 0, &deleted);
    printf("not reached\n");
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "1\n1\n");
  EXPECT_NE(result.err.find("fatal: Unable to get IdleNotifier in AlarmHandler.\n"), std::string::npos) << result.err;
}

TEST(GlobalNotifier, ASecondGlobalNotifierIsAnAssertion) {
  ChildResult result = run_quietly([] {
    IdleNotifier::instance();
    new IdleNotifier(true);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  // Searching backwards from position 0 can match only at the very beginning, so this tests for a
  // prefix. The message goes on with a line number, which is left out of the comparison.
  EXPECT_EQ(result.err.rfind("Assertion (!global || globalNotifier == 0) failed in '../src/shared/libcxxutil/ut_idle' "
                             "on line ",
                             0),
            0u)
      << result.err;
}

TEST(GlobalNotifier, AnArmedAlarmOutlivingTheNotifierGoesQuietly) {
  ChildResult result = run_quietly([] {
    int deleted = 0;
    FakeAlarm *alarm = new FakeAlarm("alarm", 1000, &deleted);
    DeleteAble::deleteAllAtExit();
    // The alarm was still armed when its notifier went. Its destructor must not try to leave a
    // notifier that no longer exists, so the child ends normally with nothing on stderr.
    delete alarm;
    printf("%d\n", deleted);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "1\n");
  EXPECT_EQ(result.err, "");
}
