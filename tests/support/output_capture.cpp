/*
 * Formats each hooked message and appends it to the live capture, which the hook, a plain
 * function, finds through a file-level pointer.
 */
#include "output_capture.h"

#include <stdlib.h>

namespace {
OutputCapture *active;
}  // namespace

OutputCapture::OutputCapture() : hook_(gen_output_hook, record) { active = this; }

OutputCapture::~OutputCapture() {
  // Leaves the pointer alone when a newer capture has taken it over.
  if (active == this) active = nullptr;
}

void OutputCapture::record(int code, const char *format, va_list args) {
  char *text = gen_vstrprintf(format, args);
  if (active != nullptr) active->messages_.push_back({code, text});
  free(text);
}

std::string OutputCapture::joined() const {
  std::string all;
  for (const Message &m : messages_) all += std::to_string(m.code) + ":" + m.text;
  return all;
}
