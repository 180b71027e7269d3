#include "stp_dispatch.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_tick_clock.h"
#include "output_capture.h"

namespace {

// Refuses what the nested-wait rules hold back, as a spec class does, and
// records the order of what it takes.
class Taker : public ResponseListener {
 public:
  explicit Taker(STPTransport *transport) : transport_(transport) {}
  bool handleMessage(STPMessage *message, bool) override {
    if (!transport_->mayDeliverNow(message)) return false;
    taken.push_back(message->id());
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }
  std::vector<u32> taken;

 private:
  STPTransport *transport_;
};

// Records the id and body of everything it is handed.
class Collector : public ResponseListener {
 public:
  bool handleMessage(STPMessage *message, bool) override {
    ids.push_back(message->id());
    bodies.emplace_back((const char *)message->buffer().base() + message->headerSize(), message->bodySize());
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }
  std::vector<u32> ids;
  std::vector<std::string> bodies;
};

// A body of the given size whose bytes differ from their neighbours, and
// the body it is received as: the payload and the terminating zero word.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = (char)(i * 7 + i / 251);
  return bytes;
}
std::string received(const std::string &payload) { return payload + std::string(4, '\0'); }

// Sends a message with a patterned body of the given size by sendMessage;
// the sequence, or 0.
u32 sendBody(STPTransport *transport, size_t bytes, RetryHandler *handler, STPError *error) {
  std::string payload = pattern(bytes);
  STPMessage *message = transport->newMessage(2, 1, 15, 0, STP_FLAG_NO_RESPONSE);
  message->buffer().putArray(payload.data(), (u32)payload.size(), 1);
  u32 sequence = transport->sendMessage(message, handler, error);
  delete message;
  return sequence;
}

// Two transports joined by a socket pair: what one enqueues the other reads.
struct Pair {
  STPTransport *a = new STPTransport(32768);
  STPTransport *b = new STPTransport(32768);
  Pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    a->bindFD(fds[0], nullptr);
    b->bindFD(fds[1], nullptr);
  }
  ~Pair() {
    a->release();
    b->release();
  }
  // Sends from a: a message of the given id, conversation and depth.
  u32 send(u32 type, u32 id, u32 flags, u32 conversation, u32 depth, u32 answered = 0) {
    STPMessage *message = STPMessage::create(1, 2, type, id, answered, flags, conversation, depth);
    u32 sequence = a->enqueueMessage(message);
    a->handleWrite(nullptr);
    delete message;
    return sequence;
  }
  void readAll() {
    for (int i = 0; i < 4; i++) b->handleRead(nullptr);
  }
};

TEST(STPConversations, TopLevelMessagesOpenConversationsAndHandlersContinueThem) {
  Pair pair;
  STPMessage *first = pair.a->newMessage(1, 2, 15, 0, 1);
  STPMessage *second = pair.a->newMessage(1, 2, 15, 0, 1);
  EXPECT_EQ(first->depth(), 1u);
  EXPECT_NE(first->conversation(), second->conversation());
  // Handling `first`: a request made meanwhile continues its conversation
  // one level deeper; the reply keeps the request's depth.
  STPTransport::enterMessage();
  STPTransport::pushConversation(first->conversation(), first->depth(), first->flags());
  STPMessage *nested = pair.a->newMessage(1, 2, 15, 0, 1);
  STPMessage *reply = pair.a->newReply(1, 2, 9, 0);
  EXPECT_EQ(nested->conversation(), first->conversation());
  EXPECT_EQ(nested->depth(), 2u);
  EXPECT_EQ(reply->conversation(), first->conversation());
  EXPECT_EQ(reply->depth(), 1u);
  EXPECT_EQ(reply->type(), STP_MSG_REPLY);
  STPTransport::popConversation();
  STPTransport::leaveMessage();
  for (STPMessage *message : {first, second, nested, reply}) delete message;
}

TEST(STPConversations, CookieTakesTheHighHalf) {
  Pair pair;
  STPTransport::setStartCookie(0x1234);
  STPMessage *message = pair.a->newMessage(1, 2, 15, 0, 1);
  EXPECT_EQ(message->conversation() >> 16, 0x1234u);
  STPTransport::setStartCookie(0);
  delete message;
}

