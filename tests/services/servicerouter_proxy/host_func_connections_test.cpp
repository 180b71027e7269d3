// Host-function connections: a host that loaded this code drives one of its
// global services over an in-process transport. The host's side here is a
// plain output queue of the test, with frames written by hand.
#include "host_func_connections.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "child_process.h"
#include "service_factory.h"
#include "stp_specclass.h"

namespace {

const STPSpec host_spec = {"Hosted", "server", "1", 0, 0, nullptr, 0, nullptr, 0, nullptr};

// Attaches itself to the transport while it is built, with the RNs passed through the factory. Its
// defaults, 2 for itself and 1 for the host, agree with the addresses in host_negotiate.
class HostedService : public STPSpecClass {
 public:
  HostedService(STPTransport *transport, u32 localRN, u32 remoteRN) : STPSpecClass(host_spec) {
    attach(transport, localRN, remoteRN, 0);
  }
  u32 getDefaultLocalRN() override { return 2; }
  u32 getDefaultRemoteRN() override { return 1; }
};

// Built with no maximum (-1) and as global (1), which lets a connection find it by the name
// "Hosted". It remembers the service it made last, without owning it, so that the test can call
// that service directly.
class HostedFactory : public ServiceFactory {
 public:
  HostedFactory() : ServiceFactory("Hosted", -1, 1) {}
  STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) override {
    made = new HostedService(transport, serviceRN, remoteRN);
    return made;
  }
  STPSpecClass *made = nullptr;
};

// The host's output queue, read by the service's transport.
struct HostQueue {
  // The connection is given the addresses of these four fields, so the service's side can change
  // them. The object must stay in place while it is connected.
  i32 readOffset = 0;
  i32 length = 0;
  i32 capacity = 0;
  u8 *storage = nullptr;
  ~HostQueue() { free(storage); }
  // Replaces the content instead of appending, so a frame not yet read would be lost. The storage
  // comes from realloc, to match the free in the destructor.
  void write(const std::string &bytes) {
    storage = (u8 *)realloc(storage, bytes.size());
    memcpy(storage, bytes.data(), bytes.size());
    readOffset = 0;
    length = capacity = (i32)bytes.size();
  }
};

// The host's NEGOTIATE, from RN 1 to the service's RN 2.
std::string host_negotiate() {
  std::string body = "name:host vstamp:\"1\" flags:0x1 tags:(0x0 )[  ]  msgs:(0x0 )[  ] ";
  // The terminating zero belongs to the body, which is then padded to a multiple of four: 64
  // characters and the zero make 65 bytes, padded to 68. This must be done before the size goes
  // into the header.
  body.push_back('\0');
  while (body.size() % 4 != 0) body.push_back('\0');
  std::string frame;
  // The header is eleven words of four bytes, and the first word gives that length, 44; the second
  // is the padded size of the body.
  const unsigned header[11] = {44, (unsigned)body.size(), 1, 2, 1, 0, 12, 1, 2, 0, 0};
  // Words go out low byte first whatever the machine's own order: 44 becomes 2C 00 00 00.
  for (unsigned word : header)
    for (int i = 0; i < 4; i++) frame.push_back((char)(word >> (8 * i)));
  return frame + body;
}

int host_calls = 0;
// The host's callback: it returns the number behind its argument, so a 42 from drive shows that
// the call and its result passed through.
i32 call_host(void *argument) {
  host_calls++;
  return *(i32 *)argument;
}

// Filled in by connect with the service's half: the addresses of its queue's fields, and the
// function and context with which the host makes the service read.
struct ServiceSide {
  i32 *readOffset = nullptr;
  i32 *length = nullptr;
  i32 *capacity = nullptr;
  u8 **storage = nullptr;
  void (*deliver)(void *) = nullptr;
  void *context = nullptr;
};

i32 connect(HostFuncConnections *connections, const char *service, HostQueue *host, ServiceSide *side,
            i32 *answer) {
  STPInProcessSlots hostSide = {&host->readOffset, &host->length, &host->capacity, &host->storage, nullptr, nullptr};
  return connections->connect(service, hostSide, &side->readOffset, &side->length, &side->capacity, &side->storage,
                              &side->deliver, &side->context, call_host, answer);
}

TEST(HostFuncConnections, TheHostIsCalledWhenTheServiceHasWrittenAndItsFramesReachTheService) {
  // The child process keeps the global factory and the call counter apart from other tests.
  ChildResult result = run_in_child([] {
    HostFuncConnections connections;
    HostQueue host;
    ServiceSide side;
    i32 answer = 42;
    EXPECT_EQ(connect(&connections, "Hosted", &host, &side, &answer), -1) << "no global factory yet";
    HostedFactory factory;
    EXPECT_EQ(connect(&connections, "Unknown", &host, &side, &answer), -1);
    // The two refused attempts used up no id, so the first connection that succeeds gets 1.
    i32 id = connect(&connections, "Hosted", &host, &side, &answer);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(connections.count(), 1u);
    EXPECT_EQ(connections.getConnection(id), factory.made);
    ASSERT_NE(connections.getTransport(id), nullptr);
    EXPECT_TRUE(connections.getTransport(id)->isInProcess());

    STPError error;
    factory.made->sendNegotiate(true, nullptr, &error);
    EXPECT_GT(*side.length, 0) << "the service's NEGOTIATE waits in its queue";
    // Only the service has written so far and the host's queue is empty, so drive returns 0
    // without the callback. After host.write the same call runs the callback, returns its 42 and
    // lets the service take the frame.
    EXPECT_EQ(connections.drive(id), 0) << "the host is driven only after it wrote";
    EXPECT_EQ(host_calls, 0);
    host.write(host_negotiate());
    EXPECT_EQ(connections.drive(id), 42);
    EXPECT_EQ(host_calls, 1);
    EXPECT_TRUE(factory.made->isNegotiated());
    EXPECT_EQ(host.length, 0) << "the service took the host's frame";

    host.write(host_negotiate());
    side.deliver(side.context);
    EXPECT_EQ(host.length, 0) << "the host's own call makes the service read";

    EXPECT_TRUE(connections.disconnect(id));
    // The id is dead after the first disconnect: a second one reports false, and drive gives 0, as
    // it does when the host is not called.
    EXPECT_FALSE(connections.disconnect(id));
    EXPECT_EQ(connections.count(), 0u);
    EXPECT_EQ(connections.drive(id), 0);
  });
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace
