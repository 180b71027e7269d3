/*
 * Queues connections to be cut and drops them through the proxy in idle time, holding a reference
 * to each from cut until its drop is done.
 */
#include "relayed_connection_cutter.h"

#include "servicerouter_proxy.h"
#include "stp_specclass.h"

RelayedConnectionCutter::RelayedConnectionCutter(ServiceRouter_Proxy *proxy) : proxy_(proxy) {}

// The Idler base leaves the notifier.
RelayedConnectionCutter::~RelayedConnectionCutter() {
  for (const Cut &cut : cuts_) cut.connection->release();
}

bool RelayedConnectionCutter::canCut(u32 senderRN, u32 receiverRN) {
  return proxy_->findRelayedConnection(senderRN, receiverRN) != nullptr;
}

void RelayedConnectionCutter::cut(u32 senderRN, u32 receiverRN, const char *text) {
  STPSpecClass *connection = proxy_->findRelayedConnection(senderRN, receiverRN);
  if (connection == nullptr) return;
  connection->addRef();
  cuts_.push_back({connection, text});
  // Registered once, however many cuts are queued before the next idle turn.
  if (!registered_) IdleNotifier::instance()->addIdler(this);
  registered_ = 1;
}

void RelayedConnectionCutter::onIdle(IdleNotifier *notifier) {
  std::vector<Cut> due;
  // Swapped out first, since a drop may call cut again and grow cuts_ during the loop.
  due.swap(cuts_);
  for (const Cut &cut : due) {
    proxy_->dropForBound(cut.connection, cut.text);
    cut.connection->release();
  }
  // A drop's wait may have cut more.
  if (!cuts_.empty()) return;
  notifier->removeIdler(this);
  registered_ = 0;
}
