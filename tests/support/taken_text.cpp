/*
 * Copies the text before freeing it, because the copy reads it.
 */
#include "taken_text.h"

#include "gen_alloc.h"

std::optional<std::string> take_text(char *text) {
  if (text == nullptr) return std::nullopt;
  std::string copy = text;
  gen_free_hook(text);
  return copy;
}
