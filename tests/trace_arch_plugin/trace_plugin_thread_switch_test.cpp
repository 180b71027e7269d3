// Thread switches through the whole service: a real MIPS program's stores
// to one variable, taken as the kernel's current-thread variable, decoded
// with the stand-in trace server describing tasks whose ids some of the
// stored values are.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output_capture.h"
#include "pdtrace_program_run.h"
#include "stub_frame.h"
#include "trace_plugin_decoders.h"
#include "trace_server_session.h"

namespace {

// The kernel's current-thread variable, for the thread-switch test: of
// the program's 4-byte loads and stores, the address that sees the most
// distinct values; every other one of them names a task, so some stores
// switch to a task, others name none, and loads of the same value switch
// nothing.
struct ThreadVariable {
  unsigned address = 0;
  std::set<unsigned> task_ids;
};

ThreadVariable pick_thread_variable(const std::vector<std::string> &data) {
  std::map<unsigned, std::vector<unsigned>> stored;  // address: distinct values in order
  for (const std::string &line : data) {
    unsigned access, address, size, value;
    if (sscanf(line.c_str(), "%x %x %u %x", &access, &address, &size, &value) != 4 || size != 4) continue;
    std::vector<unsigned> &values = stored[address];
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  ThreadVariable picked;
  size_t most = 0;
  for (const auto &entry : stored)
    if (entry.second.size() > most) {
      most = entry.second.size();
      picked.address = entry.first;
      picked.task_ids.clear();
      for (size_t i = 1; i < entry.second.size(); i += 2) picked.task_ids.insert(entry.second[i]);
    }
  return picked;
}

// The data packets in order, each access of the variable whose value names
// a task other than the last one named followed by that task's PID packet.
std::vector<std::string> with_thread_switches(const std::vector<std::string> &data, const ThreadVariable &variable) {
  std::vector<std::string> out;
  unsigned last = 0;
  for (const std::string &line : data) {
    out.push_back(line);
    unsigned access, address, size, value;
    if (sscanf(line.c_str(), "%x %x %u %x", &access, &address, &size, &value) != 4) continue;
    if (address != variable.address || value == last || variable.task_ids.count(value) == 0) continue;
    last = value;
    char pid[48];
    snprintf(pid, sizeof pid, "pid %x aid 0", value);
    out.push_back(pid);
  }
  return out;
}

// Where two packet lists part, for a readable failure.
std::string first_difference(const std::vector<std::string> &got, const std::vector<std::string> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "at packet " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got " +
         (i < got.size() ? got[i] : "(end)") + ", want " + (i < want.size() ? want[i] : "(end)");
}

// The data and PID packets the stand-in printed, in order, as above.
std::vector<std::string> data_and_pid_packets(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream text(out);
  std::string line;
  while (std::getline(text, line)) {
    unsigned long long tid, aid;
    if (sscanf(line.c_str(), "packet type=5 tid=0x%llx aid=0x%llx", &tid, &aid) == 2) {
      char pid[48];
      snprintf(pid, sizeof pid, "pid %llx aid %llx", tid, aid);
      lines.push_back(pid);
    } else if (line.compare(0, 14, "packet type=1 ") == 0) {
      std::vector<std::string> data = decoded_data(line + "\n");
      lines.insert(lines.end(), data.begin(), data.end());
    }
  }
  return lines;
}

// The trace CPU plugin a session's target has: none described, the
// stand-in, or one described whose file is no library.
enum class CpuPlugin { NONE, STAND_IN, UNLOADABLE };

// The stand-in's output from a session in a child started as an installed
// program, with the given trace CPU plugin: plugin descriptions are read
// once per process.
std::string session_output(const std::vector<std::string> &arguments, CpuPlugin plugin, const std::string &out_file) {
  PluginInstall install;
  if (plugin == CpuPlugin::STAND_IN) install.standardStub(StubFrame::MAJOR);
  if (plugin == CpuPlugin::UNLOADABLE) {
    install.describe("broken.udb", "TraceCPUDescription = 1\nCpuMajor = " + std::to_string(StubFrame::MAJOR) +
                                       "\nFilename = \"not_a_library.so\"\n");
    install.file("not_a_library.so", 0755);
  }
  ChildResult child = install.run([&] {
    OutputCapture capture;
    TraceServerSession session(TRACE_SERVER_PEER, arguments);
    std::string out = session.run();
    std::ofstream(out_file) << "exit " << session.exit_status << "\n" << out;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  std::ifstream file(out_file);
  std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out.compare(0, 7, "exit 0\n"), 0) << out.substr(0, 400);
  return out;
}

// Stores of task ids to the target's thread-id address switch threads:
// each gives the PID packet of its task right behind its data packet,
// whether or not a trace CPU plugin is loaded for the target.
TEST(ThreadSwitchesThroughService, StoresOfTaskIdsToTheThreadAddressGivePidPackets) {
  trace_plugin_install_decoders();
  TempDir dir;
  ProgramRun run;
  if (!prepare("jumptable", dir, &run, {32, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_BOTH}))
    GTEST_SKIP() << "no qemu trace of jumptable";
  ThreadVariable variable = pick_thread_variable(run.expected_data);
  ASSERT_GE(variable.task_ids.size(), 2u);
  std::string tasks = dir.path() + "/tasks.txt";
  {
    std::ofstream file(tasks);
    file << "cpu_major " << StubFrame::MAJOR << "\ntid_write_address " << variable.address << "\n";
    for (unsigned id : variable.task_ids) file << "task " << id << " task" << id << "\n";
  }
  std::vector<std::string> expected = with_thread_switches(run.expected_data, variable);
  ASSERT_GT(expected.size(), run.expected_data.size() + 1);
  std::vector<std::string> arguments = {"file", run.raw, run.ranges, run.items, "4096", tasks};
  // Initialize succeeds unless a described plugin fails to start; the
  // decoder decodes in every case.
  struct Case {
    const char *what;
    CpuPlugin plugin;
    const char *init;
  } cases[] = {
      {"no trace CPU plugin described", CpuPlugin::NONE, "init result=1 arch=MIPS"},
      {"the stand-in trace CPU plugin loaded", CpuPlugin::STAND_IN, "init result=1 arch=MIPS"},
      {"a described trace CPU plugin that does not load", CpuPlugin::UNLOADABLE, "init result=0 arch="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = session_output(arguments, c.plugin, dir.path() + "/out.txt");
    EXPECT_NE(out.find(std::string(c.init) + "\n"), std::string::npos) << out.substr(0, 400);
    std::vector<std::string> got = data_and_pid_packets(out);
    EXPECT_TRUE(got == expected) << first_difference(got, expected);
    EXPECT_TRUE(decoded_instructions(out) == run.expected) << first_difference(decoded_instructions(out), run.expected);
  }
}

}  // namespace
