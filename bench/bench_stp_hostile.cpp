// What a hostile peer can make one STP connection cost: each input at one
// size and at twice that size, so that the ratio of the two shows whether
// the cost stays linear (near 2) or grows faster.
//
// - a NEGOTIATE whose "msgs" array holds a struct that is never closed;
// - a NEGOTIATE that lists many messages the local table lacks;
// - a flood of sync frames, which closes the connection at its bound;
// - requests held during a wait while stray replies are kept, delivered
//   when the wait ends;
// - requests held during a nested wait behind requests that stay held,
//   delivered from behind them when the nested wait ends;
// - a flood of messages nobody listens for.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "genout.h"
#include "stp_dispatch.h"
#include "stp_specclass.h"
#include "stp_transport.h"

namespace {

const char *const fields[] = {"count", "text"};
const STPMessageEntry incoming[] = {{"Notify", "", 0, STP_ENTRY_ONE_WAY}};
const STPMessageEntry outgoing[] = {{"Add", "", 0, STP_ENTRY_REPLY}, {"Post", "", 1, STP_ENTRY_ONE_WAY}};
const STPSpec spec = {"Bench", "client", "1", 0, 2, fields, 1, incoming, 2, outgoing};

class BenchClient : public STPSpecClass {
 public:
  BenchClient() : STPSpecClass(spec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

void put32(std::string *bytes, u32 value) {
  for (int i = 0; i < 4; i++) bytes->push_back((char)(value >> (8 * i)));
}

// A frame from the peer (sender 2, receiver 1) with the body and its zero
// word.
std::string frame(u32 type, u32 answered, u32 flags, u32 depth, const std::string &body) {
  std::string bytes;
  u32 size = (u32)body.size() + 4;
  for (u32 word : {44u, size, 2u, 1u, 7u, answered, type, 0u, flags, 0x20001u, depth}) put32(&bytes, word);
  bytes += body;
  bytes.append(4, '\0');
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  return bytes;
}

// A NEGOTIATE whose second struct never closes: filler items up to the size.
std::string unclosed_struct_body(size_t size) {
  std::string body = "name:x tags:(0x2 )[ count text ] msgs:(0x100000 )[ { id:0x0 name:Add flags:0x1  } { id:0x1 ";
  while (body.size() < size) body += "x:0x1 ";
  return body;
}

std::string unknown_names_body(u32 names) {
  std::string body = "name:x tags:(0x2 )[ count text ] msgs:(0x" + std::to_string(names) + " )[ ";
  char entry[64];
  for (u32 i = 0; i < names; i++) {
    snprintf(entry, sizeof entry, "{ id:0x%x name:Unknown%06u flags:0x2  } ", i, i);
    body += entry;
  }
  return body + " ] ";
}

// The warnings a hostile input earns (a bound passed, a connection closed)
// are expected: while a case runs they are counted, not printed, and the
// count per round is reported beside its time.
u64 messages_seen = 0;

void count_message(int, const char *, va_list) { messages_seen++; }

class CountedMessages {
 public:
  explicit CountedMessages(benchmark::State &state) : state_(state), saved_(gen_output_hook) {
    messages_seen = 0;
    gen_output_hook = count_message;
  }
  ~CountedMessages() {
    gen_output_hook = saved_;
    state_.counters["warnings"] = benchmark::Counter((double)messages_seen, benchmark::Counter::kAvgIterations);
  }
  CountedMessages(const CountedMessages &) = delete;
  CountedMessages &operator=(const CountedMessages &) = delete;

 private:
  benchmark::State &state_;
  gen_output_fn saved_;
};

void negotiate(benchmark::State &state, const std::string &body) {
  CountedMessages counted(state);
  BenchClient *client = new BenchClient();
  std::string bytes = frame(STP_MSG_CONTROL, 0, STP_FLAG_NO_RESPONSE, 1, body);
  for (auto _ : state) {
    // The message as the transport makes it of a received frame.
    STPMessage *message = STPMessage::fromBytesForReading(bytes.data(), 44, (u32)body.size() + 4);
    client->handleNegotiate(message);
    delete message;
  }
  benchmark::DoNotOptimize(client->extraCount());
  client->release();
  state.SetBytesProcessed((int64_t)(state.iterations() * body.size()));
}

void unclosed_struct(benchmark::State &state) { negotiate(state, unclosed_struct_body((size_t)state.range(0))); }
void unknown_names(benchmark::State &state) { negotiate(state, unknown_names_body((u32)state.range(0))); }

// Takes what the nested-wait rules let through, as a spec class does.
class Taker : public ResponseListener {
 public:
  explicit Taker(STPTransport *transport) : transport_(transport) {}
  bool handleMessage(STPMessage *message, bool) override {
    if (!transport_->mayDeliverNow(message)) return false;
    taken++;
    return true;
  }
  const char *groupName() override { return "bench"; }
  const char *messageName(STPMessage *) override { return nullptr; }
  u64 taken = 0;

 private:
  STPTransport *transport_;
};

// A transport on one end of a socket pair whose other end the benchmark
// writes raw frames into.
struct Link {
  STPTransport *transport = new STPTransport(32768);
  int peer = -1;
  Link() { connect(); }
  ~Link() {
    transport->release();
    close(peer);
  }
  void connect() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    transport->bindFD(fds[0], nullptr);
    peer = fds[1];
  }
  // Writes the stream in pieces, reading after each, until the transport
  // has read all of it.
  void feed(const std::string &stream) {
    size_t at = 0;
    while (transport->isConnected()) {
      if (at < stream.size()) {
        ssize_t n = write(peer, stream.data() + at, std::min<size_t>(65536, stream.size() - at));
        if (n > 0) at += (size_t)n;
      }
      transport->handleRead(nullptr);
      char probe;
      if (at == stream.size() && recv(transport->getSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
    }
  }
};

std::string repeated(const std::string &one, u32 times) {
  std::string stream;
  stream.reserve(one.size() * times);
  for (u32 i = 0; i < times; i++) stream += one;
  return stream;
}

// A connection keeps at most 1024 syncs nobody waited for: a flood closes
// it at the 1025th, and what follows is never read. Each round is a new
// connection.
void sync_flood(benchmark::State &state) {
  CountedMessages counted(state);
  std::string stream = repeated(frame(STP_MSG_SYNC, 0, 0, 1, ""), (u32)state.range(0));
  for (auto _ : state) {
    Link link;
    link.feed(stream);
    if (link.transport->isConnected()) state.SkipWithError("the flood was kept");
  }
}

// Inside a wait, 1024 stray replies are kept; the requests that follow are
// held and delivered in order when the wait ends.
void held_requests(benchmark::State &state) {
  CountedMessages counted(state);
  Link link;
  Taker taker(link.transport);
  link.transport->addListener(2, 1, &taker, STP_MSG_BINARY);
  std::string replies;
  for (u32 i = 0; i < 1024; i++) replies += frame(STP_MSG_REPLY, 1000 + i, 0, 7, "");
  link.feed(replies);
  std::string stream = repeated(frame(STP_MSG_BINARY, 0, STP_FLAG_HOLD_IN_NESTED_WAIT, 1, ""), (u32)state.range(0));
  for (auto _ : state) {
    STPTransport::enterMessage();
    STPTransport::pushConversation(0x30001, 1, 0);
    link.feed(stream);
    STPTransport::popConversation();
    STPTransport::leaveMessage();
    link.transport->processInput(nullptr);
  }
  if (taker.taken != state.iterations() * (u64)state.range(0)) state.SkipWithError("requests were lost");
  link.transport->removeListener(&taker);
}

// Inside a wait, requests too shallow for it stay held; requests of the
// wait, held during a nested wait behind them, are delivered from behind
// them when the nested wait ends, and the rest once the wait ends.
void held_behind_held(benchmark::State &state) {
  CountedMessages counted(state);
  Link link;
  Taker taker(link.transport);
  link.transport->addListener(2, 1, &taker, STP_MSG_BINARY);
  u32 half = (u32)state.range(0) / 2;
  std::string stream = repeated(frame(STP_MSG_BINARY, 0, STP_FLAG_HOLD_IN_NESTED_WAIT, 1, ""), half) +
                       repeated(frame(STP_MSG_BINARY, 0, STP_FLAG_HOLD_IN_NESTED_WAIT, 7, ""), half);
  for (auto _ : state) {
    STPTransport::enterMessage();
    STPTransport::pushConversation(0x20001, 5, 0);
    STPTransport::pushConversation(0x40001, 5, 0);
    link.feed(stream);
    STPTransport::popConversation();
    link.transport->processInput(nullptr);
    STPTransport::popConversation();
    STPTransport::leaveMessage();
    link.transport->processInput(nullptr);
  }
  if (taker.taken != state.iterations() * 2 * (u64)half) state.SkipWithError("requests were lost");
  link.transport->removeListener(&taker);
}

void unclaimed_flood(benchmark::State &state) {
  CountedMessages counted(state);
  Link link;
  std::string stream = repeated(frame(STP_MSG_ASCII, 0, 0, 1, "text:\"nobody listens\" "), (u32)state.range(0));
  for (auto _ : state) link.feed(stream);
  if (!link.transport->isConnected()) state.SkipWithError("the connection closed");
}

// Each case twice: "|ours" at the doubled size, "|half" at the size, so the
// ratio table divides the two.
#define DOUBLED(function, title, size)                                                                \
  BENCHMARK(function)->Arg(2 * (size))->Name(title " doubled|ours")->Unit(benchmark::kMicrosecond); \
  BENCHMARK(function)->Arg(size)->Name(title " doubled|half")->Unit(benchmark::kMicrosecond)

DOUBLED(unclosed_struct, "stp hostile negotiate unclosed struct 1 MB", 1 << 20);
DOUBLED(unknown_names, "stp hostile negotiate 30k unknown names", 30000);
DOUBLED(sync_flood, "stp hostile sync flood 100k frames", 100000);
DOUBLED(held_requests, "stp hostile 50k held requests, 1024 stray replies", 50000);
DOUBLED(held_behind_held, "stp hostile 50k requests held behind 50k", 100000);
DOUBLED(unclaimed_flood, "stp hostile 50k unclaimed messages", 50000);

}  // namespace
