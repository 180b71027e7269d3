/*
 * Drives STPTransport over real sockets and checks what it delivers, queues, refuses and reports.
 * Most input and output tests use a Link: its transport sits on one end of a socket pair, and the
 * test writes hand-built frames to the other end or reads raw bytes back. Frames go in through
 * feed, which runs handleRead, and come out in the Recorder registered for sender 2 and type 15;
 * sent messages are queued by enqueueMessage and reach drain once the transport writes them. The
 * state and address tests use TCP on the loopback address instead, where a port must be listening
 * before a client connects. Transports are reference counted, so the tests end them with release
 * and not delete.
 */
#include "stp_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "gen_identity.h"
#include "output_capture.h"
#include "plat_socket.h"
#include "scoped_hook.h"
#include "stp_dispatch.h"

namespace {

// Records every message it is handed, as (sender RN, body bytes).
class Recorder : public ResponseListener {
 public:
  // Copies the body out of the message, so the tests can compare it later whatever becomes of the
  // message. Returning true marks the message as taken; Holder below shows the other answer.
  bool handleMessage(STPMessage *message, bool) override {
    const UTByteBuffer &buffer = message->buffer();
    const char *body = (const char *)buffer.base() + message->headerSize();
    bodies.emplace_back(body, message->bodySize());
    // Reads STP_RECEIVED_TAIL bytes past the body, so the received storage must extend that far
    // beyond it.
    tails.emplace_back(body + message->bodySize(), STP_RECEIVED_TAIL);
    senders.push_back(message->senderRN());
    return true;
  }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }

  std::vector<std::string> bodies;
  // The bytes behind each body, which must be zero.
  std::vector<std::string> tails;
  std::vector<u32> senders;
};

// Appends the value with its lowest byte first on any host: 44 becomes 2c 00 00 00.
void put32(std::string *bytes, u32 value) {
  for (int i = 0; i < 4; i++) bytes->push_back((char)(value >> (8 * i)));
}