TEST(STPDelivery, NestedWaitRules) {
  // Inside a handler of conversation 0x00050003 at depth 2.
  const u32 conversation = 0x00050003;
  struct Case {
    const char *what;
    u32 flags;
    u32 conversation;
    u32 depth;
    u32 answered;
    bool deliverable;
  } cases[] = {
      {"reply", STP_FLAG_HOLD_IN_NESTED_WAIT, 0x99, 1, 7, true},
      {"deliver flag", STP_FLAG_HOLD_IN_NESTED_WAIT | STP_FLAG_DELIVER_IN_NESTED_WAIT, 0x99, 1, 0, true},
      {"not held", 0, 0x99, 1, 0, true},
      {"held, other conversation", STP_FLAG_HOLD_IN_NESTED_WAIT, 0x99, 3, 0, false},
      {"held, same conversation deeper", STP_FLAG_HOLD_IN_NESTED_WAIT, conversation, 3, 0, true},
      {"held, same conversation same depth", STP_FLAG_HOLD_IN_NESTED_WAIT, conversation, 2, 0, false},
  };
  Pair pair;
  STPTransport::enterMessage();
  STPTransport::pushConversation(conversation, 2, 0);
  for (const Case &each : cases) {
    STPMessage *message = STPMessage::create(2, 1, 15, 0, each.answered, each.flags, each.conversation, each.depth);
    EXPECT_EQ(pair.b->mayDeliverNow(message), each.deliverable) << each.what;
    delete message;
  }
  STPTransport::popConversation();
  STPTransport::leaveMessage();
  // At top level everything may be delivered.
  STPMessage *message = STPMessage::create(2, 1, 15, 0, 0, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x99, 3);
  EXPECT_TRUE(pair.b->mayDeliverNow(message));
  delete message;
}

TEST(STPDelivery, AnActiveDepthGuardMakesItsScopeANestedWait) {
  Pair pair;
  STPMessage *held = STPMessage::create(2, 1, 15, 0, 0, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x99, 1);
  {
    STPDepthGuard inactive(false);
    EXPECT_TRUE(pair.b->mayDeliverNow(held));
  }
  {
    STPDepthGuard guard(true);
    EXPECT_TRUE(STPTransport::insideMessage());
    EXPECT_FALSE(pair.b->mayDeliverNow(held));
  }
  EXPECT_EQ(STPTransport::messageDepth(), 0);
  delete held;
}

TEST(STPDelivery, HeldMessagesWaitInArrivalOrderAndFollowTheWait) {
  Pair pair;
  Taker taker(pair.b);
  pair.b->addListener(1, 2, &taker, 15);
  STPTransport::enterMessage();
  STPTransport::pushConversation(0x00010001, 1, 0);
  pair.send(15, 10, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x00020001, 1);
  pair.send(15, 11, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x00020002, 1);
  pair.send(15, 12, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x00010001, 2);
  pair.readAll();
  // Only the call-back of the current conversation got through.
  EXPECT_EQ(taker.taken, std::vector<u32>({12}));
  EXPECT_EQ(pair.b->pendingCount(), 2u);
  EXPECT_FALSE(pair.b->hasDeliverableInput());
  STPTransport::popConversation();
  STPTransport::leaveMessage();
  EXPECT_TRUE(pair.b->hasDeliverableInput());
  pair.b->processInput(nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>({12, 10, 11}));
  EXPECT_EQ(pair.b->pendingCount(), 0u);
  pair.b->removeListener(&taker);
}

// When a nested wait ends, the held messages of the wait around it leave
// from between those that stay held; both keep their order, and later
// messages are not held behind the gaps.
TEST(STPDelivery, HeldMessagesLeavingFromBetweenOthersKeepTheOrderOfBoth) {
  Pair pair;
  Taker taker(pair.b);
  pair.b->addListener(1, 2, &taker, 15);
  STPTransport::enterMessage();
  STPTransport::pushConversation(0x00010001, 1, 0);
  STPTransport::pushConversation(0x00030001, 1, 0);
  for (u32 id = 20; id < 25; id++) {
    bool ours = id % 2 == 1;
    pair.send(15, id, STP_FLAG_HOLD_IN_NESTED_WAIT, ours ? 0x00010001 : 0x00020001, ours ? 2 : 1);
  }
  pair.readAll();
  EXPECT_TRUE(taker.taken.empty());
  EXPECT_EQ(pair.b->pendingCount(), 5u);
  STPTransport::popConversation();
  pair.b->processInput(nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>({21, 23}));
  EXPECT_EQ(pair.b->pendingCount(), 3u);
  EXPECT_FALSE(pair.b->hasDeliverableInput());
  pair.send(15, 25, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x00010001, 2);
  pair.readAll();
  EXPECT_EQ(taker.taken, std::vector<u32>({21, 23, 25}));
  STPTransport::popConversation();
  STPTransport::leaveMessage();
  pair.b->processInput(nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>({21, 23, 25, 20, 22, 24}));
  EXPECT_EQ(pair.b->pendingCount(), 0u);
  pair.b->removeListener(&taker);
}

