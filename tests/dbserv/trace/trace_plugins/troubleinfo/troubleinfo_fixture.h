// A scene for crash-report tests: a program directory of its own (with or
// without the stand-in tools "faultpost" and "faultfmt"), a temporary
// directory that receives the report under a fixed name, and a child
// process, set up as that program, that is expected to fault.
#ifndef TROUBLEINFO_FIXTURE_H
#define TROUBLEINFO_FIXTURE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

class CrashScene {
 public:
  static const char *const PROGRAM_NAME;

  CrashScene();

  // Copies the stand-in tool of that name beside the program.
  void add_tool(const char *name);
  // An empty file beside the program.
  void add_file_beside_program(const std::string &name);

  std::string program_dir() const { return root_ + "/bin"; }
  std::string program_path() const { return program_dir() + "/" + PROGRAM_NAME; }
  std::string temp_dir() const { return root_ + "/tmp"; }
  // Where the first report goes.
  std::string report_path() const { return temp_dir() + "/crashreport.xml"; }
  // Every call of a tool: its name, then "arg:<argument>" lines.
  std::string tool_calls() const;
  // The copy of the report that the last tool was handed.
  std::string handed_report_path() const { return tool_log() + ".xml"; }

  // Runs body in a child whose program path, program name and temporary
  // directory are the scene's; the tools end with tool_status.
  ChildResult run(const std::function<void()> &body, int tool_status = 0) const;

 private:
  std::string tool_log() const { return root_ + "/tools.log"; }

  TempDir dir_;
  std::string root_;
};

// A report as Python's XML parser read it: "root" and the texts of every
// element by its path ("/signal/signo", "/timeslot[slot=3]"), in document
// order.
struct ReportFields {
  bool well_formed = false;
  std::map<std::string, std::vector<std::string>> values;

  // The first text at path, "" when there is none.
  std::string at(const std::string &path) const;
  size_t count(const std::string &path) const;
};
ReportFields read_report_file(const std::string &path);
ReportFields read_report_text(const std::string &document);
// The document inside a child's standard error, or "" when there is none.
std::string document_in(const std::string &output);
std::string file_text(const std::string &path);
bool file_exists(const std::string &path);

#endif
