// Takes over a text the code under test allocated through the allocation
// hooks: frees it through gen_free_hook and answers a copy, so a check reads
// in one line and no path leaks the text.
#ifndef TAKEN_TEXT_H
#define TAKEN_TEXT_H

#include <optional>
#include <string>

// No text for NULL, so that a missing result never passes for an empty one.
std::optional<std::string> take_text(char *text);

#endif
