/*
 * Feeds switch files and groups files from a temporary directory to their readers, then checks
 * xswitch_values and the captured messages. The line rules are tested by reading one file in the
 * test process itself. Which file wins is tested by building a small installation and loading it
 * in a child process started as its program. Groups files are also read singly, with the user name
 * passed in, so those cases do not depend on a password entry. The switch values are global to the
 * process, so the expectations rest on xswitch_init_defaults() having run before the read.
 */
#include "xswitch_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_identity.h"
#include "gen_init.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "ut_attrclient.h"
#include "ut_attrfile.h"
#include "xswitch.h"

namespace {

const char PROGRAM[] = "qzt_decoder";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. An existing file is overwritten.
void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The login name the groups file matches; empty where the user has no entry
// in the password database.
std::string login_name() {
  char *name = gen_getusername();
  // The name is copied here because its block is released on the next line.
  std::string result = name != nullptr ? name : "";
  gen_free_hook(name);
  return result;
}

std::string upper(std::string text) {
  // toupper() is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (char &c : text) c = (char)toupper((unsigned char)c);
  return text;
}

// These tests read files in the test process, so the defaults are restored after each test as well
// as before it; otherwise a switch changed here would carry over into later tests of the same
// binary.
class SwitchFile : public ::testing::Test {
 protected:
  void SetUp() override { xswitch_init_defaults(); }
  void TearDown() override { xswitch_init_defaults(); }
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from the directory's path.
  TempDir temp_;
  const std::string path_ = temp_.path() + "/t.xsw";
};

// Values are read as decimal numbers and stored as 0 or 1: 7, -3 and +5 all give 1, while -0 gives
// 0. Reading 0x10 stops at the x and gives 0 without a message, but "on" has no digit at all and
// is reported. Switches 3085, 3185 and 3186 start at 1, so their zeros prove that the line was
// applied. Names match in any case, a number may stand for the name, and the carriage return after
// +5 does no harm.
TEST_F(SwitchFile, LinesOfNameAndValue) {
  write(path_,
        "  NewTracePluginShm on\n"
        "219 7 # a comment\n"
        "# IntVal 1\n"
        "IntVal\n"
        "\n"
        "NoCfgHack    -3\n"
        "ZephTraceDelayTid\t-0\n"
        "ZephTraceKernelRescheduleTid 0x10\n"
        "dashrunfixes +5\r\n"
        "NoSuchSwitch 1\n"
        "4800 1\n"
        "   \t\n"
        "DashRunStateFixes 1");  // the last line has no end
  OutputCapture capture;
  xswitch_read_file(path_.c_str());
  EXPECT_EQ(xswitch_values[3085], 0);
  EXPECT_EQ(xswitch_values[219], 1);
  EXPECT_EQ(xswitch_values[787], 0);
  EXPECT_EQ(xswitch_values[1558], 1);
  EXPECT_EQ(xswitch_values[3185], 0);
  EXPECT_EQ(xswitch_values[3186], 0);
  EXPECT_EQ(xswitch_values[187], 1);
  EXPECT_EQ(xswitch_values[188], 1);
  const std::string in = " in \"" + path_ + "\"";
  // The messages appear in line order and nothing else is reported: the comment line, the empty
  // line and the line of blanks are passed over in silence. 4800 is one past the highest switch
  // number, so it counts as an unknown option.
  EXPECT_EQ(capture.joined(),
            "4:The value \"on\" of option \"NewTracePluginShm\"" + in +
                " is not a decimal number and is read as 0 (off); write 1 (on) or 0 (off)"
                "4:Ignoring option \"IntVal\"" + in + ": it has no value; write 1 (on) or 0 (off) after the name"
                "4:Ignoring unknown option \"NoSuchSwitch\"" + in + "4:Ignoring unknown option \"4800\"" + in);
}

TEST_F(SwitchFile, AMissingFileIsSkippedSilently) {
  OutputCapture capture;
  xswitch_read_file((temp_.path() + "/none.xsw").c_str());
  EXPECT_TRUE(capture.messages().empty());
}

// A switch file is a regular file: a pipe or a device under its name would
// hold the start-up for ever.
TEST_F(SwitchFile, APipeOrADeviceIsSkippedWithoutWaiting) {
  const std::string pipe = temp_.path() + "/pipe.xsw";
  // The pipe has no writer, so an ordinary blocking open for reading would wait here. /dev/zero
  // fails differently: it opens at once but delivers neither a line end nor an end of file.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string &name : {pipe, std::string("/dev/zero")}) {
    ChildResult child = run_in_child([&] {
      alarm(30);  // only against a reader that hangs
      xswitch_read_file(name.c_str());
    });
    // SIGALRM ends the child by default, so a reader that hangs shows up as a child that was
    // killed instead of one that exited.
    EXPECT_TRUE(child.exited) << name << " ended by signal " << child.signal;
  }
}

