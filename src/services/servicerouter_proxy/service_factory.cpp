/*
 * Keeps the process-wide list of service factories and makes services through them. A factory
 * joins the list or registers with one proxy in its constructor, is found by name, and create asks
 * canCreate before calling the derived createService. The list does not own its factories; each
 * removes itself on destruction. The resolver and listener base classes here supply default
 * behaviour to override.
 */
#include "service_factory.h"

#include <string.h>

#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "servicerouter_proxy.h"
#include "stp_specclass.h"

void (*service_factory_proxy_hook)(void);

namespace {

// A pointer is null before any constructor runs, so a factory built during static initialization
// can create the list itself.
std::vector<ServiceFactory *> *global_factories;
u8 any_service_created;

}  // namespace

ServiceFactory::ServiceFactory(const char *name, i32 maxInstances, u8 addToGlobal)
    : name_(gen_strdup(name)), maxInstances_(maxInstances) {
  if (service_factory_proxy_hook != NULL) service_factory_proxy_hook();
  if (addToGlobal) addToGlobalList(this);
}

ServiceFactory::ServiceFactory(ServiceRouter_Proxy *proxy, const char *name, i32 maxInstances)
    : name_(gen_strdup(name)), maxInstances_(maxInstances) {
  // The derived part is not built yet, so the registration must not call createService.
  proxy->registerServiceFactory(this, nullptr);
}

// A factory leaves the global list when it goes, so that the list never
// names a factory that is gone.
ServiceFactory::~ServiceFactory() {
  if (global_factories != NULL) {
    for (size_t i = 0; i < global_factories->size(); i++) {
      if ((*global_factories)[i] == this) {
        global_factories->erase(global_factories->begin() + (long)i);
        break;
      }
    }
  }
  gen_free_hook(name_);
}

// With a limit of 2, counts 0 and 1 pass and 2 is refused. The limit works only if the derived
// class keeps count_ current.
bool ServiceFactory::canCreate() { return maxInstances_ == -1 || count_ < maxInstances_; }

void ServiceFactory::serviceConnected(STPSpecClass *) {}

STPSpecClass *ServiceFactory::create(STPTransport *transport, u32 serviceRN, u32 remoteRN) {
  if (!canCreate()) return NULL;
  STPSpecClass *service = createService(transport, serviceRN, remoteRN);
  if (service != NULL) {
    // Neither mark is cleared again, so both mean "ever created", not "still running".
    any_service_created = 1;
    created_ = 1;
  }
  return service;
}

bool ServiceFactory::anyServiceCreated() { return any_service_created != 0; }

void ServiceFactory::addToGlobalList(ServiceFactory *factory) {
  if (global_factories == NULL) global_factories = new std::vector<ServiceFactory *>();
  global_factories->push_back(factory);
}

ServiceFactory *ServiceFactory::findGlobal(const char *name) {
  if (global_factories == NULL || name == NULL) return NULL;
  // When names repeat, the factory added first wins.
  for (ServiceFactory *factory : *global_factories)
    if (strcmp(factory->getName(), name) == 0) return factory;
  return NULL;
}

std::vector<ServiceFactory *> ServiceFactory::globalFactories() {
  // The caller gets a copy of the list and may walk it while factories come and go, but the
  // pointers in it can still go stale.
  return global_factories != NULL ? *global_factories : std::vector<ServiceFactory *>();
}

NameValueResolver::NameValueResolver(const char *name, const char *value, u8 active)
    : active_(active), name_(gen_strdup(name)), value_(gen_strdup(value)) {}

NameValueResolver::~NameValueResolver() {
  gen_free_hook(name_);
  gen_free_hook(value_);
}

const char *NameValueResolver::getName() { return name_; }

bool NameValueResolver::matches(const char *name) {
  return name != NULL && name_ != NULL && strcmp(name, name_) == 0;
}

const char *NameValueResolver::resolve(const char *name) { return matches(name) ? value_ : NULL; }

ConnectionDiedListener::ConnectionDiedListener() : connection_(NULL) {}

ConnectionDiedListener::ConnectionDiedListener(STPSpecClass *connection) : connection_(connection) {
  if (connection_ != NULL) connection_->addRef();
}

ConnectionDiedListener::~ConnectionDiedListener() {
  if (connection_ != NULL) connection_->release();
}

void ConnectionDiedListener::connectionDied(STPSpecClass *) {}

bool ConnectionDiedListener::removeAfterDied() { return false; }

SRProxyShutdownListener::~SRProxyShutdownListener() {}
