/*
 * Runs the ut_system calls against real shells, processes, files and environment variables.
 * Started programs are observed from outside: a recording script writes its arguments to a file
 * that wait_for_line polls, and exit codes, output files and captured messages show the rest.
 * Tests that redirect temporary files do so in a child process, while the browser tests change
 * variables of this process and put them back. The shutdown tests start sleepers that outlast the
 * short waits, so that time-outs are certain.
 */
#include "ut_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "child_process.h"
#include "gen_cwd.h"
#include "gen_tmpname.h"
#include "output_capture.h"
#include "taken_text.h"
#include "temp_dir.h"
#include "ut_process.h"

namespace {

// A file that does not exist reads as an empty text, which lets wait_for_line poll before the file
// is there.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for a file that a started program writes; what it holds once it is
// whole (the writer ends its text with a line feed).
std::string wait_for_line(const std::string &path) {
  // 3000 rounds of 10 ms give the program about 30 seconds; after that the empty result makes the
  // caller's comparison fail.
  for (int i = 0; i < 3000; i++) {
    std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return text;
    usleep(10000);
  }
  return "";
}

// A script that records its arguments in a file.
std::string recording_script(const TempDir &dir) {
  std::string script = dir.path() + "/record";
  // The script writes to args.tmp and renames it, so args appears with its full text at once. The
  // unnamed stream is closed at the end of this statement, before the script can be started.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << dir.path() << "/args.tmp && mv "
                        << dir.path() << "/args.tmp " << dir.path() << "/args\n";
  chmod(script.c_str(), 0755);
  return script;
}

TEST(LaunchIde, StartsTheIdeWithOptionsAndProcessId) {
  TempDir dir;
  std::string script = recording_script(dir);
  // Without options the default ones are used, and the process id comes last. Options that are
  // given replace all the defaults, "-P" included, so the second call yields just "-x 7".
  EXPECT_TRUE(ut_launch_ide(4321, script.c_str(), nullptr));
  EXPECT_EQ(wait_for_line(dir.path() + "/args"), "-sr_private -nosplash -P 4321\n");
  // Removes the first record, or the next wait would return at once with the old arguments.
  unlink((dir.path() + "/args").c_str());
  EXPECT_TRUE(ut_launch_ide(7, script.c_str(), "-x"));
  EXPECT_EQ(wait_for_line(dir.path() + "/args"), "-x 7\n");
  EXPECT_FALSE(ut_launch_ide(7, (dir.path() + "/missing").c_str(), nullptr));
}

TEST(ShellLines, TooLongFromThirtyTwoThousand) {
  EXPECT_FALSE(ut_command_line_too_long(std::string(31999, 'x').c_str()));
  EXPECT_TRUE(ut_command_line_too_long(std::string(32000, 'x').c_str()));
  EXPECT_FALSE(ut_command_line_too_long(nullptr));
}

TEST(ShellLines, CommandsReachTheShellUnchanged) {
  TempDir dir;
  // The shell line puts the command in single quotes, so the quotes and backslashes in these
  // commands must survive one more level of quoting.
  const char *commands[] = {"echo plain", "echo \"double\" 'single' it\\'s", "printf '%s\\n' a\\ b"};
  const char *outputs[] = {"plain\n", "double single it's\n", "a b\n"};
  for (int i = 0; i < 3; i++) {
    std::string line = take_text(ut_shell_command_line(commands[i])).value();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(line.rfind("/bin/sh -c '", 0), 0u) << line;
    std::string out = dir.path() + "/out";
    EXPECT_EQ(ut_run_command_to_file(line.c_str(), out.c_str()), 0) << line;
    EXPECT_EQ(read_file(out), outputs[i]) << line;
    unlink(out.c_str());
  }
}

// Temporary files of this process go to dir from now on.
void use_temporary_dir(const std::string &dir) {
  // Nothing here restores TMP, so the callers work inside run_in_child.
  setenv("TMP", dir.c_str(), 1);
  gen_gettmpdir(dir.c_str());  // forgets the directory found before
}

TEST(BatchFiles, TheScriptHoldsTheCommandAsGivenAndItsLineRunsIt) {
  run_in_child([] {
    TempDir dir;
    use_temporary_dir(dir.path());
    // The command spans two lines and ends with its own exit code, so the 3 returned below proves
    // that the whole script ran, not just its first line.
    const std::string command = "cd '" + dir.path() + "' && printf '%s\\n' ran > out\nexit 3\n";
    char *line = nullptr;
    std::string name = take_text(ut_write_batch_file(command.c_str(), &line)).value();
    std::string shell_line = take_text(line).value();
    EXPECT_EQ(name.rfind(dir.path() + "/tq_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".cmd");
    EXPECT_EQ(read_file(name), command);
    struct stat status;
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    // The shell line runs the file by its name, which needs the owner's execute permission.
    EXPECT_NE(status.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(shell_line, take_text(ut_shell_command_line(name.c_str())).value());
    // No output file is given; the script's own redirection writes "out" in the directory it
    // changed to.
    EXPECT_EQ(ut_run_command_to_file(shell_line.c_str(), nullptr), 3);
    EXPECT_EQ(read_file(dir.path() + "/out"), "ran\n");
    unlink(name.c_str());
  });
}

TEST(BatchFiles, ANameTakenByALinkGivesANewNameAndAFileThatCannotBeMadeGivesNone) {
  run_in_child([] {
    TempDir dir;
    use_temporary_dir(dir.path());
    // The name is fixed and already taken by a link to a file that does not
    // exist yet: the script goes under a new name, never through the link.
    setenv("BUILDER_TEMPORARY_NAME", "batch", 1);
    const std::string link = dir.path() + "/batch.cmd";
    const std::string target = dir.path() + "/elsewhere";
    // The link dangles, so creating the file through it would make the target appear. The check
    // that the target is still missing depends on this.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char placeholder[] = "left over";
    char *line = placeholder;
    std::optional<std::string> name = take_text(ut_write_batch_file("echo hello", &line));
    take_text(line);
    ASSERT_TRUE(name.has_value());
    EXPECT_NE(*name, link);
    unlink(name->c_str());
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    struct stat status;
    // lstat looks at the link itself, where stat would follow it to the missing target and fail.
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    unsetenv("BUILDER_TEMPORARY_NAME");

    // A directory that takes no new files.
    use_temporary_dir("/proc/self");
    EXPECT_EQ(ut_write_batch_file("echo hello", &line), nullptr);
    // line still holds the pointer from the earlier call, so a failure has to set it to NULL
    // explicitly.
    EXPECT_EQ(line, nullptr);
  });
}

// Sets BROWSER for a scope.
class ScopedBrowser {
 public:
  explicit ScopedBrowser(const char *value) {
    const char *old = getenv("BROWSER");
    // Kept apart from the value, so that a variable that was set but empty is restored as empty
    // and not removed.
    had_ = old != nullptr;
    // Copies the text, because the pointer from getenv may not survive the setenv that follows.
    if (had_) old_ = old;
    if (value != nullptr)
      setenv("BROWSER", value, 1);
    else
      unsetenv("BROWSER");
  }
  ~ScopedBrowser() {
    if (had_)
      setenv("BROWSER", old_.c_str(), 1);
    else
      unsetenv("BROWSER");
  }

 private:
  bool had_;
  std::string old_;
};

TEST(Browser, TheUrlGoesInPlaceOfPercentOneOrAfterABlank) {
  const struct {
    const char *browser;
    const char *url;
    const char *expected;
  } cases[] = {
      {"firefox", "http://x/", "firefox http://x/"},
      {"run %1 --new", "http://x/", "run http://x/ --new"},
      {"first:second", "u", "first u"},
      {"firefox", "", "firefox"},
      {"firefox", nullptr, "firefox"},
  };
  // The url replaces "%1" where there is one and otherwise follows after a blank. Of a list
  // separated by colons the first browser is used, and an empty or null url adds no trailing
  // blank.
  for (const auto &c : cases) {
    ScopedBrowser browser(c.browser);
    EXPECT_EQ(take_text(ut_browser_command_for(c.url, nullptr, nullptr)), c.expected);
  }
}

TEST(Browser, OpensTheUrlWithTheBrowser) {
  TempDir dir;
  // The temporary path may die after this line, since setenv copies the value.
  ScopedBrowser browser(recording_script(dir).c_str());
  EXPECT_TRUE(ut_open_in_browser("http://example.invalid/", nullptr, nullptr));
  EXPECT_EQ(wait_for_line(dir.path() + "/args"), "http://example.invalid/\n");
}

TEST(Browser, WithoutBrowserOrOpenerTheErrorTextIsSet) {
  ScopedBrowser browser(nullptr);
  const char *old_path = getenv("PATH");
  std::string saved = old_path != nullptr ? old_path : "";
  // With BROWSER unset and an empty search path, no program can be found to open the url.
  setenv("PATH", "/nonexistent", 1);
  const char *error = nullptr;
  EXPECT_EQ(ut_browser_command_for("u", &error, nullptr), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error).rfind("Error: ", 0), 0u);
  EXPECT_FALSE(ut_open_in_browser("u", nullptr, nullptr));
  EXPECT_FALSE(ut_shell_open("/tmp", nullptr, 0));
  setenv("PATH", saved.c_str(), 1);
}

int start_child(const char *program, const char *arg) {
  // The list ends at its first NULL, so a null arg starts the program without arguments.
  const char *argv[] = {program, arg, nullptr};
  // Stays 0 if no process is started, which callers can check for.
  int process = 0;
  ut_create_process_argv_plain(program, (char *const *)argv, &process, -1, -1, -1, 0);
  return process;
}

int called_with = 0;
void note_callback(int process, const char *) { called_with = process; }

TEST(ShutdownWait, ReportsAndTerminatesOnlyWhenAsked) {
  int sleeper = start_child("sleep", "60");
  ASSERT_NE(sleeper, 0);
  {
    OutputCapture capture;
    // Reporting is on and termination off: the message appears, the result is false and the
    // callback is not run. With both on, as below, the process is ended, the callback gets its id
    // and the result is true.
    EXPECT_FALSE(ut_wait_for_process_exit(sleeper, "sleeper", 20, true, false, note_callback));
    EXPECT_EQ(capture.joined(), "6:" + std::string(ut_program_name_or_default()) +
                                    ": sleeper (handle=" + std::to_string(sleeper) +
                                    ") took more than 20 msecs to shut down\n");
    EXPECT_EQ(called_with, 0);
  }
  {
    OutputCapture capture;
    EXPECT_TRUE(ut_wait_for_process_exit(sleeper, nullptr, 20, true, true, note_callback));
    EXPECT_NE(capture.joined().find(" took more than 20 msecs to shut down, terminating process\n"),
              std::string::npos);
    EXPECT_EQ(called_with, sleeper);
  }
  // Signal 0 only asks whether the process exists. An ended process that nobody has waited for
  // still exists, so a failure here means it was collected too.
  EXPECT_NE(kill(sleeper, 0), 0);  // ended and collected
  OutputCapture quiet;
  EXPECT_FALSE(ut_handle_shutdown_timeout(5, "x", UT_WAIT_TIMED_OUT, 1, false, false, nullptr));
  // A wait result of 5, the process itself, means that it ended. No message or termination may
  // follow, although both are switched on.
  EXPECT_TRUE(ut_handle_shutdown_timeout(5, "x", 5, 1, true, true, nullptr));
  EXPECT_EQ(quiet.joined(), "");
}

TEST(ShutdownWait, EachRecordIsMarkedWhenItsProcessEnded) {
  UTProcessRecord records[] = {{start_child("true", nullptr), "quick", 0, 0},
                               {start_child("sleep", "60"), "slow", 0, 0}};
  OutputCapture capture;
  // A count of 1 leaves the slow record out, and the long limit gives "true" time to finish.
  ut_wait_for_processes(1, records, 30000, false, false);
  EXPECT_EQ(records[0].done, 1);
  // Now both records are passed, but without termination, so the sleeper is still running after 20
  // ms and stays unmarked.
  ut_wait_for_processes(2, records, 20, false, false);
  EXPECT_EQ(records[1].done, 0);
  ut_wait_for_processes(1, &records[1], 20, false, true);
  EXPECT_EQ(records[1].done, 1);
}

// The shutdown wait of a process that is not our child: nothing to wait
// for, so no time-out is reported, nothing is terminated and nothing hangs.
TEST(ShutdownWait, AProcessThatIsNotOurChildIsNeitherTimedOutNorKilled) {
  int sleeper = start_child("sleep", "60");
  ASSERT_NE(sleeper, 0);
  // The sleeper was started by this process, so for the new child it is a sibling, which it cannot
  // wait for.
  ChildResult child = run_in_child([sleeper] {
    // Ends the child if the wait hangs, which then shows up as a child that did not exit normally.
    alarm(20);
    // The child inherits the value that an earlier test may have left here.
    called_with = 0;
    OutputCapture capture;
    EXPECT_TRUE(ut_wait_for_process_exit(sleeper, "sibling", 20, true, true, note_callback));
    EXPECT_EQ(capture.joined(), "");
    EXPECT_EQ(called_with, 0);
  });
  EXPECT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(kill(sleeper, 0), 0) << "the sleeper was killed";
  kill(sleeper, SIGKILL);
  // Collects the killed sleeper, so that it does not linger as an ended process.
  EXPECT_EQ(ut_wait_any_process(NULL, false, -1, &sleeper, 1), sleeper);
}

TEST(ChangeDir, ChangesForTheScopeOnly) {
  TempDir dir;
  std::string before = gen_getcwd();
  {
    UTChangeDir missing((dir.path() + "/a/b").c_str(), false);
    EXPECT_TRUE(missing.failed());
    EXPECT_EQ(std::string(gen_getcwd()), before);
    // With true, both missing levels, a and a/b, are created before the change; with false, the
    // same path failed and the directory stayed as it was.
    missing.change((dir.path() + "/a/b").c_str(), true);
    EXPECT_FALSE(missing.failed());
    char here[4096];
    // Asks the system as well as gen_getcwd, since both must agree on the new directory.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(std::string(here), dir.path() + "/a/b");
    EXPECT_EQ(std::string(gen_getcwd()), dir.path() + "/a/b");
  }
  EXPECT_EQ(std::string(gen_getcwd()), before);
  // A null path means no change, and does not count as a failure.
  UTChangeDir stay(nullptr, false);
  EXPECT_FALSE(stay.failed());
}

}  // namespace