// Line ends are removed, whether "\n" or "\r\n". The third line is empty and comes back as "[]",
// which keeps it distinct from the null pointer that ends the loop; the last line is delivered
// without a line end. The caller releases each string through gen_free_hook.
TEST_F(SwitchFile, ReadLineGivesEachLineAsANewString) {
  write(path_, "a\r\nb\n\nlast");
  FILE *f = fopen(path_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string lines;
  while (char *line = xswitch_read_line(f)) {
    lines += std::string("[") + line + "]";
    gen_free_hook(line);
  }
  fclose(f);
  EXPECT_EQ(lines, "[a][b][][last]");
}

// A temporary installation: the program in inst/, its site defaults in
// inst/defaults, its configuration in inst/config, and the user
// configuration directory user/ named by QZT_VAL_CFG_DIR. Each scenario runs
// in a fresh process started as that program.
class SwitchLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir() creates one level at a time, so inst has to come before its two subdirectories.
    for (const char *dir : {"inst", "inst/defaults", "inst/config", "user"}) mkdir(at(dir).c_str(), 0755);
    write(at("inst/") + PROGRAM, "#!/bin/sh\nexit 0\n");
    chmod((at("inst/") + PROGRAM).c_str(), 0755);
  }

  std::string at(const std::string &relative) const { return temp_.path() + "/" + relative; }

  // Runs body in a fresh process started as the program, its switches at
  // their defaults.
  void in_program(const std::function<void()> &body) const {
    std::string argv0 = at("inst/") + PROGRAM, user = at("user");
    // The environment variable, the program path and the defaults are set up in this order before
    // body runs. All of it happens in the child, so neither the variable nor the switch values
    // reach the next scenario.
    ChildResult result = run_in_child([&] {
      setenv("QZT_VAL_CFG_DIR", user.c_str(), 1);
      gen_init(argv0.c_str(), 0, 0);
      xswitch_init_defaults();
      body();
    });
    EXPECT_TRUE(result.exited) << result.err;
  }

  // Loads the files; check sees what was reported.
  void load(const std::function<void(const std::string &messages)> &check) const {
    in_program([&] {
      // The capture has to exist before the load, since it is the load's own messages that check
      // receives.
      OutputCapture capture;
      xswitch_load_files();
      check(capture.joined());
    });
  }

  TempDir temp_;
};

