// The factory of the process's one service, "TraceArchPlugin.PDtrace": one
// TracePluginSTP per trace-server connection, without a limit.
#ifndef TRACE_PLUGIN_FACTORY_H
#define TRACE_PLUGIN_FACTORY_H

#include "service_factory.h"

extern const char *const TRACE_PLUGIN_SERVICE_NAME;

class TracePlugin_ServiceFactory : public ServiceFactory {
 public:
  TracePlugin_ServiceFactory();
  ~TracePlugin_ServiceFactory() override;
  STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) override;
};

#endif
