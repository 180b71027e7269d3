// Negotiator: finishes the negotiation of accepted service connections in
// idle time, so that the router's ConnectionRequestedEvent handler returns at
// once. It runs only in top-level turns of the loop, never inside a nested
// wait.
#ifndef SERVICE_NEGOTIATOR_H
#define SERVICE_NEGOTIATOR_H

#include <vector>

#include "gen_types.h"
#include "ut_idle.h"

class ServiceFactory;
class ServiceRouter_Proxy;
class STPSpecClass;

class Negotiator : public Idler {
 public:
  explicit Negotiator(ServiceRouter_Proxy *proxy);
  ~Negotiator();
  Negotiator(const Negotiator &) = delete;
  Negotiator &operator=(const Negotiator &) = delete;

  // Takes over the factory's reference to the connection and starts the
  // negotiation without waiting.
  void queue(STPSpecClass *connection, i32 peerPluginId, ServiceFactory *factory);
  void onIdle(IdleNotifier *notifier) override;
  bool runsInNestedWait() override { return false; }
  u32 numWaiting() const { return (u32)entries_.size(); }

 private:
  struct Entry {
    STPSpecClass *connection;
    i32 peerPluginId;
    ServiceFactory *factory;
  };
  // True when the entry is finished.
  bool settle(const Entry &entry);

  ServiceRouter_Proxy *proxy_;
  std::vector<Entry> entries_;
  u8 registered_ = 0;  // with the idle notifier
};

#endif
