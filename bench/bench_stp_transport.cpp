// The STP transport between two processes over loopback TCP (TCP_NODELAY on
// both ends), against raw sockets moving the same bytes between the same
// two processes:
// - a small call and its reply (one u32 field each way), against a raw
//   send/recv ping-pong of the same frame sizes, once through the transport
//   alone and once through negotiated spec classes on both ends (send
//   checks, field map, message logs into the event log); a second reference
//   polls before each recv, as a non-blocking transport must;
// - a stream of one-way messages of 64 KiB and 1 MiB sent and waited for
//   until written, into a peer that parses every frame, against a raw write
//   loop of the same frame bytes into a peer that only reads.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "stp_dispatch.h"
#include "stp_specclass.h"
#include "stp_transport.h"

namespace {

const u32 CALL_ID = 0;
const u32 FIELD_ID = 1;

// The frame sizes of the call and the reply: header, tag, value, zero word.
const size_t SMALL_FRAME = 44 + 8 + 4;

bool write_all(int fd, const char *bytes, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    n -= (size_t)sent;
  }
  return true;
}

// With wait, every recv is preceded by a poll for readability, as a
// non-blocking reader that waits in poll() does it.
bool read_all(int fd, char *bytes, size_t n, bool wait = false) {
  while (n > 0) {
    pollfd readable = {fd, POLLIN, 0};
    if (wait && poll(&readable, 1, 10000) != 1) return false;
    ssize_t got = recv(fd, bytes, n, 0);
    if (got <= 0) return false;
    bytes += got;
    n -= (size_t)got;
  }
  return true;
}

// The child side of the STP cases: answers every call with a reply holding
// the value + 1; one-way messages are parsed and dropped.
class Replier : public ResponseListener {
 public:
  explicit Replier(STPTransport *transport) : transport_(transport) {}
  bool handleMessage(STPMessage *message, bool) override {
    if (!(message->flags() & STP_FLAG_REPLY_WANTED)) return true;
    message->buffer().getU32();
    u32 value = message->buffer().getU32();
    STPMessage *reply = transport_->newReply(2, 1, message->sequence(), 0);
    reply->buffer().putU32(FIELD_ID << 8 | 0x24);
    reply->buffer().putU32(value + 1);
    transport_->sendBounded(reply, 2, nullptr);
    delete reply;
    return true;
  }
  const char *groupName() override { return "bench"; }
  const char *messageName(STPMessage *) override { return nullptr; }

 private:
  STPTransport *transport_;
};

[[noreturn]] void run_stp_child(int fd) {
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(fd, nullptr);
  Replier replier(transport);
  transport->addListener(1, 2, &replier, 15);
  while (transport->isConnected()) STPTransport::serviceOnce(transport, 10000, nullptr);
  _exit(0);
}

[[noreturn]] void run_raw_child(int fd, size_t request, size_t reply, bool wait) {
  std::vector<char> buffer(65536 + request + reply);
  if (reply == 0) {
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
  } else {
    while (read_all(fd, buffer.data(), request, wait) && write_all(fd, buffer.data(), reply)) {
    }
  }
  _exit(0);
}

