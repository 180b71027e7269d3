// Outgoing service connections: the request to the router, the wait for
// its reply, and the set-up of the connection the reply describes (over
// the router, over a direct socket, or to a service in a shared library).
#include "servicerouter_proxy.h"

#include <string.h>

#include <algorithm>

#include "direct_connect_listener.h"
#include "gen_alloc.h"
#include "gen_string.h"
#include "genout.h"
#include "service_factory.h"
#include "shared_object_connection.h"
#include "stp_dispatch.h"
#include "stp_transport.h"

namespace {

// Asks the router for a service and turns its reply into a usable connection. requestConnection
// sends the request under a fresh cookie and waitForConnectionReply waits until
// ConnectionReplyEvent has queued the reply with that cookie; setUpReply then loads a shared
// object or negotiates, and a record joins established_. For a direct connection a listening
// socket is opened before the request, since its port travels in it. That listener is passed down
// the chain, and whichever step fails or has no use for it releases it.
const i32 DIRECT_BUFFER_SIZE = 32768;
// Sent when the caller names no providing plugin. It has the same bits as an i32 of -1, so passing
// -1 to requestServiceConnectionOnPlugin asks the same thing.
const u32 NO_PLUGIN = 0xFFFFFFFFu;
// Fills the port field of a request that offers no direct connection.
const u32 NO_PORT = 0xFFFFFFFFu;

// Hands out a copy, so the text outlives the reply it came from and belongs to the caller.
void set_text(char **out, const char *text) {
  if (out != nullptr) *out = gen_strdup(text);
}

}  // namespace

// The strings are copied because the reply stays queued after the event call that brought them has
// returned.
ConnectionReply::ConnectionReply(const char *serviceName, u32 localRN, u8 wasFound, u8 isSharedObject,
                                 u8 wasAccepted, u32 serviceRN, u32 pluginId, u32 pluginPid,
                                 const char *sharedObjectName, u32 clientCookie, const char *errorMsg)
    : serviceName(gen_strdup(serviceName)),
      localRN(localRN),
      wasFound(wasFound),
      isSharedObject(isSharedObject),
      wasAccepted(wasAccepted),
      serviceRN(serviceRN),
      pluginId(pluginId),
      pluginPid(pluginPid),
      sharedObjectName(gen_strdup(sharedObjectName)),
      clientCookie(clientCookie),
      errorMsg(gen_strdup(errorMsg)) {}

ConnectionReply::~ConnectionReply() {
  gen_free_hook(serviceName);
  gen_free_hook(sharedObjectName);
  gen_free_hook(errorMsg);
}

void ServiceRouter_Proxy::ConnectionReplyEvent(const char *serviceName, u32 localRN, u8 wasFound,
                                               u8 is_shared_object, u8 wasAccepted, u32 serviceRN, u32 plugin_id,
                                               u32 plugin_pid, const char *shared_object_name, u32 client_cookie,
                                               const char *error_msg) {
  // Only queues the reply. The waiting request finds it by testing the queue in its wait
  // condition, so replies may arrive in any order.
  connectionReplies_.emplace_back(new ConnectionReply(serviceName, localRN, wasFound, is_shared_object, wasAccepted,
                                                      serviceRN, plugin_id, plugin_pid, shared_object_name,
                                                      client_cookie, error_msg));
}

// Replies to other requests stay queued for them.
std::vector<std::unique_ptr<ConnectionReply>>::iterator ServiceRouter_Proxy::findConnectionReply(
    const char *serviceName, u32 cookie) {
  return std::find_if(connectionReplies_.begin(), connectionReplies_.end(),
                      [&](const std::unique_ptr<ConnectionReply> &reply) {
                        // Cookie and service name must both match; a null name on either side
                        // matches nothing.
                        return reply->clientCookie == cookie && reply->serviceName != nullptr &&
                               serviceName != nullptr && strcmp(reply->serviceName, serviceName) == 0;
                      });
}

std::unique_ptr<ConnectionReply> ServiceRouter_Proxy::takeConnectionReply(const char *serviceName, u32 cookie) {
  auto at = findConnectionReply(serviceName, cookie);
  if (at == connectionReplies_.end()) return nullptr;
  // Moved out before the erase, which would otherwise destroy the reply along with its place in
  // the queue.
  std::unique_ptr<ConnectionReply> taken = std::move(*at);
  connectionReplies_.erase(at);
  return taken;
}

bool ServiceRouter_Proxy::requestServiceConnection(const char *serviceName, STPSpecClass *client, u8 *wasFound,
                                                   u8 *wasAccepted, RetryHandler *handler, const char *workingDir,
                                                   u8 localOnly, u8 noReuse, u8 clientStart, u8 directConnect,
                                                   char **errorText) {
  return requestConnection(serviceName, client, NO_PLUGIN, wasFound, wasAccepted, handler, workingDir, localOnly,
                           noReuse, clientStart, directConnect, errorText);
}

