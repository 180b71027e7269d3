// Starting a child and collecting 1 MiB of its standard output, as the
// plugin starts its helpers: UTCommand against posix_spawn with a pipe and a
// bare read loop. Both run the same system program.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ut_command.h"

extern char **environ;

namespace {


// Writable arrays rather than literals, because argv elements are plain char pointers.
char head_path[] = "/usr/bin/head";
char count_flag[] = "-c";
char count[] = "1048576";
char source[] = "/dev/zero";
char *child_argv[] = {head_path, count_flag, count, source, NULL};

void spawn_collect_ours(benchmark::State &state) {
  for (auto _ : state) {
    UTCommand command(child_argv, -1);
    command.setCollectStdout(true);
    if (!command.start() || !command.wait(-1)) {
      state.SkipWithError("cannot run the child");
      return;
    }
    u32 length = 0;
    benchmark::DoNotOptimize(command.stdoutData(&length));
    if (length != 1048576u || command.exitStatus() != 0) {
      state.SkipWithError("short output");
      return;
    }
  }
}

void spawn_collect_posix(benchmark::State &state) {
  char buffer[65536];
  for (auto _ : state) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 lacks the flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("cannot make a pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    int error = posix_spawn(&pid, head_path, &actions, NULL, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading, or read would never report end of file
    // and the loop would hang.
    close(fds[1]);
    std::string collected;
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) collected.append(buffer, (size_t)got);
    close(fds[0]);
    int status = 0;
    // Reaped only after the pipe is drained, as a child with more output than the pipe holds would
    // block and never exit. The error test comes first because pid may still be -1, which waitpid
    // takes as any child.
    if (error != 0 || waitpid(pid, &status, 0) != pid || collected.size() != 1048576u) {
      state.SkipWithError("cannot run the child");
      return;
    }
    benchmark::DoNotOptimize(collected.data());
  }
}

// Wall time, as the parent's CPU time would miss the child's work.
BENCHMARK(spawn_collect_ours)->Name("spawn and collect 1MiB|ours")->UseRealTime();
BENCHMARK(spawn_collect_posix)->Name("spawn and collect 1MiB|posix_spawn")->UseRealTime();

}  // namespace
