/*
 * Feeds command lines to ServiceRouterOptions::parseOptions and checks both of its results: the
 * option fields it sets and the words it leaves for the program. A test builds a CommandLine,
 * passes its argc by address together with its argv, so that the parser can shrink both in place,
 * and then reads the remainder through left(). Where warnings matter, an OutputCapture is created
 * before the parse so that it collects them.
 */
#include "servicerouter_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output_capture.h"

namespace {

// A command line that parseOptions may rewrite, and what is left of it.
struct CommandLine {
  // The pointers in argv refer to the strings in storage, so storage must not change afterwards,
  // and a copy of the object would still point into the first one's strings. As for main, argc
  // leaves out the closing null: {"prog", "x"} gives argc 2 and three pointers.
  explicit CommandLine(std::vector<std::string> words) : storage(std::move(words)) {
    for (std::string &word : storage) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    argc = (int)storage.size();
  }
  // Reads argv up to the current argc, not storage, which still holds every word after the parse.
  std::vector<std::string> left() const {
    std::vector<std::string> words;
    for (int i = 0; i < argc; i++) words.push_back(argv[(size_t)i]);
    return words;
  }
  std::vector<std::string> storage;
  std::vector<char *> argv;
  int argc;
};

TEST(ServiceRouterOptions, OptionsAreTakenOutAndTheProgramsArgumentsKeepTheirOrder) {
  OutputCapture capture;
  // The text "010" is given twice on purpose: as a port it must read as 10, as a cookie it is
  // octal and reads as 8.
  CommandLine line({"prog", "a", "-connect_servicerouter", "010", "b", "-sr_private", "-sr_zone", "z1", "-sr_shared",
                    "c", "-sr_client_start_cookie", "010", "-sr_new", "-sr_zone"});
  ServiceRouterOptions options(1, 0);
  options.parseOptions(&line.argc, line.argv.data());
  EXPECT_EQ(line.left(), (std::vector<std::string>{"prog", "a", "b", "c", "-sr_zone"}))
      << "a last option without its value stays";
  // The closing null has to move down with the words: argc falls from 14 to 5, and argv[5] held
  // "-sr_private" before the parse.
  EXPECT_EQ(line.argv[(size_t)line.argc], nullptr);
  EXPECT_EQ(options.launchedByRouter, 1);
  EXPECT_EQ(options.routerPort, 10u) << "decimal";
  EXPECT_STREQ(options.zone, "z1");
  EXPECT_EQ(options.privateRouter, 0) << "the last of -sr_private and -sr_shared wins";
  EXPECT_EQ(options.newRouter, 1);
  EXPECT_EQ(options.hasClientStartCookie, 1);
  EXPECT_EQ(options.clientStartCookie, 8u) << "C notation";
  EXPECT_TRUE(capture.messages().empty());
}

// A port is a decimal number from 1 to 65535, whichever option gives it;
// any other text is kept to be named, and gives no port.
TEST(ServiceRouterOptions, TheRouterPortIsDecimal) {
  struct Case {
    const char *text;
    u32 port;
  };
  // 65535 and 65536 sit on either side of the upper limit. A plain strtoul would take "+80" and
  // stop quietly at the space in "80 ", so the parser has to be stricter than that.
  const Case cases[] = {{"4000", 4000},  {"010", 10}, {"65535", 65535}, {"0x10", 0}, {"65536", 0},
                        {"99999999999", 0}, {"0", 0},  {"", 0},          {"+80", 0},  {"80 ", 0}, {"abc", 0}};
  for (const char *option : {"-connect_servicerouter", "-sr_connect_servicerouter_port"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(option) + " \"" + c.text + "\"");
      CommandLine line({"prog", option, c.text});
      ServiceRouterOptions options(0, 0);
      options.parseOptions(&line.argc, line.argv.data());
      // Set even when the port is refused, so a bad port stays distinct from a command line
      // without the option.
      EXPECT_EQ(options.launchedByRouter, 1);
      EXPECT_EQ(options.routerPort, c.port);
      if (c.port != 0) {
        EXPECT_EQ(options.invalidRouterPort, nullptr);
      } else {
        // For the empty text this expects a pointer to "", not null: a refused port is recognised
        // by the pointer, not by the length of its text.
        EXPECT_STREQ(options.invalidRouterPort, c.text);
      }
    }
  }
}