bool ServiceRouter_Proxy::requestServiceConnectionOnPlugin(const char *serviceName, STPSpecClass *client,
                                                           i32 providingPluginId, RetryHandler *handler,
                                                           u8 directConnect, char **errorText) {
  u8 found = 0, accepted = 0;
  bool standing = requestConnection(serviceName, client, (u32)providingPluginId, &found, &accepted, handler, nullptr,
                                    0, 0, 0, directConnect, errorText);
  // Stricter than requestServiceConnection, which leaves both flags to the caller: here they must
  // be set as well for the answer to be true.
  return standing && found && accepted;
}

bool ServiceRouter_Proxy::requestConnection(const char *serviceName, STPSpecClass *client, u32 providingPluginId,
                                            u8 *wasFound, u8 *wasAccepted, RetryHandler *handler,
                                            const char *workingDir, u8 localOnly, u8 noReuse, u8 clientStart,
                                            u8 directConnect, char **errorText) {
  // Cleared first, so the early returns below leave null and not an old pointer.
  if (errorText != nullptr) *errorText = nullptr;
  // A direct connection needs a handler; waitForConnectionReply makes the same demand.
  if (directConnect && handler == nullptr) return false;
  if (!ensureConnected(handler) || ServiceRouter_plugin_Impl::getTransport() == nullptr) return false;
  u32 cookie = nextCookie();
  i32 port = -1;
  DirectConnect_STPSocketListener *listener = nullptr;
  if (directConnect) {
    listener = openDirectListener(&port);
    if (listener == nullptr) return false;
  }
  // No error is collected from the send; the wait that follows is what shows whether an answer
  // came.
  sendRequestServiceConnection(serviceName, providingPluginId, workingDir, localOnly, cookie, noReuse, clientStart,
                               directConnect, directConnect ? (u32)port : NO_PORT, 1, nullptr, nullptr);
  // The listener is handed over with this call and must not be touched here afterwards.
  return waitForConnectionReply(serviceName, client, wasFound, wasAccepted, cookie, handler, listener, errorText);
}

DirectConnect_STPSocketListener *ServiceRouter_Proxy::openDirectListener(i32 *port) {
  STPError error;
  *port = 0;
  // The port goes in as 0 and comes back as the one actually opened, which the request then tells
  // the peer.
  int socket = STPTransport::getListenSocket(port, &error, false);
  if (error.code != STP_ERR_NONE) return nullptr;
  STPTransport *transport = new STPTransport(DIRECT_BUFFER_SIZE);
  DirectConnect_STPSocketListener *listener = nullptr;
  if (transport->startListenOnFD(socket, &error)) {
    listener = new DirectConnect_STPSocketListener(transport, this, options_.log);
  } else {
    // The transport did not take the socket over, so it has to be closed by hand.
    transport->closeListenSocket(socket, nullptr);
  }
  // Gives up the creating reference; after a success the listener returned here still uses the
  // transport.
  transport->release();
  return listener;
}

bool ServiceRouter_Proxy::waitForConnectionReply(const char *serviceName, STPSpecClass *client, u8 *wasFound,
                                                 u8 *wasAccepted, u32 cookie, RetryHandler *handler,
                                                 DirectConnect_STPSocketListener *directListener, char **errorText) {
  if (wasFound != nullptr) *wasFound = 0;
  if (wasAccepted != nullptr) *wasAccepted = 0;
  if (errorText != nullptr) *errorText = nullptr;
  STPTransport *router = ServiceRouter_plugin_Impl::getTransport();
  // The wait watches the transport the connection is expected on: the direct one if there is a
  // listener, else the router's.
  STPTransport *transport = directListener != nullptr ? directListener->transport() : router;
  if ((directListener != nullptr && handler == nullptr) || transport == nullptr || router == nullptr) {
    release_direct_listener(directListener);
    return false;
  }
  // Messages handled during the wait may drop the connection. The extra reference keeps the
  // transport valid for the tests that follow.
  transport->addRef();
  routerWait(handler, [&] {
    return findConnectionReply(serviceName, cookie) != connectionReplies_.end() || transport->isDisconnected();
  });
  // Looked for before any transport state is tested, so a reply that arrived just ahead of a
  // disconnect still counts.
  std::unique_ptr<ConnectionReply> reply = takeConnectionReply(serviceName, cookie);
  if (reply == nullptr) {
    // Without a direct listener both names mean the same transport, so the second text can only
    // appear for a direct connection.
    if (router->isDisconnected()) {
      set_text(errorText, "Transport died while waiting for connection.");
    } else if (transport->isDisconnected()) {
      set_text(errorText, "Connection transport died while waiting for connection.");
    } else if (isDown()) {
      set_text(errorText, "Connection was marked down while waiting for connection.");
    } else {
      set_text(errorText, "Timed out while waiting for connection.");
    }
    transport->release();
    release_direct_listener(directListener);
    return false;
  }
  transport->release();
  // Set for a refusal too, which lets the caller tell an unknown service from one that declined.
  if (wasFound != nullptr) *wasFound = reply->wasFound;
  if (wasAccepted != nullptr) *wasAccepted = reply->wasAccepted;
  return setUpReply(*reply, client, handler, directListener, errorText);
}

