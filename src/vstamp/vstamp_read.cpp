/*
 * Picks pieces out of a stamp or a byte table without copying: the text readers return pointers
 * into the caller's stamp, so a result lives as long as the stamp does. NULL means that the value
 * is blank or still its placeholder, and an index without a rule gives the whole stamp.
 */
#include "vstamp_read.h"

#include <stddef.h>
#include <string.h>

namespace {

bool only_blanks(const char *text) {
  while (*text == ' ') ++text;
  return *text == '\0';
}

// text begins with word and nothing but blanks follows it.
bool holds_only(const char *text, const char *word) {
  size_t length = strlen(word);
  return strncmp(text, word, length) == 0 && only_blanks(text + length);
}

const char *skip_label(const char *text) {
  if (*text != '[') return text;
  const char *end = strchr(text, ']');
  // An unclosed label takes up the rest of the text, which leaves an empty value that counts as
  // unset.
  if (end == NULL) return text + strlen(text);
  ++end;
  while (*end == ' ') ++end;
  return end;
}

}  // namespace

const char *vstamp_read_product(const char *stamp, int index) {
  const char *version = stamp + VSTAMP_MARKER_LENGTH + VSTAMP_PRODUCT_FIELD_LENGTH;
  switch (index) {
    case 1:
      return stamp + VSTAMP_MARKER_LENGTH;
    case 2:
      return version;
    case 3:
      return holds_only(version, VSTAMP_PLACEHOLDER_VERSION) ? NULL : version;
    default:
      return stamp;
  }
}

const char *vstamp_read_labelled(const char *stamp, int index, const char *placeholder) {
  const char *unmarked = stamp + VSTAMP_MARKER_LENGTH;
  if (index == 1) return unmarked;
  if (index != 3) return stamp;
  // The label is skipped for the test alone; the text returned still has it.
  const char *value = skip_label(unmarked);
  if (only_blanks(value) || (placeholder != NULL && holds_only(value, placeholder))) return NULL;
  return unmarked;
}

uint32_t vstamp_read_word(const unsigned char *table, int count, int index) {
  if (index < 0 || index >= count) return 0xFFFFFFFFu;
  // With count 10, index 0 starts at byte 36 and index 9 at byte 0.
  const unsigned char *word = table + 4 * (count - 1 - index);
  return (uint32_t)word[0] << 24 | (uint32_t)word[1] << 16 | (uint32_t)word[2] << 8 | (uint32_t)word[3];
}
