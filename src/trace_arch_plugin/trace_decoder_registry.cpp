/*
 * Keeps a table from architecture code to creation function, which registration fills and the
 * lookup and the description read. The map's ordering gives the description its increasing codes.
 */
#include "trace_decoder_registry.h"

#include <map>

namespace {

// Built on first use, so a registration made during static construction also finds it ready.
std::map<u32, TracePluginCreateFn> &creators() {
  static std::map<u32, TracePluginCreateFn> table;
  return table;
}

}  // namespace

void TracePlugin_RegisterDecoder(u32 arch, TracePluginCreateFn create) {
  if (create == NULL) {
    creators().erase(arch);
  } else {
    creators()[arch] = create;
  }
}

TracePlugin *TracePlugin_CreateRegistered(TraceFrameSink *service, const TraceInitData *init_data) {
  auto found = creators().find(init_data->arch);
  return found != creators().end() ? found->second(service, init_data) : NULL;
}

void TracePlugin_DescribeRegistered(UTString *out) {
  out->sprintf("%s", creators().empty() ? "none" : "");
  const char *separator = "";
  for (const auto &entry : creators()) {
    out->appendf("%s%u", separator, entry.first);
    separator = ", ";
  }
}
