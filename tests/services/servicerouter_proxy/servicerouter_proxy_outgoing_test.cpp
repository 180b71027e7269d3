// Service connections this process asks the router for, against the
// stand-in router (tests/peers/router_peer.cpp) and, for a service in a
// shared library, the stand-in library (tests/peers/service_library_stub.cpp).
// Each case runs in a child process of its own, so that it starts with no
// global proxy.
#include "servicerouter_proxy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_cwd.h"
#include "output_capture.h"
#include "service_conn_retry_handler.h"
#include "service_factory.h"
#include "shared_object_connection.h"
#include "stand_in_router.h"
#include "stp_transport.h"

namespace {

// What the stand-in prints for a request: the name/value pairs are those of
// the proxy's one resolver.
std::string request_line(const std::string &service, u32 cookie, int direct) {
  // The line is compared whole, so the proxy must send exactly one name/value pair. For ("Late",
  // 0, 0) the text is "recv RequestServiceConnection service=Late cookie=0 provider=-1 direct=0
  // pairs=cwd," followed by the current directory of the calling process.
  return "recv RequestServiceConnection service=" + service + " cookie=" + std::to_string(cookie) +
         " provider=-1 direct=" + std::to_string(direct) + " pairs=cwd," + gen_getcwd();
}

// Takes ownership of the text: it is copied first and then freed, so the caller's pointer must not
// be read afterwards. A null becomes "(null)", because a std::string cannot be built from a null
// pointer.
std::string taken_text(char *text) {
  std::string copy = text != nullptr ? text : "(null)";
  gen_free_hook(text);
  return copy;
}

// Records the connections reported as dead, in order. The vector holds plain pointers and adds no
// reference of its own, so it does not disturb the reference counts checked below.
class Heard : public ConnectionDiedListener {
 public:
  // A null connection makes the listener hear of connections it did not name; leave is the answer
  // it later gives when asked whether to be removed.
  Heard(STPSpecClass *connection, bool leave) : ConnectionDiedListener(connection), leave_(leave) {}
  void connectionDied(STPSpecClass *connection) override { died.push_back(connection); }
  bool removeAfterDied() override { return leave_; }
  std::vector<STPSpecClass *> died;

