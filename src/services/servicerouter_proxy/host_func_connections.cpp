/*
 * Serves global services to a host in the same process, each connection over its own STPTransport
 * and no socket. connect builds transport, service and listener and files them under an id, which
 * disconnect, drive and the getters take. Input arrives two ways: the event loop runs the
 * listener's onReadable, which calls the host and then reads, while drive reads first and calls
 * the host only when output is queued.
 */
#include "host_func_connections.h"

#include "gen_exit.h"
#include "service_factory.h"
#include "stp_specclass.h"

namespace {

const i32 BUFFER_SIZE = 32768;
// The service's end of the pair; the host is RN 1.
const u32 SERVICE_LOCAL_RN = 2;
const u32 SERVICE_REMOTE_RN = 1;

}  // namespace

HostFuncListener::HostFuncListener(HostFunction function, void *argument, STPTransport *transport)
    : function_(function), argument_(argument), transport_(transport) {
  transport_->addRef();
  // Without a notifier the listener is never called, and input is read only through drive.
  IdleNotifier *notifier = IdleNotifier::instance();
  if (notifier != nullptr) notifier->addSocketListener(this);
}

HostFuncListener::~HostFuncListener() {
  IdleNotifier *notifier = IdleNotifier::instance();
  if (notifier != nullptr) notifier->removeSocketListener(this);
  transport_->release();
}

void HostFuncListener::onReadable() {
  function_(argument_);
  // The call above may have made the host write, so readability is asked only afterwards and new
  // input is taken in the same turn.
  if (transport_->mayReadNow()) transport_->handleRead(nullptr);
}

HostFuncConnection::HostFuncConnection(STPSpecClass *connection, HostFuncListener *listener, HostFunction function,
                                       void *argument)
    : connection(connection), listener(listener), function(function), argument(argument) {
  connection->addRef();
}

HostFuncConnection::~HostFuncConnection() {
  // The connection goes first, while the listener's reference still keeps the transport alive.
  connection->release();
  delete listener;
}

HostFuncConnections::~HostFuncConnections() {
  for (auto &entry : connections_) delete entry.second;
}

i32 HostFuncConnections::connect(const char *serviceName, const STPInProcessSlots &hostSide, i32 **readOffset,
                                 i32 **length, i32 **capacity, u8 ***storage, void (**deliver)(void *),
                                 void **deliverContext, HostFunction function, void *argument) {
  if (ServiceFactory::globalFactories().empty()) return -1;
  STPTransport *transport = new STPTransport(BUFFER_SIZE);
  STPTransport::bindInProcess(transport, false, hostSide);
  STPInProcessSlots own = transport->getInProcessSlots();
  *readOffset = own.readOffset;
  *length = own.length;
  *capacity = own.capacity;
  *storage = own.storage;
  ServiceFactory *factory = nullptr;
  STPSpecClass *connection = nullptr;
  if (STPTransport::findInProcessDelivery(transport->registryId(), deliver, deliverContext))
    factory = ServiceFactory::findGlobal(serviceName);
  if (factory != nullptr) connection = factory->create(transport, SERVICE_LOCAL_RN, SERVICE_REMOTE_RN);
  // A failed delivery lookup, an unknown name and a factory that refuses all end here, with
  // connection still null.
  if (connection == nullptr) {
    transport->release();
    return -1;
  }
  i32 id = ++counter_;
  connections_[id] = new HostFuncConnection(connection, new HostFuncListener(function, argument, transport),
                                            function, argument);
  // The record and the listener took references of their own, so the creator's two are dropped.
  // One then remains on the connection, and two on the transport: the service's and the
  // listener's.
  connection->release();
  transport->release();
  gen_assert(connection->getNumRefs() == 1, "conn->getNumRefs() == 1", __FILE__, __LINE__, 0);
  gen_assert(transport->getRefCount() == 2, "t->getRefCount() == 2", __FILE__, __LINE__, 0);
  return id;
}

bool HostFuncConnections::disconnect(i32 id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  delete found->second;
  connections_.erase(found);
  return true;
}

STPSpecClass *HostFuncConnections::getConnection(i32 id) const {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second->connection;
}

STPTransport *HostFuncConnections::getTransport(i32 id) const {
  STPSpecClass *connection = getConnection(id);
  return connection == nullptr ? nullptr : connection->getTransport();
}

i32 HostFuncConnections::drive(i32 id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return 0;
  HostFuncConnection *record = found->second;
  STPTransport *transport = record->connection->getTransport();
  if (transport == nullptr || !transport->mayReadNow()) return 0;
  transport->handleRead(nullptr);
  if (!transport->hasQueuedOutput()) return 0;
  // A 0 from the host's function looks the same as the early returns for an unknown id, no input
  // or no queued output.
  return record->function(record->argument);
}
