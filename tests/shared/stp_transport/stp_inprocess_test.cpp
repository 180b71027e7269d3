#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "held_bytes.h"
#include "stp_dispatch.h"
#include "stp_transport.h"

namespace {

// Records the bodies it is handed; with replyOn set, answers requests on
// that transport with a reply carrying the request's body length.
class Recorder : public ResponseListener {
 public:
  bool handleMessage(STPMessage *message, bool) override {
    const UTByteBuffer &buffer = message->buffer();
    bodies.emplace_back((const char *)buffer.base() + message->headerSize(), message->bodySize());
    if (replyOn != nullptr && (message->flags() & STP_FLAG_REPLY_WANTED)) {
      STPMessage *reply = replyOn->newReply(message->receiverRN(), message->senderRN(), message->sequence(), 0);
      reply->asciiPutU32("length", message->bodySize());
      replyOn->sendBounded(reply, 2, nullptr);
      delete reply;
    }
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }

  std::vector<std::string> bodies;
  STPTransport *replyOn = nullptr;
};

// A linked pair with a recorder on each end for messages from the other.
struct Linked {
  STPTransport *a = nullptr;
  STPTransport *b = nullptr;
  Recorder atA, atB;
  Linked() {
    EXPECT_TRUE(STPTransport::createInProcessPair(&a, &b));
    a->addListener(2, 1, &atA, STP_MSG_ASCII);
    b->addListener(1, 2, &atB, STP_MSG_ASCII);
  }
  ~Linked() {
    if (a != nullptr) a->release();
    if (b != nullptr) b->release();
  }
  // An ascii message from `from` with a text field of the given size.
  static STPMessage *message(u32 sender, u32 receiver, size_t size, u32 flags) {
    STPMessage *made = STPMessage::create(sender, receiver, STP_MSG_ASCII, 0, 0, flags, 0x10001, 1);
    made->asciiPutString("text", std::string(size, 'x').c_str());
    return made;
  }
};

TEST(STPInProcess, LinkedPairCarriesFramesBothWaysWithoutASocket) {
  Linked link;
  EXPECT_TRUE(link.a->isInProcess() && link.b->isInProcess());
  EXPECT_TRUE(link.a->isConnected() && link.b->isConnected());
  EXPECT_EQ(link.a->getSocket(), -1);
  // Small, and far above the size that a socket transport writes at once.
  for (size_t size : {5, 300000}) {
    STPMessage *out = Linked::message(1, 2, size, STP_FLAG_NO_RESPONSE);
    EXPECT_NE(link.a->sendBounded(out, 2, nullptr), 0u);
    delete out;
    STPMessage *back = Linked::message(2, 1, size, STP_FLAG_NO_RESPONSE);
    EXPECT_NE(link.b->sendBounded(back, 2, nullptr), 0u);
    delete back;
  }
  ASSERT_EQ(link.atB.bodies.size(), 2u);
  ASSERT_EQ(link.atA.bodies.size(), 2u);
  EXPECT_NE(link.atB.bodies[1].find(std::string(300000, 'x')), std::string::npos);
  EXPECT_EQ(link.atA.bodies, link.atB.bodies);
  EXPECT_FALSE(link.a->needsWrite());
  EXPECT_EQ(link.a->outputLength(), 0);
  // The event loop has no socket to watch for either end.
  STPSocketListener *listener = new STPSocketListener(link.a);
  EXPECT_FALSE(listener->isOpen());
  delete listener;
}

TEST(STPInProcess, ManyLargeFramesPulledAtOnceCostTheirBytes) {
  // Frames above the initial input storage, all queued before the peer
  // reads: each must not copy everything read behind it.
  Linked link;
  const size_t frames = 90, size = 40000;
  for (size_t i = 0; i < frames; i++) {
    STPMessage *out = Linked::message(1, 2, size, STP_FLAG_NO_RESPONSE);
    ASSERT_NE(link.a->enqueueMessage(out), 0u);
    delete out;
  }
  ASSERT_TRUE(link.atB.bodies.empty());
  long long sent = (long long)link.a->outputLength();
  HeldBytes held;
  link.b->handleRead(nullptr);
  EXPECT_EQ(link.atB.bodies.size(), frames);
  EXPECT_TRUE(link.b->isConnected());
  EXPECT_LE(held.total(), 4 * sent);
}

// Holds every message it is handed for later delivery.
class Refuser : public ResponseListener {
 public:
  bool handleMessage(STPMessage *, bool) override { return false; }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }
};

