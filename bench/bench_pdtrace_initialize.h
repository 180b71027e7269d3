// A trace-plugin service in this process with the PDtrace decoder
// initialised, as the service benchmarks start from.
#pragma once

#include "gen_alloc.h"
#include "stp_record_codec.h"
#include "trace_plugin_decoders.h"
#include "trace_plugin_stp.h"

inline void initialize_with_pdtrace(TracePluginSTP *service) {
  const u32 pdtrace_arch = 37;
  trace_plugin_register_pdtrace();
  TraceInitData init = TraceInitData();
  init.arch = pdtrace_arch;
  u32 version = 0, symbols = 0, result = 0;
  char *name = NULL;
  char **names = NULL;
  service->Initialize(&init, &version, &name, &symbols, &names, &result);
  gen_free_hook(name);
  stp_free_string_array(names, symbols);
}
