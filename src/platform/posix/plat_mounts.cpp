#include "plat_mounts.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// A mount point as the table writes it, with blanks, tabs, line ends and
// backslashes as three octal digits after a backslash.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    bool octal = field[i] == '\\' && i + 3 < field.size();
    for (size_t k = 1; octal && k <= 3; k++) octal = field[i + k] >= '0' && field[i + k] <= '7';
    if (octal) {
      out.push_back((char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether the mount point holds the path: it is the path or a leading part
// of it that ends at a separator.
bool holds(const std::string &point, const char *path) {
  if (point == "/") return path[0] == '/';
  size_t n = point.size();
  return strncmp(path, point.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The mount point and type of one line of the table; false for a line of
// another shape.
bool mount_of_line(const std::string &line, bool mountinfo, std::string *point, std::string *type) {
  std::istringstream fields(line);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  if (!mountinfo) {
    if (words.size() < 3) return false;
    *point = unescape(words[1]);
    *type = words[2];
    return true;
  }
  // id, parent, device, root, mount point, options, optional fields up to
  // "-", then the type.
  for (size_t i = 6; i + 1 < words.size(); i++) {
    if (words[i] != "-") continue;
    *point = unescape(words[4]);
    *type = words[i + 1];
    return true;
  }
  return false;
}

std::string read_table(const char *name) {
  std::string text;
  FILE *f = fopen(name, "re");
  if (f == nullptr) return text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

}  // namespace

int plat_fs_type_in_table(const char *table, bool mountinfo, const char *path, char *buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  std::istringstream lines(table != nullptr ? table : "");
  std::string line, point, type, best_type;
  size_t best = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    if (!mount_of_line(line, mountinfo, &point, &type) || !holds(point, path)) continue;
    if (found && point.size() < best) continue;
    found = true;
    best = point.size();
    best_type = type;
  }
  if (!found) return ENOENT;
  if (size > 0) snprintf(buffer, size, "%s", best_type.c_str());
  return 0;
}

const char *plat_mountinfo_table = "/proc/self/mountinfo";
const char *plat_mounts_table = "/proc/mounts";

int plat_fs_type(const char *path, char *buffer, size_t size) {
  char real[PATH_MAX];
  const char *where = realpath(path, real) != nullptr ? real : path;
  std::string table = read_table(plat_mountinfo_table);
  if (!table.empty()) return plat_fs_type_in_table(table.c_str(), true, where, buffer, size);
  table = read_table(plat_mounts_table);
  return plat_fs_type_in_table(table.c_str(), false, where, buffer, size);
}
