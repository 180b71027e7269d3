// Trace plugin description files: the ".udb" files in "trace/plugins" below
// the site default configuration directories, naming the trace CPU plugin
// library of each processor major number and the service of each trace
// architecture. Read once per process, on the first lookup.
#ifndef TRACE_PLUGIN_DESCRIPTIONS_H
#define TRACE_PLUGIN_DESCRIPTIONS_H

#include "gen_types.h"

enum { TRACE_DESCRIPTION_CPU = 0, TRACE_DESCRIPTION_ARCH = 1 };

// One entry of a description list; deleting an entry deletes the list
// behind it.
class TracePluginDescription {
 public:
  TracePluginDescription(u32 kind, i32 id, const char *name);
  ~TracePluginDescription();
  TracePluginDescription(const TracePluginDescription &) = delete;
  TracePluginDescription &operator=(const TracePluginDescription &) = delete;

  u32 kind;
  i32 id;     // the processor major number, or the architecture id
  char *name;  // the plugin library's full path, or the service name
  TracePluginDescription *next;
};

// The answers belong to the lists, which live as long as the process.
const char *findTraceCpuPluginFile(u32 cpu_major);
const char *findTraceArchService(u32 arch_id);
// Scans the tools-2 installation, then the tools one when its configuration
// directory differs; only the first call does anything.
void loadTracePluginDescriptions(void);
// Reads every description file of config_dir/"trace/plugins"; library names
// are taken relative to install_dir. An id already listed keeps its entry.
void scanTracePluginDir(const char *config_dir, const char *install_dir);

#endif
