/*
 * Formats start-up failure messages as they are added and passes them to the output hook when they
 * are said.
 */
#include "start_outcome.h"

#include <stdarg.h>

#include "gen_alloc.h"
#include "genout.h"

namespace {

void say_at(int level, const char *format, ...) GEN_PRINTF(2, 3);
void say_at(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  gen_output_hook(level, format, args);
  va_end(args);
}

}  // namespace

StartOutcome &StartOutcome::say(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vstrprintf(format, args);
  va_end(args);
  std::string message = text != nullptr ? text : "";
  gen_free_hook(text);
  // One line feed is removed because sayFailure adds one: "x\n" is kept as "x" and said as "x\n".
  if (!message.empty() && message.back() == '\n') message.pop_back();
  messages_.emplace_back(level, message);
  return *this;
}

void StartOutcome::sayFailure() {
  for (const std::pair<int, std::string> &message : messages_) say_at(message.first, "%s\n", message.second.c_str());
  messages_.clear();
}
