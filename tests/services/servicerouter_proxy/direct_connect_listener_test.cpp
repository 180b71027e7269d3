// The listener that accepts another plugin on a direct connection, with a
// real listening socket on the loopback interface.
#include "direct_connect_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicerouter_proxy.h"
#include "stp_log.h"

namespace {

// Keeps the text of each output call as an element of its own, so that a test can tell one record
// from the same text written in pieces.
class RecordingLog : public STPLog {
 public:
  void output(const char *text) override { records.push_back(text); }
  std::vector<std::string> records;
};

// A peer plugin that connects with a blocking socket: once connect returns
// the connection waits in the listening socket's queue.
int connect_peer(i32 port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons((u16)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, (sockaddr *)&address, sizeof address), 0);
  return fd;
}

// Returns a transport that listens on a loopback port. The 0 put into *port asks for a free one,
// and the number chosen comes back in the same variable for connect_peer. The caller owns a
// reference and releases it once a listener has been built on the transport.
STPTransport *listening_transport(i32 *port) {
  STPTransport *transport = new STPTransport(32768);
  *port = 0;
  EXPECT_TRUE(transport->startListenOnFD(STPTransport::getListenSocket(port, nullptr, true), nullptr));
  return transport;
}

struct AcceptCase {
  const char *name;
  bool peerWaits;
  const char *record;
  bool connected;
};

// The second row calls onReadable with no connection queued, so the accept has nothing to take and
// must fail rather than wait.
const AcceptCase accept_cases[] = {
    {"a peer waits", true, "Accepted direct connection.\n", true},
    {"readable without a peer", false,
     "Failed to accept direct connection: Error code 1: [acceptClient]: Could not accept.\n", false},
};

TEST(DirectConnectListener, ReportsEachAcceptToTheLogAsOneRecord) {
  for (const AcceptCase &c : accept_cases) {
    SCOPED_TRACE(c.name);
    ServiceRouter_Proxy *proxy = new ServiceRouter_Proxy();
    RecordingLog log;
    i32 port;
    STPTransport *transport = listening_transport(&port);
    int peer = c.peerWaits ? connect_peer(port) : -1;
    DirectConnect_STPSocketListener *listener = new DirectConnect_STPSocketListener(transport, proxy, &log);
    // From here on the listener's reference keeps the transport alive, which is why the checks on
    // the transport come before the listener is released.
    transport->release();
    listener->onReadable();
    // An assertion rather than an expectation, because records[0] is read next.
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0], c.record);
    EXPECT_FALSE(transport->isListening()) << "one attempt only";
    EXPECT_EQ(transport->isConnected(), c.connected);
    listener->release();
    proxy->release();
    if (peer >= 0) close(peer);
  }
}

TEST(DirectConnectListener, WithoutALogAcceptsSilently) {
  ServiceRouter_Proxy *proxy = new ServiceRouter_Proxy();
  i32 port;
  STPTransport *transport = listening_transport(&port);
  int peer = connect_peer(port);
  DirectConnect_STPSocketListener *listener = new DirectConnect_STPSocketListener(transport, proxy, nullptr);
  transport->release();
  // With a null log the outcome shows only in the state of the transport.
  listener->onReadable();
  EXPECT_TRUE(transport->isConnected());
  listener->release();
  proxy->release();
  close(peer);
}

// The listener holds the proxy until the last of its own references goes.
TEST(DirectConnectListener, TheLastReleaseDeletesItAndLetsTheProxyGo) {
  ServiceRouter_Proxy *proxy = new ServiceRouter_Proxy();
  i32 port;
  STPTransport *transport = listening_transport(&port);
  DirectConnect_STPSocketListener *listener = new DirectConnect_STPSocketListener(transport, proxy, nullptr);
  transport->release();
  // One reference comes from new, the other from the listener.
  EXPECT_EQ(proxy->getNumRefs(), 2);
  // This addRef and the release after it cancel out, so the listener lives on with the reference
  // it was built with. The second release deletes it, and the proxy's count falls from 2 to 1, the
  // test's own reference.
  listener->addRef();
  listener->release();
  EXPECT_EQ(proxy->getNumRefs(), 2) << "one reference is still held";
  listener->release();
  EXPECT_EQ(proxy->getNumRefs(), 1);
  proxy->release();
}

// The block runs in a child process, so its exit does not end the test run. A new listener already
// counts one reference, and a plain delete bypasses release, so the destructor finds that
// reference still held and exits with code 1.
TEST(DirectConnectListenerDeathTest, DeletingItWhileReferencesAreHeldEndsTheProcess) {
  EXPECT_EXIT(
      {
        ServiceRouter_Proxy *proxy = new ServiceRouter_Proxy();
        i32 port;
        STPTransport *transport = listening_transport(&port);
        delete new DirectConnect_STPSocketListener(transport, proxy, nullptr);
      },
      testing::ExitedWithCode(1), "Improper use of reference counting on DirectConnect object.");
}

}  // namespace