struct Child {
  int fd = -1;
  pid_t pid = -1;
  // An STP replier, or a raw one that answers each request of the given
  // size with reply bytes (reply 0: reads only), polling before each read
  // with wait.
  bool start(bool stp, size_t request, size_t reply, bool wait = false) {
    int theirs;
    if (!tcp_pair(&fd, &theirs)) return false;
    pid = fork();
    if (pid == 0) {
      close(fd);
      if (stp) run_stp_child(theirs);
      run_raw_child(theirs, request, reply, wait);
    }
    close(theirs);
    return pid > 0;
  }
  ~Child() {
    if (fd >= 0) close(fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

void round_trip_ours(benchmark::State &state) {
  Child child;
  if (!child.start(true, 0, 0)) return state.SkipWithError("cannot start the peer");
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(child.fd, nullptr);
  child.fd = -1;
  STPRetryHandler handler(transport);
  u32 value = 0;
  for (auto _ : state) {
    STPMessage *call = transport->newBinaryMessage(1, 2, STP_MSG_BINARY, CALL_ID, STP_FLAG_REPLY_WANTED);
    call->buffer().putU32(FIELD_ID << 8 | 0x24);
    call->buffer().putU32(value);
    STPError error;
    u32 sequence = transport->sendMessage(call, &handler, &error);
    delete call;
    STPMessage *reply = sequence != 0 ? transport->awaitResponse(sequence, &handler, nullptr, &error) : nullptr;
    if (reply == nullptr) return state.SkipWithError("no reply");
    reply->buffer().getU32();
    value = reply->buffer().getU32();
    delete reply;
  }
  transport->disconnect(nullptr);
  transport->release();
}

// The ping-pong, plain or with both ends waiting in poll() before each
// read as the transport does.
void round_trip_raw(benchmark::State &state, bool wait) {
  Child child;
  if (!child.start(false, SMALL_FRAME, SMALL_FRAME, wait)) return state.SkipWithError("cannot start the peer");
  std::vector<char> frame(SMALL_FRAME, 1);
  for (auto _ : state) {
    if (!write_all(child.fd, frame.data(), frame.size()) || !read_all(child.fd, frame.data(), frame.size(), wait)) {
      return state.SkipWithError("raw peer gone");
    }
  }
}

void stream_ours(benchmark::State &state, size_t bytes) {
  Child child;
  if (!child.start(true, 0, 0)) return state.SkipWithError("cannot start the peer");
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(child.fd, nullptr);
  child.fd = -1;
  STPRetryHandler handler(transport);
  std::vector<u8> payload(bytes, 0x5A);
  for (auto _ : state) {
    STPMessage *message = transport->newBinaryMessage(1, 2, STP_MSG_BINARY, CALL_ID, STP_FLAG_NO_RESPONSE);
    message->buffer().putArray(payload.data(), (u32)payload.size(), 1);
    STPError error;
    u32 sequence = transport->sendMessage(message, &handler, &error);
    delete message;
    if (sequence == 0) return state.SkipWithError(error.message);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
  transport->disconnect(nullptr);
  transport->release();
}

void stream_raw(benchmark::State &state, size_t bytes) {
  Child child;
  if (!child.start(false, 0, 0)) return state.SkipWithError("cannot start the peer");
  std::vector<char> frame(44 + bytes + 4, 0x5A);
  for (auto _ : state) {
    if (!write_all(child.fd, frame.data(), frame.size())) return state.SkipWithError("raw peer gone");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

// One protocol seen from both ends: the client sends Add, the server
// answers it.
const char *const bench_fields[] = {"value"};
const STPMessageEntry add_entry[] = {{"Add", "", 0, STP_ENTRY_REPLY}};
const STPSpec client_spec = {"Bench", "client", "1", 0, 1, bench_fields, 0, nullptr, 1, add_entry};
const STPSpec server_spec = {"Bench", "server", "1", 0, 1, bench_fields, 1, add_entry, 0, nullptr};

class BenchSpec : public STPSpecClass {
 public:
  explicit BenchSpec(const STPSpec &spec) : STPSpecClass(spec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
  void handleBinaryMessage(STPMessage *message, STPMessage *reply, i32) override {
    u32 value = message->binGetU32(fieldMap()[0]);
    if (reply != nullptr) reply->binPutU32(0, value + 1);
  }

  // The client's call, as the generated senders make it.
  bool add(u32 value, u32 *result) {
    const STPMessageEntry *entry = &outgoing()[0];
    addRef();
    STP_RetryCondition condition(this);
    RetryHandler *handler = nullptr;
    STPError error;
    bool ok = send(entry, true, &handler, &condition, &error);
    if (ok) {
      STPLog::logEnd(sendLog(), getName());
      STPMessage *message = getTransport()->newBinaryMessage(getLocalRN(), getRemoteRN(), STP_MSG_BINARY,
                                                             (u32)entry->id, STP_FLAG_REPLY_WANTED);
      message->binPutU32(0, value);
      u32 sequence = getTransport()->sendMessage(message, handler, &error);
      delete message;
      ok = endSend(entry, true, handler, &condition, sequence);
      STPMessage *reply = ok ? getTransport()->awaitResponse(sequence, handler, &condition, &error) : nullptr;
      ok = reply != nullptr;
      if (ok) *result = reply->binGetU32(fieldMap()[0]);
      delete reply;
    }
    release();
    return ok;
  }
};

// The server side: its own local and remote ids are the client's swapped.
[[noreturn]] void run_spec_child(int fd) {
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(fd, nullptr);
  BenchSpec *server = new BenchSpec(server_spec);
  server->attach(transport, 2, 1, 2);
  server->negotiate(server->getRetryHandler(), nullptr);
  while (transport->isConnected()) STPTransport::serviceOnce(transport, 10000, nullptr);
  _exit(0);
}

void spec_round_trip_ours(benchmark::State &state) {
  int ours, theirs;
  if (!tcp_pair(&ours, &theirs)) return state.SkipWithError("cannot connect");
  pid_t pid = fork();
  if (pid == 0) {
    close(ours);
    run_spec_child(theirs);
  }
  close(theirs);
  STPTransport *transport = new STPTransport(32768);
  transport->bindFD(ours, nullptr);
  BenchSpec *client = new BenchSpec(client_spec);
  client->attach(transport, 1, 2, 1);
  STPError error;
  client->negotiate(client->getRetryHandler(), &error);
  u32 value = 0;
  for (auto _ : state) {
    if (!client->add(value, &value)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  client->release();
  transport->disconnect(nullptr);
  transport->release();
  waitpid(pid, nullptr, 0);
}

int register_all() {
  benchmark::RegisterBenchmark("stp round trip small call tcp|ours", round_trip_ours);
  benchmark::RegisterBenchmark("stp round trip small call tcp|raw", round_trip_raw, false);
  benchmark::RegisterBenchmark("stp round trip small call tcp|raw poll", round_trip_raw, true);
  benchmark::RegisterBenchmark("stp round trip small call tcp, spec classes|ours", spec_round_trip_ours);
  benchmark::RegisterBenchmark("stp round trip small call tcp, spec classes|raw", round_trip_raw, false);
  benchmark::RegisterBenchmark("stp round trip small call tcp, spec classes|raw poll", round_trip_raw, true);
  for (size_t bytes : {(size_t)64 * 1024, (size_t)1024 * 1024}) {
    std::string name = "stp one-way stream " + std::to_string(bytes / 1024) + " KiB tcp|";
    benchmark::RegisterBenchmark((name + "ours").c_str(), stream_ours, bytes);
    benchmark::RegisterBenchmark((name + "raw").c_str(), stream_raw, bytes);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