 private:
  bool leave_;
};

// Counts the calls instead of setting a flag, so that a shutdown announced twice would show as 2.
class ShutdownHeard : public SRProxyShutdownListener {
 public:
  void proxyShuttingDown(ServiceRouter_Proxy *) override { times++; }
  int times = 0;
};

// The do/while wrapper lets the macro stand as one statement before a semicolon. Its argument is
// expanded four times, so pass a variable and not a call that would start the child again.
#define EXPECT_CHILD_CLEAN(result)                                                \
  do {                                                                            \
    EXPECT_TRUE((result).exited) << "signal " << (result).signal << "\n" << (result).err; \
    EXPECT_EQ((result).err, "");                                                  \
  } while (0)

// Two requests go out under cookies 0 and 1. The reply to 0 arrives after its wait has ended, and
// the second wait must pass over it and take the reply to 1. The granted connection is then
// dropped to check the listeners and the reference count.
TEST(ServiceRouterProxyOutgoing, EachRequestTakesOnlyTheReplyWithItsCookieAndADropEndsIt) {
  ChildResult result = run_in_child([] {
    // If a wait hangs, SIGALRM kills the child after 60 seconds, and the case fails with a signal
    // instead of blocking the test run.
    alarm(60);
    RouterSession session;
    StandInRouter &router = session.router;
    RetryHandler &deadline = session.deadline;
    ServiceRouter_Proxy *proxy = session.proxy;
    EmptyClient *client = new EmptyClient();
    // 7 is neither of the values checked for, so the checks on these flags pass only if the call
    // wrote to them, on failure as well as on success.
    u8 found = 7, accepted = 7;
    char *error = nullptr;
    // The first reply comes only with the second request's, and stays queued.
    IdleNotifierRetryHandler brief(1000000 + 300, 20, IdleNotifier::instance());
    EXPECT_FALSE(proxy->requestServiceConnection("Late", client, &found, &accepted, &brief, nullptr, 0, 0, 0, 0,
                                                 &error));
    EXPECT_EQ(taken_text(error), "Timed out while waiting for connection.");
    // Both are unsigned and are added as int, so the sum is 0 only when each of them is 0.
    EXPECT_EQ(found + accepted, 0);
    EXPECT_EQ(router.nextLine(), request_line("Late", 0, 0));
    // The same client object is used again, so a request that timed out must leave it fit for a
    // new one.
    ASSERT_TRUE(proxy->requestServiceConnection("Late", client, &found, &accepted, &deadline, nullptr, 0, 0, 0, 0,
                                                &error));
    // The variable still held the address freed by taken_text, so a null here shows that a granted
    // request clears it itself.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(router.nextLine(), request_line("Late", 1, 0));
    // The two RNs in this line are the client's local and remote RN, checked again through its
    // getters below.
    EXPECT_EQ(router.nextLine(), "service negotiate from=500 to=600 peer=client");
    EXPECT_EQ(proxy->numQueuedConnectionReplies(), 1u) << "the first request's reply waits for nobody";
    EXPECT_TRUE(client->isNegotiated());
    // Sharing the proxy's own transport means that the connection is carried by the router and not
    // by a channel of its own.
    EXPECT_EQ(client->getTransport(), proxy->getTransport(nullptr));
    EXPECT_EQ(client->getLocalRN(), 500u);
    EXPECT_EQ(client->getRemoteRN(), 600u);
    EXPECT_TRUE(proxy->isOutgoingConnection(client));
    // The plugin id is checked in both directions, from connection to id and from id back to
    // connection.
    EXPECT_EQ(proxy->getConnectionPluginId(client), 3);
    EXPECT_EQ(proxy->findConnectionByPluginId(3), client);
    EXPECT_EQ(proxy->numServiceConnections(), 1u);

    // Both listeners ask to leave after a death, but they differ in what they watch: one names the
    // client, the other names nothing. That difference decides which of them is still registered
    // after the drop.
    Heard watching(client, true), everything(nullptr, true);
    ShutdownHeard shutdown;
    proxy->addConnectionDiedListener(&watching);
    proxy->addConnectionDiedListener(&everything);
    // This listener is not removed again, so it has to live until the shutdown further down has
    // called it.
    proxy->addShutdownListener(&shutdown);
    // The router must hear of the drop before the release of the RN; the next two lines read from
    // it fix that order.
    EXPECT_TRUE(proxy->dropServiceConnection(client, &deadline, 0));
    EXPECT_TRUE(client->isDown());
    EXPECT_EQ(proxy->numServiceConnections(), 0u);
    EXPECT_EQ(router.nextLine(), "recv DropServiceConnection localRN=500 serviceRN=600");
    EXPECT_EQ(router.nextLine(), "recv ReleaseRN");
    EXPECT_EQ(watching.died, std::vector<STPSpecClass *>{client});
    EXPECT_EQ(everything.died, std::vector<STPSpecClass *>{client});
    // The return value tells whether the listener was still registered: false for the one that
    // removed itself, true for the one that stayed although it also asked to leave.
    EXPECT_FALSE(proxy->removeConnectionDiedListener(&watching)) << "it watched the connection and left";
    EXPECT_TRUE(proxy->removeConnectionDiedListener(&everything)) << "it watched another";
    EXPECT_EQ(client->getNumRefs(), 2) << "the proxy let go; the test and the watching listener hold it";
    // Gives up the reference from the creation of the client. The pointer must not be used by the
    // test after this.
    client->release();
    ServiceRouter_Proxy::shutdown(0);
    EXPECT_EQ(shutdown.times, 1);
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
  });
  EXPECT_CHILD_CLEAN(result);
}

struct FailureCase {
  const char *service;
  u8 found;
  u8 accepted;
  const char *error;
};

// The router's own text, or the reason the wait ended.
const FailureCase failure_cases[] = {
    {"Missing", 0, 0, "No such service."},
    {"Refused", 1, 0, "Refused by the provider."},
    {"Silent", 0, 0, "Timed out while waiting for connection."},
    {"Vanish", 0, 0, "Transport died while waiting for connection."},
};

// The client must come back without a transport and the proxy must count no connection, whichever
// way the request failed.
TEST(ServiceRouterProxyOutgoing, ARequestThatIsNotGrantedSaysWhyAndLeavesNoConnection) {
  for (const FailureCase &c : failure_cases) {
    SCOPED_TRACE(c.service);
    ChildResult result = run_in_child([&] {
      alarm(60);
      RouterSession session;
      ServiceRouter_Proxy *proxy = session.proxy;
      EmptyClient *client = new EmptyClient();
      // This handler bounds the wait for "Silent", which gets no answer. "Vanish" has to end
      // earlier, through the death of the transport, as its different error text shows.
      IdleNotifierRetryHandler brief(1000000 + 300, 20, IdleNotifier::instance());
      u8 found = 7, accepted = 7;
      char *error = nullptr;
      EXPECT_FALSE(proxy->requestServiceConnection(c.service, client, &found, &accepted, &brief, nullptr, 0, 0, 0, 0,
                                                   &error));
      EXPECT_EQ(taken_text(error), c.error);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(accepted, c.accepted);
      EXPECT_EQ(client->getTransport(), nullptr);
      EXPECT_EQ(proxy->numServiceConnections(), 0u);
      client->release();
    });
    // Standard error is printed when the child fails but is not required to be empty here, unlike
    // in EXPECT_CHILD_CLEAN.
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  }
}

// One step that serves the router connection until something comes in,
// then no more.
class OneStepOnly : public RetryHandler {
 public:
  explicit OneStepOnly(STPTransport *transport) : RetryHandler(-1), transport_(transport) {}
  void waitOnce() override { STPTransport::serviceOnce(transport_, STEP_MS, nullptr); }
  // With this fixed answer the wait has no second step, so a reply brought in by the first one
  // must be looked for once more after the handler has given up.
  bool shouldRetry() override { return false; }