// A shared object takes precedence over an acceptance.
bool ServiceRouter_Proxy::setUpReply(const ConnectionReply &reply, STPSpecClass *client, RetryHandler *handler,
                                     DirectConnect_STPSocketListener *directListener, char **errorText) {
  // Found but not accepted is a refusal unless a shared object is named: found 1, accepted 0,
  // shared 1 goes on, while found 1, accepted 0, shared 0 ends here with the router's text.
  if (!reply.wasFound || (!reply.wasAccepted && !reply.isSharedObject)) {
    set_text(errorText, reply.errorMsg);
    release_direct_listener(directListener);
    return false;
  }
  if (options_.log != nullptr) client->setLog(options_.log);
  if (reply.isSharedObject) {
    // A service in a library runs in this process, so no peer will connect to the socket.
    release_direct_listener(directListener);
    return setUpSharedObject(reply, client);
  }
  return setUpAccepted(reply, client, handler, directListener);
}

bool ServiceRouter_Proxy::setUpSharedObject(const ConnectionReply &reply, STPSpecClass *client) {
  SharedObjectConnection *shared = new SharedObjectConnection();
  if (!shared->load(reply.sharedObjectName, reply.serviceName, client)) {
    gen_error("Unable to setup connection to shared object service.\n");
    delete shared;
    return false;
  }
  // -1 takes the place where setUpAccepted puts the plugin id, as no plugin stands behind the
  // library. The record gets the shared object only after a successful load; before that it is
  // deleted here.
  established_.push_back(new ServiceConnectionRecord(client, -1, 1, 0, shared, nullptr));
  return true;
}

// The service RN is tested before the local RN joins the RNs in use, so
// that a reply naming the same RN twice is not taken for a service of this
// process.
bool ServiceRouter_Proxy::setUpAccepted(const ConnectionReply &reply, STPSpecClass *client, RetryHandler *handler,
                                        DirectConnect_STPSocketListener *directListener) {
  // With local RN 7 and service RN 7 in one reply, the count is 0 at this point; one line later it
  // would be 1, and the service would pass for a local one.
  bool serviceIsLocal = rnsInUse_.count(reply.serviceRN) != 0;
  rnsInUse_[reply.localRN] = 1;
  STPTransport *transport = ServiceRouter_plugin_Impl::getTransport();
  // A transport that is still listening has had no peer connect to it. Clearing the pointer
  // afterwards also keeps the released listener out of the record.
  if (directListener != nullptr && directListener->transport()->isListening()) {
    // The peer did not connect directly: the router carries the connection.
    release_direct_listener(directListener);
    directListener = nullptr;
  }
  if (directListener != nullptr) transport = directListener->transport();
  client->attach(transport, reply.localRN, reply.serviceRN, reply.pluginPid);
  STPError error;
  if (serviceIsLocal) {
    // Takes no handler and sets no error, so the test below passes for a local service.
    client->negotiateLocal();
  } else {
    client->negotiate(handler, &error);
  }
  if (error.code != STP_ERR_NONE) {
    // No record has been made yet, so the listener must be let go here.
    release_direct_listener(directListener);
    return false;
  }
  // From here on the record holds the direct listener, or null when the router carries the
  // connection.
  established_.push_back(new ServiceConnectionRecord(client, (i32)reply.pluginId, 0, 0, nullptr, directListener));
  return true;
}

void ServiceRouter_Proxy::sendRequestServiceConnection(const char *serviceName, u32 providingPluginID,
                                                       const char *working_dir, u8 local_only, u32 client_cookie,
                                                       u8 no_reuse, u8 client_start, u8 direct_connect,
                                                       u32 direct_connect_port, u8 sync, RetryHandler *rt,
                                                       STPError *err) {
  // A flat list in which each name is followed by its value: two active resolvers, A giving 1 and
  // B giving 2, make a count of 4 with A, 1, B, 2. An inactive resolver adds neither entry, so the
  // pairs stay aligned. The strings are not freed here.
  std::vector<char *> pairs;
  for (const std::unique_ptr<NameValueResolver> &resolver : resolvers_) {
    if (!resolver->isActive()) continue;
    const char *name = resolver->getName();
    pairs.push_back((char *)name);
    pairs.push_back((char *)resolver->resolve(name));
  }
  RequestServiceConnection(serviceName, providingPluginID, StringArray{(u32)pairs.size(), pairs.data()}, working_dir,
                           local_only, client_cookie, no_reuse, client_start, direct_connect, direct_connect_port,
                           sync, rt, err);
}
