#include "servicerouter_instance.h"

#include <stdio.h>
#include <stdlib.h>

#include "gen_alloc.h"
#include "gen_file.h"
#include "gen_fileops.h"
#include "gen_identity.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_process.h"
#include "gen_string.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "md5.h"
#include "plat_file.h"
#include "ut_asprintf.h"
#include "ut_attrclient.h"
#include "ut_attrfile.h"

namespace {

const int kLockSeconds = 20;
const int kStaleSeconds = 60;
const char *const kParserName = "Service Router";
// Far more than the two numbers a router writes.
const i64 kMaxFileBytes = 64 * 1024;
// The permission bit that lets every user write a file.
const u32 kOthersMayWrite = 02;

char *text_for_identity(const char *name, const char *directory, u8 case_fold) {
  const char *dir = directory != nullptr ? directory : gen_getinstalldir(GEN_INSTALL_IDE);
  char *base = gen_fullpathname(dir != nullptr ? dir : "");
  if (case_fold) {
    char *lower = gen_strlowerdup(base);
    gen_free_hook(base);
    base = lower;
  }
  char *text = gen_asprintf("%s%s", base, name != nullptr ? name : "");
  // Programs carry no extension here, so the router is looked for by its
  // bare name; a changed router program thus gives a new identity.
  char *program = gen_joinpath(base, case_fold ? "svc_router" : "servicerouter");
  gen_statbuf record;
  if (V_stat(program, &record) == 0) {
    char *stamped = gen_asprintf("%d%s", (i32)(u32)record.st_mtime, text);
    gen_free_hook(text);
    text = stamped;
  }
  gen_free_hook(program);
  gen_free_hook(base);
  char *user = gen_getuserpathname();
  char *full = gen_asprintf("%s%s%s", text, user, gen_gethostname());
  gen_free_hook(user);
  gen_free_hook(text);
  return full;
}

// Both variants' file paths; second is nullptr when both name one file.
void both_paths(const char *zone, const char *name, const char *directory, char **first, char **second) {
  char *folded = ServiceRouterInstance::identity(zone, name, directory, 1);
  char *exact = ServiceRouterInstance::identity(zone, name, directory, 0);
  *first = ServiceRouterInstance::filePath(folded);
  *second = ServiceRouterInstance::filePath(exact);
  if (gen_streq(*first, *second)) {
    gen_free_hook(*second);
    *second = nullptr;
  }
  gen_free_hook(folded);
  gen_free_hook(exact);
}

// Whether the temporary directory keeps others from putting names in it
// (owned by this user or root, closed to others or sticky); says so when not.
bool trusted_place() {
  const char *dir = gen_tmpdir_hook(nullptr);
  if (dir == nullptr || plat_dir_guards_names(dir) == 0) return true;
  gen_warning("The temporary directory %s may be written by others: no service router is looked for there.\n", dir);
  return false;
}

i32 port_in_file(const char *path) {
  // Routers write small plain files; opening a pipe would wait for a writer,
  // a device may never end, and the reader holds a file several times over.
  // A file that another user put under the name names that user's program.
  plat_stat_info record;
  if (plat_lstat(path, &record) != 0) return -1;
  if (record.uid != plat_euid()) {
    gen_warning("The service router instance file %s belongs to another user: it names no router.\n", path);
    return -1;
  }
  // A router run under umask 0 leaves its file writable by everyone, and
  // the port in it may then be anyone's.
  if ((record.mode & kOthersMayWrite) != 0) {
    gen_warning("The service router instance file %s may be written by others: it names no router.\n", path);
    return -1;
  }
  if (record.kind != PLAT_KIND_FILE || record.size > kMaxFileBytes) return -1;
  AttrClient client;
  AttrFile file(kParserName, &client, 0);
  if (!file.parseFile(path)) return -1;
  i32 port = file.root()->getRequiredInt32("Port", -1);
  i32 pid = file.root()->getRequiredInt32("Pid", -1);
  if (port < 1 || port > 65535 || pid == -1 || !gen_isprocessalive((unsigned)pid)) return 0;
  return port;
}

// Written to a new file beside the name, which then replaces whatever has
// the name: in the shared temporary directory a link or a pipe may have been
// put there first, and would be written through or wait for a reader.
bool write_instance_file(const char *path, i32 port, plat_stat_info *written_file) {
  AttrClient client;
  AttrFile file(kParserName, &client, 0);
  file.root()->addInt32("Port", port);
  file.root()->addInt32("Pid", (i32)gen_getpid());
  char *fresh = gen_tmpname_beside(path, "tmp");
  if (fresh == nullptr) return false;
  // "x": the name must still be new when it is opened.
  FILE *stream = gen_fopen_noinherit(fresh, "wx");
  bool written = stream != nullptr && file.write(stream) && plat_fstat(plat_fileno(stream), written_file) == 0;
  if (stream != nullptr && fclose(stream) != 0) written = false;
  bool placed = written && gen_rename(fresh, path) == 0;
  if (!placed && stream != nullptr) V_unlink(fresh);
  free(fresh);  // the temporary-name functions allocate with malloc
  return placed;
}

// A lock that gives up at once when the temporary directory cannot hold it,
// rather than retrying for the whole wait. Another user's file under the
// lock's name is no lock of ours: *foreign tells so, after a warning.
bool take_lock(const char *path, GenLock **out, int timeout, bool *hard, bool *foreign) {
  if (gen_lockfile_own(path, out, timeout, kStaleSeconds, hard, foreign)) return true;
  if (*foreign)
    gen_warning("The service router instance lock of %s belongs to another user: it names no router.\n", path);
  return false;
}

}  // namespace