TEST(STPInProcess, HeldMessagesKeepNoMoreThanTheBytesTheirBoundCounts) {
  // The first frame fills most of the storage it is pulled into and leaves
  // in it; held, it must keep no more than the held-message bound counts
  // for it, or a peer could hold twice that bound.
  // Told of its held messages when the link goes, so it outlives the link.
  Refuser refuser;
  Linked link;
  link.b->removeListener(&link.atB);
  link.b->addListener(1, 2, &refuser, STP_MSG_ASCII);
  for (size_t size : {60000, 10000}) {
    STPMessage *out = Linked::message(1, 2, size, STP_FLAG_NO_RESPONSE);
    ASSERT_NE(link.a->enqueueMessage(out), 0u);
    delete out;
  }
  HeldBytes held;
  link.b->handleRead(nullptr);
  ASSERT_EQ(link.b->pendingCount(), 2u);
  EXPECT_TRUE(link.b->isConnected());
  // The input storage ends at its initial size, as it began; what is left
  // is the held messages, each within a few bytes of allocator rounding.
  EXPECT_LE(held.held(), (long long)link.b->pendingBytes() + 2 * 64);
}

TEST(STPInProcess, RequestIsAnsweredInsideTheSend) {
  Linked link;
  link.atB.replyOn = link.b;
  STPMessage *request = Linked::message(1, 2, 10, STP_FLAG_REPLY_WANTED);
  STPError error;
  u32 sequence = link.a->sendMessage(request, nullptr, &error);
  delete request;
  ASSERT_NE(sequence, 0u) << error.message;
  STPMessage *reply = link.a->awaitResponse(sequence, nullptr, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error.message;
  EXPECT_EQ(reply->asciiGetU32("length"), link.atB.bodies.at(0).size());
  delete reply;
  EXPECT_EQ(STPTransport::messageDepth(), 0);
}

TEST(STPInProcess, EitherEndGoingAwayClosesTheOther) {
  for (bool deleteIt : {false, true}) {
    Linked link;
    if (deleteIt) {
      link.a->release();
      link.a = nullptr;
    } else {
      link.a->disconnect(nullptr);
      EXPECT_FALSE(link.a->isInProcess());
    }
    EXPECT_TRUE(link.b->isDisconnected()) << deleteIt;
    EXPECT_EQ(link.b->error().code, STP_ERR_PEER_CLOSED);
    STPMessage *out = Linked::message(2, 1, 5, STP_FLAG_NO_RESPONSE);
    link.b->sendBounded(out, 2, nullptr);
    delete out;
    STPError error;
    STPTransport::serviceOnce(link.b, 0, &error);
    EXPECT_EQ(error.code, STP_ERR_SOCKET);
  }
}

TEST(STPInProcess, BindingByHandAndTheRefusals) {
  STPTransport *a = new STPTransport(32768);
  STPTransport *b = new STPTransport(32768);
  Recorder atB;
  b->addListener(1, 2, &atB, STP_MSG_ASCII);
  // Wired the way a caller outside this library does it: slots plus the
  // delivery found by registry id.
  STPInProcessSlots toB = b->getInProcessSlots(), toA = a->getInProcessSlots();
  ASSERT_TRUE(STPTransport::findInProcessDelivery(b->registryId(), &toB.flush, &toB.context));
  ASSERT_TRUE(STPTransport::findInProcessDelivery(a->registryId(), &toA.flush, &toA.context));
  ASSERT_TRUE(STPTransport::bindInProcess(a, true, toB));
  ASSERT_TRUE(STPTransport::bindInProcess(b, false, toA));
  // Queued without a flush: the peer finds it when serviced.
  STPMessage *out = Linked::message(1, 2, 5, STP_FLAG_NO_RESPONSE);
  a->enqueueMessage(out);
  delete out;
  EXPECT_TRUE(b->mayReadNow());
  STPTransport::serviceOnce(b, 0, nullptr);
  EXPECT_EQ(atB.bodies.size(), 1u);
  EXPECT_FALSE(b->mayReadNow());
  // A second bind, a bind of nothing, links of bound transports, unknown ids.
  EXPECT_FALSE(STPTransport::bindInProcess(a, false, toB));
  EXPECT_STREQ(a->error().message, "[bindInProcess]: Already bound");
  EXPECT_FALSE(STPTransport::bindInProcess(nullptr, false, toB));
  EXPECT_FALSE(STPTransport::linkInProcess(a, b));
  STPTransport *idle = new STPTransport(32768);
  EXPECT_FALSE(STPTransport::linkInProcess(idle, idle));
  void (*deliver)(void *) = nullptr;
  void *context = nullptr;
  EXPECT_FALSE(STPTransport::findInProcessDelivery(0, &deliver, &context));
  // The delivery of a transport that is gone does nothing.
  ASSERT_TRUE(STPTransport::findInProcessDelivery(idle->registryId(), &deliver, &context));
  idle->release();
  deliver(context);
  a->disconnect(nullptr);
  b->disconnect(nullptr);
  a->release();
  b->release();
}

}  // namespace