// The order of application is groups file, program directory, site defaults, installation
// configuration, user directory. DashRunStateFixes shows the whole chain of switch files: it is
// written as 1, 0, 1 and 0 in turn and ends at 0.
TEST_F(SwitchLoading, LaterSwitchFilesOverrideEarlierOnesAndTheGroupsFile) {
  std::string name = login_name();
  // Without a login name no groups entry could match, so the file is left out and
  // NewTracePluginShm is expected to keep its default of 1.
  if (!name.empty())
    write(at("user/xswitch_groups.udb"), "groups { }\nswitches {\n NewTracePluginShm { names = { \"" + name +
                                             "\" }\n value = 0 }\n AbortReconOnFailedIndirectBranch { names = { \"" +
                                             name + "\" }\n value = 1 }\n}\n");
  write(at("inst/qzt_decoder.xsw"),
        "UseFaultpostForSignals 1\nNoCfgHack 1\nIntVal 1\nDashRunStateFixes 1\nAbortReconOnFailedIndirectBranch 0\n");
  write(at("inst/defaults/qzt_decoder.xsw"), "NoCfgHack 0\nIntVal 0\nDashRunStateFixes 0\n");
  write(at("inst/config/qzt_decoder.xsw"), "IntVal 1\nDashRunStateFixes 1\n");
  write(at("user/qzt_decoder.xsw"), "DashRunStateFixes 0\ndashRunFixes 1\n");
  bool withGroups = !name.empty();
  load([withGroups](const std::string &messages) {
    EXPECT_EQ(messages, "");
    EXPECT_EQ(xswitch_values[219], 1);   // program directory only
    EXPECT_EQ(xswitch_values[1558], 0);  // site default over program directory
    EXPECT_EQ(xswitch_values[787], 1);   // installation configuration over site default
    EXPECT_EQ(xswitch_values[188], 0);   // user over all
    // The groups file turns this on for the user, then the program directory's file sets it to 0.
    EXPECT_EQ(xswitch_values[1366], 0);  // a switch file over the groups file
    EXPECT_EQ(xswitch_values[3085], withGroups ? 0 : 1);
    EXPECT_EQ(xswitch_values[187], 1);
  });
}

// Groups files are not merged as switch files are. The search goes user directory, inst/config,
// inst/defaults, and the first file that exists is the one that counts. The test adds them in
// reverse, so each new file hides those already there.
TEST_F(SwitchLoading, TheFirstGroupsFileFoundHidesTheOthersEvenWhenBadlyFormed) {
  std::string name = login_name();
  if (name.empty()) GTEST_SKIP() << "the user has no entry in the password database";
  // The name is written in upper case to show that user names match regardless of case.
  std::string applies = "groups { }\nswitches {\n IntVal { names = { \"" + upper(name) + "\" }\n value = 1 }\n}\n";
  std::string alsoApplies = "groups { }\nswitches {\n NoCfgHack { names = { \"" + name + "\" }\n value = 1 }\n}\n";

  write(at("inst/defaults/xswitch_groups.udb"), alsoApplies);
  load([](const std::string &messages) {
    EXPECT_EQ(messages, "");
    EXPECT_EQ(xswitch_values[1558], 1);
  });

  write(at("inst/config/xswitch_groups.udb"), applies);
  load([](const std::string &messages) {
    EXPECT_EQ(messages, "");
    EXPECT_EQ(xswitch_values[787], 1);
    // The entry for NoCfgHack is still present in inst/defaults, but the file in inst/config now
    // hides it.
    EXPECT_EQ(xswitch_values[1558], 0);
  });

  std::string badly = at("user/xswitch_groups.udb");
  // A file without a "groups" block applies nothing, yet it still ends the search: both valid
  // files remain in place and neither switch is turned on.
  write(badly, "switches { }\n");
  load([badly](const std::string &messages) {
    EXPECT_EQ(messages, "4:" + badly +
                            " exists but is badly formed.\n4:It has no \"groups\" block, so no switch of it applies and the "
                            "groups files of the other directories are not read; add the block or remove the file.\n");
    EXPECT_EQ(xswitch_values[787], 0);
    EXPECT_EQ(xswitch_values[1558], 0);
  });
}

// With the implications run, 187 would turn on 188. Loading the files leaves 188 at 0, so it
// stores just what the files say.
TEST_F(SwitchLoading, ImplicationsWaitForTheStateManager) {
  write(at("user/qzt_decoder.xsw"), "dashRunFixes 1\n");
  load([](const std::string &) {
    EXPECT_EQ(xswitch_values[187], 1);
    EXPECT_EQ(xswitch_values[188], 0);
  });
}

