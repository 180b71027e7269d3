/*
 * Sets feature switches for the current user from configuration files. xswitch_load_files first
 * applies the groups file, which sets switches by user name or group membership, and then reads
 * the program's switch file from four directories, so a plain file overrides a group entry. Both
 * kinds resolve a switch through xswitch_lookup and write straight into xswitch_values. Dependent
 * switches are not derived here, so xswitch_apply_implications has to run afterwards, and
 * xswitch_init_defaults before, as it clears the values.
 */
#include "xswitch_files.h"

#include "gen_alloc.h"
#include "gen_fileops.h"
#include "gen_identity.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_textread.h"
#include "genout.h"
#include "ut_attrclient.h"
#include "ut_attrfile.h"
#include "ut_string.h"
#include "xswitch.h"

namespace {

const char groups_file_name[] = "xswitch_groups.udb";

typedef const char *(*DirectoryFn)(void);

const char *user_config_dir() { return gen_getuserconfigdir(false, nullptr); }
const char *install_config_dir() { return gen_getinstallconfigdir(GEN_INSTALL_PROGRAM); }
const char *site_default_dir() { return gen_getsitedefaultconfigdir(GEN_INSTALL_PROGRAM); }

// Where the groups file is looked for, the first one found alone applying.
const DirectoryFn groups_dirs[] = {user_config_dir, install_config_dir, site_default_dir};
// Where switch files are read, each later one overriding the earlier.
const DirectoryFn switch_file_dirs[] = {gen_getexecdir, site_default_dir, install_config_dir, user_config_dir};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char *skip_space(const char *p) {
  while (is_space(*p)) p++;
  return p;
}

// Whether the decimal number at text (an optional sign, then digits) is not
// zero; text without digits counts as 0.
bool decimal_is_nonzero(const char *text) {
  // Looks for a non-zero digit instead of converting, so a long number cannot overflow: "-1" and
  // "010" are on, while "0x1" stops at the x and is off.
  if (*text == '+' || *text == '-') text++;
  for (; *text >= '0' && *text <= '9'; text++)
    if (*text != '0') return true;
  return false;
}

bool list_holds(const AttrStrCell *cell, const char *user) {
  for (; cell != nullptr; cell = cell->next)
    if (gen_strcaseeq(cell->str, user)) return true;
  return false;
}

bool applies_through_group(AttrNode *entry, AttrNode *groups, const char *user, XSwitchGroupsSeen *seen) {
  for (const AttrStrCell *cell = entry->getStrList("groups"); cell != nullptr; cell = cell->next)
    if (seen->holds(groups, user, cell->str)) return true;
  return false;
}

void unknown_option(const char *name, const char *path) {
  gen_warning("Ignoring unknown option \"%.*s%s\" in \"%s\"", gen_quote_length(name), name, gen_quote_rest(name), path);
}

bool starts_with_decimal(const char *text) {
  if (*text == '+' || *text == '-') text++;
  return *text >= '0' && *text <= '9';
}

// A user who writes "on" or leaves the value out would otherwise not learn
// that the switch is off.
void valueless_option(const char *name, const char *path) {
  gen_warning("Ignoring option \"%.*s%s\" in \"%s\": it has no value; write 1 (on) or 0 (off) after the name",
              gen_quote_length(name), name, gen_quote_rest(name), path);
}

void option_value_not_a_number(const char *name, const char *value, const char *path) {
  gen_warning("The value \"%.*s%s\" of option \"%.*s%s\" in \"%s\" is not a decimal number and is read as 0 (off); "
              "write 1 (on) or 0 (off)",
              gen_quote_length(value), value, gen_quote_rest(value), gen_quote_length(name), name, gen_quote_rest(name),
              path);
}

// Cuts the line in place, so it needs a writable buffer. For "787 1 note" the name is "787", the
// value is read from "1", and the rest is ignored.
void apply_line(char *line, const char *path) {
  char *name = const_cast<char *>(skip_space(line));
  if (*name == '\0' || *name == '#') return;
  char *end = name;
  while (*end != '\0' && !is_space(*end)) end++;
  // Must be found before the name is terminated below; after that, skip_space would stop at the
  // new terminator and the value would look missing.
  char *value = const_cast<char *>(skip_space(end));
  *end = '\0';
  int n = xswitch_lookup(name);
  if (n < 0) {
    unknown_option(name, path);
    return;
  }
  if (*value == '\0') {
    valueless_option(name, path);
    return;
  }
  // There is no return here: the switch is still stored below, as 0, so a word such as "on" turns
  // off what an earlier file turned on.
  if (!starts_with_decimal(value)) {
    char *value_end = value;
    while (*value_end != '\0' && !is_space(*value_end)) value_end++;
    *value_end = '\0';
    option_value_not_a_number(name, value, path);
  }
  xswitch_values[n] = decimal_is_nonzero(value);
}

}  // namespace

