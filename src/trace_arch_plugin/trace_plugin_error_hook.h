// The program's message hook: while a trace server is connected, every
// message goes to its command pane instead of standard error.
#ifndef TRACE_PLUGIN_ERROR_HOOK_H
#define TRACE_PLUGIN_ERROR_HOOK_H

#include <stdarg.h>

#include "gen_types.h"

// The trace server's connection as the hook sees it; the service sets it
// when it makes its decoder and clears it when that connection goes.
class CommandPaneSink {
 public:
  // False once the connection is down in both directions, and while its
  // peer is behind with what it was sent: a message then goes to standard
  // error instead of piling up for a peer that does not take it.
  virtual bool isUp() = 0;
  // Sends PrintToCommandPane {error, message} and waits until it is written;
  // false when it was not sent.
  virtual bool printToCommandPane(u8 error, const char *message) = 0;

 protected:
  ~CommandPaneSink() {}
};

// NULL: no trace server is connected.
void trace_plugin_set_command_pane(CommandPaneSink *sink);
CommandPaneSink *trace_plugin_command_pane(void);

// Has the type of gen_output_hook. Without a connection that is up, and for
// a message raised while the hook itself is sending, it hands the call to
// gen_default_output unchanged; so too when the send fails.
void TracePluginErrorHook(int code, const char *format, va_list args);

// Puts the hook in place of gen_output_hook, and the default writer back.
void trace_plugin_error_hook_install(void);
void trace_plugin_error_hook_uninstall(void);

#endif
