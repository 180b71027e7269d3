// Which decoder serves which target architecture. Initialize asks here for a
// decoder of the architecture code in its init_data; the program registers
// its decoders at start-up. The lookup has a name of its own: each decoder
// library exports its own TracePlugin_Create, and the program links them
// beside this one.
#ifndef TRACE_DECODER_REGISTRY_H
#define TRACE_DECODER_REGISTRY_H

#include "gen_types.h"
#include "trace_plugin.h"
#include "ut_string.h"

typedef TracePlugin *(*TracePluginCreateFn)(TraceFrameSink *service, const TraceInitData *init_data);

// A later registration of the same code replaces the earlier one; NULL
// removes it.
void TracePlugin_RegisterDecoder(u32 arch, TracePluginCreateFn create);
// A new decoder for init_data's architecture, or NULL when none serves it.
TracePlugin *TracePlugin_CreateRegistered(TraceFrameSink *service, const TraceInitData *init_data);
// The codes served, in increasing order, as "37, 40" ("none" when none is).
void TracePlugin_DescribeRegistered(UTString *out);

#endif
