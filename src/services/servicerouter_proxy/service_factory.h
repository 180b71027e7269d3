// ServiceFactory: makes the service object of each connection that the
// router hands over for a named service; and the small listener and resolver
// interfaces around the router proxy.
#ifndef SERVICE_FACTORY_H
#define SERVICE_FACTORY_H

#include <vector>

#include "gen_types.h"

class ServiceRouter_Proxy;
class STPSpecClass;
class STPTransport;

// Called by the ServiceFactory constructor that adds a factory to the global
// list, so that the global router proxy exists before start-up looks for
// factories. The proxy installs it; until then nothing is called.
extern void (*service_factory_proxy_hook)(void);

class ServiceFactory {
 public:
  // maxInstances -1: no limit. With addToGlobal the factory joins the
  // global list, which it leaves when it is destroyed.
  ServiceFactory(const char *name, i32 maxInstances, u8 addToGlobal);
  // Registers the factory with that proxy only; it stays off the global
  // list.
  ServiceFactory(ServiceRouter_Proxy *proxy, const char *name, i32 maxInstances);
  virtual ~ServiceFactory();
  ServiceFactory(const ServiceFactory &) = delete;
  ServiceFactory &operator=(const ServiceFactory &) = delete;

  virtual bool canCreate();
  virtual STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) = 0;
  // Negotiation of an accepted connection has ended.
  virtual void serviceConnected(STPSpecClass *connection);

  // NULL when canCreate says no; a service made marks this factory and the
  // process as having created one.
  STPSpecClass *create(STPTransport *transport, u32 serviceRN, u32 remoteRN);

  const char *getName() const { return name_; }
  i32 getCount() const { return count_; }
  bool wasCreated() const { return created_ != 0; }

  static bool anyServiceCreated();
  static void addToGlobalList(ServiceFactory *factory);
  // The first factory of the global list with exactly that name, or NULL.
  static ServiceFactory *findGlobal(const char *name);
  static std::vector<ServiceFactory *> globalFactories();

 protected:
  // The derived factory keeps the count; this class only reads it.
  i32 count_ = 0;

 private:
  char *name_;
  i32 maxInstances_;
  u8 created_ = 0;
};

// Answers another plugin's question for the value of a name.
class NameValueResolver {
 public:
  NameValueResolver(const char *name, const char *value, u8 active);
  virtual ~NameValueResolver();
  NameValueResolver(const NameValueResolver &) = delete;
  NameValueResolver &operator=(const NameValueResolver &) = delete;

  virtual const char *getName();
  // True when name is not NULL, this resolver has a name and both are equal.
  virtual bool matches(const char *name);
  // The value when matches holds, else NULL.
  virtual const char *resolve(const char *name);
  bool isActive() const { return active_ != 0; }

 private:
  u8 active_;
  char *name_;
  char *value_;
};

// Hears of a dying connection; holds one counted reference to it.
class ConnectionDiedListener {
 public:
  ConnectionDiedListener();
  explicit ConnectionDiedListener(STPSpecClass *connection);
  virtual ~ConnectionDiedListener();
  ConnectionDiedListener(const ConnectionDiedListener &) = delete;
  ConnectionDiedListener &operator=(const ConnectionDiedListener &) = delete;

  virtual void connectionDied(STPSpecClass *connection);
  virtual bool removeAfterDied();
  STPSpecClass *getConnection() const { return connection_; }

 private:
  STPSpecClass *connection_;
};

// Hears that the router proxy is shutting down.
class SRProxyShutdownListener {
 public:
  SRProxyShutdownListener() : word_(0) {}
  explicit SRProxyShutdownListener(u32 word) : word_(word) {}
  virtual ~SRProxyShutdownListener();
  virtual void proxyShuttingDown(ServiceRouter_Proxy *proxy) = 0;

 protected:
  u32 word_;
};

#endif
