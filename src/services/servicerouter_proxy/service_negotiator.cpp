/*
 * Starts negotiation in queue and polls its progress in onIdle, where settle hands finished
 * connections to their factory and the proxy. Each entry holds one reference until it is settled.
 * The negotiator is an idler only while entries wait.
 */
#include "service_negotiator.h"

#include "genout.h"
#include "service_factory.h"
#include "servicerouter_proxy.h"
#include "stp_specclass.h"

Negotiator::Negotiator(ServiceRouter_Proxy *proxy) : proxy_(proxy) {}

// The factory references still held go with the negotiator; the Idler base
// leaves the notifier.
Negotiator::~Negotiator() {
  for (const Entry &entry : entries_) entry.connection->release();
}

void Negotiator::queue(STPSpecClass *connection, i32 peerPluginId, ServiceFactory *factory) {
  STPError error;
  connection->sendNegotiate(true, nullptr, &error);
  if (error.code == STP_ERR_NONE) {
    entries_.push_back({connection, peerPluginId, factory});
    if (!registered_) IdleNotifier::instance()->addIdler(this);
    registered_ = 1;
    return;
  }
  // The pending record keeps the connection until the router drops it.
  gen_warning("failed to negotiate - %s\n", error.message);
  connection->release();
}

void Negotiator::onIdle(IdleNotifier *notifier) {
  std::vector<Entry> waiting;
  std::vector<Entry> current;
  // Emptied first, so that entries queued by handlers during the loop do not disturb it.
  current.swap(entries_);
  for (const Entry &entry : current)
    if (!settle(entry)) waiting.push_back(entry);
  // Handlers run by settle may have queued more.
  waiting.insert(waiting.end(), entries_.begin(), entries_.end());
  entries_.swap(waiting);
  if (!entries_.empty()) return;
  notifier->removeIdler(this);
  registered_ = 0;
}

bool Negotiator::settle(const Entry &entry) {
  STPSpecClass *connection = entry.connection;
  bool established = false;
  // Tested before isNegotiated, so a connection that negotiated and then went down counts as
  // failed.
  if (connection->isDown()) {
    entry.factory->serviceConnected(connection);
    proxy_->removePendingConnection(connection);
  } else if (connection->isNegotiated()) {
    ServiceConnectionRecord *record = proxy_->takePendingConnection(connection);
    entry.factory->serviceConnected(connection);
    // Asked again because serviceConnected may have brought the connection down; the record is
    // then deleted instead of added.
    established = record != nullptr && !connection->isDown();
    if (established) {
      proxy_->addServiceConnectionRecord(record);
    } else {
      delete record;
    }
  } else {
    return false;
  }
  // Last use of the connection, as this reference may be the final one.
  connection->release();
  proxy_->noteAcceptedConnection(established);
  return true;
}