class GroupsFile : public SwitchLoading {
 protected:
  void SetUp() override {
    SwitchLoading::SetUp();
    user_ = login_name();
    // Any non-empty name will do as a substitute, because these tests pass user_ to the reader
    // themselves.
    if (user_.empty()) user_ = "someone";
  }
  // Returns the reader's own result, so a test can tell a file that was accepted from one that was
  // not. Each call overwrites the previous text.
  bool read(const std::string &text) {
    write(path_, text);
    return xswitch_read_groups_file(path_.c_str(), user_.c_str());
  }
  // at() uses temp_, which belongs to the base class and is therefore already constructed when
  // this member is initialised.
  const std::string path_ = at("xswitch_groups.udb");
  std::string user_;
};

// One match is enough: NoCfgHack names an undefined group first and still applies through "team",
// whose member is spelled in upper case. UseFaultpostForSignals and NewTracePluginShm do not match
// the user and keep their defaults of 0 and 1. A quoted number such as "3186" can stand for a
// switch name.
TEST_F(GroupsFile, EntriesApplyByNameOrThroughAGroup) {
  in_program([&] {
    OutputCapture capture;
    ASSERT_TRUE(
        read("groups {\n"
             " team { names = { \"other\", \"" +
             upper(user_) +
             "\" } }\n"
             " strangers { names = { \"other\" } }\n"
             "}\n"
             "switches {\n"
             " IntVal { names = { \"" +
             user_ +
             "\" }\n value = 1 }\n"
             " NoCfgHack { groups = { \"undefined\", \"team\" }\n value = 1 }\n"
             " UseFaultpostForSignals { groups = { \"strangers\" }\n value = 1 }\n"
             " NewTracePluginShm { names = { \"other\" }\n value = 0 }\n"
             " GroupOnlyUnknown { groups = { \"team\" }\n value = 1 }\n"
             " DirectUnknown { names = { \"" +
             user_ +
             "\" }\n value = 1 }\n"
             " \"3186\" { names = { \"" +
             user_ + "\" }\n value = 0 }\n}\n"));
    EXPECT_EQ(xswitch_values[787], 1);
    EXPECT_EQ(xswitch_values[1558], 1);
    EXPECT_EQ(xswitch_values[219], 0);
    EXPECT_EQ(xswitch_values[3085], 1);
    EXPECT_EQ(xswitch_values[3186], 0);
    // Both unknown switches apply to the user, but just the one that lists the user directly is
    // reported; the one reached through a group stays silent, as does the undefined group.
    EXPECT_EQ(capture.joined(), "4:Ignoring unknown option \"DirectUnknown\" in \"" + path_ + "\"");
  });
}

// Each group's names are read once, however many switches refer to it: a
// large group referred to by every switch once cost its length per
// reference. A group without names is warned about once.
TEST_F(GroupsFile, EachGroupIsReadOnceHoweverOftenItIsReferredTo) {
  in_program([&] {
    OutputCapture capture;
    ASSERT_TRUE(
        read("groups {\n"
             " team { names = { \"other\", \"" + user_ + "\" } }\n"
             " nameless { }\n"
             "}\n"
             "switches {\n"
             " IntVal { groups = { \"nameless\", \"team\" }\n value = 1 }\n"
             " NoCfgHack { groups = { \"nameless\" }\n value = 1 }\n"
             " UseFaultpostForSignals { groups = { \"nameless\", \"team\" }\n value = 1 }\n"
             "}\n"));
    // A group without names does not end the search: "nameless" comes first in the list and "team"
    // still turns the switch on. NoCfgHack has no other group and stays off.
    EXPECT_EQ(xswitch_values[787], 1);
    EXPECT_EQ(xswitch_values[1558], 0);
    EXPECT_EQ(xswitch_values[219], 1);
    ASSERT_EQ(capture.messages().size(), 1u) << capture.joined();
    EXPECT_NE(capture.messages()[0].text.find("is missing required"), std::string::npos) << capture.joined();
  });
}

