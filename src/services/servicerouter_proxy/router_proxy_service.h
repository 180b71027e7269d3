// The router proxy as the feature switches see it: installed while the
// program runs, it answers for the global proxy of the moment.
#ifndef ROUTER_PROXY_SERVICE_H
#define ROUTER_PROXY_SERVICE_H

#include "tcs_services.h"

class GlobalRouterProxyService : public RouterProxyService {
 public:
  u8 isLaunchedByServiceRouter() override;
  // Sent without waiting; nothing without a router connection.
  void setEnvironmentVariable(const char *name, const char *value) override;
};

// Puts the service in router_proxy_service, and takes it out.
void router_proxy_service_install(void);
void router_proxy_service_uninstall(void);

#endif
