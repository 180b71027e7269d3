// What the program registers before it serves its first trace server: the
// decoders by architecture code, and the parts those decoders reach through
// hooks (the trace CPU plugin bridge, the Zephyne task tracker).
#ifndef TRACE_PLUGIN_DECODERS_H
#define TRACE_PLUGIN_DECODERS_H

// The PDtrace decoder serves architecture codes 37 and 40.
void trace_plugin_register_pdtrace(void);

// Everything above, in the order the first decoder needs it; call once,
// before the service factory is registered.
void trace_plugin_install_decoders(void);

#endif