// One entry applied on its own, as the groups-file reader applies each, with
// no record of the file's groups carried from entry to entry.
TEST_F(GroupsFile, AnEntryAppliesOnItsOwn) {
  write(path_,
        "groups { team { names = { \"" + user_ + "\" } } }\n"
        "switches {\n"
        " IntVal { groups = { \"team\" }\n value = 1 }\n"
        " NoCfgHack { groups = { \"strangers\" }\n value = 1 }\n"
        " DirectUnknown { names = { \"" + user_ + "\" }\n value = 1 }\n"
        "}\n");
  in_program([&] {
    AttrClient client;
    AttrFile file("xswitch groups", &client, 0);
    ASSERT_TRUE(file.parseFile(path_.c_str()));
    AttrNode *groups = file.root()->findChild("groups");
    AttrNode *switches = file.root()->findChild("switches");
    // Started after the parse, so that it holds messages from applying the entries alone.
    OutputCapture capture;
    for (const char *name : {"IntVal", "NoCfgHack", "DirectUnknown"})
      xswitch_apply_group_entry(switches->findChild(name), groups, user_.c_str(), path_.c_str());
    EXPECT_EQ(xswitch_values[787], 1);
    // The group "strangers" is not defined in the file, so the entry does not apply, and no
    // message says so.
    EXPECT_EQ(xswitch_values[1558], 0);
    EXPECT_EQ(capture.joined(), "4:Ignoring unknown option \"DirectUnknown\" in \"" + path_ + "\"");
  });
}

// The groups file is an attribute file of the user's: what it quotes in a
// message is at most 80 characters, and a condition that fails deep inside,
// used on line after line, is told once per line.
TEST_F(GroupsFile, ItsMessagesStayShortWhateverItHolds) {
  in_program([&] {
    const std::string longName(10000, 'n');
    // The 190 open parentheses put the bad character deep inside a nested expression, and the long
    // tail would fill the message if it were quoted whole.
    std::string text = "%define M " + std::string(190, '(') + "@" + std::string(10000, 'a') + "\n";
    for (int i = 0; i < 20; i++) text += "%if M\n%endif\n";
    text += "groups { }\nswitches {\n " + longName + " { names = { \"" + user_ + "\" }\n value = 1 }\n}\n";
    OutputCapture capture;
    ASSERT_TRUE(read(text));
    // The opening quote directly before the 80 letters and the dots directly after them pin the
    // cut at exactly 80 characters.
    EXPECT_NE(capture.joined().find("Ignoring unknown option \"" + std::string(80, 'n') + "...\" in \"" + path_ + "\""),
              std::string::npos)
        << capture.joined().substr(0, 400);
    // Twenty %if lines give one message each and the unknown option gives one more. The size limit
    // below allows 21 * 200 = 4200 characters in total, less than half of either long text.
    EXPECT_EQ(capture.messages().size(), 21u);
    EXPECT_LT(capture.joined().size(), 21 * 200u) << capture.joined().substr(0, 400);
  });
}

// A missing file gives false without a message, and a file that does not parse gives false too. A
// "groups" block is enough for true, even an empty one, and the "switches" block may be absent.
TEST_F(GroupsFile, FilesThatAreMissingOrDoNotParseAreNotFound) {
  in_program([&] {
    OutputCapture capture;
    EXPECT_FALSE(xswitch_read_groups_file(at("none.udb").c_str(), user_.c_str()));
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(read("switches {\n= 5\n}\n"));
    EXPECT_TRUE(read("groups { }\n"));
    EXPECT_TRUE(read("groups { }\nswitches { }\n"));
  });
}

}  // namespace
