/*
 * Lets a program work in one directory tree while files it lacks are found in further trees.
 * gen_viewpathing reads the ordered list of trees, called nodes, from the environment; node 0 is
 * the working tree. The file calls then try that tree first and the lower nodes after it, and
 * V_copyup brings a lower file up before it is changed. While view paths are inactive they pass
 * straight to the plain calls. The state sits in vp, whose cwd stays right only if directory
 * changes go through V_chdir. A separate root list serves to shorten paths to relative ones.
 */
#include "gen_viewpath.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_cwd.h"
#include "gen_env.h"
#include "gen_exit.h"
#include "gen_number.h"
#include "gen_path.h"
#include "gen_rawio.h"
#include "gen_string.h"
#include "genout.h"
#include "plat_file.h"

namespace {

const u64 FOUR_GIB = 1ull << 32;
const size_t MAX_NODES = 128;
const size_t MAX_COMPONENTS = 128;
const int CHUNK = 8192;
const int COPY_TRIES = 3;  // a read or write failing with EINVAL is retried this often

struct ViewPaths {
  bool active = false;
  bool debug = false;
  // Bit 0 suppresses the alternate root; V_get_vpath consults it, so it has to be set before the
  // nodes are read.
  u32 option_bits = 0;
  // In slow mode a write-only open first copies the lower file up; in fast mode the old contents
  // are not fetched.
  bool slow = true;
  // Set on the first read of the environment and not cleared, so the list is read at most once per
  // process.
  bool loaded = false;
  // Set when the list came from NVSRPATH: nodes then form pairs, a tree and the tree searched in
  // its stead.
  bool source_roots = false;
  std::vector<std::string> nodes;
  std::string node0_copy;
  // Node 0 as the environment spells it, when that differs from the resolved name; V_relpath
  // accepts either spelling.
  std::string alternate_root;
  std::string cwd;
};

ViewPaths vp;

struct RootList {
  std::vector<char *> roots;    // NULL-terminated
  std::vector<char *> written;  // parallel, NULL where the entry is the root
  bool as_is = false;
  bool use_viewpath = false;
};

RootList root_list;

// The switches count when set at all, empty or not.
bool is_set(const char *name) { return getenv(name) != NULL; }

int fail(int error) {
  errno = error;
  return -1;
}

void debug_info(const char *format, const char *value) {
  if (vp.debug) gen_info(format, value);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool folds_case() { return gen_getpathsep() == '\\'; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

bool same_path_char(char a, char b) {
  if (is_sep(a) && is_sep(b)) return true;
  return folds_case() ? fold(a) == fold(b) : a == b;
}

char *copy_of(const std::string &text) { return gen_strndup(text.c_str(), (int)text.size()); }

std::string joined(const std::string &dir, const std::string &name) {
  char *j = gen_joinpath(dir.c_str(), name.c_str());
  std::string result = j;
  gen_free_hook(j);
  return result;
}

// The path after the caret rewriting: "^" is node 0, "^/x" lies below it.
std::string rewritten(const char *path) {
  if (vp.source_roots || vp.nodes.empty() || path[0] != '^') return path;
  if (path[1] == '\0') return vp.nodes[0];
  if (path[1] == '/') return joined(vp.nodes[0], path + 2);
  return path;
}

// Tells a name that is absent from one that could not be checked; a search stops at the latter. It
// reads errno, so it must directly follow the failed call.
bool other_error() { return errno != ENOENT && errno != ENOTDIR; }

bool exists_plain(const std::string &path) { return plat_access(path.c_str(), 0) == 0; }

// The rest of path after prefix when prefix ends at a component boundary.
bool below(const std::string &path, const std::string &prefix, std::string *rest) {
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  // "/a/b/c" lies below "/a/b" with the rest "c", while "/a/bc" does not, as the match ends inside
  // a component. A prefix that itself ends in a separator needs no further one.
  if (at < path.size() && !is_sep(path[at]) && !is_sep(prefix.back())) return false;
  while (at < path.size() && is_sep(path[at])) at++;
  *rest = path.substr(at);
  return true;
}

// Gives a pointer into path, so path must outlive the result: "" for the node itself, NULL outside
// it. Unlike below, it treats both slashes alike and may ignore case.
const char *relative_to(const std::string &path, const std::string &node) {
  size_t i = 0;
  while (i < node.size() && i < path.size() && same_path_char(path[i], node[i])) i++;
  if (i < node.size()) return NULL;
  if (i == path.size()) return "";
  if (!is_sep(path[i])) return NULL;
  while (i < path.size() && is_sep(path[i])) i++;
  return path.c_str() + i;
}

std::string absolute_in_view(const char *path) {
  if (path[0] == '/') return path;
  std::string whole = vp.cwd + "/" + path;
  V_compath(&whole[0]);
  // V_compath shortens the text in place without the string knowing, so going through c_str() cuts
  // it at the new terminator.
  return whole.c_str();
}

// Empty parts vanish, so "a//b/" gives "a" and "b"; whether the path began with a slash is for the
// caller to remember.
std::vector<std::string> split_components(const char *path) {
  std::vector<std::string> parts;
  std::string current;
  for (const char *p = path;; p++) {
    if (*p == '/' || *p == '\0') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return parts;
}

// Dropping components does not lengthen a path, so the result fits over the old text; only an
// empty path grows, to ".", and needs two bytes.
void write_components(char *path, bool rooted, const std::vector<std::string> &parts) {
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) result += (i > 0 ? "/" : "") + parts[i];
  if (result.empty()) result = ".";
  memcpy(path, result.c_str(), result.size() + 1);
}

int plain_stat(const std::string &path, gen_statbuf *record) { return gen_plain_stat64(path.c_str(), record); }

// The file status of a directory as the view sees it (for V_chdir).
int chdir_stat(const char *dir, gen_statbuf *record) {
  std::string path = rewritten(dir);
  int result = plain_stat(path, record);
  if (result == 0 || !vp.active) return result;
  std::string work = path[0] == '/' ? path : vp.cwd + "/" + path;
  V2_compath(&work[0]);
  work = work.c_str();
  std::string rest;
  if (!below(work, vp.nodes[0], &rest)) return -1;
  if (rest.empty()) rest = ".";
  for (size_t i = 1; i < vp.nodes.size(); i++)
    if (plain_stat(joined(vp.nodes[i], rest), record) == 0) return 0;
  return -1;
}

void update_cwd(const char *dir) {
  if (dir[0] == '/') {
    vp.cwd = dir;
    return;
  }
  std::string whole = vp.cwd + "/" + dir;
  V_compath(&whole[0]);
  vp.cwd = whole.c_str();
}

// Intent 0 reads, 1 writes and needs the old contents, 2 writes a fresh file. "rb" gives 0, "r+",
// "a" and "w+" give 1, and "wb" gives 2, or 1 in slow mode.
int intent_of_mode(const char *mode) {
  bool write = false;
  for (const char *m = mode; *m != '\0'; m++) {
    if (strchr("rtnbc", *m) != NULL) continue;
    if (*m == 'w') {
      write = true;
      continue;
    }
    return 1;
  }
  return write ? (vp.slow ? 1 : 2) : 0;
}

int intent_of_flags(int flags) {
  if ((flags & 3) == GEN_O_RDWR || (flags & GEN_O_APPEND)) return 1;
  if ((flags & 3) == GEN_O_WRONLY) return vp.slow ? 1 : 2;
  return 0;
}

std::string located(const char *path, int intent) {
  char *where = V_locate(path, intent);
  std::string result = where;
  gen_free_hook(where);
  return result;
}

// Reads or writes, retrying a call that fails with EINVAL a few times.
int io_retrying(bool reading, int fd, char *buffer, int count) {
  int result = -1;
  for (int tries = 0; tries < COPY_TRIES; tries++) {
    result = reading ? gen_read(fd, buffer, count) : gen_write(fd, buffer, count);
    if (result >= 0 || errno != EINVAL) break;
  }
  return result;
}

std::string directory_form(const char *path) {
  std::string form = path;
  if (form.size() < 2) return form;
  bool trailing = is_sep(form.back());
  if (gen_isrootpath(path, (int)form.size())) {
    if (!trailing) form += gen_getpathsep();
  } else if (trailing) {
    form.pop_back();
  }
  return form;
}

// Fills the two parallel lists from text split at ';' or ',', dropping empty entries and stopping
// after MAX_NODES. Both end in a NULL, which the returned count leaves out and gen_getroots
// subtracts.
int parse_roots(const char *text, bool normalise, bool resolve) {
  gen_freeroots();
  root_list.as_is = !resolve;
  std::string all = text != NULL ? text : "";
  size_t start = 0;
  while (start <= all.size() && root_list.roots.size() < MAX_NODES && !all.empty()) {
    size_t end = all.find_first_of(";,", start);
    std::string entry = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!entry.empty() && is_sep(entry.back())) entry.pop_back();
    if (!entry.empty()) {
      char buffer[GEN_VP_NAME_ROOM];
      char *root = resolve ? gen_strdup(V_resolvenode(entry.c_str(), buffer)) : gen_strdup(entry.c_str());
      if (normalise) gen_normpath(root);
      root_list.roots.push_back(root);
      // The absolute spelling from the text is kept when resolving or normalising changed it, so
      // that paths written that way still match.
      bool differs = gen_isabspath(entry.c_str()) && entry != root;
      root_list.written.push_back(differs ? copy_of(entry) : NULL);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int count = (int)root_list.roots.size();
  root_list.roots.push_back(NULL);
  root_list.written.push_back(NULL);
  return count;
}

}  // namespace

// Mode 0 turns view paths off, 1 selects slow and 2 fast; the environment can lower a mode but not
// raise it. When they are already active, a further call with 1 or 2 just switches between slow
// and fast.
void gen_viewpathing(int mode) {
  const char *bits = gen_getenv("QZT_VP_XSW", NULL);
  if (bits != NULL) vp.option_bits = gen_strtou32(bits, NULL, 10);
  if (is_set("QZT_VP_DEBUG")) vp.debug = true;
  if (mode != 0 && is_set("QZT_VP_OFF")) {
    mode = 0;
    debug_info("Disabling viewpathing mode \n\tbecause environment variable (%s) is set.", "QZT_VP_OFF");
  }
  if (mode == 2 && is_set("QZT_VP_SLOW")) {
    mode = 1;
    debug_info("Disabling FAST viewpathing mode \n\tbecause environment variable (%s) is set.", "QZT_VP_SLOW");
  }
  if (mode == 1 || mode == 2) {
    if (vp.debug) gen_info(mode == 1 ? "Viewpathing support is ON (SLOW)." : "Viewpathing support is ON (FAST).");
    vp.slow = mode == 1;
    if (!vp.active) {
      int saved = errno;
      V_get_vpath();
      char cwd[GEN_VP_NAME_ROOM];
      if (!vp.nodes.empty() && plat_getcwd(cwd, sizeof cwd) == 0) {
        vp.cwd = cwd;
        vp.active = true;
      }
      errno = saved;
    }
    return;
  }
  if (mode != 0) gen_error("Illegal viewpath option passed to gen_viewpathing");
  if (vp.debug) gen_info("Viewpathing support is OFF.");
  gen_viewpathoff();
}

void gen_viewpathoff(void) {
  vp.nodes.clear();
  vp.cwd.clear();
  vp.node0_copy.clear();
  vp.alternate_root.clear();
  vp.active = false;
}

bool gen_viewpathingactive(void) { return vp.active && !vp.nodes.empty(); }

const char *gen_getnvpath(void) { return gen_getenv("NVPATH", NULL); }

char **gen_getviewpathnodes(int *count, ...) {
  gen_error("[gen_getviewpathnodes]: not implemented");
  if (count != NULL) *count = 0;
  return NULL;
}

// Collects the nodes in order from NVPATH, or from NVSRPATH if NVPATH is unset. An element that
// cannot be resolved is skipped with a warning, so the next good one can become node 0.
void V_get_vpath(void) {
  if (vp.loaded) return;
  vp.loaded = true;
  vp.nodes.clear();
  vp.node0_copy.clear();
  vp.alternate_root.clear();
  const char *text = gen_getenv("NVPATH", NULL);
  if (text == NULL && gen_getenv("NVSRPATH", NULL) != NULL) {
    text = gen_getenv("NVSRPATH", NULL);
    vp.source_roots = true;
  }
  if (text == NULL) return;
  std::string list = text;
  size_t at = 0;
  while (at < list.size() && vp.nodes.size() < MAX_NODES) {
    // For "C:/a;/b" the scan starts at offset 3, past the drive colon, and finds the ';' at 4; the
    // nodes are "C:/a" and "/b".
    size_t scan = at;
    // A drive prefix ("C:/") is not a separator.
    if (scan + 2 < list.size() && gen_isalnum((unsigned char)list[scan]) && list[scan + 1] == ':' &&
        is_sep(list[scan + 2]))
      scan += 3;
    size_t end = list.find_first_of(":;", scan);
    if (end == std::string::npos) end = list.size();
    std::string element = list.substr(at, end - at);
    at = end + 1;
    if (element.empty()) continue;
    char buffer[GEN_VP_NAME_ROOM];
    if (element.size() >= GEN_VP_NAME_ROOM || V_resolvenode(element.c_str(), buffer) == NULL) {
      gen_warning("V_get_vpath:  Cannot resolve vpath node '%s', error near '%s'", element.c_str(), text);
      continue;
    }
    vp.nodes.push_back(buffer);
    if (vp.debug) gen_info("Adding viewpath node %d: %s", (int)vp.nodes.size(), buffer);
    if (vp.nodes.size() == 1) {
      vp.node0_copy = buffer;
      if (gen_isabspath(element.c_str()) && element != buffer) {
        bool ignore = (vp.option_bits & 1) != 0;
        if (!ignore) vp.alternate_root = element;
        debug_info(ignore ? "Ignoring alternate root: %s" : "Using alternate root: %s", element.c_str());
      }
    }
  }
}

// The buffer must have GEN_VP_NAME_ROOM bytes; a longer result is cut to fit. While view paths are
// active the name is copied unchanged, otherwise it is made a full path, as happens while the
// nodes are being read.
char *V_resolvenode(const char *name, char *buffer) {
  if (name == NULL || buffer == NULL) return NULL;
  char *resolved = gen_viewpathingactive() ? gen_strdup(name) : gen_fullpathname(name);
  strncpy(buffer, resolved, GEN_VP_NAME_ROOM - 1);
  buffer[GEN_VP_NAME_ROOM - 1] = '\0';
  gen_free_hook(resolved);
  return buffer;
}

// Picks the one path an operation should use and returns it as a new string, whether or not the
// file exists. With nodes "/w" and "/b" and the current directory "/w", reading "src/a.c" that
// only "/b" has gives "/b/src/a.c".
char *V_locate(const char *path, int intent) {
  if (path == NULL) return NULL;
  if (!gen_viewpathingactive()) return gen_strdup(path);
  if (vp.source_roots) {
    std::string absolute = gen_isabspath(path) ? std::string(path) : joined(vp.cwd, path);
    // Nodes go in twos: a path under nodes[i] is looked for under nodes[i + 1]. The intent plays
    // no part here, and an odd last node is ignored.
    for (size_t i = 0; i + 1 < vp.nodes.size(); i += 2) {
      char *rel = gen_relpath(vp.nodes[i].c_str(), absolute.c_str(), false, 3);
      if (rel == NULL) continue;
      std::string candidate = joined(vp.nodes[i + 1], rel);
      gen_free_hook(rel);
      // A candidate that cannot be checked is taken as well, so the caller's own open can report
      // the real error.
      if (exists_plain(candidate) || other_error()) {
        debug_info("Located file: %s", candidate.c_str());
        return copy_of(candidate);
      }
    }
    return copy_of(absolute);
  }
  std::string target = rewritten(path);
  if (intent == 2 || exists_plain(target)) return copy_of(target);
  if (intent == 1) {
    // The result is ignored: if nothing could be copied, the caller goes on with the path in the
    // working tree, as it must for a file that is new.
    V_copyup(target.c_str());
    return copy_of(target);
  }
  char *rel = V_relpath(target.c_str());
  if (rel == NULL || vp.nodes.size() == 1) {
    gen_free_hook(rel);
    return copy_of(target);
  }
  std::string candidate;
  for (size_t i = 1; i < vp.nodes.size(); i++) {
    candidate = joined(vp.nodes[i], rel);
    if (exists_plain(candidate) || other_error()) {
      debug_info("Located file: %s", candidate.c_str());
      break;
    }
  }
  gen_free_hook(rel);
  return copy_of(candidate);
}

char *V_relpath(const char *path) {
  if (path == NULL || vp.nodes.empty()) return NULL;
  std::string whole = absolute_in_view(path);
  const char *rest = relative_to(whole, vp.nodes[0]);
  if (rest == NULL && !vp.alternate_root.empty()) rest = relative_to(whole, vp.alternate_root);
  if (rest == NULL) return NULL;
  return gen_strdup(rest[0] != '\0' ? rest : ".");
}

// Maps a path in any node to the same place in the working tree: with nodes "/w" and "/b",
// "/b/src/a.c" becomes "/w/src/a.c". The file need not exist there.
char *V_tofirstnode(const char *path) {
  char buffer[GEN_VP_NAME_ROOM];
  if (vp.nodes.empty() || V_resolvenode(path, buffer) == NULL) return NULL;
  std::string name = buffer, rest;
  if (below(name, vp.nodes[0], &rest)) return copy_of(name);
  for (size_t i = 1; i < vp.nodes.size(); i++)
    if (below(name, vp.nodes[i], &rest)) return copy_of(joined(vp.nodes[0], rest));
  return NULL;
}

char *V_lowernode(const char *path) {
  char buffer[GEN_VP_NAME_ROOM];
  if (V_resolvenode(path, buffer) == NULL) return NULL;
  std::string name = buffer, rest;
  for (size_t i = 0; i + 1 < vp.nodes.size(); i++) {
    if (!below(name, vp.nodes[i], &rest)) continue;
    std::string candidate = joined(vp.nodes[i + 1], rest);
    if (exists_plain(candidate)) return copy_of(candidate);
  }
  return NULL;
}

// Copies the file that the view finds for path into path itself. The read-only V_open has intent
// 0, so it searches the lower nodes and does not come back here.
int V_copyup(const char *path) {
  if (path == NULL) return fail(EINVAL);
  char *dir = gen_dirname(path);
  // The directory has to exist in the working tree before the file can; it takes the mode of its
  // lower counterpart.
  if (dir != NULL && !exists_plain(dir)) {
    bool found = V_access(dir, 0) == 0;
    if (found) V_mkdirlike(dir);
    if (!found) {
      gen_free_hook(dir);
      return -1;
    }
  }
  gen_free_hook(dir);
  int in = V_open(path, GEN_O_RDONLY, 0);
  if (in < 0) return -1;
  gen_statbuf record, in_place;
  bool known = gen_fstat64(in, &record) == 0;
  // A file that the view paths find in place is its own destination: opening
  // it for writing would empty it.
  if (known && plain_stat(path, &in_place) == 0 && in_place.st_dev == record.st_dev &&
      in_place.st_ino == record.st_ino) {
    gen_close(in);
    return fail(EINVAL);
  }
  u32 mode = known ? record.st_mode & 07777 : 0644;
  // Write bits are added because a copy is made in order to be changed; a lower file of mode 0444
  // asks for 0666.
  int out = gen_plain_open(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_TRUNC, (int)(mode | 0222));
  if (out < 0) {
    gen_close(in);
    return -1;
  }
  char chunk[CHUNK];
  int result = 0;
  for (;;) {
    int got = io_retrying(true, in, chunk, CHUNK);
    if (got == 0) break;
    // A short write counts as a failure, since the rest of the chunk would be lost.
    if (got < 0 || io_retrying(false, out, chunk, got) != got) {
      result = -1;
      break;
    }
  }
  if (vp.debug) {
    if (result == 0)
      gen_info("Copied file to %s", path);
    else
      gen_perror("Unable to copy file to %s", path);
  }
  gen_close(in);
  gen_close(out);
  // A partial copy must go, because from now on it would hide the complete file in the lower node.
  if (result != 0) gen_plain_unlink(path);
  return result;
}

// V_stat finds the lower directory through the view, so the new one gets its permission bits; 0777
// applies if there is none.
int V_mkdirlike(const char *dir) {
  gen_statbuf record;
  int mode = V_stat(dir, &record) == 0 ? (int)(record.st_mode & 07777) : 0777;
  return gen_mkdir(dir, mode);
}

int V_access(const char *path, int mode) {
  if (path == NULL) return fail(EINVAL);
  if (!gen_viewpathingactive()) return gen_plain_access(path, mode);
  // Mode bits are 1 for execute, 2 for write and 4 for read. Execute is asked as read, so 3
  // becomes 6.
  if (mode & 1) mode = (mode & ~1) | 4;
  std::string target = rewritten(path);
  if (gen_plain_access(target.c_str(), mode) == 0) return 0;
  if (other_error()) return -1;
  // A file that is absent here but visible in the view counts as writable, since opening it for
  // writing brings it into the working tree. The repeated call has mode 0 and so cannot come back
  // to this line.
  if (mode & 2) return V_access(path, 0) == 0 ? 0 : fail(ENOENT);
  char *rel = V_relpath(target.c_str());
  if (rel == NULL) return fail(ENOENT);
  int result = -1;
  for (size_t i = 1; i < vp.nodes.size() && result != 0; i++) {
    result = gen_plain_access(joined(vp.nodes[i], rel).c_str(), mode);
    if (result != 0 && other_error()) break;
  }
  gen_free_hook(rel);
  return result;
}

int V_accessnowrite(const char *path, int mode) { return V_access(path, mode & ~2); }

// Enters a directory that may exist just in a lower node; it is then created in the working tree
// first, because the process must really be there.
int V_chdir(const char *path) {
  gen_forgetcwd();
  if (path == NULL || path[0] == '\0') return fail(ENOENT);
  if (!gen_viewpathingactive()) return gen_plain_chdir(path);
  std::string target = rewritten(path);
  if (gen_plain_chdir(target.c_str()) == 0) {
    update_cwd(target.c_str());
    return 0;
  }
  gen_statbuf record;
  if (chdir_stat(path, &record) != 0) return fail(ENOENT);
  if ((record.st_mode & GEN_S_IFMT) != GEN_S_IFDIR) return fail(ENOTDIR);
  if (V_mkdirlike(target.c_str()) != 0) return fail(EPERM);
  int result = gen_plain_chdir(target.c_str());
  if (result == 0) update_cwd(target.c_str());
  return result;
}

namespace {

// Creates path with the given open flags; through view paths, a directory
// missing in the working tree but found below is made first.
int create_with(const char *path, int mode, int flags) {
  if (path == NULL) return fail(EINVAL);
  mode &= 0666;  // read and write bits only
  if (!gen_viewpathingactive()) return gen_plain_open(path, flags, mode);
  std::string target = rewritten(path);
  int fd = gen_plain_open(target.c_str(), flags, mode);
  if (fd >= 0) return fd;
  char *dir = gen_dirname(target.c_str());
  if (dir != NULL && !exists_plain(dir) && V_access(dir, 0) == 0 && V_mkdirlike(dir) == 0)
    fd = gen_plain_open(target.c_str(), flags, mode);
  gen_free_hook(dir);
  return fd;
}

int refuse(int fd, int error) {
  gen_close(fd);
  return fail(error);
}

}  // namespace

int V_creat(const char *path, int mode) { return create_with(path, mode, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_TRUNC); }

int V_creat_regular(const char *path, int mode) {
  // Opened without emptying, waiting or following a link, so that anything
  // planted under the name is refused before it is changed. A FIFO without
  // a reader refuses a writer that does not wait (ENXIO).
  int fd = create_with(path, mode, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_NONBLOCK | GEN_O_NOFOLLOW);
  if (fd < 0) return errno == ENXIO ? fail(EINVAL) : -1;
  gen_statbuf record;
  if (gen_fstat64(fd, &record) != 0) return refuse(fd, errno);
  if ((record.st_mode & GEN_S_IFMT) != GEN_S_IFREG) return refuse(fd, EINVAL);
  // Emptying waits until the file is known to be regular, as the open above leaves its contents
  // alone.
  if (plat_ftruncate(fd, 0) != 0) return refuse(fd, errno);
  return fd;
}

// The flags decide whether V_locate may answer with a lower node: reading may, writing gets the
// path in the working tree. Source-root pairs ignore the difference.
int V_open(const char *path, int flags, int mode) {
  if (path == NULL) return fail(EINVAL);
  if (!gen_viewpathingactive()) return gen_plain_open(path, flags, mode);
  return gen_plain_open(located(path, intent_of_flags(flags)).c_str(), flags, mode);
}

FILE *V_fopen(const char *path, const char *mode) {
  if (path == NULL || mode == NULL) {
    errno = EINVAL;
    return NULL;
  }
  if (!gen_viewpathingactive()) return gen_fopen_noinherit(path, mode);
  return gen_fopen_noinherit(located(path, intent_of_mode(mode)).c_str(), mode);
}

FILE *V_freopen(const char *path, const char *mode, FILE *stream) {
  if (path == NULL || mode == NULL) {
    errno = EINVAL;
    return NULL;
  }
  if (!gen_viewpathingactive()) return gen_plain_freopen(path, mode, stream);
  return gen_plain_freopen(located(path, intent_of_mode(mode)).c_str(), mode, stream);
}

// Lower nodes are tried on any failure, but if they fail too the caller gets the errno of the
// first attempt.
int V_stat(const char *path, gen_statbuf *record) {
  if (path == NULL) return fail(EINVAL);
  if (!gen_viewpathingactive()) return gen_plain_stat64(path, record);
  std::string target = rewritten(path);
  if (plain_stat(target, record) == 0) return 0;
  int error = errno;
  char *rel = V_relpath(target.c_str());
  int result = -1;
  for (size_t i = 1; rel != NULL && i < vp.nodes.size() && result != 0; i++)
    result = plain_stat(joined(vp.nodes[i], rel), record);
  gen_free_hook(rel);
  if (result != 0) errno = error;
  return result;
}

int V_unlink(const char *path) {
  if (path == NULL) return fail(EINVAL);
  if (!gen_viewpathingactive()) return gen_plain_unlink(path);
  std::string target = rewritten(path);
  if (gen_plain_unlink(target.c_str()) == 0) return 0;
  int error = errno;
  gen_statbuf record;
  // A file that lives only in a lower tree cannot be removed from here.
  if (plain_stat(target, &record) != 0 && V_stat(path, &record) == 0) error = EPERM;
  return fail(error);
}

// Works on the text alone, without asking the file system. "a/./b/../c" becomes "a/c", while a
// ".." with nothing to remove stays, as in "../x". With too many components the path is left as it
// was.
char *V_compath(char *path) {
  if (path == NULL) return NULL;
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string &part : split_components(path)) {
    if (parts.size() >= MAX_COMPONENTS) {
      gen_error("[V_compath]: too many directory components for \"%s\"", path);
      return path;
    }
    if (part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  write_components(path, rooted, parts);
  return path;
}

// Resolves dots just up to the first plain name that follows them and copies the rest unchanged:
// "/w/src/../lib/./x" becomes "/w/lib/./x". A leading ".." at the root is dropped. Anything but an
// absolute path is an internal error.
char *V2_compath(char *path) {
  if (path == NULL || path[0] != '/')
    gen_perror_exit(1, "INTERNAL ERROR: libvp: chdir: compath2: (1) [%s] not absolute path", path);
  std::vector<std::string> parts;
  bool after_dots = false, copying = false;
  for (const std::string &part : split_components(path)) {
    if (parts.size() >= MAX_COMPONENTS) {
      gen_error("[V2_compath]: too many directory components for \"%s\"", path);
      return path;
    }
    if (!copying && (part == "." || part == "..")) {
      after_dots = true;
      if (part == ".." && !parts.empty()) parts.pop_back();
      continue;
    }
    if (after_dots) copying = true;
    parts.push_back(part);
  }
  write_components(path, true, parts);
  return path;
}

// The parts end with a NULL pointer, and the buffer must have room for them all. memmove allows
// buffer itself as the first part, which turns the call into an append.
char *gen_strcatv(char *buffer, const char *part, ...) {
  va_list args;
  va_start(args, part);
  char *end = buffer;
  for (const char *p = part; p != NULL; p = va_arg(args, const char *)) {
    size_t length = strlen(p);
    memmove(end, p, length);
    end += length;
  }
  *end = '\0';
  va_end(args);
  return buffer;
}

// Corrects the size in the record when seeking to the end gives another one. If the file cannot be
// opened, the size from V_stat stands and the call still succeeds.
int gen_stat64(const char *path, gen_statbuf *record) {
  if (V_stat(path, record) != 0) return -1;
  // Only a regular file can be measured by opening it: a FIFO would block
  // and a directory has no end to seek to.
  if ((record->st_mode & GEN_S_IFMT) != GEN_S_IFREG) return 0;
  FILE *stream = gen_vfopen(path, "rb");
  if (stream == NULL) return 0;
  if (gen_fseek64(stream, 0, GEN_SEEK_END) == 0) {
    i64 end = gen_ftell64(stream);
    if (end >= 0 && end != record->st_size) {
      record->st_size = end;
      record->size32 = (u32)end;
    }
  }
  gen_vfclose(stream);
  return 0;
}

int gen_stat(const char *path, gen_statbuf *record) {
  if (gen_stat64(path, record) != 0) return -1;
  return (u64)record->st_size >= FOUR_GIB ? fail(ERANGE) : 0;
}

// Gives -1 for an empty or NULL name, 1 for a directory and 0 otherwise; -1 is true in a
// condition, so compare the result with 1.
int gen_isdir(const char *path) {
  if (path == NULL || path[0] == '\0') return -1;
  gen_statbuf record;
  if (V_stat(directory_form(path).c_str(), &record) != 0) return 0;
  return (record.st_mode & GEN_S_IFMT) == GEN_S_IFDIR ? 1 : 0;
}

int gen_isdir_in(const char *dir, const char *name) {
  char *path = gen_combinepath(dir, name);
  int result = gen_isdir(path);
  gen_free_hook(path);
  return result;
}

int gen_mkdir(const char *path, int mode) {
  if (path == NULL || path[0] == '\0') return fail(ENOENT);
  std::string form = directory_form(path);
  if (gen_mkdir_raw(form.c_str(), mode) == 0) return 0;
  if (errno == EEXIST) return gen_isdir(form.c_str()) == 1 ? 0 : -1;
  return -1;
}

int gen_vcreat(const char *path, int mode) { return V_creat(path, mode); }
int gen_vopen(const char *path, int flags, int mode) { return V_open(path, flags, mode); }
FILE *gen_vfopen(const char *path, const char *mode) { return V_fopen(path, mode); }
FILE *gen_vfopen3(const char *path, const char *mode, int ignored) {
  (void)ignored;
  return V_fopen(path, mode);
}

void *gen_mapfile(const char *path, u32 size, u64 offset, bool readonly, gen_fileview **out) {
  if (out != NULL) *out = NULL;
  // A writable view needs GEN_O_RDWR, which has intent 1, so a lower file is copied up before it
  // is mapped.
  int fd = gen_vopen(path, readonly ? GEN_O_RDONLY : GEN_O_RDWR, 0);
  if (fd < 0) return NULL;
  void *at = gen_mapview(fd, size, offset, readonly, out);
  gen_close(fd);
  return at;
}

int gen_setroots(const char *text, bool normalise) { return parse_roots(text, normalise, true); }

int gen_setroots_asis(const char *text, bool normalise) { return parse_roots(text, normalise, false); }

void gen_freeroots(void) {
  for (char *root : root_list.roots) gen_free_hook(root);
  for (char *written : root_list.written) gen_free_hook(written);
  root_list.roots.clear();
  root_list.written.clear();
}

void gen_useviewpathroots(void) { root_list.use_viewpath = true; }

// The arrays belong to the root list and end in NULL; they hold until roots are next set or freed.
int gen_getroots(char ***roots, char ***written) {
  int count = root_list.roots.empty() ? 0 : (int)root_list.roots.size() - 1;
  if (roots != NULL) *roots = root_list.roots.empty() ? NULL : root_list.roots.data();
  if (written != NULL) *written = root_list.written.empty() ? NULL : root_list.written.data();
  return count;
}

char *gen_rootrelpath(const char *path, int *index) {
  char **roots = NULL, **written = NULL;
  int count = gen_getroots(&roots, &written);
  return gen_rootrelpath_in(path, index, roots, written, count, -1);
}

// Tries the roots in order and takes the first that holds path, in its resolved spelling before
// its written one; *index tells which, or -1. A negative asis_override leaves the choice to the
// list's own setting.
char *gen_rootrelpath_in(const char *path, int *index, char **roots, char **written, int count, int asis_override) {
  int ignored;
  if (index == NULL) index = &ignored;
  *index = -1;
  if (path == NULL) return NULL;
  if (root_list.use_viewpath && gen_viewpathingactive()) {
    *index = 0;
    return V_relpath(path);
  }
  if (count < 1 || roots == NULL) return NULL;
  bool as_is = asis_override >= 0 ? asis_override != 0 : root_list.as_is;
  char *absolute = NULL;
  // Resolved roots are compared with absolute paths, so a relative path is completed first; as-is
  // roots are matched literally.
  if (!as_is && !gen_isabspath(path)) {
    absolute = gen_joinpath(gen_getcwd(), path);
    gen_normpath(absolute);
    path = absolute;
  }
  char *result = NULL;
  for (int i = 0; i < count && result == NULL; i++) {
    result = gen_pathunder(roots[i], path);
    if (result == NULL && written != NULL) result = gen_pathunder(written[i], path);
    if (result != NULL) *index = i;
  }
  gen_free_hook(absolute);
  return result;
}

// Root "/src/" holds "/src/a.c" as "a.c" and "/src" as ".", but not "/srcs". Case is ignored when
// the root is a drive path.
char *gen_pathunder(const char *root, const char *path) {
  if (root == NULL || path == NULL) return NULL;
  bool fold_case = gen_isdrivepath(root);
  size_t i = 0;
  while (root[i] != '\0' && path[i] != '\0' && (fold_case ? fold(root[i]) == fold(path[i]) : root[i] == path[i])) i++;
  // Only trailing separators of the root may be left over.
  for (size_t j = i; root[j] != '\0'; j++)
    if (!is_sep(root[j])) return NULL;
  const char *rest = path + i;
  if (*rest == '\0') return gen_strdup(".");
  // A root such as "/" has already matched the separator, so the rest may begin with a name.
  if (!is_sep(*rest) && !(i > 0 && is_sep(root[i - 1]))) return NULL;
  while (is_sep(*rest)) rest++;
  return gen_strdup(*rest != '\0' ? rest : ".");
}

// Accepts a bare "C:", or a text that begins with a letter and whose first colon is followed by a
// slash of either kind, with no backslash before the colon.
bool gen_isdrivepath(const char *path) {
  if (path == NULL) return false;
  char c = path[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  if (path[1] == ':' && path[2] == '\0') return true;
  // "C:/x" counts as well as "C:\x": our normalised paths use '/'.
  const char *drive = strchr(path, ':');
  if (drive == NULL || !is_sep(drive[1])) return false;
  for (const char *p = path; p < drive; p++)
    if (*p == '\\') return false;
  return true;
}
