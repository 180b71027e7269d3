// The proxy's service connection records after set-up: queries, dropping a
// connection, and the listeners that hear of dying connections.
#include "servicerouter_proxy.h"

#include <algorithm>

#include "genout.h"
#include "service_factory.h"
#include "stp_transport.h"
#include "ut_string.h"

namespace {

// Answers questions about service connections from two record lists, established_ and pending_,
// and takes connections out of service. dropServiceConnection marks the connection down, tells the
// router, lets the listeners hear of it and removes the record last, because an earlier step still
// looks that record up. dropForBound is a forced way into it that reports the reason first.
// Lookups search established_ before pending_ and answer null or false for a connection that has
// no record.
ServiceConnectionRecord *find_record(const std::vector<ServiceConnectionRecord *> &list, STPSpecClass *connection) {
  for (ServiceConnectionRecord *record : list)
    if (record->connection == connection) return record;
  return nullptr;
}

// Takes out the first match only, so a listener added twice needs two removals. The listener
// itself is not deleted.
template <typename Listener>
bool remove_listener(std::vector<Listener *> *list, Listener *listener) {
  auto found = std::find(list->begin(), list->end(), listener);
  if (found == list->end()) return false;
  list->erase(found);
  return true;
}

}  // namespace

// False both for an incoming connection and for one without a record, so it has to be asked before
// the record is removed.
bool ServiceRouter_Proxy::isOutgoingConnection(STPSpecClass *connection) const {
  ServiceConnectionRecord *record = find_record(established_, connection);
  if (record == nullptr) record = find_record(pending_, connection);
  return record != nullptr && !record->incoming;
}

STPSpecClass *ServiceRouter_Proxy::findConnectionByPluginId(i32 pluginId) const {
  for (const std::vector<ServiceConnectionRecord *> *list : {&established_, &pending_})
    for (ServiceConnectionRecord *record : *list)
      if (record->peerPluginId == pluginId) return record->connection;
  return nullptr;
}

// A connection still negotiating is forgotten as well, so that it no longer
// counts among the service connections.
void ServiceRouter_Proxy::removeServiceConnection(STPSpecClass *connection) {
  for (std::vector<ServiceConnectionRecord *> *list : {&established_, &pending_}) {
    auto found = std::find_if(list->begin(), list->end(),
                              [&](ServiceConnectionRecord *record) { return record->connection == connection; });
    if (found == list->end()) continue;
    ServiceConnectionRecord *record = *found;
    // Only an established incoming record lowers the count; an incoming one still in pending_
    // leaves it as it is.
    if (record->incoming && list == &established_) acceptedCount_--;
    list->erase(found);
    delete record;
    return;
  }
}

STPSpecClass *ServiceRouter_Proxy::findRelayedConnection(u32 remoteRN, u32 localRN) const {
  STPTransport *router = ServiceRouter_plugin_Impl::getTransport();
  for (const std::vector<ServiceConnectionRecord *> *list : {&established_, &pending_})
    for (ServiceConnectionRecord *record : *list) {
      STPSpecClass *connection = record->connection;
      // RN pairs are compared only on the router's transport; a direct connection that happens to
      // carry the same two numbers is passed over.
      if (connection->getTransport() == router && connection->getRemoteRN() == remoteRN &&
          connection->getLocalRN() == localRN)
        return connection;
    }
  return nullptr;
}

void ServiceRouter_Proxy::dropForBound(STPSpecClass *connection, const char *text) {
  if (find_record(established_, connection) == nullptr && find_record(pending_, connection) == nullptr) return;
  UTString said;
  said.sprintf("The service connection %u-%u relayed by the router was dropped for a bound: %s; the program and "
               "its other connections go on.\n",
               connection->getLocalRN(), connection->getRemoteRN(), text);
  logRecord(said.text());
  gen_fprintf(stderr, "%s: warning: %s", gen_getprogname(), said.text());
  // Forced, so a busy depth above 0 does not hold up the drop.
  dropServiceConnection(connection, nullptr, 1);
}

bool ServiceRouter_Proxy::dropServiceConnection(STPSpecClass *connection, RetryHandler *handler, u8 force) {
  // The refusal comes before anything is changed, so the caller can simply try again later.
  if (connection->getBusyDepth() > 0 && !force) return false;
  // The record's reference may be the last one.
  connection->addRef();
  connection->markDown();
  sendDropServiceConnection(connection->getLocalRN(), connection->getRemoteRN(), 1, handler, nullptr);
  // Has to run before removeServiceConnection: without a record isOutgoingConnection answers
  // false, and the release of the local RN would not be sent.
  if (isOutgoingConnection(connection)) sendReleaseRN(connection->getLocalRN(), 0, nullptr, nullptr);
  notifyConnectionDied(connection);
  removeServiceConnection(connection);
  connection->release();
  return true;
}

void ServiceRouter_Proxy::notifyConnectionDied(STPSpecClass *connection) {
  // The loops run over a copy, so a callback that adds or removes listeners does not upset the
  // iteration.
  std::vector<ConnectionDiedListener *> listeners = diedListeners_;
  for (ConnectionDiedListener *listener : listeners) listener->connectionDied(connection);
  // Removal waits for a second pass, after the calls are done, and concerns only listeners tied to
  // this very connection that ask for it.
  for (ConnectionDiedListener *listener : listeners)
    if (listener->getConnection() == connection && listener->removeAfterDied())
      remove_listener(&diedListeners_, listener);
}

// Duplicates are not filtered: a listener added twice is called twice for each dying connection.
void ServiceRouter_Proxy::addConnectionDiedListener(ConnectionDiedListener *listener) {
  diedListeners_.push_back(listener);
}

bool ServiceRouter_Proxy::removeConnectionDiedListener(ConnectionDiedListener *listener) {
  return remove_listener(&diedListeners_, listener);
}

void ServiceRouter_Proxy::addShutdownListener(SRProxyShutdownListener *listener) {
  shutdownListeners_.push_back(listener);
}

bool ServiceRouter_Proxy::removeShutdownListener(SRProxyShutdownListener *listener) {
  return remove_listener(&shutdownListeners_, listener);
}
