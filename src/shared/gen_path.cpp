/*
 * Works on path names as text; apart from asking for the current directory it does not touch the
 * file system. Both '/' and '\' are generally read as separators, while path_separator decides
 * which one is written and, with it, whether letter case counts. The joining functions put the
 * pieces together and pass the result through gen_normpath, which edits in place; comparing
 * functions either normalise copies first or take the text as given. Results of type char * are
 * new strings for the caller to free, while const char * results point into an argument or to
 * constant text.
 */
#include "gen_path.h"

#include <stddef.h>
#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "gen_env.h"
#include "gen_string.h"
#include "plat_file.h"

namespace {

// Process-wide. Besides the character written, '\' turns on case folding and the drive form
// "c:name", so it must be set before paths are compared.
char path_separator = '/';

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_sep_or_colon(char c) { return is_sep(c) || c == ':'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// Only the '\' profile ignores letter case when comparing file names.
bool folds_case() { return path_separator == '\\'; }

// A drive prefix "c:". Under '/' a letter and a colon may just as well
// begin an ordinary relative name ("a:notes.txt"), so there only "c:" alone
// or followed by a separator counts as one.
bool has_drive(const char *path) {
  if (!is_letter(path[0]) || path[1] != ':') return false;
  return folds_case() || path[2] == '\0' || is_sep(path[2]);
}
bool same_char(char a, char b) { return folds_case() ? fold(a) == fold(b) : a == b; }

// Case is ignored only while the separator is '\'. Both texts must hold at least length
// characters, which the callers check first.
bool starts_with_nocase(const char *text, const char *prefix, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (!same_char(text[i], prefix[i])) return false;
  return true;
}

char *copy_of(const std::string &text) { return gen_strndup(text.c_str(), (int)text.size()); }

// Removes count characters at position at.
void cut(char *text, size_t at, size_t count) { memmove(text + at, text + at + count, strlen(text + at + count) + 1); }

// A cheap test for adjacent '/' or '.' characters. A false hit such as "a..b" costs only time,
// since collapse looks at whole components; a leading "./" is passed over and so stays in "./a".
bool needs_work(const char *body) {
  const char *scan = (body[0] == '.' && body[1] == '/') ? body + 2 : body;
  for (; scan[0] != '\0' && scan[1] != '\0'; scan++)
    if ((scan[0] == '/' || scan[0] == '.') && (scan[1] == '/' || scan[1] == '.')) return true;
  return false;
}

bool is_component(const char *at, const char *name, size_t length) {
  return strncmp(at, name, length) == 0 && (at[length] == '/' || at[length] == '\0');
}

// Collapses empty, "." and ".." components of the body; a leading ".."
// stays, as there is nothing before it to remove.
void collapse(char *body) {
  char *cur = body;
  while (*cur != '\0') {
    char *s = strchr(cur, '/');
    if (s == NULL) break;
    if (s == cur) {
      cut(body, (size_t)(s - body), 1);
      // Restarting matters because a cut can bring an earlier name next to a "..": "a/b/../.."
      // becomes "a//..", then "a/..", then empty.
      cur = body;
    } else if (is_component(s + 1, ".", 1)) {
      cut(body, (size_t)(s - body), 2);
    } else if (strncmp(cur, "../", 3) == 0) {
      // Tested before the general ".." case, or "../.." would cancel itself out.
      cur = s + 1;
    } else if (strncmp(cur, "./../", 5) == 0 || strcmp(cur, "./..") == 0) {
      cut(body, (size_t)(cur - body), 2);
      cur = body;
    } else if (is_component(s + 1, "..", 2)) {
      cut(body, (size_t)(cur - body), (size_t)(s + 3 - cur));
      cur = body;
    } else {
      cur = s + 1;
    }
  }
}

void normalise(char *path, bool full) {
  size_t root = 0;
  if (full) {
    for (char *p = path; *p != '\0'; p++)
      if (*p == '\\') *p = '/';
    if (path[0] == '/' && path[1] == '/') {
      const char *next = strchr(path + 2, '/');
      root = next != NULL ? (size_t)(next - path) : strlen(path);
    } else if (has_drive(path)) {
      // Drive letters are written in upper case only where case is folded.
      if (folds_case() && path[0] >= 'a' && path[0] <= 'z') path[0] = (char)(path[0] - 32);
      root = 2;
    }
  }
  // The root's separator is kept out of the body, so collapse cannot cut it: "/a/../b" hands over
  // "a/../b" and gives "/b".
  bool rooted = path[root] == '/';
  char *body = path + root + (rooted ? 1 : 0);
  if (needs_work(body)) {
    size_t length = strlen(body);
    // A trailing separator stays only if it was there at the start: "a/b/.." collapses to "a/" and
    // ends as "a", while "a/b/../" gives "a/".
    bool had_trailing = length > 1 && body[length - 1] == '/';
    collapse(body);
    // A root cannot be left upward: "/.." is the root itself.
    while (rooted && is_component(body, "..", 2)) cut(body, 0, body[2] == '/' ? 3 : 2);
    length = strlen(body);
    if (!had_trailing && length > 1 && body[length - 1] == '/') body[length - 1] = '\0';
  }
  if (full && path_separator != '/')
    for (char *p = path; *p != '\0'; p++)
      if (*p == '/') *p = path_separator;
}


const char *last_sep(const char *path, bool colon) {
  const char *found = NULL;
  for (const char *p = path; *p != '\0'; p++)
    if (is_sep(*p) || (colon && *p == ':')) found = p;
  return found;
}

const char *last_dot_of_base(const char *path) { return strrchr(gen_basename(path), '.'); }

// Walks back over digits, never past the fourth character of the path.
long skip_digits_back(const char *path, long i) {
  while (i > 3 && is_digit(path[i])) i--;
  return i;
}

// The "so"/"sa" of a versioned library name, or NULL.
const char *library_ext(const char *path, const char *ext) {
  // Steps back over one or two number groups: in "libx.so.1.2" the index goes from 10 to the dot
  // at 9, past "1" to the dot at 7, and then ".so" is found ending at 6.
  long length = (long)strlen(path);
  if (!is_digit(ext[0]) || ext - path < 5 || !is_digit(path[length - 1])) return NULL;
  long i = skip_digits_back(path, length - 1);
  if (path[i] != '.') return NULL;
  i--;
  if (is_digit(path[i])) {
    i = skip_digits_back(path, i);
    if (path[i] != '.') return NULL;
    i--;
  }
  if (i < 2) return NULL;
  if (strncmp(path + i - 2, ".so", 3) == 0) return "so";
  if (strncmp(path + i - 2, ".sa", 3) == 0) return "sa";
  return NULL;
}

std::string normalised(const char *path) {
  char *copy = gen_strdup(path);
  gen_normpath(copy);
  std::string result = copy;
  gen_free_hook(copy);
  return result;
}

std::string without_trailing_seps(std::string path) {
  if (gen_isrootpath(path.c_str(), (int)path.size())) return path;
  while (path.size() > 1 && is_sep(path.back())) path.pop_back();
  return path;
}

}  // namespace

void gen_setpathsep(char separator) {
  if (separator == '/' || separator == '\\') path_separator = separator;
}

char gen_getpathsep(void) { return path_separator; }

const char *gen_curdirname(void) { return "."; }

// Edits in place and never lengthens the text, so the caller's buffer is large enough. "a/.."
// leaves an empty string, which gen_joinpath turns into ".".
void gen_normpath(char *path) {
  if (path != NULL) normalise(path, true);
}

// Only '/' counts as a separator here: '\' is an ordinary character, no drive or host is set
// apart, and path_separator is not applied.
void gen_normpath_plain(char *path) {
  if (path != NULL) normalise(path, false);
}

char *gen_joinpath(const char *dir, const char *name) {
  // An absolute name wins over dir and is copied unnormalised, but "~/x" is joined as an ordinary
  // name: with dir "a" it gives "a/~/x".
  if (name != NULL && name[0] != '~' && gen_isabspath(name)) return gen_strdup(name);
  if (dir == NULL || dir[0] == '\0') return gen_strdup(name);
  char *joined;
  if (name != NULL && name[0] != '\0' && !is_sep(dir[strlen(dir) - 1]))
    joined = gen_concat_sep(dir, path_separator, name);
  else
    joined = gen_concat2(dir, name);
  gen_normpath(joined);
  if (joined[0] == '\0') return gen_strdup_free(joined, ".");
  return joined;
}

char *gen_joinpath_free(char *dir, const char *name) {
  char *result = gen_joinpath(dir, name);
  gen_free_hook(dir);
  return result;
}

char *gen_combinepath(const char *dir, const char *name) {
  if (name == NULL || name[0] == '\0') return gen_strdup(dir);
  if (dir == NULL || dir[0] == '\0') return gen_strdup(name);
  // Unlike in gen_joinpath, a name of "~" or "~/x" counts as absolute here and replaces dir.
  if (gen_isabspath(name)) return gen_strdup(name);
  return gen_joinpath(dir, name);
}

char *gen_combinepath_free(char *dir, const char *name) {
  char *result = gen_combinepath(dir, name);
  gen_free_hook(dir);
  return result;
}

char *gen_combinepath3(const char *a, const char *b, const char *c) {
  return gen_combinepath_free(gen_combinepath(a, b), c);
}

char *gen_combinejoinpath(const char *a, const char *b, const char *c) {
  return gen_joinpath_free(gen_combinepath(a, b), c);
}

char *gen_combinejoinpath4(const char *a, const char *b, const char *c, const char *d) {
  return gen_joinpath_free(gen_combinepath3(a, b, c), d);
}

// The directory and last extension of path are dropped: dir "out", path "src/a.cpp", suffix "_x"
// and ext ".o" give "out/a_x.o". With a NULL path, ext serves as the whole file name.
char *gen_makepathname(const char *dir, const char *path, const char *suffix, const char *ext) {
  if (path == NULL) return gen_joinpath(dir, ext);
  std::string result;
  if (dir != NULL && dir[0] != '\0') {
    result = dir;
    result += path_separator;
  }
  const char *base = gen_basename(path);
  result.append(base, (size_t)gen_stemlen(base));
  if (suffix != NULL) result += suffix;
  if (ext != NULL) {
    result += '.';
    result += gen_ext_without_dot(ext);
  }
  char *made = copy_of(result);
  if (dir != NULL) gen_normpath(made);
  return made;
}

// On success both pointers move past the shared directories: "/a/b/c" and "/a/d" become "b/c" and
// "d", while "/a/b" and "/a/b/c" become "" and "c". On failure they stay as they were.
bool gen_path_skipcommon(const char **a, const char **b) {
  if (a == NULL || b == NULL || !gen_isabspath(*a) || !gen_isabspath(*b)) return false;
  const char *pa = *a, *pb = *b;
  size_t common_a = 0, common_b = 0;
  size_t i = 0;
  for (;; i++) {
    char ca = pa[i] == '\\' ? '/' : pa[i];
    char cb = pb[i] == '\\' ? '/' : pb[i];
    if (ca == '\0' || cb == '\0' || !same_char(ca, cb)) break;
    // A match in mid-name does not count, so the cut stays behind the last shared separator; the
    // leading one alone is no common part, so "/a" and "/b" fail.
    if (ca == '/' && i != 0) common_a = common_b = i + 1;
  }
  if (pa[i] == '\0' && pb[i] == '\0') {
    common_a = common_b = i;
  } else if (pa[i] == '\0' && is_sep(pb[i])) {
    common_a = i;
    common_b = i + 1;
  } else if (pb[i] == '\0' && is_sep(pa[i])) {
    common_a = i + 1;
    common_b = i;
  }
  if (common_a == 0 && common_b == 0) return false;
  *a = pa + common_a;
  *b = pb + common_b;
  return true;
}

// Counts components by their separators: "/a/b", "a/b" and "a/b/" each give 2, and "/" gives 1. A
// doubled separator counts again, so the path should be normalised.
int gen_path_depth(const char *path) {
  if (path == NULL || path[0] == '\0') return 0;
  int depth = is_sep(path[0]) ? 0 : 1;
  for (const char *p = path; *p != '\0'; p++)
    if (is_sep(*p)) depth++;
  if (depth >= 2 && is_sep(path[strlen(path) - 1])) depth--;
  return depth;
}

char *gen_relpath(const char *from_dir, const char *to_path, bool try_full, int max_up) {
  if (from_dir == NULL || to_path == NULL) return NULL;
  if (try_full) {
    char *result = gen_relpath(from_dir, to_path, false, max_up);
    if (result != NULL) return result;
    char *full_from = gen_fullpathname(from_dir);
    char *full_to = gen_fullpathname(to_path);
    result = gen_relpath(full_from, full_to, false, max_up);
    gen_free_hook(full_from);
    gen_free_hook(full_to);
    return result;
  }
  const char *rest_from = from_dir, *rest_to = to_path;
  if (!gen_path_skipcommon(&rest_from, &rest_to)) return NULL;
  if (rest_from[0] == '\0') return gen_strdup(rest_to[0] != '\0' ? rest_to : ".");
  int depth = gen_path_depth(rest_from);
  if (max_up == 0 || depth > max_up || gen_isabspath(rest_from)) return NULL;
  // For "/p/a/b" to "/p/c" the rest "a/b" has depth 2, giving "../../c" if max_up is at least 2.
  char *up = gen_strdup("..");
  for (int i = 1; i < depth; i++) up = gen_joinpath_free(up, "..");
  return gen_joinpath_free(up, rest_to);
}

bool gen_path_endswith(const char *a, const char *b, bool case_sensitive) {
  if (a == NULL || b == NULL) return false;
  std::string whole = normalised(a), tail = normalised(b);
  // With a leading separator on both, a match can only start at a component: "/a/b" is not the end
  // of "/xa/b".
  if (whole.empty() || !is_sep(whole[0])) whole.insert(whole.begin(), path_separator);
  if (tail.empty() || !is_sep(tail[0])) tail.insert(tail.begin(), path_separator);
  for (;;) {
    if (tail.size() >= 3 && tail[1] == '.' && is_sep(tail[2]))
      tail.erase(0, 2);
    else if (tail.size() >= 4 && tail[1] == '.' && tail[2] == '.' && is_sep(tail[3]))
      tail.erase(0, 3);
    else
      break;
  }
  if (tail.size() > whole.size()) return false;
  const char *end = whole.c_str() + whole.size() - tail.size();
  if (case_sensitive) return strcmp(end, tail.c_str()) == 0;
  return gen_safe_strcasecmp(end, tail.c_str()) == 0;
}

char *gen_fullpathname(const char *path) {
  if (path == NULL) return NULL;
  if (gen_isabspath(path) && path[0] != '~') {
    char *copy = gen_strdup(path);
    gen_normpath(copy);
    return copy;
  }
  char cwd[4097];
  if (plat_getcwd(cwd, sizeof cwd) != 0) return gen_strdup(path);
  return gen_joinpath(cwd, path);
}

// length may be shorter than the text. Roots are "c:", "c:/" and "//host/share" with at most one
// trailing separator; "//host/" and "//host/share/x" are not.
bool gen_isrootpath(const char *path, int length) {
  if (path == NULL || length < 0) return false;
  if (has_drive(path) && (length == 2 || length == 3)) return true;
  if (length < 2 || !is_sep(path[0]) || !is_sep(path[1])) return false;
  int first = -1, second = -1;
  for (int i = 2; i < length && path[i] != '\0'; i++) {
    if (!is_sep(path[i])) continue;
    if (first < 0) {
      first = i;
    } else if (second < 0) {
      second = i;
    } else {
      return false;
    }
  }
  int end = (int)strnlen(path, (size_t)length);
  if (first < 0 || first == end - 1) return false;
  return second < 0 || second == end - 1;
}

bool gen_pathisunder(const char *path, const char *dir) {
  if (path == NULL || dir == NULL) return false;
  if (strcmp(path, dir) == 0) return true;
  std::string p = without_trailing_seps(normalised(path));
  std::string d = without_trailing_seps(normalised(dir));
  if (p.size() < d.size() || !starts_with_nocase(p.c_str(), d.c_str(), d.size())) return false;
  // The character after the shared start must be a separator, or "/a/bc" would pass as under
  // "/a/b".
  return d.size() == 1 || p.size() == d.size() || is_sep(p[d.size()]);
}

bool gen_isabspath(const char *path) {
  if (path == NULL || path[0] == '\0') return false;
  if (is_sep(path[0]) || has_drive(path)) return true;
  // "~user/x" is not absolute by this test; gen_isrootedpath accepts it.
  return path[0] == '~' && (path[1] == '\0' || is_sep(path[1]));
}

bool gen_isrootedpath(const char *path) { return gen_isabspath(path) || (path != NULL && path[0] == '~'); }

char *gen_dirname(const char *path) {
  if (path == NULL) return NULL;
  const char *sep = last_sep(path, true);
  if (sep == NULL) return NULL;
  // The separator is kept where dropping it would change the meaning: "/a" gives "/", "c:/a" gives
  // "c:/" and "c:a" gives "c:", but "a/b" gives "a".
  bool keep = sep == path || *sep == ':' || (sep > path && sep[-1] == ':');
  return gen_strndup(path, (int)(sep - path) + (keep ? 1 : 0));
}

const char *gen_basename(const char *path) {
  if (path == NULL) return NULL;
  const char *sep = last_sep(path, false);
  if (sep != NULL) return sep + 1;
  // A colon ends the directory only directly after a leading letter, whereas gen_filepart splits
  // at a colon anywhere: "lib:x" stays whole here and gives "x" there.
  if (is_letter(path[0]) && path[1] == ':') return path + 2;
  return path;
}

const char *gen_filepart(const char *path) {
  if (path == NULL) return NULL;
  const char *sep = last_sep(path, true);
  return sep != NULL ? sep + 1 : path;
}

bool gen_isbarename(const char *path) { return path != NULL && path[0] != '\0' && gen_basename(path) == path; }

bool gen_basename_is(const char *path, const char *name) {
  const char *base = gen_basename(path);
  return base != NULL && base[0] != '\0' && name != NULL && strcmp(base, name) == 0;
}

// Gives the separator after the first component, or the place after a colon: "/a/b" gives "/b" and
// "c:x" gives "x". With no later one, "/a" gives its leading separator and "a" gives NULL.
const char *gen_path_firstsep(const char *path) {
  if (path == NULL) return NULL;
  const char *p = path;
  while (is_sep(*p)) p++;
  const char *last_leading = p > path ? p - 1 : NULL;
  for (; *p != '\0'; p++) {
    if (is_sep(*p)) return p;
    if (*p == ':') return p + 1;
  }
  return last_leading;
}

char *gen_path_firstcomponent(const char *path) {
  if (path == NULL) return NULL;
  while (is_sep(*path)) path++;
  const char *end = path;
  while (*end != '\0' && !is_sep(*end)) {
    if (*end++ == ':') break;
  }
  return gen_strndup(path, (int)(end - path));
}

// Skips the shared start; the directories are equal when neither rest holds a separator or colon:
// "d/x.c" and "d/y.c" leave "x.c" and "y.c". The paths are not normalised.
bool gen_samedir(const char *a, const char *b) {
  if (a == NULL || b == NULL) return false;
  while (*a != '\0' && same_char(*a, *b)) {
    a++;
    b++;
  }
  for (const char *p = a; *p != '\0'; p++)
    if (is_sep_or_colon(*p)) return false;
  for (const char *p = b; *p != '\0'; p++)
    if (is_sep_or_colon(*p)) return false;
  return true;
}

// Accepts direct children only: for "a", "a/b" passes, but "a/b/c", "a/b/" and "a/" fail.
// gen_isinsidepath takes any depth, and "a/" too.
bool gen_ischildpath(const char *dir, const char *path) {
  if (dir == NULL || path == NULL) return false;
  size_t length = strlen(dir);
  if (strlen(path) < length || !starts_with_nocase(path, dir, length)) return false;
  const char *rest = path + length;
  bool dir_ends_with_sep = length > 0 && is_sep(dir[length - 1]);
  if (!dir_ends_with_sep && !is_sep(*rest)) return false;
  while (is_sep(*rest)) rest++;
  if (*rest == '\0') return false;
  for (; *rest != '\0'; rest++)
    if (is_sep(*rest)) return false;
  return true;
}

bool gen_isinsidepath(const char *dir, const char *path) {
  if (dir == NULL || path == NULL) return false;
  size_t length = strlen(dir);
  if (strlen(path) < length || !starts_with_nocase(path, dir, length)) return false;
  return (length > 0 && is_sep(dir[length - 1])) || is_sep(path[length]);
}

const char *gen_getext(const char *path) {
  if (path == NULL) return NULL;
  const char *dot = last_dot_of_base(path);
  if (dot == NULL) return NULL;
  const char *library = library_ext(path, dot + 1);
  // For "libx.so.1" this is the constant "so", not a pointer into path, so no position can be
  // computed from the result.
  return library != NULL ? library : dot + 1;
}

bool gen_hasext(const char *path, const char *ext) {
  const char *own = gen_getext(path);
  if (ext == NULL) return own != NULL;
  return own != NULL && gen_safe_strcasecmp(own, gen_ext_without_dot(ext)) == 0;
}

char *gen_replaceext(const char *path, const char *ext) {
  if (path == NULL) return gen_strdup(ext);
  // The last dot of the base name decides, not gen_getext: "libx.so.1" with "o" becomes
  // "libx.so.o", and the dot in "d.x/f" is left alone.
  const char *dot = last_dot_of_base(path);
  std::string result(path, dot != NULL ? (size_t)(dot - path) : strlen(path));
  if (ext != NULL) {
    result += '.';
    result += gen_ext_without_dot(ext);
  }
  return copy_of(result);
}

char *gen_addext(const char *path, const char *ext) {
  if (ext == NULL) return gen_strdup(path);
  if (path == NULL) return gen_strdup(ext);
  return gen_concat_sep(path, '.', gen_ext_without_dot(ext));
}

char *gen_basename_replaceext(const char *path, const char *ext) { return gen_replaceext(gen_basename(path), ext); }

// Expects a base name, as a dot in a directory would end the stem: "a.b/c" gives 1.
int gen_stemlen(const char *name) {
  if (name == NULL) return 0;
  const char *dot = strrchr(name, '.');
  return dot != NULL ? (int)(dot - name) : (int)strlen(name);
}

bool gen_samestem(const char *a, const char *b) {
  const char *base_a = gen_basename(a), *base_b = gen_basename(b);
  if (base_a == NULL || base_b == NULL) return base_a == base_b;
  int length = gen_stemlen(base_a);
  return length == gen_stemlen(base_b) && memcmp(base_a, base_b, (size_t)length) == 0;
}

char *gen_symfilename(const char *path) { return gen_replaceext(path, gen_getenv("KORVOSYM", ".sym")); }

// Strips one dot at most and returns a pointer into ext, not a copy.
const char *gen_ext_without_dot(const char *ext) { return (ext != NULL && ext[0] == '.') ? ext + 1 : ext; }
