/*
 * Builds a throwaway program directory, runs a test body in a child that takes itself for that
 * program, and reads back what the crash left behind. A test adds tools or files first, then calls
 * run, then looks at the tool log and the report. Reports are parsed by a Python script whose
 * key=value lines fill ReportFields.
 */
#include "troubleinfo_fixture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gen_cwd.h"
#include "genout.h"

const char *const CrashScene::PROGRAM_NAME = "tracecrash";

// dir_ is declared before root_, so its path exists when root_ copies it.
CrashScene::CrashScene() : root_(dir_.path()) {
  mkdir(program_dir().c_str(), 0755);
  mkdir(temp_dir().c_str(), 0755);
  // The program file itself, which the program directory is found from.
  std::ofstream(program_path()) << "#!/bin/sh\n";
  // A stream creates files without execute permission.
  chmod(program_path().c_str(), 0755);
}

void CrashScene::add_tool(const char *name) {
  const std::string target = program_dir() + "/" + name;
  std::ifstream in(std::string(TOOLS_DIR) + "/" + name, std::ios::binary);
  // The unnamed stream closes at the end of this statement, so the copy is complete before chmod.
  std::ofstream(target, std::ios::binary) << in.rdbuf();
  chmod(target.c_str(), 0755);
}

void CrashScene::add_file_beside_program(const std::string &name) {
  std::ofstream(program_dir() + "/" + name) << "";
}

// Gives "" when no tool ran, because file_text reads a missing file as empty.
std::string CrashScene::tool_calls() const { return file_text(tool_log()); }

ChildResult CrashScene::run(const std::function<void()> &body, int tool_status) const {
  // Set inside the child, so the test process keeps its own environment, and before body, which
  // may already choose the report's name.
  return run_in_child([&] {
    setenv("TMP", temp_dir().c_str(), 1);
    setenv("BUILDER_TEMPORARY_NAME", "crashreport", 1);
    setenv("QZT_FAULT_TOOL_LOG", tool_log().c_str(), 1);
    setenv("QZT_FAULT_TOOL_STATUS", std::to_string(tool_status).c_str(), 1);
    gen_setprogpath(program_path().c_str());
    gen_setprogname(PROGRAM_NAME);
    body();
  });
}

ReportFields read_report_file(const std::string &path) {
  ReportFields fields;
  const std::string listing = path + ".fields";
  const std::string command = std::string("python3 ") + FIELDS_SCRIPT + " '" + path + "' > '" + listing + "'";
  // The script's exit status decides whether the report is well formed.
  fields.well_formed = system(command.c_str()) == 0;
  std::istringstream lines(file_text(listing));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign: "root=troubleinfo version=1" gives the value "troubleinfo
    // version=1".
    size_t equals = line.find('=');
    std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    fields.values[key].push_back(value);
  }
  return fields;
}

std::string ReportFields::at(const std::string &path) const {
  auto found = values.find(path);
  return found == values.end() ? std::string() : found->second.front();
}

size_t ReportFields::count(const std::string &path) const {
  auto found = values.find(path);
  return found == values.end() ? 0 : found->second.size();
}

ReportFields read_report_text(const std::string &document) {
  // An array, because mkstemp overwrites the X characters in place.
  char name[] = "/tmp/troubleinfo_report_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return ReportFields();
  close(fd);
  std::ofstream(name, std::ios::binary) << document;
  ReportFields fields = read_report_file(name);
  unlink(name);
  unlink((std::string(name) + ".fields").c_str());
  return fields;
}

std::string document_in(const std::string &output) {
  const std::string end = "</troubleinfo>\n";
  size_t first = output.find("<troubleinfo");
  size_t last = output.find(end, first);
  if (first == std::string::npos || last == std::string::npos) return std::string();
  // With the start at 10 and the 15-character end at 100, the length is 100 + 15 - 10 = 105.
  return output.substr(first, last + end.size() - first);
}

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}
