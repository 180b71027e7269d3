/*
 * Checks how installation directories and configuration files are located, starting from the
 * program's own path. The fixture builds a small installation tree on disk and sets the
 * environment; a scenario then alters a marker, a redirect file or a variable and starts a child
 * on a program inside that tree. The child calls gen_init, asks the getters and prints their
 * answers, which the parent compares as one text together with the exit code or the error output.
 * Files and variables prepared by the parent must be in place before the child starts, because
 * gen_init already examines the tree.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "gen_installdirs.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "child_process.h"
#include "temp_dir.h"
#include "gen_alloc.h"
#include "gen_init.h"
#include "gen_version.h"

namespace {

// Serves as the name of the program file and as the prefix expected on error and warning texts,
// since gen_init derives the program name from the path it is given.
const char PROGRAM[] = "qzt_decoder";

// A temporary tree holding the Linux installation layout the program
// expects beside itself: its directory with the program file, defaults/
// with the IDE and tools markers, config/ and target/, and a user
// configuration directory named by QZT_VAL_CFG_DIR. Each scenario runs in a
// fresh child process, since every answer is kept for the process's life.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir("inst");
    make_program("inst", PROGRAM);
    make_dir("inst/defaults");
    make_dir("inst/config");
    make_dir("inst/target");
    write("inst/defaults/.ide_sequence", "17\n");
    // With this marker gone, gen_init ends the process for an IDE installation, unless the program
    // is the linking tool.
    write("inst/defaults/.comp_sequence", "5\n");
    make_dir("user");
    // Lies outside inst and is named explicitly, so the scenarios do not depend on the home
    // directory of whoever runs them.
    setenv("QZT_VAL_CFG_DIR", (root_ + "/user").c_str(), 1);
    // A value inherited from the surrounding environment could change the answers, for instance by
    // moving kind 2 away from inst.
    unsetenv("QZT_REDIRECT_TOOLS_PATH");
    unsetenv("QZT_RNE_DUMP_PATH");
  }
  void TearDown() override {
    unsetenv("QZT_VAL_CFG_DIR");
    unsetenv("QZT_REDIRECT_TOOLS_PATH");
  }

  std::string at(const std::string &relative) const { return root_ + "/" + relative; }
  // mkdir makes a single level, so a parent has to be made before its children. The helper returns
  // void because ASSERT_EQ leaves through a plain return.
  void make_dir(const std::string &relative) const { ASSERT_EQ(mkdir(at(relative).c_str(), 0755), 0) << relative; }
  // Replaces the text of an existing file, which lets a scenario rewrite a marker or a redirect.
  // The file is closed when the temporary stream dies at the end of the statement.
  void write(const std::string &relative, const std::string &text) const { std::ofstream(at(relative)) << text; }
  void make_program(const std::string &dir, const std::string &name) const {
    write(dir + "/" + name, "#!/bin/sh\nexit 0\n");
    chmod(at(dir + "/" + name).c_str(), 0755);
  }

  // Runs body in a fresh process started as program in dir.
  ChildResult run_started(const std::function<void()> &body, const std::string &program = PROGRAM,
                          const std::string &dir = "inst") const {
    std::string argv0 = at(dir + "/" + program);
    return run_in_child([&] {
      // Has to come before the body: it records the path from which the getters work. On an
      // unlinked installation it does not return, and the body is never reached.
      gen_init(argv0.c_str(), 0, 0);
      body();
      // _exit discards what stdio still holds, so the printed answers must be flushed first. A
      // body that calls _exit itself loses whatever it has printed.
      fflush(stdout);
      _exit(0);
    });
  }

  // The order of these three matters: temp_ provides the directory, root_ takes its path, and dir_
  // is built from root_.
  TempDir temp_;
  const std::string root_ = temp_.path();
  const std::string dir_ = root_ + "/inst";
};

// Passing NULL to printf's %s is undefined, and several scenarios expect a NULL answer, so it
// becomes a fixed text that can be compared.
std::string text(const char *value) { return value != NULL ? value : "(null)"; }

// One line per answer, so that a scenario compares as one text.
void print(const char *what, const char *value) { printf("%s=%s\n", what, text(value).c_str()); }

// For results that the caller has to free. The text is printed before the buffer goes back through
// gen_free_hook; a NULL result takes the same path.
void print_owned(const char *what, char *value) {
  print(what, value);
  gen_free_hook(value);
}

TEST_F(Installation, EveryGetterOnALinkedIdeInstallation) {
  ChildResult child = run_started([] {
    // Without a redirect the four kinds share one directory, so the expected text repeats the same
    // three paths under each number.
    for (int kind = 1; kind <= 4; ++kind) {
      std::string k = std::to_string(kind);
      print(("install" + k).c_str(), gen_getinstalldir(kind));
      print(("config" + k).c_str(), gen_getinstallconfigdir(kind));
      print(("defaults" + k).c_str(), gen_getsitedefaultconfigdir(kind));
    }
    print("exec", gen_getexecdir());
    print("internal", gen_getinternalconfigdir());
    print("target", gen_gettargetdir());
    print("rtos_compat", gen_getrtoscompatdir());
    print("ide", gen_is_ide_install() ? "yes" : "no");
    print("rtos", gen_is_palisador_install() ? "yes" : "no");
    print("user", gen_getuserconfigdir(true, NULL));
    print("versioned", gen_getversioneduserconfigdir(true, NULL));
    print_owned("toolsfile", gen_gettoolsfile("bin/tool"));
    print_owned("toolpath", gen_gettoolpath("cc", NULL, true));
  });
  const std::string d = dir_, u = root_ + "/user";
  std::string expected;
  for (int kind = 1; kind <= 4; ++kind) {
    std::string k = std::to_string(kind);
    expected += "install" + k + "=" + d + "\nconfig" + k + "=" + d + "/config\ndefaults" + k + "=" + d + "/defaults\n";
  }
  // The fixture creates no rtos_compat, no bin/tool and no cc, yet their paths are expected. These
  // answers are composed names and don't tell a caller that the file exists.
  expected += "exec=" + d + "\ninternal=" + d + "/config\ntarget=" + d + "/target\nrtos_compat=" + d +
              "/rtos_compat\nide=yes\nrtos=no\nuser=" + u + "\nversioned=" + u + "/v" +
              std::to_string(gen_getmajorversion()) + "\ntoolsfile=" + d + "/bin/tool\ntoolpath=" + d + "/cc\n";
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, expected);
  EXPECT_EQ(child.err, "");
  // The fixture makes user but not its version subdirectory, so finding it here shows that the
  // call with true created it.
  struct stat status;
  EXPECT_EQ(stat((u + "/v" + std::to_string(gen_getmajorversion())).c_str(), &status), 0);
}

TEST_F(Installation, GettersKeepTheirAnswers) {
  ChildResult child = run_started([] {
    const char *first[] = {gen_getinstalldir(1), gen_getinstallconfigdir(2), gen_getsitedefaultconfigdir(3),
                           gen_gettargetdir(), gen_getuserconfigdir(false, NULL),
                           gen_getversioneduserconfigdir(false, NULL)};
    const char *again[] = {gen_getinstalldir(1), gen_getinstallconfigdir(2), gen_getsitedefaultconfigdir(3),
                           gen_gettargetdir(), gen_getuserconfigdir(false, NULL),
                           gen_getversioneduserconfigdir(false, NULL)};
    // Compares pointers, not text: a repeated call has to hand back the very same string, so that
    // callers may keep it. The exit code tells which entry failed, for example 13 for index 3, the
    // target directory.
    for (size_t i = 0; i < sizeof first / sizeof first[0]; ++i)
      if (first[i] == NULL || first[i] != again[i]) _exit(10 + (int)i);
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(Installation, UnlinkedIdeInstallationEndsWithTheLinkageError) {
  unlink(at("inst/defaults/.comp_sequence").c_str());
  // The 7 would appear only if gen_init returned; the expected 1 shows that start-up itself ended
  // the process.
  ChildResult child = run_started([] { _exit(7); });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(child.err,
            std::string(PROGRAM) +
                ": error: \"Distribution Linkage Error:\n\nThe KORVO IDE installation is not linked to a KORVO Compiler "
                "installation.\n\n\"\n");
}

TEST_F(Installation, TheLinkingToolItselfGoesOn) {
  unlink(at("inst/defaults/.comp_sequence").c_str());
  // Under this name the same unlinked tree is accepted without any message, since the tool that
  // makes the link has to run before the link exists.
  make_program("inst", "kitbinder");
  ChildResult child = run_started([] { print("install2", gen_getinstalldir(2)); }, "kitbinder");
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "install2=" + dir_ + "\n");
  EXPECT_EQ(child.err, "");
}

TEST_F(Installation, RedirectedTools) {
  make_dir("tools");
  make_dir("tools/defaults");
  // An empty marker is enough here: a redirect target needs the file to be present, not to have
  // content.
  write("tools/defaults/.comp_sequence", "");
  make_dir("other");
  make_dir("other/defaults");
  write("other/defaults/.comp_sequence", "");
  // The target is relative to inst, so root_/inst plus ../tools gives root_/tools. The carriage
  // return shows that both line-ending characters are stripped from the path.
  write("inst/.redirect_tools", "../tools\r\n");
  const struct {
    const char *what, *env;
    std::string expected;
  } cases[] = {
      {"from the file", NULL, root_ + "/tools"},
      {"variable wins", "other", root_ + "/other"},
  };
  for (const auto &c : cases) {
    // The variable stays set for later rounds, so the case that relies on the file alone has to
    // come first.
    if (c.env != NULL)
      setenv("QZT_REDIRECT_TOOLS_PATH", at(c.env).c_str(), 1);
    ChildResult child = run_started([] {
      print("install2", gen_getinstalldir(2));
      print("defaults3", gen_getsitedefaultconfigdir(3));
      // With true the variable is passed over: this line names root_/tools in both rounds, even
      // while the variable sends kind 2 to root_/other.
      print_owned("ignoring", gen_getredirecttoolsdir(gen_getexecdir(), true));
    });
    EXPECT_EQ(child.exit_code, 0) << c.what << child.err;
    EXPECT_EQ(child.out, "install2=" + c.expected + "\ndefaults3=" + c.expected + "/defaults\nignoring=" + root_ +
                             "/tools\n")
        << c.what;
  }
}

TEST_F(Installation, RedirectTargets) {
  write("inst/.redirect_tools", "placeholder\n");
  // The answer is a cleaned-up path, worked out from the text: /abs/./x/../tools drops "." and
  // folds "x/.." to give /abs/tools, though no such directory is made here. A leading ~ becomes
  // HOME, and a relative target starts from the directory passed in.
  const struct {
    const char *target;
    std::string expected;
  } cases[] = {
      {"/abs/./x/../tools", "/abs/tools"},
      {"~/tools", std::string(getenv("HOME") != NULL ? getenv("HOME") : "") + "/tools"},
      {"../tools", root_ + "/tools"},
  };
  for (const auto &c : cases) {
    write("inst/.redirect_tools", std::string(c.target) + "\n");
    // No gen_init is needed, because the function gets the installation directory as its argument.
    ChildResult child = run_in_child([&] {
      char *redirect = gen_getredirecttoolsdir(dir_.c_str(), false);
      print_owned("redirect", redirect);
      fflush(stdout);
    });
    EXPECT_EQ(child.out, "redirect=" + c.expected + "\n") << c.target;
  }
  unlink(at("inst/.redirect_tools").c_str());
  // With the file gone, the variable alone yields NULL. It replaces the target of an existing
  // redirect file but does not start a redirection by itself.
  setenv("QZT_REDIRECT_TOOLS_PATH", "/elsewhere", 1);
  ChildResult without = run_in_child([&] {
    print_owned("redirect", gen_getredirecttoolsdir(dir_.c_str(), false));
    fflush(stdout);
  });
  EXPECT_EQ(without.out, "redirect=(null)\n");
}

TEST_F(Installation, RedirectToAnUnlinkedDirectoryIsALinkageError) {
  // The directory exists but holds no defaults/.comp_sequence, and that makes it unlinked.
  make_dir("tools");
  write("inst/.redirect_tools", "../tools\n");
  ChildResult child = run_started([] { _exit(7); });
  EXPECT_EQ(child.exit_code, 1);
  // The message names the resolved directory, not the "../tools" written in the file.
  EXPECT_NE(child.err.find("not linked to a valid KORVO Compiler installation.\n\nCurrent KORVO Compiler directory is '" +
                           root_ + "/tools'"),
            std::string::npos)
      << child.err;
}

TEST_F(Installation, Markers) {
  // NULL leaves a marker file out, while "" creates it empty. For the IDE marker these differ in
  // the answer but not in the warning; for the RTOS marker both mean no.
  const struct {
    const char *what, *ide_marker, *rtos_marker;
    const char *expected;
  } cases[] = {
      {"empty IDE marker counts, but warns", "", NULL, "ide=yes rtos=no install2=D\n"},
      {"empty RTOS marker does not count", "17\n", "", "ide=yes rtos=no install2=D\n"},
      {"RTOS marker", "17\n", "palisador\n", "ide=yes rtos=yes install2=D\n"},
      {"no IDE marker", NULL, NULL, "ide=no rtos=no install2=D\n"},
  };
  for (const auto &c : cases) {
    // Clears the fixture's marker and those of the previous round, so that each case starts
    // without either. Failure to remove an absent file doesn't matter.
    unlink(at("inst/defaults/.ide_sequence").c_str());
    unlink(at("inst/.rtos_is_palisador").c_str());
    if (c.ide_marker != NULL) write("inst/defaults/.ide_sequence", c.ide_marker);
    if (c.rtos_marker != NULL) write("inst/.rtos_is_palisador", c.rtos_marker);
    ChildResult child = run_started([] {
      // Called for its side effect: asking for kind 1 brings out the warning that is searched for
      // below.
      gen_getinstalldir(1);
      // Prints D when kind 2 is the program's own directory, which keeps the temporary path out of
      // the table.
      printf("ide=%s rtos=%s install2=%s\n", gen_is_ide_install() ? "yes" : "no",
             gen_is_palisador_install() ? "yes" : "no", std::string(gen_getinstalldir(2)) == gen_getexecdir() ? "D" : "?");
    });
    EXPECT_EQ(child.out, c.expected) << c.what;
    bool warned = child.err.find("gen_getinstalldir(IDE) for " + dir_ + "/" + PROGRAM +
                                 " called from installation directory w/o .ide_sequence") != std::string::npos;
    // The warning is due in two cases, a missing marker and an empty one.
    EXPECT_EQ(warned, c.ide_marker == NULL || c.ide_marker[0] == '\0') << c.what << child.err;
  }
}

TEST_F(Installation, UnsupportedKindsWarnOnce) {
  ChildResult child = run_started([] {
    // Three unsupported requests, with 5 between the two zeros, give three NULL answers but one
    // warning. The memory of having warned therefore belongs to the function, not to the kind;
    // each of the other two getters still gives its own.
    for (int kind : {0, 5, 0}) print("install", gen_getinstalldir(kind));
    print("config", gen_getinstallconfigdir(7));
    print("config", gen_getinstallconfigdir(7));
    print("defaults", gen_getsitedefaultconfigdir(-1));
    // A list closed by 0. The unsupported 5 does not stop the search, which goes on to kind 2 and
    // finds the program there, with no second warning from gen_getinstalldir.
    const int kinds[] = {5, 2, 0};
    print_owned("found", gen_findininstalldirs(kinds, PROGRAM, 1));
  });
  EXPECT_EQ(child.out, "install=(null)\ninstall=(null)\ninstall=(null)\nconfig=(null)\nconfig=(null)\ndefaults=(null)\n"
                       "found=" + dir_ + "/" + PROGRAM + "\n");
  EXPECT_EQ(child.err, std::string(PROGRAM) + ": warning: gen_getinstalldir(): Unsupported install type\n" + PROGRAM +
                           ": warning: gen_getinstallconfigdir(): Unsupported install type\n" + PROGRAM +
                           ": warning: gen_getsitedefaultconfigdir(): Unsupported install type\n");
}

TEST_F(Installation, UserConfigurationDirectory) {
  make_dir("data");
  // A regular file, so creating plain/sub beneath it must fail, even for a privileged user.
  write("plain", "x");
  // With no QZT_VAL_CFG_DIR the default is the QZT directory below this one.
  setenv("XDG_DATA_HOME", at("data").c_str(), 1);
  unsetenv("QZT_VAL_CFG_DIR");
  const std::string root = root_;
  ChildResult child = run_started([&] {
    char *err = NULL;
    print("default", gen_getuserconfigdir(true, &err));
    print("err", err);
    // Set later, while not yet taken from the environment: adopted.
    setenv("QZT_VAL_CFG_DIR", (root + "/user").c_str(), 1);
    print("adopted", gen_getuserconfigdir(false, NULL));
    setenv("QZT_VAL_CFG_DIR", (root + "/elsewhere").c_str(), 1);
    // Once adopted, the value is fixed, and a further change of the variable has no effect.
    print("kept", gen_getuserconfigdir(false, NULL));
    gen_setuserconfigdir((root + "/plain/sub").c_str());
    unsetenv("QZT_VAL_CFG_DIR");
    // A failed creation still returns the path that was set and reports the trouble through err
    // alone, so a caller who needs the directory must look at err too.
    print("set", gen_getuserconfigdir(true, &err));
    print("err", err);
    // The message belongs to the caller and has to be freed before the next call stores a new one
    // in err.
    gen_free_hook(err);
    print("versioned", gen_getversioneduserconfigdir(true, &err));
    print("err", err);
    gen_free_hook(err);
  });
  std::string version = std::to_string(gen_getmajorversion());
  EXPECT_EQ(child.out, "default=" + root_ + "/data/QZT\nerr=(null)\nadopted=" + root_ + "/user\nkept=" + root_ +
                           "/user\nset=" + root_ + "/plain/sub\nerr=Couldn't create user config directory: " + root_ +
                           "/plain/sub\nversioned=" + root_ + "/plain/sub/v" + version +
                           "\nerr=Couldn't create user config directory: " + root_ + "/plain/sub/v" + version + "\n");
  struct stat status;
  // The first call passed true, so the default directory must now exist on disk.
  EXPECT_EQ(stat(at("data/QZT").c_str(), &status), 0);
  // TearDown does not clear this one.
  unsetenv("XDG_DATA_HOME");
}

TEST_F(Installation, ConfigurationFileSearch) {
  const std::string version = std::to_string(gen_getmajorversion());
  // Needed before the first case, since write creates files but no directories.
  make_dir("user/v" + version);
  // Each round places a.xsw in a single directory and removes it afterwards, so the answer depends
  // on whether that directory is searched. With no_user set, the user directories and the
  // installation configuration drop out, while the site defaults still count.
  const struct {
    const char *what;
    std::string place;
    bool no_user;
    std::string expected;  // relative to the root, or "" for none
  } cases[] = {
      {"versioned user directory first", "user/v" + version, false, "user/v" + version + "/a.xsw"},
      {"then the user directory", "user", false, "user/a.xsw"},
      {"then the installation configuration", "inst/config", false, "inst/config/a.xsw"},
      {"then the site defaults", "inst/defaults", false, "inst/defaults/a.xsw"},
      {"no user directories", "user", true, ""},
      {"configuration skipped without user", "inst/config", true, ""},
      {"defaults also without user", "inst/defaults", true, "inst/defaults/a.xsw"},
  };
  for (const auto &c : cases) {
    write(c.place + "/a.xsw", "");
    ChildResult child = run_started([&] {
      const int kinds[] = {4, 0};
      print_owned("found", gen_findconfigfile(kinds, c.no_user, "a.xsw", 4));
    });
    EXPECT_EQ(child.out, "found=" + (c.expected.empty() ? "(null)" : at(c.expected)) + "\n") << c.what;
    unlink(at(c.place + "/a.xsw").c_str());
  }
}

TEST_F(Installation, SettingsAndCfgFiles) {
  make_dir("extra");
  make_dir("inst/config/override");
  write("extra/s.txt", "");
  write("inst/defaults/s.txt", "");
  write("inst/defaults/d.txt", "");
  write("inst/config/override/ov.cfg", "");
  ChildResult child = run_started([&] {
    std::string extra = at("extra");
    // The array ends with NULL and holds writable char pointers, which &extra[0] provides.
    char *extra_dirs[] = {&extra[0], NULL};
    // A non-null starting value that is never followed: printing "(null)" afterwards proves that a
    // successful call stores NULL.
    char *err = (char *)1;
    // s.txt exists in extra and in inst/defaults; the expected answer shows that the caller's
    // directories win.
    print_owned("extra", gen_findsettingsfile("s.txt", 0, false, extra_dirs, NULL, &err));
    print("err", err);
    print_owned("defaults", gen_findsettingsfile("d.txt", 0, false, NULL, NULL, NULL));
    print_owned("dir_is_no_file", gen_findsettingsfile("config", 0, false, NULL, NULL, NULL));
    std::string config = at("inst/config");
    // The extension is exchanged before the lookup, so a request for ov.xsw finds override/ov.cfg.
    print_owned("override", gen_getcfgfile(config.c_str(), "ov.xsw", true, true));
    // No file matches x.xsw in this and the next call. A false third argument leads to qzt.cfg and
    // a true one to x.cfg; either path is returned although the test creates neither file.
    print_owned("no_fallback", gen_getcfgfile(config.c_str(), "x.xsw", false, false));
    print_owned("fallback", gen_getcfgfile(config.c_str(), "x.xsw", true, false));
  });
  EXPECT_EQ(child.out, "extra=" + at("extra/s.txt") + "\nerr=(null)\ndefaults=" + at("inst/defaults/d.txt") +
                           "\ndir_is_no_file=(null)\noverride=" + at("inst/config/override/ov.cfg") +
                           "\nno_fallback=" + at("inst/config/qzt.cfg") + "\nfallback=" + at("inst/config/x.cfg") +
                           "\n");
}

TEST_F(Installation, BuildTreeForms) {
  make_dir("repo");
  make_dir("repo/build");
  make_dir("repo/src");
  make_dir("repo/src/target");
  make_dir("repo/src/configuration");
  make_dir("repo/src/configuration/defaults");
  // The program sits in repo/build, with its data in the sibling src and no marker files anywhere.
  // Start-up still succeeds, and the answers lead into src; configuration/qzt_internal is named
  // there without having been created.
  make_program("repo/build", PROGRAM);
  ChildResult child = run_started(
      [] {
        print("defaults", gen_getsitedefaultconfigdir(2));
        print("config", gen_getinstallconfigdir(2));
        print("internal", gen_getinternalconfigdir());
        print("target", gen_gettargetdir());
      },
      PROGRAM, "repo/build");
  const std::string src = root_ + "/repo/src";
  EXPECT_EQ(child.out, "defaults=" + src + "/configuration/defaults\nconfig=" + src +
                           "/configuration/qzt_internal\ninternal=" + src + "/configuration/qzt_internal\ntarget=" +
                           src + "/target\n");
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST_F(Installation, ToolsDirectoryOfAnRtosInstallation) {
  // The fixture's own markers stay in place; this one adds the RTOS property.
  write("inst/.rtos_is_palisador", "1\n");
  make_dir("tools");
  ChildResult child = run_started([&] {
    // The directory is accepted without a marker of its own, and kind 2 follows it from then on.
    print("set", gen_settoolsdir(at("tools").c_str()) ? "yes" : "no");
    print("install2", gen_getinstalldir(2));
    // "tools/." is recognised as the directory already chosen and succeeds, while a different one
    // is refused. The choice holds for the rest of the process.
    print("same", gen_settoolsdir((at("tools") + "/.").c_str()) ? "yes" : "no");
    print("other", gen_settoolsdir(at("inst").c_str()) ? "yes" : "no");
  });
  EXPECT_EQ(child.out, "set=yes\ninstall2=" + at("tools") + "\nsame=yes\nother=no\n");
}

}  // namespace