// Refuses everything while told to, whatever the rules allow.
class Refuser : public ResponseListener {
 public:
  bool handleMessage(STPMessage *message, bool) override {
    if (refusing) return false;
    taken.push_back(message->id());
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }
  bool refusing = true;
  std::vector<u32> taken;
};

// A listener that refuses a message the rules let through keeps it where it
// was, and is offered it again, in order, once the wait state changes.
TEST(STPDelivery, RefusedHeldMessagesKeepTheirPlaces) {
  Pair pair;
  Refuser refuser;
  pair.b->addListener(1, 2, &refuser, 15);
  for (u32 id = 30; id < 33; id++) pair.send(15, id, 0, 0x00010001, 1);
  pair.readAll();
  pair.b->processInput(nullptr);
  EXPECT_EQ(pair.b->pendingCount(), 3u);
  refuser.refusing = false;
  STPTransport::enterMessage();
  pair.b->processInput(nullptr);
  STPTransport::leaveMessage();
  EXPECT_EQ(refuser.taken, std::vector<u32>({30, 31, 32}));
  EXPECT_EQ(pair.b->pendingCount(), 0u);
  pair.b->removeListener(&refuser);
}

// While b waits for the answer to its request, a reply kept from a holds
// back a's later messages of the reply's depth only when it answers that
// request: a reply to nothing b sent is never taken, and must not hold
// anything back for good.
TEST(STPDelivery, OnlyAReplyToARequestInFlightHoldsLaterMessagesBack) {
  struct Case {
    const char *name;
    u32 answeredOffset;
    std::vector<u32> takenDuringWait;
  };
  const Case cases[] = {
      {"reply to the request in flight", 0, {}},
      {"reply to nothing sent", 1000, {7}},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    Pair pair;
    Taker taker(pair.b);
    pair.b->addListener(1, 2, &taker, 15);
    STPRetryHandler handler(pair.b);
    STPError error;
    STPMessage *request = pair.b->newMessage(2, 1, 15, 0, STP_FLAG_REPLY_WANTED);
    u32 sequence = pair.b->sendMessage(request, &handler, &error);
    delete request;
    ASSERT_NE(sequence, 0u);
    pair.send(STP_MSG_REPLY, STP_ID_BY_NAME, 0, 0, 1, sequence + each.answeredOffset);
    pair.send(15, 7, STP_FLAG_DELIVER_IN_NESTED_WAIT, 0, 1);
    if (each.answeredOffset != 0) pair.send(STP_MSG_REPLY, STP_ID_BY_NAME, 0, 0, 1, sequence);
    pair.readAll();
    EXPECT_EQ(taker.taken, each.takenDuringWait);
    STPMessage *reply = pair.b->awaitResponse(sequence, &handler, nullptr, &error);
    ASSERT_NE(reply, nullptr);
    delete reply;
    pair.b->processInput(nullptr);
    EXPECT_EQ(taker.taken, std::vector<u32>({7}));
    pair.b->removeListener(&taker);
  }
}

TEST(STPDelivery, UnclaimedMessagesAreTakenByKey) {
  Pair pair;
  pair.send(12, 1, STP_FLAG_NO_RESPONSE, 0x10001, 1);
  pair.readAll();
  EXPECT_EQ(pair.b->unclaimedCount(), 1u);
  Taker taker(pair.b);
  pair.b->addListener(1, 2, &taker, 12);
  EXPECT_FALSE(pair.b->takeUnclaimed(1, 2, 15));
  EXPECT_TRUE(pair.b->takeUnclaimed(1, 2, 12));
  EXPECT_EQ(taker.taken, std::vector<u32>({1}));
  EXPECT_EQ(pair.b->unclaimedCount(), 0u);
  pair.b->removeListener(&taker);
}