char *ServiceRouterInstance::identity(const char *zone, const char *name, const char *directory, u8 case_fold) {
  if (zone != nullptr) return gen_strdup(zone);
  char *text = text_for_identity(name, directory, case_fold);
  char *digest = md5Hex(text);
  gen_free_hook(text);
  return digest;
}

char *ServiceRouterInstance::filePath(const char *identity) {
  char *path = gen_joinpath(gen_tmpdir_hook(nullptr), "svc");
  if (identity == nullptr || identity[0] == '\0') return path;
  char *named = gen_asprintf("%s_%s", path, identity);
  gen_free_hook(path);
  return named;
}

char *ServiceRouterInstance::tempDir() { return gen_strdup(gen_tmpdir_hook(nullptr)); }

char *ServiceRouterInstance::md5Hex(const char *text) { return md5_hex(text); }

bool ServiceRouterInstance::lock(ServiceRouterLocks *state, const char *zone, const char *name,
                                 const char *directory) {
  *state = ServiceRouterLocks{};
  if (!trusted_place()) {
    state->untrusted = 1;
    return false;
  }
  char *first;
  char *second;
  both_paths(zone, name, directory, &first, &second);
  bool hard = false;
  bool foreign = false;
  bool ok = take_lock(first, &state->first, kLockSeconds, &hard, &foreign);
  state->first_taken = ok;
  if (ok && second != nullptr) {
    ok = take_lock(second, &state->second, kLockSeconds, &hard, &foreign);
    state->second_taken = ok;
  }
  state->untrusted = foreign;
  gen_free_hook(first);
  gen_free_hook(second);
  return ok;
}

bool ServiceRouterInstance::unlock(ServiceRouterLocks *state) {
  bool ok = true;
  if (state->second_taken) ok = gen_unlock(state->second) && ok;
  if (state->first_taken) ok = gen_unlock(state->first) && ok;
  *state = ServiceRouterLocks{};
  return ok;
}

i32 ServiceRouterInstance::findPort(const char *zone, const char *name, const char *directory) {
  if (!trusted_place()) return 0;
  char *first;
  char *second;
  both_paths(zone, name, directory, &first, &second);
  i32 port = port_in_file(first);
  if (port == -1 && second != nullptr) port = port_in_file(second);
  gen_free_hook(first);
  gen_free_hook(second);
  return port == -1 ? 0 : port;
}

void ServiceRouterInstance::removeFiles(const char *zone, const char *name, const char *directory) {
  char *first;
  char *second;
  both_paths(zone, name, directory, &first, &second);
  V_unlink(first);
  if (second != nullptr) V_unlink(second);
  gen_free_hook(first);
  gen_free_hook(second);
}

ServiceRouterInstance::ServiceRouterInstance(i32 port, const char *zone, const char *name, const char *directory)
    : folded_(identity(zone, name, directory, 1)), exact_(identity(zone, name, directory, 0)) {
  if (gen_streq(folded_, exact_)) {
    gen_free_hook(exact_);
    exact_ = nullptr;
  }
  gen_mkdirs(gen_tmpdir_hook(nullptr), 0750);
  const char *ids[2] = {folded_, exact_};
  for (int i = 0; i < 2; i++) {
    if (ids[i] == nullptr) continue;
    char *path = filePath(ids[i]);
    plat_stat_info file;
    written_[i].placed = write_instance_file(path, port, &file);
    written_[i].device = file.dev;
    written_[i].inode = file.ino;
    gen_free_hook(path);
  }
}

ServiceRouterInstance::~ServiceRouterInstance() {
  gen_free_hook(folded_);
  gen_free_hook(exact_);
}

bool ServiceRouterInstance::lockNested(u8 *hard_failure) {
  *hard_failure = 0;
  if (nesting_++ > 0) return true;
  char *first = filePath(folded_);
  char *second = exact_ != nullptr ? filePath(exact_) : nullptr;
  bool hard = false;
  bool foreign = false;
  bool ok = take_lock(first, &first_, 0, &hard, &foreign);
  if (ok && second != nullptr && !gen_strcaseeq(first, second)) {
    ok = take_lock(second, &second_, 0, &hard, &foreign);
    if (!ok) gen_unlock(first_);
  }
  if (!ok) {
    first_ = second_ = nullptr;
    nesting_ = 0;
    *hard_failure = hard;
  }
  gen_free_hook(first);
  gen_free_hook(second);
  return ok;
}

bool ServiceRouterInstance::unlockNested() {
  if (nesting_ == 0 || --nesting_ > 0) return true;
  bool ok = true;
  if (second_ != nullptr) ok = gen_unlock(second_) && ok;
  if (first_ != nullptr) ok = gen_unlock(first_) && ok;
  first_ = second_ = nullptr;
  return ok;
}

void ServiceRouterInstance::removeOwnFiles() {
  const char *ids[2] = {folded_, exact_};
  for (int i = 0; i < 2; i++) {
    if (ids[i] == nullptr || !written_[i].placed) continue;
    char *path = filePath(ids[i]);
    // The name itself, not where a link under it leads.
    plat_stat_info named;
    if (plat_lstat(path, &named) == 0 && named.dev == written_[i].device && named.ino == written_[i].inode)
      V_unlink(path);
    written_[i].placed = false;
    gen_free_hook(path);
  }
}
