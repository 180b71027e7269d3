// RelayedConnectionCutter: the owner of the channels on the router's
// connection. Every service connection that the router relays has a channel
// of its own there (its RN pair), and a bound of the transport passed by one
// of them cuts off that service connection alone: the proxy drops it, and
// the router's connection, the program and every other service connection
// go on. The router's own channel, and RN pairs of no service connection,
// are the router's: a bound they pass closes its connection.
#ifndef RELAYED_CONNECTION_CUTTER_H
#define RELAYED_CONNECTION_CUTTER_H

#include <vector>

#include "gen_types.h"
#include "stp_transport.h"
#include "ut_idle.h"

class ServiceRouter_Proxy;
class STPSpecClass;

class RelayedConnectionCutter : public STPChannelOwner, public Idler {
 public:
  explicit RelayedConnectionCutter(ServiceRouter_Proxy *proxy);
  ~RelayedConnectionCutter() override;
  RelayedConnectionCutter(const RelayedConnectionCutter &) = delete;
  RelayedConnectionCutter &operator=(const RelayedConnectionCutter &) = delete;

  bool canCut(u32 senderRN, u32 receiverRN) override;
  // The drop (which sends to the router and may wait) follows in idle time.
  // The connection stays as it is until then: taken down now, it would be
  // forgotten by a negotiation that ends meanwhile, and the router never
  // told.
  void cut(u32 senderRN, u32 receiverRN, const char *text) override;
  void onIdle(IdleNotifier *notifier) override;
  // A long wait elsewhere must not keep a cut connection standing.
  bool runsInNestedWait() override { return true; }

 private:
  struct Cut {
    STPSpecClass *connection;  // one reference held
    const char *text;
  };

  ServiceRouter_Proxy *proxy_;
  std::vector<Cut> cuts_;
  u8 registered_ = 0;  // with the idle notifier
};

#endif