 private:
  // Borrowed from the proxy without taking a reference, so the handler must not be used after the
  // proxy has shut down.
  STPTransport *transport_;
};

// The handler gives up after the step that brought the reply; the reply
// still ends the wait, and no copy stays queued.
TEST(ServiceRouterProxyOutgoing, AReplyThatArrivesInTheLastStepOfTheWaitIsTaken) {
  for (const FailureCase &c : failure_cases) {
    // Leaves out "Silent" and "Vanish", which bring no reply that could be taken. The name is
    // wrapped in a std::string so that the text is compared and not the pointer.
    if (std::string(c.service) != "Missing" && std::string(c.service) != "Refused") continue;
    SCOPED_TRACE(c.service);
    ChildResult result = run_in_child([&] {
      alarm(60);
      RouterSession session;
      ServiceRouter_Proxy *proxy = session.proxy;
      EmptyClient *client = new EmptyClient();
      OneStepOnly lastStep(proxy->getTransport(nullptr));
      u8 found = 7, accepted = 7;
      char *error = nullptr;
      EXPECT_FALSE(proxy->requestServiceConnection(c.service, client, &found, &accepted, &lastStep, nullptr, 0, 0, 0,
                                                   0, &error));
      EXPECT_EQ(taken_text(error), c.error);
      EXPECT_EQ(found, c.found);
      // A reply that was used but left in the queue would be counted here as 1.
      EXPECT_EQ(proxy->numQueuedConnectionReplies(), 0u);
      client->release();
      ServiceRouter_Proxy::shutdown(0);
    });
    EXPECT_CHILD_CLEAN(result);
  }
}

// Needs no proxy, so it runs in the test process itself. The handler is asked once while the
// client is up and once after it was marked down, so the change of answer comes from the client's
// state while the transport stays up.
TEST(ServiceRouterProxyOutgoing, AConnectionDownEndsTheWaitOfItsRetryHandler) {
  EmptyClient *client = new EmptyClient();
  STPTransport *transport = nullptr, *other = nullptr;
  ASSERT_TRUE(STPTransport::createInProcessPair(&transport, &other));
  ServiceConnRetryHandler handler(client, 60000, transport);
  handler.start();
  EXPECT_TRUE(handler.shouldRetry());
  client->markDown();
  EXPECT_FALSE(handler.shouldRetry());
  handler.finish();
  client->release();
  // Both ends of the pair were handed out to the test, so both are released, although the handler
  // was given just one of them.
  transport->release();
  other->release();
}

// The peer never comes to the offered socket, so the router carries the
// connection; a direct request needs a retry handler.
TEST(ServiceRouterProxyOutgoing, ADirectConnectionThePeerNeverMadeFallsBackToTheRouter) {
  ChildResult result = run_in_child([] {
    alarm(60);
    RouterSession session;
    StandInRouter &router = session.router;
    RetryHandler &deadline = session.deadline;
    ServiceRouter_Proxy *proxy = session.proxy;
    EmptyClient *client = new EmptyClient();
    // The last number asks for a direct connection and the retry handler is null, so the call
    // fails. The output pointers may be null as well.
    EXPECT_FALSE(proxy->requestServiceConnection("Direct", client, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 1,
                                                 nullptr));
    ASSERT_TRUE(proxy->requestServiceConnection("Direct", client, nullptr, nullptr, &deadline, nullptr, 0, 0, 0, 1,
                                                nullptr));
    // Cookie 0 belongs to the second call, so the refused one used up no cookie and sent nothing.
    EXPECT_EQ(router.nextLine(), request_line("Direct", 0, 1)) << "the first request never went out";
    EXPECT_EQ(router.nextLine(), "service negotiate from=500 to=600 peer=client");
    // The proof of the fallback: the client ends up on the proxy's router transport in spite of
    // direct=1 in the request.
    EXPECT_EQ(client->getTransport(), proxy->getTransport(nullptr));
    EXPECT_TRUE(client->isNegotiated());
    client->release();
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_CHILD_CLEAN(result);
}

// A router that gives both ends one RN does not make the client take the
// provider for a service of this process: it still negotiates over the wire.
TEST(ServiceRouterProxyOutgoing, AReplyNamingOneRNForBothEndsIsNegotiatedWithThePeer) {
  ChildResult result = run_in_child([] {
    alarm(60);
    RouterSession session;
    EmptyClient *client = new EmptyClient();
    ASSERT_TRUE(session.proxy->requestServiceConnection("SameRN", client, nullptr, nullptr, &session.deadline, nullptr,
                                                        0, 0, 0, 0, nullptr));
    EXPECT_EQ(session.router.nextLine(), request_line("SameRN", 0, 0));
    EXPECT_EQ(session.router.nextLine(), "service negotiate from=500 to=500 peer=client");
    // The peer name is learned in the negotiation, so "server" shows that the other end answered.
    // The null check keeps a failed negotiation from crashing the comparison.
    EXPECT_EQ(client->peerName() != nullptr ? std::string(client->peerName()) : "", "server");
    client->release();
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_CHILD_CLEAN(result);
}

// Calls a counter function inside a library that is already loaded. RTLD_NOLOAD keeps dlopen from
// loading a fresh copy, so -1 means not loaded, or no such function. A successful dlopen still
// adds a reference, which dlclose gives back.
int stub_count(const char *library, const char *query) {
  void *module = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return -1;
  int (*count)() = reinterpret_cast<int (*)()>(dlsym(module, query));
  int value = count != nullptr ? count() : -1;
  dlclose(module);
  return value;
}

// The router names a library instead of a plugin: the service runs in this
// process, over an in-process transport, even though the reply does not say
// accepted.
TEST(ServiceRouterProxyOutgoing, ASharedObjectServiceRunsInProcessUntilDropped) {
  ChildResult result = run_in_child([] {
    alarm(60);
    RouterSession session;
    RetryHandler &deadline = session.deadline;
    ServiceRouter_Proxy *proxy = session.proxy;
    EmptyClient *client = new EmptyClient();
    std::string service = std::string("Shared:") + SERVICE_LIBRARY;
    u8 found = 7, accepted = 7;
    ASSERT_TRUE(proxy->requestServiceConnection(service.c_str(), client, &found, &accepted, &deadline, nullptr, 0, 0,
                                                0, 0, nullptr));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(accepted, 0);
    EXPECT_TRUE(client->isNegotiated());
    EXPECT_TRUE(client->getTransport()->isInProcess());
    // No plugin stands behind a service that runs in this process, hence -1 as its id.
    EXPECT_EQ(proxy->getConnectionPluginId(client), -1);
    EXPECT_EQ(stub_count(SERVICE_LIBRARY, "stubFramesSeen"), 1) << "the client's NEGOTIATE";
    EXPECT_TRUE(proxy->dropServiceConnection(client, &deadline, 1));
    // This can be 1 only while the library is still loaded after the drop; had it been unloaded,
    // stub_count would give -1.
    EXPECT_EQ(stub_count(SERVICE_LIBRARY, "stubShutdowns"), 1);
    // Just the test's own reference is left, so neither the proxy nor the in-process connection
    // still holds the client.
    EXPECT_EQ(client->getNumRefs(), 1);
    client->release();
    ServiceRouter_Proxy::shutdown(0);
  });
  EXPECT_CHILD_CLEAN(result);
}

// The library is a std::string because one row builds its path at run time; the other texts are
// literals.
struct LoadCase {
  const char *what;
  std::string library;
  const char *service;
  bool loads;
  const char *error;  // "" for none
};

// Rows that fail at different stages of loading share the same checks, so cleanup is tested for a
// library that was not found as well as for one that loaded and then refused.
TEST(SharedObjectConnection, ALibraryThatCannotServeIsReportedAndLeavesNothingBehind) {
  // The first row cuts the last three characters, ".so", from this path, and load() must still
  // find the library.
  const std::string whole = SERVICE_LIBRARY;
  const LoadCase cases[] = {
      {"named without its extension", whole.substr(0, whole.size() - 3), "Svc", true, ""},
      {"no such library", "/nonexistent/libnothing", "Svc", false, ""},
      {"no initializeService", LIBRARY_WITHOUT_INITIALIZE, "Svc", false,
       "3:Failed to get pointer to initialize function.\n"},
      {"no shutdownService", LIBRARY_WITHOUT_SHUTDOWN, "Svc", false,
       "3:Failed to get pointer to shutdownService function.\n"},
      {"no negotiate", LIBRARY_WITHOUT_NEGOTIATE, "Svc", false, "3:Failed to get pointer to negotiate function.\n"},
      {"no driveIdle", LIBRARY_WITHOUT_DRIVE_IDLE, "Svc", false, "3:Failed to get pointer to driveIdle function.\n"},
      {"no service handle", whole, "NoHandle", false, "3:Unable to get handle to shared object transport.\n"},
      {"the library refuses to negotiate", whole, "NoNegotiate", false, ""},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult result = run_in_child([&] {
      EmptyClient *client = new EmptyClient();
      SharedObjectConnection *connection = new SharedObjectConnection();
      OutputCapture capture;
      // The client must be negotiated exactly when load() succeeds, as the check against the same
      // flag below shows.
      EXPECT_EQ(connection->load(c.library.c_str(), c.service, client), c.loads);
      EXPECT_EQ(capture.joined(), c.error);
      // Read before the delete because the lookup afterwards needs it. An id of 0 must find
      // nothing; any other id must find this object, even after a failed load.
      i32 id = connection->getId();
      EXPECT_EQ(SharedObjectConnection::findById(id), id != 0 ? connection : nullptr);
      EXPECT_EQ(client->isNegotiated(), c.loads);
      delete connection;
      EXPECT_EQ(SharedObjectConnection::findById(id), nullptr);
      // The connection must give back its hold on the client whether or not the load succeeded.
      EXPECT_EQ(client->getNumRefs(), 1);
      client->release();
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  }
}

}  // namespace