TEST(ServiceRouterOptions, OnlyTheFirstLoggingOptionCountsALaterRouterLogStillAsksForAPrivateRouter) {
  OutputCapture capture;
  CommandLine line({"prog", "-sr_log", "-", "-sr_log_router", "/tmp/router.log", "x"});
  ServiceRouterOptions options(0, 0);
  options.parseOptions(&line.argc, line.argv.data());
  // The ignored option goes together with its value; otherwise the program would take
  // "/tmp/router.log" for an argument of its own.
  EXPECT_EQ(line.left(), (std::vector<std::string>{"prog", "x"}));
  EXPECT_NE(options.log, nullptr);
  EXPECT_EQ(options.routerLogFile, nullptr);
  EXPECT_EQ(options.privateRouter, 1);
  EXPECT_NE(capture.joined().find(
                "Not legal to specify multiple types of servicerouter logging. Ignoring -sr_log_router"),
            std::string::npos)
      << capture.joined();
}

TEST(ServiceRouterOptions, AMessageLogThatCannotBeWrittenIsSaidOnceAndLeftOut) {
  OutputCapture capture;
  CommandLine line({"prog", "-sr_log", "/nonexistent_dir_q/messages.log", "x"});
  ServiceRouterOptions options(0, 0);
  options.parseOptions(&line.argc, line.argv.data());
  EXPECT_EQ(line.left(), (std::vector<std::string>{"prog", "x"}));
  EXPECT_EQ(options.log, nullptr);
  // Comparing the whole output, rather than searching it, is what proves that the message comes
  // only once.
  EXPECT_EQ(capture.joined(),
            "4:The message log /nonexistent_dir_q/messages.log given with -sr_log cannot be written (No such file or "
            "directory); the program goes on without it.\n");
}

TEST(ServiceRouterOptions, ADebugFormatListIsCutAtEveryWhiteSpaceCharacter) {
  // Two spaces in a row enclose an empty entry, so three words give four formats; the tab cuts
  // just as a space does.
  CommandLine line({"prog", "-sr_debug_format", "one  two\tthree"});
  ServiceRouterOptions options(0, 0);
  options.parseOptions(&line.argc, line.argv.data());
  ASSERT_EQ(options.debugFormatCount, 4u);
  EXPECT_STREQ(options.debugFormats[0], "one");
  EXPECT_STREQ(options.debugFormats[1], "");
  EXPECT_STREQ(options.debugFormats[2], "two");
  EXPECT_STREQ(options.debugFormats[3], "three");
}

TEST(ServiceRouterOptions, IncompleteDebuggerOptionsAreWarnedAboutAndKept) {
  struct Case {
    std::vector<std::string> words;
    const char *warning;
  } cases[] = {
      {{"prog", "-sr_debugger", "gdb"}, "Must specify -sr_debug for -sr_debugger to have meaning."},
      {{"prog", "-sr_debugger_opts", "-q"}, "Must specify -sr_debug for -sr_debugger_opts to have meaning."},
      {{"prog", "-sr_debug_startup", "-sr_debug_debugger", "gdb"},
       "Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is passed."},
      {{"prog", "-sr_debug_debugger", "gdb", "-sr_debug_debugger_opts", "-q"},
       "Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts."},
  };
  for (Case &c : cases) {
    // A fresh capture for each row keeps one row's warning from satisfying the next.
    OutputCapture capture;
    CommandLine line(c.words);
    ServiceRouterOptions options(0, 0);
    options.parseOptions(&line.argc, line.argv.data());
    EXPECT_NE(capture.joined().find(c.warning), std::string::npos) << capture.joined();
    // The option words are taken out even though they drew a warning.
    EXPECT_EQ(line.argc, 1);
  }
}

TEST(ServiceRouterOptions, ProgramNameIsNeverAnOption) {
  CommandLine line({"-sr_private"});
  int count = 0;
  // The query itself makes no exception for index 0; it is parseOptions that passes over the
  // program name.
  EXPECT_TRUE(ServiceRouterOptions::isServiceRouterOption(line.argc, line.argv.data(), 0, &count));
  ServiceRouterOptions options(0, 0);
  options.parseOptions(&line.argc, line.argv.data());
  EXPECT_EQ(line.argc, 1);
  EXPECT_EQ(options.privateRouter, 0);
  // Index 1 equals argc here, where argv holds only the closing null, and the answer must be
  // false.
  EXPECT_FALSE(ServiceRouterOptions::isServiceRouterOption(line.argc, line.argv.data(), 1, &count));
}

}  // namespace
