/*
 * Builds the tree on disk first and then runs a body in a child process, where gen_init is given
 * the tree's program path as argv0.
 */
#include "plugin_install.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "gen_init.h"

PluginInstall::PluginInstall() : root_(temp_.path()) {
  // Parents are listed before their children because mkdir makes one level at a time.
  for (const char *dir : {"inst", "inst/defaults", "inst/defaults/trace", "inst/defaults/trace/plugins"})
    mkdir(at(dir).c_str(), 0755);
  // The temporary stream closes at the end of this statement, so the script is complete before
  // chmod.
  std::ofstream(at("inst/qzt_decoder")) << "#!/bin/sh\nexit 0\n";
  chmod(at("inst/qzt_decoder").c_str(), 0755);
  unsetenv("QZT_REDIRECT_TOOLS_PATH");
}

PluginInstall::~PluginInstall() {}

void PluginInstall::describe(const std::string &name, const std::string &text) const {
  std::ofstream(at("inst/defaults/trace/plugins/" + name)) << text;
}

void PluginInstall::file(const std::string &name, unsigned mode) const {
  std::ofstream(at("inst/" + name)) << "library\n";
  chmod(at("inst/" + name).c_str(), mode);
}

void PluginInstall::stubLibrary(const std::string &name) const {
  // A name that already exists makes symlink fail; that is printed and the test goes on.
  if (symlink(TRACE_CPU_STUB, at("inst/" + name).c_str()) != 0) perror("symlink");
}

void PluginInstall::standardStub(int major) const {
  stubLibrary("libtrace_cpu_stub.so");
  describe("stub.udb", "TraceCPUDescription = 1\nCpuMajor = " + std::to_string(major) +
                           "\nFilename = \"libtrace_cpu_stub.so\"\n");
}

ChildResult PluginInstall::run(const std::function<void()> &body) const {
  std::string argv0 = at("inst/qzt_decoder");
  return run_in_child([&] {
    gen_init(argv0.c_str(), 0, 0);
    body();
    // _exit does not flush stdio, so buffered output is written out first.
    fflush(stdout);
    _exit(0);
  });
}