TEST(STPDelivery, MessagesNobodyTakesAreKeptUpToALimit) {
  Pair pair;
  OutputCapture capture;
  for (int i = 0; i < 1100; i++) {
    pair.send(15, (u32)i, 0, 0x10001, 1);
    pair.send(STP_MSG_REPLY, STP_ID_BY_NAME, 0, 0x10001, 1, 5000 + (u32)i);
    if (i % 50 == 0) pair.readAll();
  }
  pair.readAll();
  EXPECT_EQ(pair.b->unclaimedCount(), 1024u);
  EXPECT_NE(capture.joined().find("dropping the oldest"), std::string::npos);
  // The newest are kept.
  Taker taker(pair.b);
  pair.b->addListener(1, 2, &taker, 15);
  EXPECT_TRUE(pair.b->takeUnclaimed(1, 2, 15));
  EXPECT_EQ(taker.taken, std::vector<u32>({1100 - 1024}));
  pair.b->removeListener(&taker);
}

TEST(STPWaits, ReplyAlreadyWaitingAndPeerClosingDuringTheWait) {
  Pair pair;
  // b sends a request; a answers before b starts to wait.
  STPRetryHandler handler(pair.b);
  STPMessage *request = pair.b->newMessage(2, 1, 15, 0, STP_FLAG_REPLY_WANTED);
  STPError error;
  u32 sequence = pair.b->sendMessage(request, &handler, &error);
  delete request;
  ASSERT_NE(sequence, 0u);
  pair.send(STP_MSG_REPLY, STP_ID_BY_NAME, 0, 0, 1, sequence);
  pair.readAll();
  STPMessage *reply = pair.b->awaitResponse(sequence, &handler, nullptr, &error);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->answeredSequence(), sequence);
  delete reply;
  EXPECT_EQ(STPTransport::messageDepth(), 0);

  request = pair.b->newMessage(2, 1, 15, 0, STP_FLAG_REPLY_WANTED);
  sequence = pair.b->sendMessage(request, &handler, &error);
  delete request;
  // a reads the request first: a close with unread input is a reset, code 1.
  pair.a->handleRead(nullptr);
  pair.a->disconnect(nullptr);
  EXPECT_EQ(pair.b->awaitResponse(sequence, &handler, nullptr, &error), nullptr);
  EXPECT_EQ(error.code, STP_ERR_PEER_CLOSED);
  EXPECT_EQ(STPTransport::messageDepth(), 0);
}

TEST(STPWaits, SyncWaitsForThePeersSync) {
  Pair pair;
  // The peer's sync, sent with the endpoint ids seen from its side.
  pair.send(STP_MSG_SYNC, 0, 0, 0, 1);
  STPRetryHandler handler(pair.b);
  STPError error;
  pair.b->awaitSync(2, 1, &handler, &error);
  EXPECT_EQ(error.code, STP_ERR_NONE) << error.message;
  // Ours went out as a type-5 frame.
  char frame[48];
  ASSERT_EQ(recv(pair.a->getSocket(), frame, sizeof frame, MSG_DONTWAIT), 48);
  EXPECT_EQ(frame[24], 5);
  // No second sync is there to be found.
  class Once : public STPRetryHandler {
   public:
    explicit Once(STPTransport *transport) : STPRetryHandler(transport, 1000000 + 200) {}
    void waitOnce() override { STPTransport::serviceOnce(transport(), 20, nullptr); }
  } once(pair.b);
  pair.b->awaitSync(2, 1, &once, &error);
  EXPECT_EQ(error.code, STP_ERR_TIMEOUT);
  EXPECT_STREQ(error.message, "[awaitSync]: reached timeout while waiting to receive sync packet");
}

