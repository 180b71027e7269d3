// Replaces the message hook for the lifetime of the object and records every
// message with its code, formatted by the program's own printf engine.
#ifndef OUTPUT_CAPTURE_H
#define OUTPUT_CAPTURE_H

#include <string>
#include <vector>

#include "genout.h"
#include "scoped_hook.h"

class OutputCapture {
 public:
  struct Message {
    int code;
    std::string text;
  };

  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  const std::vector<Message> &messages() const { return messages_; }
  // Every message as "code:text", one after the other.
  std::string joined() const;

 private:
  static void record(int code, const char *format, va_list args);

  ScopedHook<gen_output_fn> hook_;
  std::vector<Message> messages_;
};

#endif
