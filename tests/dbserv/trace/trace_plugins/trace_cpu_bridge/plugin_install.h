// A temporary installation tree for the trace CPU plugin tests: a program
// file in inst/, description files in inst/defaults/trace/plugins, and
// libraries beside the program. Each scenario runs in a child process
// started as that program, since the description lists are read once per
// process.
#ifndef PLUGIN_INSTALL_H
#define PLUGIN_INSTALL_H

#include <functional>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

class PluginInstall {
 public:
  PluginInstall();
  ~PluginInstall();

  std::string at(const std::string &relative) const { return root_ + "/" + relative; }
  // inst/defaults/trace/plugins/<name> with text.
  void describe(const std::string &name, const std::string &text) const;
  // A file in inst/ with the given mode.
  void file(const std::string &name, unsigned mode) const;
  // inst/<name> as a link to the stand-in trace CPU plugin.
  void stubLibrary(const std::string &name) const;
  // The usual stand-in: "stub.udb" naming "libtrace_cpu_stub.so" for major.
  void standardStub(int major) const;
  // Runs body in a child started as the installed program.
  ChildResult run(const std::function<void()> &body) const;

 private:
  TempDir temp_;
  std::string root_;
};

#endif
