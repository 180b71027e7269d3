#include "trace_plugin_error_hook.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "genout.h"

namespace {

CommandPaneSink *command_pane;
// Set while a message is on its way to the command pane: anything the send
// path itself reports must not come back here.
bool sending;

bool ends_in_line_feed(const char *format) {
  size_t length = strlen(format);
  return length > 0 && format[length - 1] == '\n';
}

std::string formatted(const char *format, va_list args) {
  if (format == NULL) return std::string();
  char *text = gen_vstrprintf(format, args);
  std::string result = text;
  gen_free_hook(text);
  return result;
}

// The command-pane text of a message; *error tells whether its level counts
// as an error. errno is read from saved_errno and cleared when its text is
// used.
std::string pane_text(int code, const char *format, va_list args, int saved_errno, u8 *error) {
  const bool plain = code == GEN_LEVEL_PLAIN;
  const bool want_errno_text = code > GEN_ERRNO;
  if (want_errno_text) code -= GEN_ERRNO;
  *error = code < GEN_LEVEL_WARNING;

  std::string text;
  const char *name = gen_getprogname();
  if (name != NULL && name[0] != '\0' && !plain) text += std::string(name) + ": ";
  const char *prefix = gen_level_word(code);
  if (prefix != NULL) text += std::string(prefix) + ": ";
  text += formatted(format, args);

  if (want_errno_text && saved_errno != 0)
    text += std::string(": ") + strerror(saved_errno);
  else if (!plain && format != NULL && !ends_in_line_feed(format))
    text += "\n";
  return text;
}

}  // namespace

void trace_plugin_set_command_pane(CommandPaneSink *sink) { command_pane = sink; }

CommandPaneSink *trace_plugin_command_pane(void) { return command_pane; }

void TracePluginErrorHook(int code, const char *format, va_list args) {
  CommandPaneSink *sink = command_pane;
  if (sink == NULL || sending || !sink->isUp()) {
    gen_default_output(code, format, args);
    return;
  }
  const int saved_errno = errno;
  va_list fallback_args;
  va_copy(fallback_args, args);
  u8 error = 0;
  const std::string text = pane_text(code, format, args, saved_errno, &error);

  sending = true;
  const bool sent = sink->printToCommandPane(error, text.c_str());
  sending = false;

  errno = saved_errno;
  if (!sent)
    gen_default_output(code, format, fallback_args);
  else if (code > GEN_ERRNO)
    errno = 0;
  va_end(fallback_args);
}

void trace_plugin_error_hook_install(void) { gen_output_hook = TracePluginErrorHook; }

void trace_plugin_error_hook_uninstall(void) { gen_output_hook = gen_default_output; }