TEST(STPWaits, NothingIsDeliveredWhileASendFlushes) {
  Pair pair;
  Taker taker(pair.b);
  pair.b->addListener(1, 2, &taker, 15);
  // A message from a is waiting on b's socket when b starts a large send
  // that a does not read: the flush loop reads it but must not deliver it.
  pair.send(15, 5, 0, 0x10001, 1);
  class Limited : public STPRetryHandler {
   public:
    Limited(STPTransport *transport) : STPRetryHandler(transport, 1000000 + 300) {}
    void waitOnce() override { STPTransport::serviceOnce(transport(), 20, nullptr); }
  } handler(pair.b);
  STPMessage *big = pair.b->newMessage(2, 1, 15, 0, STP_FLAG_NO_RESPONSE);
  std::vector<u8> payload(8 << 20, 1);
  big->buffer().putArray(payload.data(), (u32)payload.size(), 1);
  STPError error;
  EXPECT_EQ(pair.b->sendMessage(big, &handler, &error), 0u);
  delete big;
  EXPECT_EQ(error.code, STP_ERR_TIMEOUT);
  EXPECT_STREQ(error.message, "[sendMessage]: reached timeout while waiting to send message");
  EXPECT_TRUE(taker.taken.empty());
  // Behind its peer, b takes no request; once the peer has read the rest of
  // the frame, which stayed queued though its message is gone, it does.
  pair.b->processInput(nullptr);
  EXPECT_TRUE(taker.taken.empty());
  Collector collector;
  pair.a->addListener(2, 1, &collector, 15);
  while (pair.b->hasQueuedOutput() && pair.b->isConnected()) {
    pair.b->handleWrite(nullptr);
    pair.a->handleRead(nullptr);
  }
  pair.b->processInput(nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>({5}));
  pair.b->removeListener(&taker);
  pair.a->handleRead(nullptr);
  ASSERT_EQ(collector.bodies.size(), 1u);
  EXPECT_TRUE(collector.bodies[0] == received(std::string(payload.begin(), payload.end())));
  pair.a->removeListener(&collector);
}

// One end of a socket pair for a transport; the other end the test reads
// raw, keeping what it read.
struct RawPeer {
  STPTransport *transport = new STPTransport(32768);
  int peer = -1;
  std::string read;
  RawPeer() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    transport->bindFD(fds[0], nullptr);
    peer = fds[1];
  }
  ~RawPeer() {
    transport->release();
    close(peer);
  }
  void readUpTo(size_t bytes) {
    char buffer[65536];
    while (bytes > 0) {
      ssize_t n = ::read(peer, buffer, std::min(bytes, sizeof buffer));
      if (n <= 0) return;
      this->read.append(buffer, (size_t)n);
      bytes -= (size_t)n;
    }
  }
  // The frames read, counted by their header and body sizes.
  size_t framesRead() const {
    size_t count = 0;
    for (size_t at = 0; at + 8 <= this->read.size(); count++) {
      u32 words[2];
      memcpy(words, this->read.data() + at, sizeof words);
      at += (size_t)stp_frame_length(words[0], words[1]);
    }
    return count;
  }
};

// Five minutes of waiting, in steps of a second on a clock the test moves;
// the peer reads `pace` bytes in each step.
class PacedHandler : public STPRetryHandler {
 public:
  PacedHandler(RawPeer *peer, FakeTickClock *clock, size_t pace)
      : STPRetryHandler(peer->transport, 1000000 + 300000), peer_(peer), clock_(clock), pace_(pace) {}
  void waitOnce() override {
    clock_->now += 1000;
    steps++;
    peer_->readUpTo(pace_);
    STPTransport::serviceOnce(transport(), 0, nullptr);
  }
  int steps = 0;

 private:
  RawPeer *peer_;
  FakeTickClock *clock_;
  size_t pace_;
};

