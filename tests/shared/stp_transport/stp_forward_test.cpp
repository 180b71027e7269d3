#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output_capture.h"
#include "stp_dispatch.h"
#include "stp_test_util.h"
#include "stp_transport.h"

namespace {

const u32 forwarded_rn = 9;

// Sends receiver RN 9 to one destination.
class ToOne : public STPForwardingRouter {
 public:
  explicit ToOne(STPTransport *destination) : destination_(destination) {}
  STPTransport *route(u32 receiverRN) override { return receiverRN == forwarded_rn ? destination_ : nullptr; }

 private:
  STPTransport *destination_;
};

class Recorder : public ResponseListener {
 public:
  bool handleMessage(STPMessage *message, bool) override {
    receivers.push_back(message->receiverRN());
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }
  std::vector<u32> receivers;
};

// A frame from RN 2 to the receiver, body of the given size (padded).
Bytes frame_to(u32 receiver, u32 bodySize) {
  Bytes bytes = words({STP_HEADER_SIZE, bodySize, 2, receiver, 7, 0, 15, 0, 2, 0x10001, 1});
  for (u32 i = 0; i < bodySize; i++) bytes.push_back((u8)(i * 7 + receiver));
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

// A transport on one end of a socket pair; the test holds the other end.
struct End {
  STPTransport *transport = new STPTransport(32768);
  int raw = -1;
  End() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    transport->bindFD(fds[0], nullptr);
    raw = fds[1];
  }
  ~End() {
    transport->release();
    if (raw >= 0) close(raw);
  }
  // Writes the bytes to the transport, letting it read as they go.
  void feed(const Bytes &bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = write(raw, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += (size_t)n;
      transport->handleRead(nullptr);
    }
    for (int i = 0; i < 8; i++) transport->handleRead(nullptr);
  }
  // What the transport wrote so far, after letting it write all it can.
  Bytes drain() {
    Bytes got;
    u8 chunk[65536];
    for (int idle = 0; idle < 3;) {
      transport->handleWrite(nullptr);
      ssize_t n = read(raw, chunk, sizeof chunk);
      if (n > 0) {
        got.insert(got.end(), chunk, chunk + n);
        idle = 0;
      } else if (transport->outputLength() == 0) {
        idle++;
      }
    }
    return got;
  }
};

TEST(STPForwarding, ClaimedFramesPassUnchangedAndTheRestIsDispatched) {
  End source, destination;
  ToOne router(destination.transport);
  Recorder local;
  source.transport->setForwardingRouter(&router);
  source.transport->addListener(2, 1, &local, 15);
  Bytes expected, sent;
  for (u32 size : {0, 1, 5, 4096}) {
    Bytes kept = frame_to(1, size), passed = frame_to(forwarded_rn, size);
    sent.insert(sent.end(), kept.begin(), kept.end());
    sent.insert(sent.end(), passed.begin(), passed.end());
    expected.insert(expected.end(), passed.begin(), passed.end());
  }
  source.feed(sent);
  EXPECT_EQ(local.receivers, std::vector<u32>({1, 1, 1, 1}));
  EXPECT_EQ(destination.drain(), expected);
  // Without the router, the same frames stay here (unclaimed: no listener).
  source.transport->setForwardingRouter(nullptr);
  source.feed(frame_to(forwarded_rn, 8));
  EXPECT_EQ(source.transport->unclaimedCount(), 1u);
  EXPECT_EQ(destination.drain(), Bytes());
}

TEST(STPForwarding, FullDestinationHoldsItsSourcesBackUntilItDrains) {
  End source, other, destination;
  ToOne router(destination.transport);
  source.transport->setForwardingRouter(&router);
  other.transport->setForwardingRouter(&router);
  // Just under ten MiB from one source; the other's frame tips it over, so
  // only that one is held back.
  Bytes almostMegabyte = frame_to(forwarded_rn, (1 << 20) - 1024);
  for (int i = 0; i < 10; i++) source.feed(almostMegabyte);
  EXPECT_TRUE(source.transport->mayReadNow());
  other.feed(frame_to(forwarded_rn, 16384));
  EXPECT_GT(destination.transport->outputLength(), 0xA00000);
  EXPECT_TRUE(source.transport->mayReadNow());
  EXPECT_FALSE(other.transport->mayReadNow());
  // Writing below the limit lets it read again.
  u8 chunk[65536];
  while (!other.transport->mayReadNow() && destination.transport->isConnected()) {
    destination.transport->handleWrite(nullptr);
    while (read(destination.raw, chunk, sizeof chunk) > 0) {
    }
  }
  EXPECT_LT(destination.transport->outputLength(), 0xA00000);
  EXPECT_TRUE(other.transport->mayReadNow());
}

TEST(STPForwarding, ClosedDestinationReleasesItsSourcesAndTakesNothingMore) {
  End source;
  STPTransport *destination = new STPTransport(32768);
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
  destination->bindFD(fds[0], nullptr);
  ToOne router(destination);
  source.transport->setForwardingRouter(&router);
  for (int i = 0; i < 11; i++) source.feed(frame_to(forwarded_rn, 1 << 20));
  EXPECT_FALSE(source.transport->mayReadNow());
  destination->disconnect(nullptr);
  EXPECT_TRUE(source.transport->mayReadNow());
  // Frames for it now are dropped with a warning, not queued for ever.
  OutputCapture capture;
  source.feed(frame_to(forwarded_rn, 1 << 20));
  EXPECT_EQ(destination->outputLength(), 0);
  EXPECT_NE(capture.joined().find("dropping a frame"), std::string::npos);
  EXPECT_TRUE(source.transport->isConnected());
  // Deleting a destination that holds a source back releases it too.
  End second;
  ToOne toSecond(second.transport);
  source.transport->setForwardingRouter(&toSecond);
  for (int i = 0; i < 11; i++) source.feed(frame_to(forwarded_rn, 1 << 20));
  EXPECT_FALSE(source.transport->mayReadNow());
  source.transport->setForwardingRouter(nullptr);
  second.transport->release();
  second.transport = new STPTransport(32768);
  EXPECT_TRUE(source.transport->mayReadNow());
  destination->release();
  close(fds[1]);
}

}  // namespace
