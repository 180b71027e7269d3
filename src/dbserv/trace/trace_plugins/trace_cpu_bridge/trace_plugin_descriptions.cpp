/*
 * Builds two process-wide linked lists, one for CPU plugin libraries and one for architecture
 * services, and answers lookups by id from them. The first lookup triggers the scan, which parses
 * each description file and hands it to the reader for its kind. The readers warn about invalid
 * files and go on, so one bad file does not stop the rest. Because an id already listed is kept,
 * the order of the scans decides which installation wins.
 */
#include "trace_plugin_descriptions.h"

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_dir.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "ut_attrfile.h"

namespace {

TracePluginDescription *cpu_descriptions;
TracePluginDescription *arch_descriptions;
bool scanned;

const TracePluginDescription *find(const TracePluginDescription *list, i32 id) {
  for (; list != NULL; list = list->next)
    if (list->id == id) return list;
  return NULL;
}

// New entries go to the front, which does not affect lookups since the callers add an id only when
// it is not listed yet.
void push(TracePluginDescription **list, u32 kind, i32 id, const char *name) {
  TracePluginDescription *entry = new TracePluginDescription(kind, id, name);
  entry->next = *list;
  *list = entry;
}

void read_cpu_description(AttrNode *root, const char *path, const char *install_dir) {
  if (!root->hasAttr("CpuMajor") || !root->hasAttr("Filename")) {
    gen_warning("%s is not a valid TraceCPUDescription file.", path);
    return;
  }
  i32 major = root->getInt32("CpuMajor", -1);
  // Checked before the library is looked at, so a duplicate causes no warning about its file.
  if (find(cpu_descriptions, major) != NULL) return;
  char *library = gen_joinpath(install_dir, root->getStr("Filename", ""));
  // Result 1 lists the library and 0 warns; any other result drops the entry without a message.
  int usable = gen_isprogfile(library);
  if (usable == 0) {
    gen_warning("%s referenced by %s is not executable!", library, path);
    gen_warning("This trace CPU plugin is passed over; make the library executable (chmod +x) to have it used.");
  }
  if (usable == 1) push(&cpu_descriptions, TRACE_DESCRIPTION_CPU, major, library);
  // The entry holds its own copy of the path, made by its constructor.
  gen_free_hook(library);
}

void read_arch_description(AttrNode *root, const char *path) {
  if (!root->hasAttr("TraceArchitectureID") || !root->hasAttr("ServiceName")) {
    gen_warning("%s is not a valid TraceArchitectureDescription file.", path);
    return;
  }
  i32 id = root->getInt32("TraceArchitectureID", -1);
  if (find(arch_descriptions, id) == NULL)
    push(&arch_descriptions, TRACE_DESCRIPTION_ARCH, id, root->getStr("ServiceName", ""));
}

void read_description_file(const char *path, const char *install_dir) {
  AttrFile file("Plugin", NULL, 0);
  if (!file.parseFile(path)) {
    gen_warning("%s is not a valid trace plugin description file.", path);
    return;
  }
  // The CPU key is tested first, so a file that sets both is read as a CPU description.
  if (file.getInt32("TraceCPUDescription", 0) != 0)
    read_cpu_description(&file, path, install_dir);
  else if (file.getInt32("TraceArchitectureDescription", 0) != 0)
    read_arch_description(&file, path);
  else
    gen_warning(
        "%s is not a valid trace plugin description file.\nIt must define either TraceCpuDescription or "
        "TraceArchitectureDescription.\n",
        path);
}

}  // namespace

TracePluginDescription::TracePluginDescription(u32 kind_, i32 id_, const char *name_)
    : kind(kind_), id(id_), name(gen_strdup(name_)), next(NULL) {}

TracePluginDescription::~TracePluginDescription() {
  gen_free_hook(name);
  // Iteratively, so that a long list cannot exhaust the stack.
  TracePluginDescription *rest = next;
  while (rest != NULL) {
    TracePluginDescription *after = rest->next;
    // Cutting the link first gives the entry's destructor an empty rest, so it does not delete the
    // entries behind it a second time.
    rest->next = NULL;
    delete rest;
    rest = after;
  }
}

void scanTracePluginDir(const char *config_dir, const char *install_dir) {
  // Without an installation there is nothing to scan, not even the working
  // directory.
  if (config_dir == NULL || config_dir[0] == '\0') return;
  char *dir = gen_combinepath(config_dir, "trace/plugins");
  GenDirIter it = {};
  if (gen_isdir(dir) == 1 && gen_diropen(&it, dir)) {
    gen_dirsetflags(&it, true, true, true);
    while (gen_dirnext(&it) != NULL)
      if (gen_hasext(it.path, ".udb")) read_description_file(it.path, install_dir);
    gen_dirclose(&it);
  }
  gen_free_hook(dir);
}

void loadTracePluginDescriptions(void) {
  if (scanned) return;
  // Set before the scan, so files added later, or an installation that could not be read, are not
  // looked for again in this process.
  scanned = true;
  const char *first = gen_getsitedefaultconfigdir(GEN_INSTALL_TOOLS2);
  scanTracePluginDir(first, gen_getinstalldir(GEN_INSTALL_TOOLS2));
  const char *second = gen_getsitedefaultconfigdir(GEN_INSTALL_TOOLS);
  // The tools-2 directory has been read by now, so its entries take precedence. When both names
  // are equal apart from case, a second pass is skipped.
  if (!gen_strcaseeq(second, first)) scanTracePluginDir(second, gen_getinstalldir(GEN_INSTALL_TOOLS));
}

const char *findTraceCpuPluginFile(u32 cpu_major) {
  loadTracePluginDescriptions();
  const TracePluginDescription *entry = find(cpu_descriptions, (i32)cpu_major);
  // NULL tells the caller that no usable description names this processor.
  return entry != NULL ? entry->name : NULL;
}

const char *findTraceArchService(u32 arch_id) {
  loadTracePluginDescriptions();
  const TracePluginDescription *entry = find(arch_descriptions, (i32)arch_id);
  return entry != NULL ? entry->name : NULL;
}