// The sends of a connection wait while the peer reads. A peer that takes
// nothing holds them one stall (a second), not the handler's five minutes;
// one that never catches up (no answer goes out without waiting) holds them
// the handler's limit in all, however many answers it is owed; one that
// reads slowly but catches up now and then is waited for however long its
// connection lives, beyond the handler's limit in all. Output of more than
// kBehindBytes is not waited for, however fast the peer reads. A send that
// gives up ends as timed out and leaves its frame queued: everything
// reaches the peer whole once it reads.
TEST(STPWaits, ASendWaitsWhileThePeerReads) {
  const struct {
    const char *what;
    size_t answerBytes;
    size_t pace;
    int answers;
    int maxSteps;
    bool timesOut;
  } cases[] = {
      {"stops reading", 64 << 10, 0, 200, 2, true},
      {"reads 256 KiB a second of 1 MiB answers", 1 << 20, 256 << 10, 80, 301, true},
      {"reads 256 KiB a second of 64 KiB answers, catching up", 64 << 10, 256 << 10, 1300, 1000, false},
      {"reads 1 MiB a second of 11 MiB answers", 11 << 20, 1 << 20, 2, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTickClock clock(5000);
    RawPeer link;
    PacedHandler handler(&link, &clock, c.pace);
    std::string payload = pattern(c.answerBytes);
    int timedOut = 0;
    for (int i = 0; i < c.answers; i++) {
      STPMessage *answer = link.transport->newMessage(2, 1, 15, 0, STP_FLAG_NO_RESPONSE);
      answer->buffer().putArray(payload.data(), (u32)payload.size(), 1);
      STPError error;
      if (link.transport->sendMessage(answer, &handler, &error) == 0) {
        timedOut++;
        EXPECT_STREQ(error.message, "[sendMessage]: reached timeout while waiting to send message");
      }
      delete answer;
    }
    EXPECT_LE(handler.steps, c.maxSteps);
    EXPECT_EQ(timedOut > 0, c.timesOut) << timedOut << " sends timed out in " << handler.steps << " steps";
    EXPECT_TRUE(link.transport->isConnected());
    while (link.transport->hasQueuedOutput() && link.transport->isConnected()) {
      link.transport->handleWrite(nullptr);
      link.readUpTo(1 << 20);
    }
    link.readUpTo(1 << 20);
    EXPECT_EQ(link.framesRead(), (size_t)c.answers);
  }
}

// The limit the sends of a connection may wait in all holds until the peer
// catches up: a peer that has used it up, then read everything so that an
// answer leaves at once, is waited for again when it is slow.
TEST(STPWaits, ASendWaitsAgainOnceThePeerHasCaughtUp) {
  FakeTickClock clock(5000);
  RawPeer link;
  PacedHandler handler(&link, &clock, 256 << 10);
  STPError error;
  int sent = 0;
  while (sent < 100 && sendBody(link.transport, 1 << 20, &handler, &error) != 0) sent++;
  ASSERT_LT(sent, 100) << "no send ran out of the limit";
  while (link.transport->hasQueuedOutput() && link.transport->isConnected()) {
    link.transport->handleWrite(nullptr);
    link.readUpTo(1 << 20);
  }
  // An answer that leaves at once; then one the peer takes in four steps.
  int steps = handler.steps;
  EXPECT_NE(sendBody(link.transport, 4 << 10, &handler, &error), 0u) << error.message;
  EXPECT_EQ(handler.steps, steps);
  EXPECT_NE(sendBody(link.transport, 1 << 20, &handler, &error), 0u) << error.message;
  EXPECT_GT(handler.steps, steps);
  EXPECT_FALSE(link.transport->hasQueuedOutput());
}

// A request's frame as the peer writes it, padding included, with a
// patterned body of the given size (none when 0).
std::string requestFrame(u32 id, u32 flags, size_t bodyBytes) {
  STPMessage *request = STPMessage::create(1, 2, 15, id, 0, flags, 0x10001, 1);
  if (bodyBytes > 0) {
    std::string body = pattern(bodyBytes);
    request->buffer().putArray(body.data(), (u32)body.size(), 1);
  }
  request->setSequence(id);
  u32 headerSize, bodySize;
  const u8 *bytes = request->frameBytes(&headerSize, &bodySize);
  std::string frame((const char *)bytes, headerSize + bodySize);
  frame.append(stp_frame_length(headerSize, bodySize) - headerSize - bodySize, '\0');
  delete request;
  return frame;
}

// Queues an answer with a body of the given size and writes what the
// socket takes: beyond what it holds, the rest waits for the peer to read.
void queueUnread(RawPeer *link, size_t bytes) {
  std::string payload = pattern(bytes);
  STPMessage *answer = link->transport->newMessage(2, 1, 15, 0, STP_FLAG_NO_RESPONSE);
  answer->buffer().putArray(payload.data(), (u32)payload.size(), 1);
  link->transport->enqueueMessage(answer);
  delete answer;
  link->transport->handleWrite(nullptr);
}

// A connection whose answers do not leave takes no more requests: its
// socket is not read, and frames already read wait unparsed, until the peer
// has taken its output; then they are handled in order. Nothing is closed.
TEST(STPWaits, AConnectionBehindItsPeerTakesNoRequestsUntilItCatchesUp) {
  FakeTickClock clock(5000);
  RawPeer link;
  Taker taker(link.transport);
  link.transport->addListener(1, 2, &taker, 15);
  // Output the peer does not read, beyond what the socket holds.
  queueUnread(&link, 4 << 20);
  ASSERT_TRUE(link.transport->hasQueuedOutput());
  // Two requests arrive, in one write; the peer took nothing for a second.
  std::string requests = requestFrame(7, 0, 0) + requestFrame(8, 0, 0);
  ASSERT_EQ(write(link.peer, requests.data(), requests.size()), (ssize_t)requests.size());
  clock.now += 1000;
  EXPECT_FALSE(link.transport->mayReadNow());
  EXPECT_FALSE(link.transport->hasDeliverableInput());
  for (int i = 0; i < 3; i++) STPTransport::serviceOnce(link.transport, 0, nullptr);
  link.transport->handleRead(nullptr);
  EXPECT_TRUE(taker.taken.empty());
  // The peer reads everything: the connection catches up and reads again.
  while (link.transport->hasQueuedOutput() && link.transport->isConnected()) {
    link.readUpTo(1 << 20);
    link.transport->handleWrite(nullptr);
  }
  EXPECT_TRUE(link.transport->mayReadNow());
  for (int i = 0; i < 3 && taker.taken.size() < 2; i++) STPTransport::serviceOnce(link.transport, 0, nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>({7, 8}));
  EXPECT_TRUE(link.transport->isConnected());
  link.transport->removeListener(&taker);
}

// The peer writes copies of the frame, the transport serviced between the
// writes, until `bytes` are written or the transport stops reading. Returns
// the bytes written.
size_t flood(RawPeer *link, const std::string &frame, size_t bytes) {
  size_t written = 0;
  for (int idle = 0; idle < 100 && written < bytes && link->transport->isConnected();) {
    size_t at = written % frame.size();
    ssize_t n = write(link->peer, frame.data() + at, std::min(frame.size() - at, bytes - written));
    if (n > 0) {
      written += (size_t)n;
      idle = 0;
    } else {
      idle++;
    }
    STPTransport::serviceOnce(link->transport, 0, nullptr);
  }
  return written;
}

// A peer that floods requests in a nested wait while it takes none of the
// output: the requests held for later stop its reading at the behind bound,
// well within the stall time (the clock stands still here), instead of
// filling the held bound and losing the connection. Once the peer reads,
// every request it sent is taken, in order.
TEST(STPWaits, AFloodWhileTheOutputWaitsPausesReadingInsteadOfClosing) {
  FakeTickClock clock(5000);
  RawPeer link;
  Taker taker(link.transport);
  link.transport->addListener(1, 2, &taker, 15);
  queueUnread(&link, 4 << 20);
  ASSERT_TRUE(link.transport->hasQueuedOutput());

  std::string frame = requestFrame(7, STP_FLAG_HOLD_IN_NESTED_WAIT, 1 << 20);
  const size_t kFlood = 300u << 20;
  size_t written = 0;
  {
    STPDepthGuard inWait(true);
    written = flood(&link, frame, kFlood);
    ASSERT_TRUE(link.transport->isConnected()) << link.transport->error().message;
    EXPECT_LT(written, kFlood);
    EXPECT_TRUE(link.transport->inputPaused());
    EXPECT_LE(link.transport->pendingBytes(), (u64)STPTransport::kBehindBytes + 2 * frame.size());
    while (link.transport->hasQueuedOutput() && link.transport->isConnected()) {
      link.readUpTo(1 << 20);
      link.transport->handleWrite(nullptr);
    }
    EXPECT_FALSE(link.transport->inputPaused());
  }
  for (int i = 0; i < 1000 && taker.taken.size() < written / frame.size(); i++)
    STPTransport::serviceOnce(link.transport, 0, nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>(written / frame.size(), 7));
  EXPECT_TRUE(link.transport->isConnected());
  link.transport->removeListener(&taker);
}

// A peer that reads is waited for however much of what it sent is held for
// later: a send to it goes out whole, neither ending as timed out nor
// leaving its frame queued, while the peer takes a megabyte a second.
TEST(STPWaits, ASendWaitsForAPeerThatReadsHoweverMuchOfItsInputIsHeld) {
  FakeTickClock clock(5000);
  RawPeer link;
  Taker taker(link.transport);
  link.transport->addListener(1, 2, &taker, 15);
  PacedHandler handler(&link, &clock, 1 << 20);
  std::string frame = requestFrame(7, STP_FLAG_HOLD_IN_NESTED_WAIT, 1 << 20);
  const size_t kHeld = 2 * STPTransport::kBehindBytes;
  {
    STPDepthGuard inWait(true);
    ASSERT_EQ(flood(&link, frame, kHeld), kHeld);
    for (int i = 0; i < 100 && link.transport->pendingCount() < kHeld / frame.size(); i++)
      STPTransport::serviceOnce(link.transport, 0, nullptr);
    ASSERT_GT(link.transport->pendingBytes(), (u64)STPTransport::kBehindBytes);
    STPError error;
    EXPECT_NE(sendBody(link.transport, 4 << 20, &handler, &error), 0u) << error.message;
    EXPECT_FALSE(link.transport->hasQueuedOutput());
    EXPECT_TRUE(taker.taken.empty());
  }
  link.readUpTo(1 << 20);
  EXPECT_EQ(link.framesRead(), 1u);
  for (int i = 0; i < 100 && taker.taken.size() < kHeld / frame.size(); i++)
    STPTransport::serviceOnce(link.transport, 0, nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>(kHeld / frame.size(), 7));
  link.transport->removeListener(&taker);
}

// Answers every message at once, whatever the nested-wait rules say.
class Answerer : public ResponseListener {
 public:
  explicit Answerer(STPTransport *transport) : transport_(transport) {}
  bool handleMessage(STPMessage *, bool) override {
    STPMessage *answer = transport_->newMessage(2, 1, 15, 9, STP_FLAG_NO_RESPONSE);
    answer->buffer().putU32(0xA5A5A5A5);
    transport_->enqueueMessage(answer);
    delete answer;
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }

 private:
  STPTransport *transport_;
};

// Waits for a send by servicing its transport, the peer reading as it goes.
class Draining : public STPRetryHandler {
 public:
  Draining(STPTransport *transport, STPTransport *peer) : STPRetryHandler(transport), peer_(peer) {}
  void waitOnce() override {
    STPTransport::serviceOnce(transport(), 20, nullptr);
    peer_->handleRead(nullptr);
  }

 private:
  STPTransport *peer_;
};

// Messages held only because a send was flushing are delivered once it
// ends, also when held messages were looked at before under the state the
// send returns to.
TEST(STPDelivery, MessagesHeldDuringASendAreDeliveredWhenItEnds) {
  Pair pair;
  Taker taker(pair.b);
  pair.b->addListener(1, 2, &taker, 15);
  {
    STPDepthGuard inWait(true);
    pair.send(15, 10, STP_FLAG_HOLD_IN_NESTED_WAIT, 0x00020001, 1);
    pair.readAll();
  }
  pair.b->processInput(nullptr);
  ASSERT_EQ(taker.taken, std::vector<u32>({10}));
  // A request waits on b's socket when b starts a send that a reads as it
  // goes; the send's wait reads the request and holds it.
  pair.send(15, 11, 0, 0x00020002, 1);
  Draining handler(pair.b, pair.a);
  STPError error;
  EXPECT_NE(sendBody(pair.b, 3 << 20, &handler, &error), 0u) << error.message;
  ASSERT_EQ(pair.b->pendingCount(), 1u);
  EXPECT_TRUE(pair.b->hasDeliverableInput());
  pair.b->processInput(nullptr);
  EXPECT_EQ(taker.taken, std::vector<u32>({10, 11}));
  pair.b->removeListener(&taker);
}

TEST(STPWaits, ALargeSendStaysWholeWhenAnotherFrameIsQueuedDuringIt) {
  Pair pair;
  Answerer answerer(pair.b);
  pair.b->addListener(1, 2, &answerer, 15);
  Collector collector;
  pair.a->addListener(2, 1, &collector, 15);
  // a's message waits on b's socket; b answers it while its large send is
  // still on its way, and a reads as the send goes on.
  pair.send(15, 5, 0, 0x10001, 1);
  Draining handler(pair.b, pair.a);
  std::string payload = pattern(3 << 20);
  STPMessage *big = pair.b->newMessage(2, 1, 15, 0, STP_FLAG_NO_RESPONSE);
  big->buffer().putArray(payload.data(), (u32)payload.size(), 1);
  STPError error;
  EXPECT_NE(pair.b->sendMessage(big, &handler, &error), 0u);
  delete big;
  EXPECT_EQ(error.code, STP_ERR_NONE);
  while (pair.b->hasQueuedOutput() && pair.b->isConnected()) {
    pair.b->handleWrite(nullptr);
    pair.a->handleRead(nullptr);
  }
  pair.a->handleRead(nullptr);
  EXPECT_EQ(collector.ids, std::vector<u32>({0, 9}));
  ASSERT_EQ(collector.bodies.size(), 2u);
  EXPECT_TRUE(collector.bodies[0] == received(payload));
  EXPECT_EQ(collector.bodies[1], std::string("\xA5\xA5\xA5\xA5\0\0\0\0", 8));
  pair.a->removeListener(&collector);
  pair.b->removeListener(&answerer);
}

}  // namespace
