/*
 * Ties the service name to its connection class: once registered with the router proxy, the
 * factory makes a new TracePluginSTP for each createService call.
 */
#include "trace_plugin_factory.h"

#include "trace_plugin_stp.h"

const char *const TRACE_PLUGIN_SERVICE_NAME = "TraceArchPlugin.PDtrace";

TracePlugin_ServiceFactory::TracePlugin_ServiceFactory() : ServiceFactory(TRACE_PLUGIN_SERVICE_NAME, -1, 1) {}

TracePlugin_ServiceFactory::~TracePlugin_ServiceFactory() {}

STPSpecClass *TracePlugin_ServiceFactory::createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) {
  return new TracePluginSTP(transport, serviceRN, remoteRN);
}
