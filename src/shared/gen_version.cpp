/*
 * Works out the program's version from the text that vstamp_product(2) returns and hands it out as
 * numbers or as a string. parse_version keeps its numbers in statics, and a positive major number
 * marks them as done. The string form uses the stamp itself when it can and the parsed numbers
 * otherwise. Strings built here share one static buffer, so a later call overwrites an earlier
 * answer.
 */
#include "gen_version.h"

#include <stddef.h>
#include <string.h>

#include "gen_format.h"
#include "gen_number.h"
#include "gen_string.h"
#include "vstamp.h"

namespace {

// What a stamp without a usable version number stands for.
const int fallback_major = 7;

int version_major;  // 0 until parsed
int version_minor;
int version_patch;

char version_text[160];

// Reads "major[.minor[.patch]]" from the first digit of the stamp on.
void parse_version(void) {
  if (version_major > 0) return;
  const char *text = vstamp_product(2);
  const char *digit = text;
  while (digit != NULL && *digit != '\0' && (*digit < '0' || *digit > '9')) digit++;
  if (digit == NULL || *digit == '\0') {
    version_major = fallback_major;
    return;
  }
  char *end = NULL;
  version_major = (int)gen_strtou32(digit, &end, 0);
  // Each way out must leave the major number above 0, or the next call would parse again; a value
  // too large for int turns negative and lands here too.
  if (version_major <= 0) {
    version_major = fallback_major;
    return;
  }
  if (*end != '.') return;
  version_minor = (int)gen_strtou32(end + 1, &end, 0);
  if (version_minor < 0) version_minor = 0;
  if (*end != '.') return;
  version_patch = (int)gen_strtou32(end + 1, &end, 0);
  if (version_patch < 0) version_patch = 0;
}

// "V" and what follows "Version " in the stamp, without trailing blanks.
const char *short_form_of(const char *stamp) {
  // Skips the 8 characters of "Version "; the limit of 120 keeps the result within the buffer.
  gen_snprintf(version_text, sizeof version_text, "V%-.120s", stamp + 8);
  size_t length = strlen(version_text);
  while (length > 0 && (version_text[length - 1] == ' ' || version_text[length - 1] == '\t')) length--;
  version_text[length] = '\0';
  return version_text;
}

}  // namespace

int gen_getversion(int *minor, int *patch) {
  parse_version();
  if (minor != NULL) *minor = version_minor;
  if (patch != NULL) *patch = version_patch;
  return version_major;
}

int gen_getmajorversion(void) { return gen_getversion(NULL, NULL); }

const char *gen_getversionstring(bool short_form) {
  const char *stamp = vstamp_product(2);
  if (stamp != NULL && !gen_strblank(stamp)) {
    if (!short_form) return stamp;
    if (gen_has_prefix_nocase(stamp, "Version ")) return short_form_of(stamp);
  }
  // The long form gets here only when the stamp is missing or blank, and then reads "Version 7.0".
  parse_version();
  const char *prefix = short_form ? "V" : "Version ";
  if (version_patch != 0) {
    gen_snprintf(version_text, sizeof version_text, "%s%d.%d.%d", prefix, version_major, version_minor,
                 version_patch);
  } else {
    gen_snprintf(version_text, sizeof version_text, "%s%d.%d", prefix, version_major, version_minor);
  }
  return version_text;
}
