// The bounds of a connection that carries the channels of several peers, as
// the router's connection carries the service connections it relays: a
// channel that passes a bound is cut off alone, and the connection, its
// other channels and other connections go on; the router's own channel
// passing the same bound closes the connection.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_tick_clock.h"
#include "output_capture.h"
#include "stp_dispatch.h"
#include "stp_specclass.h"
#include "stp_transport.h"

namespace {

struct Channel {
  u32 sender;
  u32 receiver;
};

// The router's own channel, and the relayed ones: sender 10 + i, receiver
// 20 + i, which the owner can cut off alone.
const Channel kOwn = {1, 2};
Channel relayed(u32 i) { return {10 + i, 20 + i}; }

class Owner : public STPChannelOwner {
 public:
  bool canCut(u32 senderRN, u32 receiverRN) override { return senderRN >= 10 && receiverRN == senderRN + 10; }
  void cut(u32 senderRN, u32 receiverRN, const char *text) override {
    cuts.push_back(std::to_string(senderRN) + "-" + std::to_string(receiverRN) + ": " + text);
  }
  std::vector<std::string> cuts;
};

// Takes what the nested-wait rules let through, as an STPSpecClass does, and
// records the ids.
class Taker : public ResponseListener {
 public:
  Taker(STPTransport *transport, Channel channel) : transport_(transport) {
    transport_->addListener(channel.sender, channel.receiver, this, STP_MSG_BINARY);
  }
  ~Taker() override { transport_->removeListener(this); }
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

// An STPSpecClass with no fields and no messages: every message a NEGOTIATE
// lists is unknown to it.
const STPSpec bare_spec = {"Bare", "client", "1", 0, 0, nullptr, 0, nullptr, 0, nullptr};
class Bare : public STPSpecClass {
 public:
  Bare() : STPSpecClass(bare_spec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

// A frame as the peer writes it, padding included.
std::string frame(Channel channel, u32 type, u32 id, u32 flags, const std::string &body, u32 answered = 0) {
  u32 header[11] = {44, (u32)body.size(), channel.sender, channel.receiver, 2, answered, type, id, flags, 0x10001, 1};
  std::string bytes((const char *)header, sizeof header);
  bytes += body;
  bytes.append((4 - bytes.size() % 4) % 4, '\0');
  return bytes;
}

// A transport on one end of a socket pair; the test is the peer.
struct Link {
  STPTransport *transport = new STPTransport(32768);
  int peer = -1;
  Link() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    transport->bindFD(fds[0], nullptr);
    peer = fds[1];
  }
  ~Link() {
    transport->release();
    close(peer);
  }
  // Writes the bytes, the transport serviced as they go, until all are
  // written or the connection closed; then lets it read what is left.
  void feed(const std::string &bytes) {
    size_t written = 0;
    for (int idle = 0; idle < 1000 && written < bytes.size() && transport->isConnected();) {
      ssize_t n = write(peer, bytes.data() + written, std::min(bytes.size() - written, (size_t)1 << 20));
      if (n > 0) {
        written += (size_t)n;
        idle = 0;
      } else {
        idle++;
      }
      STPTransport::serviceOnce(transport, 0, nullptr);
    }
    for (int i = 0; i < 8 && transport->isConnected(); i++) STPTransport::serviceOnce(transport, 0, nullptr);
  }
  // Everything the transport wrote, read whole.
  std::string drain() {
    std::string read;
    char buffer[65536];
    for (int idle = 0; idle < 100 && transport->isConnected();) {
      transport->handleWrite(nullptr);
      ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n > 0) {
        read.append(buffer, (size_t)n);
        idle = 0;
      } else if (!transport->hasQueuedOutput()) {
        break;
      } else {
        idle++;
      }
    }
    return read;
  }
};

// The frames of a stream; false when it does not end at a frame's end.
bool frames_of(const std::string &stream, std::vector<Channel> *channels) {
  size_t at = 0;
  while (at + 16 <= stream.size()) {
    u32 words[4];
    memcpy(words, stream.data() + at, sizeof words);
    channels->push_back({words[2], words[3]});
    at += (size_t)stp_frame_length(words[0], words[1]);
  }
  return at == stream.size();
}

std::string body(size_t bytes) { return std::string(bytes, 'b'); }

// Held for later while the wait lasts: the culprit alone past its share, or
// the router's own channel, which has none, past the whole bound.
void pass_held_share(Link &link, Channel culprit) {
  STPDepthGuard inWait(true);
  std::string held = frame(culprit, STP_MSG_BINARY, 5, STP_FLAG_HOLD_IN_NESTED_WAIT, body(1 << 20));
  for (int i = 0; i < 260 && link.transport->isConnected() && !link.transport->isCut(culprit.sender, culprit.receiver);
       i++)
    link.feed(held);
}

// Four relayed channels hold 50 MiB each, below their share; the culprit
// holds the most when the total passes its bound. What the others held is
// theirs once the wait ends.
void pass_held_total(Link &link, Channel culprit) {
  std::vector<std::unique_ptr<Taker>> others;
  for (u32 i = 2; i < 6; i++) others.emplace_back(new Taker(link.transport, relayed(i)));
  {
    STPDepthGuard inWait(true);
    std::string chunk = body(1 << 20);
    for (u32 i = 2; i < 6; i++)
      for (int k = 0; k < 50; k++)
        link.feed(frame(relayed(i), STP_MSG_BINARY, 5, STP_FLAG_HOLD_IN_NESTED_WAIT, chunk));
    std::string held = frame(culprit, STP_MSG_BINARY, 5, STP_FLAG_HOLD_IN_NESTED_WAIT, chunk);
    for (int i = 0;
         i < 60 && link.transport->isConnected() && !link.transport->isCut(culprit.sender, culprit.receiver); i++)
      link.feed(held);
  }
  link.feed("");
  if (!link.transport->isConnected()) return;
  for (const auto &taker : others) EXPECT_EQ(taker->taken.size(), 50u);
}

// Messages of a type nobody listens for.
void pass_unclaimed(Link &link, Channel culprit) {
  link.feed(frame(relayed(2), 3, 0, 0, body(1 << 20)));
  for (int i = 0; i < 3; i++) link.feed(frame(culprit, 3, 0, 0, body(48u << 20)));
}

void pass_replies(Link &link, Channel culprit) {
  for (u32 i = 0; i < 3; i++) link.feed(frame(culprit, STP_MSG_REPLY, STP_MSG_REPLY, 0, body(48u << 20), 900000 + i));
}

void pass_syncs(Link &link, Channel culprit) {
  std::string syncs;
  for (int i = 0; i < 1025; i++) syncs += frame(culprit, STP_MSG_SYNC, 0, 0, "");
  link.feed(syncs);
}

void pass_negotiate(Link &link, Channel culprit) {
  Bare *bare = new Bare();
  bare->attach(link.transport, culprit.receiver, culprit.sender, 0);
  std::string names = "name:x msgs:(0x10001 )[ ";
  char entry[64];
  for (u32 i = 0; i < 65537; i++) {
    snprintf(entry, sizeof entry, "{ id:0x%x name:N%06u flags:0x2  } ", i, i);
    names += entry;
  }
  names += " ] ";
  link.feed(frame(culprit, STP_MSG_CONTROL, CTL_MID_NEGOTIATE, STP_FLAG_NO_RESPONSE, names + std::string(4, '\0')));
  bare->release();
}

// The peer reads nothing; another channel has an answer queued too. The
// culprit's answers that were queued.
int pass_output(Link &link, Channel culprit) {
  std::string payload = body(1 << 20);
  auto answer = [&](Channel to) {
    STPMessage *message = link.transport->newMessage(to.receiver, to.sender, STP_MSG_BINARY, 0, STP_FLAG_NO_RESPONSE);
    message->buffer().putArray(payload.data(), (u32)payload.size(), 1);
    u32 sequence = link.transport->enqueueMessage(message);
    delete message;
    return sequence;
  };
  answer(relayed(1));
  int queued = 0;
  while (queued < 40 && answer(culprit) != 0) queued++;
  return queued;
}

const char *const kOutputText =
    "[enqueueMessage]: output queue above 16 MiB besides its largest message; the peer does not read";

struct Row {
  const char *name;
  const char *bound;
  std::function<void(Link &, Channel)> pass;
  const char *text;
  // What closes the connection when the router's own channel passes it, where
  // that is another bound.
  const char *ownText = nullptr;
} rows[] = {
    {"HeldShare", "held, one channel's share", pass_held_share, "[handleRead]: held messages of one channel above 64 MiB",
     "[handleRead]: held messages above 256 MiB"},
    {"HeldTotal", "held, the connection's total", pass_held_total, "[handleRead]: held messages above 256 MiB"},
    {"Unclaimed", "messages without a listener", pass_unclaimed, "[handleRead]: messages without a listener above 128 MiB"},
    {"Replies", "replies nobody awaits", pass_replies, "[handleRead]: replies nobody awaits above 128 MiB"},
    {"Syncs", "sync frames", pass_syncs, "[handleRead]: more than 1024 sync frames nobody waited for"},
    {"Negotiate", "unknown messages in a NEGOTIATE", pass_negotiate,
     "[handleNegotiate]: more than 65536 unknown messages in a NEGOTIATE"},
    {"Output", "output queue", [](Link &link, Channel culprit) { pass_output(link, culprit); }, kOutputText},
};

std::string cut_text(Channel channel, const char *text) {
  return std::to_string(channel.sender) + "-" + std::to_string(channel.receiver) + ": " + text;
}

// A relayed channel that passes the bound is cut off alone: what it kept and
// what it sends afterwards are dropped, while another relayed channel, the
// router's own and another connection are still served. The router's own
// channel passing it closes the connection, as on a connection that carries
// one peer.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class STPBounds : public ::testing::TestWithParam<Row> {};

TEST_P(STPBounds, ARelayedChannelPassingItIsCutOffAloneTheRoutersOwnClosesTheConnection) {
  OutputCapture capture;
  // Output the peer leaves untaken must not make the connection behind
  // (and unread) on a slow machine.
  FakeTickClock clock(5000);
  const Row &row = GetParam();
  for (Channel culprit : {relayed(0), kOwn}) {
    bool own = culprit.sender == kOwn.sender;
    SCOPED_TRACE(std::string(row.bound) + (own ? ", the router's own channel" : ", a relayed channel"));
    Link shared, direct;
    Owner owner;
    shared.transport->setChannelOwner(&owner);
    Taker culpritTaker(shared.transport, culprit), otherTaker(shared.transport, relayed(1));
    Taker directTaker(direct.transport, relayed(1));
    std::unique_ptr<Taker> ownTaker(own ? nullptr : new Taker(shared.transport, kOwn));
    row.pass(shared, culprit);
    if (own) {
      EXPECT_TRUE(owner.cuts.empty());
      EXPECT_FALSE(shared.transport->isConnected());
      EXPECT_STREQ(shared.transport->error().message, row.ownText != nullptr ? row.ownText : row.text);
      continue;
    }
    EXPECT_EQ(owner.cuts, std::vector<std::string>({cut_text(culprit, row.text)}));
    ASSERT_TRUE(shared.transport->isConnected()) << shared.transport->error().message;
    EXPECT_TRUE(shared.transport->isCut(culprit.sender, culprit.receiver));
    EXPECT_EQ(shared.transport->pendingCount(), 0u);
    EXPECT_EQ(shared.transport->syncCount(), 0u);
    // The peers write after the cut: only the culprit goes unheard.
    culpritTaker.taken.clear();
    shared.feed(frame(culprit, STP_MSG_BINARY, 77, 0, "") + frame(relayed(1), STP_MSG_BINARY, 77, 0, "") +
                frame(kOwn, STP_MSG_BINARY, 77, 0, ""));
    direct.feed(frame(relayed(1), STP_MSG_BINARY, 77, 0, ""));
    EXPECT_TRUE(culpritTaker.taken.empty());
    EXPECT_EQ(otherTaker.taken, std::vector<u32>({77}));
    EXPECT_EQ(ownTaker->taken, std::vector<u32>({77}));
    EXPECT_EQ(directTaker.taken, std::vector<u32>({77}));
    EXPECT_TRUE(direct.transport->isConnected());
  }
}

// A cut channel's answers leave the output queue, except one partly
// written, so that the others' answers fit and the stream keeps its
// framing; a new listener on its RN pair (a new connection) is heard again.
INSTANTIATE_TEST_SUITE_P(EachBound, STPBounds, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

TEST(STPBoundsOutput, ACutChannelLeavesTheOutputQueueWholeFramesOnly) {
  OutputCapture capture;
  FakeTickClock clock(5000);
  Link shared;
  Owner owner;
  shared.transport->setChannelOwner(&owner);
  int queued = pass_output(shared, relayed(0));
  ASSERT_EQ(owner.cuts.size(), 1u);
  EXPECT_LT(shared.transport->outputLength(), 4 << 20);
  STPMessage *message = shared.transport->newMessage(21, 11, STP_MSG_BINARY, 0, STP_FLAG_NO_RESPONSE);
  message->buffer().putArray(body(8 << 20).data(), 8 << 20, 1);
  EXPECT_NE(shared.transport->enqueueMessage(message), 0u) << shared.transport->error().message;
  delete message;
  std::vector<Channel> channels;
  EXPECT_TRUE(frames_of(shared.drain(), &channels));
  size_t cut = (size_t)std::count_if(channels.begin(), channels.end(), [](Channel c) { return c.sender == 20; });
  EXPECT_LT(cut, (size_t)queued);
  ASSERT_FALSE(channels.empty());
  EXPECT_EQ(channels.back().sender, 21u);

  Taker again(shared.transport, relayed(0));
  EXPECT_FALSE(shared.transport->isCut(10, 20));
  shared.feed(frame(relayed(0), STP_MSG_BINARY, 78, 0, ""));
  EXPECT_EQ(again.taken, std::vector<u32>({78}));
}

// The share of the held bound is what keeps one relayed channel from
// crowding out the others; the router's own channel is held up to the
// connection's whole bound, as on a connection without an owner, and what
// it held is delivered once the wait ends.
TEST(STPBoundsHeld, TheRoutersOwnChannelIsHeldUpToTheWholeBound) {
  OutputCapture capture;
  FakeTickClock clock(5000);
  Link shared;
  Owner owner;
  shared.transport->setChannelOwner(&owner);
  Taker own(shared.transport, kOwn);
  {
    STPDepthGuard inWait(true);
    std::string held = frame(kOwn, STP_MSG_BINARY, 5, STP_FLAG_HOLD_IN_NESTED_WAIT, body(1 << 20));
    for (int i = 0; i < 100 && shared.transport->isConnected(); i++) shared.feed(held);
  }
  ASSERT_TRUE(shared.transport->isConnected()) << shared.transport->error().message;
  shared.feed("");
  EXPECT_EQ(own.taken.size(), 100u);
  EXPECT_TRUE(owner.cuts.empty());
}

// Held input counts against the channel it came from, whatever output the
// connection has waiting: a relayed channel that floods while an answer
// waits for the router does not stop the connection being read for the
// others; it is cut off once past its share.
TEST(STPBoundsHeld, ARelayedFloodWhileOutputWaitsStopsOnlyItsSender) {
  OutputCapture capture;
  FakeTickClock clock(5000);
  Link shared;
  Owner owner;
  shared.transport->setChannelOwner(&owner);
  Taker culprit(shared.transport, relayed(0)), other(shared.transport, relayed(1));
  // An answer the router has not taken yet, far below the behind bytes.
  STPMessage *answer = shared.transport->newMessage(21, 11, STP_MSG_BINARY, 0, STP_FLAG_NO_RESPONSE);
  answer->buffer().putArray(body(1 << 20).data(), 1 << 20, 1);
  ASSERT_NE(shared.transport->enqueueMessage(answer), 0u);
  delete answer;
  ASSERT_TRUE(shared.transport->hasQueuedOutput());
  STPDepthGuard inWait(true);
  std::string held = frame(relayed(0), STP_MSG_BINARY, 5, STP_FLAG_HOLD_IN_NESTED_WAIT, body(1 << 20));
  for (int i = 0; i < 70 && shared.transport->isConnected() && !shared.transport->isCut(10, 20); i++) {
    shared.feed(held);
    if (!shared.transport->mayReadNow()) break;
  }
  shared.feed(frame(relayed(1), STP_MSG_BINARY, 77, 0, ""));
  EXPECT_EQ(other.taken, std::vector<u32>({77}));
  EXPECT_TRUE(shared.transport->mayReadNow());
}

}  // namespace