void xswitch_load_files(void) {
  xswitch_load_groups();
  char *fileName = gen_replaceext(gen_getprogname(), "xsw");
  for (DirectoryFn dir : switch_file_dirs) {
    char *path = gen_joinpath(dir(), fileName);
    xswitch_read_file(path);
    gen_free_hook(path);
  }
  gen_free_hook(fileName);
}

void xswitch_load_groups(void) {
  char *user = gen_getusername();
  for (DirectoryFn dir : groups_dirs) {
    char *path = gen_joinpath(dir(), groups_file_name);
    bool found = xswitch_read_groups_file(path, user);
    gen_free_hook(path);
    if (found) break;
  }
  gen_free_hook(user);
}

bool xswitch_read_groups_file(const char *path, const char *user) {
  // Declared before file, which is given its address, so that it is destroyed after it.
  AttrClient client;
  AttrFile file("xswitch groups", &client, 0);
  // A file that fails to parse counts as not found, so xswitch_load_groups moves on to the next
  // directory.
  if (!file.parseFile(path)) return false;
  AttrNode *groups = file.root()->findChild("groups");
  AttrNode *switches = file.root()->findChild("switches");
  if (groups == nullptr || switches == nullptr) {
    gen_warning("%s exists but is badly formed.\n", path);
    // The file still hides the groups files after it: say so, and how to mend it.
    gen_warning("It has no \"%s\" block, so no switch of it applies and the groups files of the other directories "
                "are not read; add the block or remove the file.\n",
                groups == nullptr ? "groups" : "switches");
    return true;
  }
  // Shared by the entries of this file so that a group is looked up once. Its key is the group
  // name alone, so it must not serve another file or user.
  XSwitchGroupsSeen seen;
  for (AttrNode *entry = switches->firstChild(0); entry != nullptr; entry = entry->nextSibling(0))
    xswitch_apply_group_entry(entry, groups, user, path, &seen);
  return true;
}

void xswitch_apply_group_entry(AttrNode *entry, AttrNode *groups, const char *user, const char *path,
                               XSwitchGroupsSeen *seen) {
  XSwitchGroupsSeen own;
  if (seen == nullptr) seen = &own;
  bool direct = list_holds(entry->getStrList("names"), user);
  // Groups are consulted only when the user is not named directly.
  if (!direct && !applies_through_group(entry, groups, user, seen)) return;
  u8 value = entry->getRequiredBool("value", 0);
  // An unknown switch is reported only to a user named directly; one reached through a group skips
  // it silently.
  int n = xswitch_lookup(entry->name());
  if (n >= 0)
    xswitch_values[n] = value != 0;
  else if (direct)
    unknown_option(entry->name(), path);
}

bool XSwitchGroupsSeen::holds(AttrNode *groups, const char *user, const char *group) {
  u32 *known = known_.findOrInsert(UTString(group));
  // 0 marks a group not yet looked up, so kHolds and kLacks must both be non-zero to be
  // remembered. A group the file does not define is stored as kLacks.
  if (*known == 0) {
    AttrNode *node = groups->findChild(group);
    *known = node != nullptr && list_holds(node->getRequiredStrList("names"), user) ? kHolds : kLacks;
  }
  return *known == kHolds;
}

void xswitch_read_file(const char *path) {
  // A regular file only: a pipe or a device would hold the start-up.
  FILE *stream = gen_vfopen_regular(path);
  if (stream == nullptr) return;
  while (char *line = xswitch_read_line(stream)) {
    apply_line(line, path);
    gen_free_hook(line);
  }
  fclose(stream);
}

// Starting from a null buffer gives each line its own allocation, which the caller frees with
// gen_free_hook.
char *xswitch_read_line(FILE *stream) {
  char *buffer = nullptr;
  unsigned capacity = 0;
  if (gen_readline(stream, &buffer, &capacity) != nullptr) return buffer;
  gen_free_hook(buffer);
  return nullptr;
}
