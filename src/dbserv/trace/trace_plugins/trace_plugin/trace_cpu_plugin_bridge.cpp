/*
 * Reaches the CPU bridge through a function pointer that starts out NULL, so programs that never
 * set it get no bridge and *described false.
 */
#include "trace_cpu_plugin_bridge.h"

TraceCpuPluginBridge *(*trace_cpu_plugin_bridge_start_hook)(TracePlugin *plugin, const TraceCpuType &cpu_type,
                                                             bool *described);

TraceCpuPluginBridge *TraceCpuPluginBridge::start(TracePlugin *plugin, const TraceCpuType &cpu_type, bool *described) {
  *described = false;
  if (trace_cpu_plugin_bridge_start_hook == NULL) return NULL;
  return trace_cpu_plugin_bridge_start_hook(plugin, cpu_type, described);
}
