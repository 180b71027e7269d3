/*
 * Builds installations with description files and libraries and checks which library or service a
 * lookup finds for a number, and what is reported on the way. The lookups run in a child process,
 * because the first one scans the directory and later ones in the same process reuse the result.
 * The first test works through a table of installations; the second one changes the files between
 * lookups and scans directories by hand.
 */
#include "trace_plugin_descriptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "output_capture.h"
#include "plugin_install.h"

namespace {

// A std::string cannot be made from a null pointer, so a failed lookup gets a printable form that
// the tables can name.
std::string text(const char *value) { return value != NULL ? value : "(null)"; }

struct File {
  std::string name, text;
};

struct Case {
  const char *what;
  std::vector<File> descriptions;
  std::vector<std::pair<std::string, unsigned>> libraries;  // in inst/, with their modes
  std::vector<std::pair<u32, std::string>> cpu;             // major -> library below inst/, or "(null)"
  std::vector<std::pair<u32, std::string>> arch;            // id -> service, or "(null)"
  std::string messages;                                     // "code:text" each, %ROOT% for the tree
};

// The library name is quoted and, unless absolute, taken relative to inst/.
std::string cpu_file(u32 major, const char *library) {
  return "TraceCPUDescription = 1\nCpuMajor = " + std::to_string(major) + "\nFilename = \"" + library + "\"\n";
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. from must not be empty, or the loop would never end.
void replace_all(std::string *s, const std::string &from, const std::string &to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) s->replace(at, from.size(), to);
}

TEST(TracePluginDescriptions, ScanOfOneInstallation) {
  const std::string plugins = "%ROOT%/inst/defaults/trace/plugins/";
  const Case cases[] = {
      {"the first file of a major number in name order wins, silently",
       {{"a.udb", cpu_file(5, "liba.so")}, {"b.udb", cpu_file(5, "libb.so")}},
       {{"liba.so", 0755}, {"libb.so", 0755}},
       {{5, "liba.so"}},
       {},
       ""},
      {"an upper-case extension is read, any other is passed over",
       {{"X.UDB", cpu_file(6, "libx.so")}, {"y.txt", cpu_file(7, "liby.so")}, {"z.udb.bak", cpu_file(8, "liby.so")}},
       {{"libx.so", 0755}, {"liby.so", 0755}},
       {{6, "libx.so"}, {7, "(null)"}, {8, "(null)"}},
       {},
       ""},
      {"a missing library adds nothing and says nothing", {{"m.udb", cpu_file(8, "libgone.so")}}, {}, {{8, "(null)"}}, {}, ""},
      {"a library that is no program file is refused with a warning",
       {{"p.udb", cpu_file(9, "plain.so")}},
       {{"plain.so", 0644}},
       {{9, "(null)"}},
       {},
       "4:%ROOT%/inst/plain.so referenced by " + plugins +
           "p.udb is not executable!4:This trace CPU plugin is passed over; make the library executable (chmod +x) to "
           "have it used."},
      {"an absolute library name is used as it is",
       {{"abs.udb", cpu_file(11, "%ROOT%/inst/libabs.so")}},
       {{"libabs.so", 0755}},
       {{11, "libabs.so"}},
       {},
       ""},
      {"both kinds set: a CPU description only",
       {{"both.udb", cpu_file(10, "libboth.so") +
                         "TraceArchitectureDescription = 1\nTraceArchitectureID = 10\nServiceName = \"svc\"\n"}},
       {{"libboth.so", 0755}},
       {{10, "libboth.so"}},
       {{10, "(null)"}},
       ""},
      {"architectures: the first one of an id wins",
       {{"a1.udb", "TraceArchitectureDescription = 1\nTraceArchitectureID = 37\nServiceName = \"TraceArchPlugin.PDtrace\""},
        {"a2.udb", "TraceArchitectureDescription = 1\nTraceArchitectureID = 37\nServiceName = \"other\""}},
       {},
       {},
       {{37, "TraceArchPlugin.PDtrace"}, {40, "(null)"}},
       ""},
      {"incomplete and unknown descriptions are reported and passed over",
       {{"c.udb", "TraceCPUDescription = 1\nFilename = \"liba.so\"\n"},
        {"d.udb", "TraceArchitectureDescription = 1\nServiceName = \"svc\"\n"},
        {"e.udb", "Something = 1\n"}},
       {{"liba.so", 0755}},
       {{0xFFFFFFFFu, "(null)"}},
       {{0xFFFFFFFFu, "(null)"}},
       "4:" + plugins + "c.udb is not a valid TraceCPUDescription file.4:" + plugins +
           "d.udb is not a valid TraceArchitectureDescription file.4:" + plugins +
           "e.udb is not a valid trace plugin description file.\nIt must define either TraceCpuDescription or "
           "TraceArchitectureDescription.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PluginInstall install;
    std::string root = install.at("");
    // The last character is dropped because each use of %ROOT% brings its own slash.
    root.pop_back();
    for (File f : c.descriptions) {
      replace_all(&f.text, "%ROOT%", root);
      install.describe(f.name, f.text);
    }
    for (const auto &lib : c.libraries) install.file(lib.first, lib.second);
    std::string expected = c.messages;
    replace_all(&expected, "%ROOT%", root);
    // A fresh child for each case: in a shared process the second case would still see the scan of
    // the first.
    ChildResult child = install.run([&] {
      OutputCapture capture;
      // The last case looks up 0xFFFFFFFF to show that a description without a number is not filed
      // under all ones.
      for (const auto &want : c.cpu) {
        std::string library = want.second == "(null)" ? want.second : root + "/inst/" + want.second;
        EXPECT_EQ(text(findTraceCpuPluginFile(want.first)), library) << want.first;
      }
      for (const auto &want : c.arch) EXPECT_EQ(text(findTraceArchService(want.first)), want.second) << want.first;
      // One comparison for the whole run, so a message repeated by a later lookup would show up
      // too.
      EXPECT_EQ(capture.joined(), expected);
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }
}

TEST(TracePluginDescriptions, ScannedOnceAndEarlierDirectoriesWin) {
  PluginInstall install;
  install.file("liba.so", 0755);
  install.file("libb.so", 0755);
  install.describe("a.udb", cpu_file(5, "liba.so"));
  ChildResult child = install.run([&] {
    EXPECT_EQ(text(findTraceCpuPluginFile(5)), install.at("inst/liba.so"));
    // A file added after the first lookup is seen by a new process only.
    install.describe("b.udb", cpu_file(6, "libb.so"));
    EXPECT_EQ(text(findTraceCpuPluginFile(6)), "(null)");
    // A later directory adds new numbers but cannot replace known ones.
    scanTracePluginDir(install.at("inst/defaults").c_str(), install.at("inst").c_str());
    // The explicit scan reads the directory afresh, and major 6, unknown until now, is added from
    // b.udb.
    EXPECT_EQ(text(findTraceCpuPluginFile(6)), install.at("inst/libb.so"));
    install.describe("a.udb", cpu_file(5, "libb.so"));
    scanTracePluginDir(install.at("inst/defaults").c_str(), install.at("inst").c_str());
    // a.udb now names libb.so, yet major 5 keeps the library found first.
    EXPECT_EQ(text(findTraceCpuPluginFile(5)), install.at("inst/liba.so"));
    // No configuration directory is not the working directory.
    install.describe("c.udb", cpu_file(7, "liba.so"));
    // From here a relative path trace/plugins would lead to c.udb, so a scan that took a missing
    // directory for the current one would find major 7.
    ASSERT_EQ(chdir(install.at("inst/defaults").c_str()), 0);
    scanTracePluginDir(NULL, install.at("inst").c_str());
    scanTracePluginDir("", install.at("inst").c_str());
    EXPECT_EQ(text(findTraceCpuPluginFile(7)), "(null)");
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

}  // namespace
