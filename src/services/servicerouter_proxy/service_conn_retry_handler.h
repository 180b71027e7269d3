// ServiceConnRetryHandler: a time-limited wait on a transport that also
// gives up as soon as one service connection is down both ways.
#ifndef SERVICE_CONN_RETRY_HANDLER_H
#define SERVICE_CONN_RETRY_HANDLER_H

#include "gen_types.h"
#include "stp_dispatch.h"

class ServiceRouter_Proxy;
class STPSpecClass;

class ServiceConnRetryHandler : public STPRetryHandler {
 public:
  // Waits on the router transport of the proxy.
  ServiceConnRetryHandler(STPSpecClass *connection, u32 timeoutMs, ServiceRouter_Proxy *proxy);
  ServiceConnRetryHandler(STPSpecClass *connection, u32 timeoutMs, STPTransport *transport);

  bool shouldRetry() override;
  bool isNestable() override { return false; }

 private:
  STPSpecClass *connection_;
};

#endif