// A frame as a peer writes it: header words 2..10 as given, then the body
// and padding to 4.
std::string frame(u32 headerSize, const std::string &body, u32 sender = 2, u32 type = 15) {
  std::string bytes;
  put32(&bytes, headerSize);
  put32(&bytes, (u32)body.size());
  // The 7 lands at offset 16, where sent frames carry their sequence number, so frames built here
  // all repeat one number.
  u32 words[9] = {sender, 1, 7, 0, type, 0, 0, 0x10001, 1};
  // A 32-byte header takes only the first 6 of these words, 44 takes all 9, and 128 needs 30, of
  // which the last 21 are zero.
  for (u32 i = 0; i < (headerSize - 8) / 4; i++) put32(&bytes, i < 9 ? words[i] : 0);
  bytes += body;
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

// A transport bound to one end of a socket pair whose other end the test
// writes and reads raw.
struct Link {
  // Held through its reference count: the constructor makes it, the destructor gives up that one
  // reference.
  STPTransport *transport;
  // A test that closes this end itself must set it to -1, or the destructor would close the
  // descriptor number a second time.
  int peer = -1;
  Recorder recorder;

  // The buffer size can be made small to force the input storage to grow. Listener arguments 2, 1
  // and 15 match the sender, the word after it and the default type that frame writes.
  explicit Link(i32 bufferSize = 32768) : transport(new STPTransport(bufferSize)) {
    int fds[2];
    // Both ends are non-blocking, so drain and handleRead return when there is nothing to read
    // instead of hanging the test.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    transport->bindFD(fds[0], nullptr);
    peer = fds[1];
    transport->addListener(2, 1, &recorder, 15);
  }
  // The recorder is a member of this Link, so it is unregistered first: a transport that someone
  // else still references must not keep a pointer to it.
  ~Link() {
    transport->removeListener(&recorder);
    transport->release();
    if (peer >= 0) close(peer);
  }
  // Writes the bytes in pieces of the given size, reading after each.
  void feed(const std::string &bytes, size_t piece) {
    // Runs handleRead at least once per piece while connected, and again until the socket is
    // empty, so a piece has been fully read before the next one is written. A failed ASSERT leaves
    // only this function, not the calling test.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(write(peer, bytes.data() + at, n), (ssize_t)n);
      STPError error;
      while (transport->isConnected()) {
        transport->handleRead(&error);
        char probe;
        // Peeking leaves the byte in the socket for handleRead. A result of 0 or less means that
        // nothing is waiting or the socket is unusable.
        if (recv(transport->getSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
  }
  // Collects only what the transport has already written to the socket; bytes still in its output
  // queue are not seen.
  std::string drain() {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(peer, buffer, sizeof buffer)) > 0) out.append(buffer, (size_t)n);
    return out;
  }
};

// The header sizes 32 and 128 are the shortest and longest that these tests expect to be accepted;
// 28 and 132 are refused further down.
TEST(STPTransportInput, FramesAreDeliveredWhateverTheSplit) {
  std::string stream = frame(44, "abcd") + frame(32, "xyz12") + frame(128, "") + frame(44, std::string(3000, 'q'));
  // The pieces cut frames at awkward places. With 53, the first write holds the whole 48-byte
  // first frame and 5 bytes of the next, ending inside its body size word; the last size sends the
  // four frames in one write.
  for (size_t piece : {(size_t)1, (size_t)3, (size_t)7, (size_t)53, stream.size()}) {
    Link link;
    link.feed(stream, piece);
    ASSERT_EQ(link.recorder.bodies.size(), 4u) << "piece " << piece;
    EXPECT_EQ(link.recorder.bodies[0], "abcd");
    // A body of 5 is consumed with its three padding bytes.
    EXPECT_EQ(link.recorder.bodies[1], "xyz12");
    EXPECT_EQ(link.recorder.bodies[2], "");
    EXPECT_EQ(link.recorder.bodies[3], std::string(3000, 'q'));
    EXPECT_TRUE(link.transport->isConnected());
  }
}

TEST(STPTransportInput, FramesBeyondTheInitialInputStorageKeepWhatFollowsThem) {
  // Such frames leave in the input storage they were read into; the bytes
  // read behind them, padding on its way included, must carry over.
  std::vector<std::string> bodies = {std::string(301, 'a'), "bc", std::string(700, 'd'), std::string(5, 'e')};
  std::string stream =
      frame(44, bodies[0]) + frame(44, bodies[1]) + frame(128, bodies[2]) + frame(44, bodies[3]) + frame(44, "");
  // Added after the stream is built, to match its closing frame with an empty body.
  bodies.push_back("");
  // The first frame is 44 + 301 = 345 bytes, padded to 348. A piece of 346 therefore ends after
  // one of its three padding bytes, and the other two arrive in front of the next frame.
  for (size_t piece : {(size_t)1, (size_t)6, (size_t)97, (size_t)346, stream.size()}) {
    // 64 bytes of input storage hold a 44-byte header but not the larger bodies, so these frames
    // outgrow it.
    Link link(64);
    link.feed(stream, piece);
    EXPECT_EQ(link.recorder.bodies, bodies) << "piece " << piece;
    // When the stream comes in one write, the next frame lies right behind a body, yet the bytes
    // behind the delivered body must read as zero.
    EXPECT_EQ(link.recorder.tails, std::vector<std::string>(bodies.size(), std::string(STP_RECEIVED_TAIL, '\0')));
    EXPECT_TRUE(link.transport->isConnected());
  }
}

TEST(STPTransportInput, InvalidHeadersCloseTheConnectionWithAMessage) {
  // Sizes 28 and 132 lie outside the accepted range, 30 and 46 are not multiples of 4. The body
  // sizes are negative as signed 32-bit (0x80000000), past the signed range once the header is
  // added (0x7FFFFFF0 + 44), and one byte above 64 MiB (0x4000001).
  struct Case {
    u32 headerSize;
    u32 bodySize;
  } cases[] = {{28, 0}, {30, 0}, {132, 0}, {46, 0}, {44, 0x80000000u}, {44, 0x7FFFFFF0u}, {44, 0x4000001u}};
  for (const Case &each : cases) {
    Link link;
    OutputCapture capture;
    std::string bytes;
    put32(&bytes, each.headerSize);
    put32(&bytes, each.bodySize);
    bytes += std::string(40, '\0');
    // The three parts make 48 + 48 + 52 = 148 bytes and go out in a single write, so nothing is
    // written after the transport has closed. Only "ok" may be recorded: the frame before the bad
    // header counts, the one behind it does not.
    link.feed(frame(44, "ok") + bytes + frame(44, "never"), 4096);
    EXPECT_EQ(link.recorder.bodies.size(), 1u) << each.headerSize << "/" << each.bodySize;
    EXPECT_FALSE(link.transport->isConnected());
    EXPECT_EQ(link.transport->error().code, STP_ERR_SOCKET);
    EXPECT_STREQ(link.transport->error().message, "[handleRead]: remote host sent invalid packet");
    EXPECT_NE(capture.joined().find("invalid packet"), std::string::npos);
  }
}

TEST(STPTransportInput, PeerClosingMidFrameIsCodeFive) {
  std::string whole = frame(44, "payload!");
  // The frame is 52 bytes, so the cuts run from 0 to 51: closing before a byte was sent, inside
  // the header, right after it, and inside the body. The full frame is left out because it would
  // be delivered.
  for (size_t cut = 0; cut < whole.size(); cut++) {
    Link link;
    link.feed(whole.substr(0, cut), 4096);
    close(link.peer);
    link.peer = -1;
    STPError error;
    // feed stopped while the peer was still open, so it takes this further read to meet the end of
    // the stream.
    link.transport->handleRead(&error);
    EXPECT_EQ(error.code, STP_ERR_PEER_CLOSED) << cut;
    EXPECT_STREQ(error.message, "[handleRead]: peer has closed connection");
    EXPECT_TRUE(link.transport->isDisconnected());
    EXPECT_TRUE(link.recorder.bodies.empty());
  }
}

TEST(STPTransportInput, LargeFrameGrowsTheInputAndShrinksItAfterwards) {
  Link link;
  std::string big = frame(44, std::string(5000000, 'z'));
  // The frame is larger than a socket buffer normally holds, so one thread writes while the test
  // thread reads. A full buffer makes the non-blocking write fail, and the writer tries again
  // after a millisecond.
  std::thread writer([&] {
    size_t at = 0;
    while (at < big.size()) {
      ssize_t n = write(link.peer, big.data() + at, big.size() - at);
      if (n > 0) {
        at += (size_t)n;
      } else {
        usleep(1000);
      }
    }
  });
  while (link.recorder.bodies.empty() && link.transport->isConnected()) {
    STPTransport::serviceOnce(link.transport, 1000, nullptr);
  }
  // Joined before the first ASSERT: returning from the test with a joinable thread would end the
  // whole process.
  writer.join();
  ASSERT_EQ(link.recorder.bodies.size(), 1u);
  EXPECT_EQ(link.recorder.bodies[0].size(), 5000000u);
  // 0x400080 is 4194432, less than the 5000044 bytes of the frame. The storage must have been
  // larger to take the frame in, so this value also shows that it shrank afterwards.
  EXPECT_EQ(link.transport->inputCapacity(), 0x400080);
}

// A frame with the header words that decide where it goes.
std::string routed_frame(u32 type, u32 answered, u32 flags, const std::string &body) {
  std::string bytes;
  for (u32 word : {44u, (u32)body.size(), 2u, 1u, 7u, answered, type, 0u, flags, 0x10001u, 1u}) put32(&bytes, word);
  bytes += body;
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

// Takes what the nested-wait rules let through, and holds the rest.
class Holder : public ResponseListener {
 public:
  explicit Holder(STPTransport *transport) : transport_(transport) {}
  // Returning false leaves the message with the transport, which is how the held messages pile up
  // in the test below.
  bool handleMessage(STPMessage *message, bool) override { return transport_->mayDeliverNow(message); }
  const char *groupName() override { return "test"; }
  const char *messageName(STPMessage *) override { return nullptr; }

 private:
  STPTransport *transport_;
};

// What a peer sends that nobody asked for is kept up to a bound; passing it
// closes that one connection with a text that says which bound, and every
// other connection goes on.
TEST(STPTransportBounds, PassingABoundClosesTheOneConnection) {
  // 48 MiB bodies reach the bounds in a few frames: two make 96 and a third 144, past 128; five
  // make 240 and a sixth 288, past 256.
  const std::string large(48u << 20, 'x');
  struct Case {
    const char *what;
    std::string frame;
    int allowed;
    const char *text;
  } cases[] = {
      {"messages without a listener", routed_frame(14, 0, 0, large), 2,
       "[handleRead]: messages without a listener above 128 MiB"},
      {"replies nobody awaits", routed_frame(STP_MSG_REPLY, 99, 0, large), 2,
       "[handleRead]: replies nobody awaits above 128 MiB"},
      {"held messages", routed_frame(15, 0, STP_FLAG_HOLD_IN_NESTED_WAIT, large), 5,
       "[handleRead]: held messages above 256 MiB"},
      {"sync frames", routed_frame(STP_MSG_SYNC, 0, 0, ""), 1024,
       "[handleRead]: more than 1024 sync frames nobody waited for"},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.what);
    OutputCapture capture;
    Link link;
    Link other;
    Holder holder(link.transport);
    // Holder takes over type 15 from the recorder, which would otherwise accept the messages and
    // leave nothing held. Type 14 has no listener in either case.
    link.transport->addListener(2, 1, &holder, 15);
    link.transport->removeListener(&link.recorder);
    // Has to live through the whole pass: messages flagged to be held in a nested wait stay back
    // only while such a wait is on.
    STPDepthGuard inWait(true);
    // The allowed number must leave the connection open and one more must close it, so the bound
    // is checked from both sides.
    for (int i = 0; i < each.allowed; i++) link.feed(each.frame, 65536);
    ASSERT_TRUE(link.transport->isConnected());
    link.feed(each.frame, 65536);
    EXPECT_FALSE(link.transport->isConnected());
    EXPECT_EQ(link.transport->error().code, STP_ERR_SOCKET);
    EXPECT_STREQ(link.transport->error().message, each.text);
    EXPECT_NE(capture.joined().find(each.text), std::string::npos);
    // Closing also has to empty the four stores; otherwise the memory would stay taken after the
    // connection is gone.
    EXPECT_EQ(link.transport->pendingCount() + link.transport->unclaimedCount() + link.transport->responseCount() +
                  link.transport->syncCount(),
              0u);
    other.feed(frame(44, "still here"), 4096);
    EXPECT_EQ(other.recorder.bodies, std::vector<std::string>({"still here"}));
    link.transport->removeListener(&holder);
  }
}

// Whoever hears of a bound passed finds the connection closed already: a
// warning sent on to that same peer must not wait for it.
STPTransport *bound_watched = nullptr;
// The hook is a plain function and cannot carry state of its own, so its findings go into these
// variables, which the test resets for each case.
int bound_warnings = 0;
bool connected_when_warned = false;
void note_bound_warning(int, const char *, va_list) {
  bound_warnings++;
  // The flag stays set once a warning arrived on an open connection; a later warning cannot clear
  // it.
  connected_when_warned = connected_when_warned || bound_watched->isConnected();
}

// A peer that sends calls and never reads the answers: the queue holds one
// large answer whole and at most 16 MiB besides it, then the connection
// closes. Some of the bytes may rest in the socket's own buffer.
TEST(STPTransportBounds, OutputQueueOfAPeerThatNeverReads) {
  const u32 kSmall = 4096;
  // Bytes the kernel accepts leave the queue and no longer count towards its limit, so somewhat
  // more than the limit can be taken before the refusal.
  const u64 kSocketSlack = 4u << 20;
  struct Case {
    const char *what;
    u32 largeFirst;
  };
  const Case cases[] = {
      {"small answers only", 0},
      {"a large answer, then small ones", 48u << 20},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.what);
    ScopedHook hook(gen_output_hook, note_bound_warning);
    Link link;
    bound_watched = link.transport;
    bound_warnings = 0;
    connected_when_warned = false;
    if (each.largeFirst > 0) {
      std::string large = frame(44, std::string(each.largeFirst, 'l'));
      STPMessage *message = STPMessage::fromBytes(large.data(), 44, each.largeFirst);
      // The message stays the caller's and is deleted right after the call, so the queue cannot
      // depend on it. This large one is not added to the accepted total below.
      EXPECT_NE(link.transport->enqueueMessage(message), 0u);
      delete message;
    }
    std::string small = frame(44, std::string(kSmall, 's'));
    u64 accepted = 0;
    i32 largestCapacity = 0;
    // The addition also runs after the refused frame, so the total includes one frame of 4096 + 44
    // = 4140 bytes that was not taken.
    for (bool taken = true; taken; accepted += small.size()) {
      // Ends the test if no refusal comes, instead of letting the queue grow on.
      ASSERT_LT(accepted, 64u << 20);
      STPMessage *message = STPMessage::fromBytes(small.data(), 44, kSmall);
      taken = link.transport->enqueueMessage(message) != 0;
      delete message;
      largestCapacity = std::max(largestCapacity, link.transport->outputCapacity());
    }
    EXPECT_GE(accepted, (u64)STPTransport::kOutputLimit - small.size());
    EXPECT_LE(accepted, (u64)STPTransport::kOutputLimit + kSocketSlack);
    // Allows storage of up to twice the queued bytes, the room that growing by doubling needs.
    EXPECT_LE((u64)largestCapacity, 2 * ((u64)STPTransport::kOutputLimit + each.largeFirst) + kSocketSlack);
    EXPECT_FALSE(link.transport->isConnected());
    EXPECT_EQ(link.transport->error().code, STP_ERR_SOCKET);
    EXPECT_STREQ(link.transport->error().message,
                 "[enqueueMessage]: output queue above 16 MiB besides its largest message; the peer does not read");
    EXPECT_EQ(bound_warnings, 1);
    EXPECT_FALSE(connected_when_warned);
  }
}

TEST(STPTransportOutput, SequencesFramesAndRefusals) {
  Link link;
  STPMessage *empty = STPMessage::create(1, 2, 15, 3, 0, 2, 0, 1);
  // The first frame on a connection is number 2, and a return of 0 stands for a refusal.
  EXPECT_EQ(link.transport->enqueueMessage(empty), 2u);
  delete empty;
  // Enqueueing a small message only stores it; this call moves the bytes to the socket, where
  // drain finds them.
  link.transport->handleWrite(nullptr);
  std::string out = link.drain();
  ASSERT_EQ(out.size(), 48u);
  // Header size 44, body size 4: the terminating zero word.
  EXPECT_EQ(out.substr(0, 8), std::string("\x2c\0\0\0\x04\0\0\0", 8));
  EXPECT_EQ(out.substr(16, 4), std::string("\x02\0\0\0", 4));

  // The third argument is the type, and type 0 is refused before anything is queued.
  STPMessage *invalid = STPMessage::create(1, 2, 0, 3, 0, 2, 0, 1);
  EXPECT_EQ(link.transport->enqueueMessage(invalid), 0u);
  EXPECT_EQ(link.transport->error().code, STP_ERR_USAGE);
  EXPECT_STREQ(link.transport->error().message, "[enqueueMessage]: invalid message header");
  EXPECT_EQ(link.transport->outputLength(), 0);
  delete invalid;

  // Numbering starts over on a new connection.
  link.transport->disconnect(nullptr);
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
  link.transport->bindFD(fds[0], nullptr);
  close(link.peer);
  // The Link now owns the new end, so its destructor closes this one and not the old descriptor.
  link.peer = fds[1];
  STPMessage *again = STPMessage::create(1, 2, 15, 3, 0, 2, 0, 1);
  EXPECT_EQ(link.transport->enqueueMessage(again), 2u);
  delete again;
}

// Each message is 44 bytes of header, 250 words and the terminating zero word: 44 + 1000 + 4 =
// 1048. After 62 messages the queue holds 64976 bytes, and the 63rd brings it to 66024, past
// 65536. handleWrite is not called here, so a queue shorter than what went in shows that
// enqueueMessage itself wrote.
TEST(STPTransportOutput, QueueAboveSixtyFourKiBIsWrittenAtOnce) {
  Link link;
  u32 queued = 0;
  while (link.transport->outputLength() == (i32)queued) {
    STPMessage *message = STPMessage::create(1, 2, 15, 3, 0, 2, 0, 1);
    for (int i = 0; i < 250; i++) message->buffer().putU32(0xABCDEF01);
    link.transport->enqueueMessage(message);
    queued += 1048;
    delete message;
    // Stops the loop after a few more messages if the queue is never written.
    ASSERT_LT(queued, 70000u);
  }
  EXPECT_GT(queued, 65536u);
  EXPECT_LT(link.transport->outputLength(), (i32)queued);
  EXPECT_FALSE(link.drain().empty());
}

TEST(STPTransportOutput, WritingToAClosedPeerIsAnErrorNotASignal) {
  Link link;
  close(link.peer);
  link.peer = -1;
  STPMessage *message = STPMessage::create(1, 2, 15, 3, 0, 2, 0, 1);
  // The transport has not read since the peer closed, so it still thinks itself connected and
  // queues the message; the failure shows only on writing. An unhandled SIGPIPE would end the test
  // process there.
  link.transport->enqueueMessage(message);
  delete message;
  STPError error;
  link.transport->handleWrite(&error);
  EXPECT_EQ(error.code, STP_ERR_SOCKET);
  EXPECT_TRUE(link.transport->isDisconnected());
}

// A send after the peer went away fails at once and queues nothing: no frame
// of the old connection may reach whatever the transport is bound to next.
TEST(STPTransportOutput, SendsOnAClosedConnectionFailAndQueueNothing) {
  struct Case {
    const char *what;
    bool wait;
  } cases[] = {{"queued", false}, {"sent and waited for", true}};
  for (const Case &each : cases) {
    Link link;
    close(link.peer);
    link.peer = -1;
    // Lets the transport notice the close before the send, unlike the test above, where the write
    // finds it.
    link.transport->handleRead(nullptr);
    ASSERT_TRUE(link.transport->isDisconnected()) << each.what;
    STPMessage *message = STPMessage::create(1, 2, 15, 3, 0, 2, 0, 1);
    STPError error;
    u32 sequence = each.wait ? link.transport->sendMessage(message, nullptr, &error)
                             : link.transport->enqueueMessage(message);
    delete message;
    EXPECT_EQ(sequence, 0u) << each.what;
    EXPECT_EQ(link.transport->error().code, STP_ERR_PEER_CLOSED) << each.what;
    EXPECT_STREQ(link.transport->error().message, "[enqueueMessage]: physical connection is down") << each.what;
    EXPECT_EQ(link.transport->outputLength(), 0) << each.what;
    // The next connection starts with its own first frame.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    link.transport->bindFD(fds[0], nullptr);
    link.peer = fds[1];
    STPMessage *next = STPMessage::create(1, 2, 15, 4, 0, 2, 0, 1);
    // Number 2 again: the failed send used up no number on the new connection.
    EXPECT_EQ(link.transport->enqueueMessage(next), 2u) << each.what;
    delete next;
    link.transport->handleWrite(nullptr);
    std::string out = link.drain();
    ASSERT_EQ(out.size(), 48u) << each.what;
    // Offset 28 holds the fourth argument of create, 4 here and 3 in the failed message. Together
    // with the length of exactly one frame, it shows that the old message did not slip through.
    EXPECT_EQ(out.substr(28, 4), std::string("\x04\0\0\0", 4)) << each.what;
  }
}

TEST(STPTransportStates, ListenAcceptAndRefusals) {
  STPTransport *server = new STPTransport(32768);
  STPTransport *client = new STPTransport(32768);
  i32 port = 0;
  // A port of 0 lets the system choose a free one, which is written back for the client to use.
  int listener = STPTransport::getListenSocket(&port, nullptr, true);
  ASSERT_GT(listener, 0);
  ASSERT_TRUE(server->startListenOnFD(listener, nullptr));
  STPError error;
  // Refused because of the transport's state, so it does not matter that 99 is no socket of this
  // test.
  EXPECT_FALSE(server->bindFD(99, &error));
  EXPECT_EQ(error.code, STP_ERR_USAGE);
  EXPECT_STREQ(error.message, "[bindFD]: Already listening");
  // Succeeds before the server accepts, since the system completes connections to a listening
  // socket on its own. That is why one thread can play both sides.
  ASSERT_TRUE(client->connect("127.0.0.1", port, &error)) << error.message;
  EXPECT_FALSE(client->connect("127.0.0.1", port, &error));
  EXPECT_STREQ(error.message, "[connect]: Already connected");
  // Readiness of the listening socket only marks a client as waiting.
  while (!server->isConnected()) {
    STPTransport::serviceOnce(server, 1000, nullptr);
    server->tryAccept(true, nullptr);
  }
  EXPECT_FALSE(server->isListening());
  EXPECT_STREQ(server->peerAddress(), "127.0.0.1");
  STPTransport *refused = new STPTransport(32768);
  // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any normal
  // resolver.
  EXPECT_FALSE(refused->connect("no-such-host.invalid", port, &error));
  EXPECT_STREQ(error.message, "[connectToServer]: Unable to resolve host");
  refused->release();
  server->release();
  client->release();
}

// Connects to the port once something listens there, writes the bytes and
// closes. Runs on its own thread, so it uses no transport.
void connect_and_write(i32 port, std::string bytes) {
  int code, socket = -1;
  // The thread may start before the server listens, so a refused connection is tried again: 3000
  // times with 10 ms between, about 30 seconds of waiting.
  for (int i = 0; i < 3000 && socket < 0; i++) {
    socket = plat_sock_connect("127.0.0.1", port, &code);
    if (socket < 0) usleep(10000);
  }
  if (socket < 0) return;
  // A send may take only part of the bytes, so the position moves by what was sent. A full socket
  // buffer is tried again, any other error gives up.
  for (size_t done = 0; done < bytes.size();) {
    long sent = plat_sock_send(socket, bytes.data() + done, bytes.size() - done, &code);
    if (sent < 0 && code != PLAT_SOCK_WOULDBLOCK) break;
    if (sent > 0) done += (size_t)sent;
  }
  plat_sock_close(socket, &code);
}

// A port that was free a moment ago.
i32 free_port() {
  i32 port = 0;
  int socket = STPTransport::getListenSocket(&port, nullptr, true);
  // closeListenSocket needs a transport to be called on, though this one never listened on the
  // socket it closes.
  STPTransport *owner = new STPTransport(32768);
  owner->closeListenSocket(socket, nullptr);
  owner->release();
  return port;
}

TEST(STPTransportStates, ServingLoopTakesOneClientUntilItCloses) {
  i32 port = free_port();
  ASSERT_GT(port, 0);
  std::thread client(connect_and_write, port, frame(44, "one") + frame(44, "two"));
  // Connected from the start, for the refusal checked at the end.
  Link idle;
  STPTransport *server = new STPTransport(32768);
  Recorder recorder;
  server->addListener(2, 1, &recorder, 15);
  STPError error;
  // Blocks until the client has come and gone, so the client has to run on another thread.
  server->serve(port, &error);
  client.join();
  EXPECT_EQ(recorder.bodies, std::vector<std::string>({"one", "two"}));
  EXPECT_EQ(error.code, STP_ERR_PEER_CLOSED);
  EXPECT_STREQ(error.message, "[handleRead]: peer has closed connection");
  EXPECT_TRUE(server->isDisconnected());
  server->removeListener(&recorder);
  server->release();
  // A connected transport is refused at once.
  idle.transport->serve(port, &error);
  EXPECT_EQ(error.code, STP_ERR_USAGE);
  EXPECT_STREQ(error.message, "[listen]: Already connected");
}

// With standard input closed, the next socket is descriptor 0, which is a
// socket like any other.
TEST(STPTransportStates, DescriptorZeroIsASocket) {
  // Keeps the real standard input reachable, so it can be put back at the end. A new descriptor
  // gets the lowest free number, and closing 0 therefore hands 0 to the next socket.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  STPError error;
  i32 port = 0;
  int listener = STPTransport::getListenSocket(&port, &error, true);
  EXPECT_EQ(listener, 0);
  EXPECT_EQ(error.code, STP_ERR_NONE);
  EXPECT_GT(port, 0);
  // The listener moves off 0, so that the connecting socket takes it.
  int moved = dup(listener);
  close(listener);
  STPTransport *client = new STPTransport(32768);
  EXPECT_TRUE(client->connect("127.0.0.1", port, &error)) << error.message;
  EXPECT_EQ(client->getSocket(), 0);
  // The duplicate still refers to the same listening socket, so closing descriptor 0 did not end
  // the listening.
  int accepted = STPTransport::acceptClient(moved, true, nullptr);
  EXPECT_GE(accepted, 0);
  close(accepted);
  client->release();
  // Getting 0 once more shows that releasing the client closed descriptor 0 and did not take it
  // for "no socket".
  EXPECT_EQ(STPTransport::getListenSocket(&port, &error, true), 0);
  close(0);
  dup2(saved, 0);
  close(saved);
}

TEST(STPTransportStates, ClosingTheOwnListeningSocketEndsListening) {
  STPTransport *server = new STPTransport(32768);
  i32 port = 0;
  int listener = STPTransport::getListenSocket(&port, nullptr, true);
  ASSERT_TRUE(server->startListenOnFD(listener, nullptr));
  STPError error;
  // An old error is planted to show that a successful call clears what the caller passes in.
  error.set(STP_ERR_SOCKET, "stale");
  // This is the transport's own socket, so closing it must also reset the transport's state, not
  // just the descriptor.
  server->closeListenSocket(listener, &error);
  EXPECT_EQ(error.code, STP_ERR_NONE);
  EXPECT_TRUE(server->isDisconnected());
  EXPECT_EQ(server->getSocket(), -1);
  STPTransport *client = new STPTransport(32768);
  EXPECT_FALSE(client->connect("127.0.0.1", port, &error));
  EXPECT_STREQ(error.message, "[ConnectToServer]: connection refused");
  client->release();
  server->release();
}

TEST(STPTransportRegistry, IdsInOrderOfConstructionAndGoneWithTheTransport) {
  std::vector<STPTransport *> made;
  for (int i = 0; i < 3; i++) made.push_back(new STPTransport(32768));
  EXPECT_EQ(made[1]->registryId(), made[0]->registryId() + 1);
  EXPECT_EQ(made[2]->registryId(), made[1]->registryId() + 1);
  for (STPTransport *transport : made) EXPECT_EQ(STPTransport::findRegistered(transport->registryId()), transport);
  std::vector<STPTransport *> live = STPTransport::liveTransports();
  // Live transports are listed in order of construction. Only the last three are compared, as
  // others may have been made earlier in the process.
  EXPECT_EQ(std::vector<STPTransport *>(live.end() - 3, live.end()), made);
  // The middle one was the last looked up: the cache must not outlive it.
  u32 gone = made[1]->registryId();
  EXPECT_EQ(STPTransport::findRegistered(gone), made[1]);
  made[1]->release();
  EXPECT_EQ(STPTransport::findRegistered(gone), nullptr);
  live = STPTransport::liveTransports();
  EXPECT_EQ(std::count(live.begin(), live.end(), made[1]), 0);
  EXPECT_EQ(std::vector<STPTransport *>(live.end() - 2, live.end()), std::vector<STPTransport *>({made[0], made[2]}));
  // A new transport never takes an id that was given before.
  STPTransport *later = new STPTransport(32768);
  // The new object may get the memory of the released one, so an id, unlike a pointer, still tells
  // the two apart.
  EXPECT_GT(later->registryId(), made[2]->registryId());
  EXPECT_EQ(STPTransport::findRegistered(gone), nullptr);
  EXPECT_EQ(STPTransport::findRegistered(0), nullptr);
  for (STPTransport *transport : {made[0], made[2], later}) transport->release();
}

TEST(STPTransportAddresses, DottedAddressTexts) {
  // Four numbers from 0 to 255 are required with nothing before, between or after them. Leading
  // zeros do not matter, as in "0001", and a number too big for 32 bits must be refused as well.
  struct Case {
    const char *text;
    bool dotted;
  } cases[] = {
      {"10.0.0.1", true},     {"255.255.255.255", true}, {"0001.2.3.4", true},  {"256.1.1.1", false},
      {"1.2.3.", false},      {"1.2.3", false},          {"1.2.3.4.5", false},  {".1.2.3", false},
      {"1..2.3", false},      {"1.2.3.4a", false},       {"host.example", false}, {"", false},
      {"99999999999.1.1.1", false},
  };
  for (const Case &each : cases) EXPECT_EQ(stp_is_dotted_ipv4(each.text), each.dotted) << each.text;
}

// What other hosts should be told for this machine, found without the
// transport: the fully qualified name resolved, unless that is dotted or
// unknown.
std::string own_host_address() {
  const char *name = gen_getfqdn(true);
  if (name == nullptr || name[0] == 0 || stp_is_dotted_ipv4(name)) return "127.0.0.1";
  addrinfo hints = {};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &((sockaddr_in *)found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

TEST(STPTransportAddresses, LoopbackPeerIsGivenAsThisHostsAddress) {
  STPTransport *server = new STPTransport(32768);
  STPTransport *client = new STPTransport(32768);
  // Without a connection there is no peer, and the answer is a null pointer rather than an empty
  // text.
  EXPECT_EQ(client->peerHostAddress(false), nullptr);
  i32 port = 0;
  ASSERT_TRUE(server->startListenOnFD(STPTransport::getListenSocket(&port, nullptr, true), nullptr));
  ASSERT_TRUE(client->connect("127.0.0.1", port, nullptr));
  // Also stops when the server reports an error, which would otherwise leave the loop running for
  // good.
  while (!server->isConnected() && server->error().code == STP_ERR_NONE) {
    STPTransport::serviceOnce(server, 1000, nullptr);
    server->tryAccept(true, nullptr);
  }
  ASSERT_STREQ(server->peerAddress(), "127.0.0.1");
  std::string expected = own_host_address();
  EXPECT_EQ(std::string(server->peerHostAddress(false)), expected);
  EXPECT_EQ(std::string(server->peerHostAddress(true)), expected);
  // The peer's own address is left alone.
  EXPECT_STREQ(server->peerAddress(), "127.0.0.1");
  server->disconnect(nullptr);
  EXPECT_EQ(server->peerHostAddress(true), nullptr);
  server->release();
  client->release();
  // A local stream socket has no address to give.
  Link link;
  // The socket pair is connected, so null here comes from the kind of socket and not from a
  // missing connection.
  EXPECT_EQ(link.transport->peerHostAddress(false), nullptr);
}

TEST(STPTransportStates, DisconnectClosesAListener) {
  STPTransport *server = new STPTransport(32768);
  i32 port = 0;
  int listener = STPTransport::getListenSocket(&port, nullptr, true);
  ASSERT_GT(listener, 0);
  ASSERT_TRUE(server->startListenOnFD(listener, nullptr));
  server->disconnect(nullptr);
  EXPECT_FALSE(server->isListening());
  EXPECT_TRUE(server->isDisconnected());
  // The port is free again: nothing accepts there, and it can be taken anew.
  STPTransport *client = new STPTransport(32768);
  STPError error;
  EXPECT_FALSE(client->connect("127.0.0.1", port, &error));
  // This form takes the port by value and asks for exactly that one, instead of having one chosen.
  int again = STPTransport::getListenSocket(port, nullptr, true);
  EXPECT_GT(again, 0);
  ASSERT_TRUE(server->startListenOnFD(again, nullptr));
  client->release();
  server->release();
}

TEST(STPSocketListenerLoop, TheEventLoopReadsFramesAndNoticesTheClose) {
  Link link;
  IdleNotifier *loop = IdleNotifier::instance();
  STPSocketListener *listener = new STPSocketListener(link.transport);
  // The listener holds a reference of its own beside the Link's, so the transport stays alive as
  // long as the event loop may call it.
  EXPECT_EQ(link.transport->getRefCount(), 2);
  std::string frames = frame(44, "one") + frame(44, "two");
  ASSERT_EQ(write(link.peer, frames.data(), frames.size()), (ssize_t)frames.size());
  // The number of rounds is limited, so frames that never arrive fail the test instead of hanging
  // it.
  for (int i = 0; i < 100 && link.recorder.bodies.size() < 2; i++) loop->wait(100, true, false);
  EXPECT_EQ(link.recorder.bodies, std::vector<std::string>({"one", "two"}));
  close(link.peer);
  link.peer = -1;
  for (int i = 0; i < 100 && !link.transport->isDisconnected(); i++) loop->wait(100, true, false);
  EXPECT_EQ(link.transport->error().code, STP_ERR_PEER_CLOSED);
  // Deleting the listener gives its reference back, which leaves the Link's as the only one.
  delete listener;
  EXPECT_EQ(link.transport->getRefCount(), 1);
}

}  // namespace
