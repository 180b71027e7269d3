/*
 * Forwards calls to whatever global proxy exists at that moment, through one static service object
 * that install publishes in router_proxy_service.
 */
#include "router_proxy_service.h"

#include "servicerouter_proxy.h"

namespace {
GlobalRouterProxyService global_service;
}  // namespace

u8 GlobalRouterProxyService::isLaunchedByServiceRouter() {
  ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
  return proxy != nullptr && proxy->isLaunchedByServiceRouter() ? 1 : 0;
}

void GlobalRouterProxyService::setEnvironmentVariable(const char *name, const char *value) {
  ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
  if (proxy != nullptr && proxy->isAlive()) proxy->SetEnvironmentVariable(name, value, 0, nullptr, nullptr);
}

void router_proxy_service_install(void) { router_proxy_service = &global_service; }

void router_proxy_service_uninstall(void) {
  // Clears the pointer only while it still names this object, so another service installed since
  // stays.
  if (router_proxy_service == &global_service) router_proxy_service = nullptr;
}
