// What the stand-in peers and the scripts say about command lines they
// cannot run: the usage on --help, and on a wrong command line the fault on
// the first line of standard error, the usage after it and exit code 2,
// before anything is built, read or connected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_process.h"

namespace {

// Gives the text before the first newline. Without a newline, find returns npos and substr hands
// back the whole text, so an empty stream compares as an empty line.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Each row of the table runs as a process of its own, and its exit code decides which stream must
// carry the text and which must stay empty.
TEST(PeerUsage, WrongCommandLinesAreRefusedWithWhatIsWrong) {
  struct Case {
    // The first element is the program to run, so a script's row starts with /bin/bash and has the
    // script's path second.
    std::vector<std::string> argv;
    int exitCode;
    std::string firstLine;  // of standard error, or with exit code 0 of standard output
  };
  // The path is joined by the compiler from adjacent string literals, so SCRIPT_DIR has to be a
  // macro that expands to a literal.
  const std::string fuzz = SCRIPT_DIR "/fuzz.sh";
  const std::string hostile = SCRIPT_DIR "/hostile-peer.sh";
  const std::string property = SCRIPT_DIR "/pdtrace-property.sh";
  // The expected lines are compared whole, so rewording a message means changing its row too.
  // Counts in them leave out the script and its options: "--truth 5 1 1 extra" is reported as 4
  // arguments, not 5.
  const Case cases[] = {
      {{ROUTER_PEER, "--help"}, 0,
       "usage: router_peer [--whiteboard accept|refuse|silent] [--changes answer|never|other]"},
      {{ROUTER_PEER, "--bogus"}, 2, "router_peer: \"--bogus\" is no option of router_peer, or its value is missing"},
      {{ROUTER_PEER, "--whiteboard"}, 2,
       "router_peer: \"--whiteboard\" is no option of router_peer, or its value is missing"},
      {{ROUTER_PEER, "0x10"}, 2, "router_peer: \"0x10\" is neither a decimal plugin id nor a behaviour"},
      {{ROUTER_PEER, "7", "8"}, 2, "router_peer: one plugin id or behaviour at most, not also \"8\""},
      {{ROUTER_PEER, "--launch"}, 2, "router_peer: --launch needs the program to start"},
      {{TRACE_SERVER_PEER, "--help"}, 0,
       "usage: trace_server_peer <scenario> <port>|listen [arguments], the scenario one of"},
      {{TRACE_SERVER_PEER}, 2, "trace_server_peer: a scenario and a port are needed"},
      {{TRACE_SERVER_PEER, "replay", "1"}, 2, "trace_server_peer: unknown scenario \"replay\""},
      {{TRACE_SERVER_PEER, "decode", "1", "4"}, 2,
       "trace_server_peer: the scenario \"decode\" needs <chunks> <packets> [arch]"},
      {{TRACE_SERVER_PEER, "faults", "0x10"}, 2,
       "trace_server_peer: the port \"0x10\" is neither \"listen\" nor a decimal number from 1 to 65535"},
      {{"/bin/bash", fuzz, "--help"}, 0,
       "Builds the fuzz harnesses of tests/fuzz with clang 14, libFuzzer,"},
      {{"/bin/bash", fuzz, "fuzz_nonsense"}, 2,
       "fuzz.sh: no harness \"fuzz_nonsense\" in tests/fuzz (each is tests/fuzz/fuzz_<name>.cpp)"},
      {{"/bin/bash", fuzz, "60", "fuzz_json_parse", "json"}, 2,
       "fuzz.sh: no harness \"json\" in tests/fuzz (each is tests/fuzz/fuzz_<name>.cpp)"},
      {{"/bin/bash", fuzz, "0"}, 2, "fuzz.sh: the seconds per harness must be at least 1, not 0"},
      {{"/bin/bash", hostile, "abc"}, 2,
       "hostile-peer.sh: the rounds must be a decimal number of at least 1, not \"abc\""},
      {{"/bin/bash", hostile, "10", "-5"}, 2,
       "hostile-peer.sh: the seed must be a decimal number of at least 0, not \"-5\""},
      {{"/bin/bash", hostile, "3", "5", "extra"}, 2, "hostile-peer.sh: at most 2 arguments, not 3 (\"3 5 extra\")"},
      {{"/bin/bash", property, "--truth", "5", "1", "1", "extra"}, 2,
       "pdtrace-property.sh: at most 3 arguments, not 4 (\"5 1 1 extra\")"},
      {{"/bin/bash", property, "abc"}, 2,
       "pdtrace-property.sh: the seconds must be a decimal number of at least 1, not \"abc\""},
      {{"/bin/bash", property, "10", "1", "0"}, 2,
       "pdtrace-property.sh: the jobs must be a decimal number of at least 1, not \"0\""},
  };
  for (const Case &c : cases) {
    std::string line;
    // Starts at 1 because the trace below puts argv[0] in front; a row with no arguments adds
    // nothing.
    for (size_t i = 1; i < c.argv.size(); i++) line += " " + c.argv[i];
    // All rows share the same checks, so this names the command line in a failure's report.
    SCOPED_TRACE(c.argv[0] + line);
    PeerProcess program(c.argv);
    // A failed wait returns from the whole test and leaves the later rows unrun, while the EXPECT
    // checks below let the loop go on.
    ASSERT_TRUE(program.wait(20000));
    EXPECT_TRUE(program.exited());
    EXPECT_EQ(program.exitCode(), c.exitCode) << program.errorOutput();
    if (c.exitCode == 0) {
      EXPECT_EQ(first_line(program.restOfOutput()), c.firstLine);
      EXPECT_EQ(program.errorOutput(), "");
    } else {
      EXPECT_EQ(first_line(program.errorOutput()), c.firstLine);
      // The leading newline makes the usage start a line after the first; usage printed as the
      // very first line would not match.
      EXPECT_NE(program.errorOutput().find("\nusage: "), std::string::npos) << program.errorOutput();
      EXPECT_EQ(program.restOfOutput(), "");
    }
  }
}

}  // namespace
