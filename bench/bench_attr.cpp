// Parsing generated attribute files of 1 MB and 10 MB, against a plain read
// of the same bytes, and the parse time per MiB of the larger file against
// the smaller's, which shows whether anything grows faster than the input:
// the files hold many blocks, and one node that gains an attribute per block.
// Then the two ways a small file asks for much work, each doubled, and each
// far past its budget against just past it: a fan-out of includes (every
// file includes the next twice) and one line of macro references whose
// value is mostly blanks; then many short lines of such references, and many
// lines appending to one string. Every parse runs in a child process of its
// own (see parse_in_child), and every case is timed in processor time.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gen_fileops.h"
#include "genout.h"
#include "ut_attrfile.h"

namespace {

std::string block(int i) {
  std::string n = std::to_string(i);
  return "plugin_" + n + " {\n    Name = \"plugin \\\"" + n + "\\\"\\tv1\"\n    Count = " + n +
         "\n    Mask = 0xFFFF0000\n    Big = 0x1" + std::to_string(100000000 + i) + "\n    Enabled = yes\n" +
         "    Libs = { \"liba.so\", \"libb.so\"\n           , \"libc.so\" }\n    Offset = -" + n +
         "\n    sub.deep.value = \"x\" # comment\n}\nall.entry_" + n + " = " + n + "\n";
}

// The generated files, removed when the program ends.
struct Generated {
  std::string paths[2];
  ~Generated() {
    for (const std::string &path : paths)
      if (!path.empty()) unlink(path.c_str());
  }
};

// A file of about the given size in a temporary directory; its path.
const std::string &generated(size_t bytes) {
  static Generated files;
  std::string &path = files.paths[bytes > (1u << 20) ? 1 : 0];
  if (!path.empty()) return path;
  char name[] = "/tmp/benchattrXXXXXX";
  int fd = mkstemp(name);
  FILE *f = fdopen(fd, "w");
  std::string text = "%define HOST ${__KORVO_HOST__}\n";
  for (int i = 0; text.size() < bytes; i++) text += block(i);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  path = name;
  return path;
}

// The processor time this process has spent.
double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// Processor time too, as the parses against it are timed.
void read_file(benchmark::State &state, size_t bytes) {
  const std::string &path = generated(bytes);
  std::vector<char> buffer(bytes + 4096);
  for (auto _ : state) {
    double start = cpu_seconds();
    FILE *f = fopen(path.c_str(), "r");
    size_t n = 0;
    for (int c; (c = getc(f)) != EOF;) buffer[n++ % buffer.size()] = (char)c;
    fclose(f);
    benchmark::DoNotOptimize(n);
    state.SetIterationTime(cpu_seconds() - start);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

const size_t kSmall = 1u << 20, kLarge = 10u << 20;

// A directory of generated files, removed when the program ends.
struct GeneratedDir {
  std::string path;
  ~GeneratedDir() {
    if (!path.empty()) gen_rmdir_all(path.c_str());
  }
};

const std::string &generated_dir() {
  static GeneratedDir dir;
  if (dir.path.empty()) {
    char name[] = "/tmp/benchattrdirXXXXXX";
    if (mkdtemp(name) != nullptr) dir.path = name;
  }
  return dir.path;
}

// The name tells the contents, so a file is made once per run, not again
// before every repetition: making a large text allocates and frees as much
// memory as the parse, and writing it leaves the system writing it back
// while the parse runs.
std::string write_text(const std::string &name, const std::function<std::string()> &text) {
  std::string path = generated_dir() + "/" + name;
  if (access(path.c_str(), F_OK) == 0) return path;
  std::string bytes = text();
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// Files fan<depth>_0.udb ... fan<depth>_<depth>.udb, each including the next
// twice: 2^(depth+1) - 1 opens. The path of the first.
std::string fan_out(int depth) {
  std::string prefix = "fan" + std::to_string(depth) + "_";
  for (int i = 0; i < depth; i++) {
    std::string next = "%include \"" + prefix + std::to_string(i + 1) + ".udb\"\n";
    write_text(prefix + std::to_string(i) + ".udb", [&] { return next + next; });
  }
  write_text(prefix + std::to_string(depth) + ".udb", [] { return std::string("x += 1\n"); });
  return generated_dir() + "/" + prefix + "0.udb";
}

// One line of that many references to a macro of 1000 blanks between two
// ';', so that nearly all of what each expansion copies and scans makes no
// token.
std::string macro_line(int references) {
  return write_text("macros" + std::to_string(references) + ".udb", [=] {
    std::string text = "%define B ;" + std::string(1000, ' ') + ";\n";
    for (int i = 0; i < references; i++) text += "${B}";
    return text + "\nx = 1\n";
  });
}

// That many short lines, each a reference to a macro of 1000 blanks between
// two ';': every line within its own limits, the parse as a whole not.
std::string macro_lines(int lines) {
  return write_text("macrolines" + std::to_string(lines) + ".udb", [=] {
    std::string text = "%define B ;" + std::string(1000, ' ') + ";\n";
    for (int i = 0; i < lines; i++) text += "${B}\n";
    return text + "x = 1\n";
  });
}

// That many lines each appending 1000 bytes to one string.
std::string appends(int lines) {
  return write_text("appends" + std::to_string(lines) + ".udb", [=] {
    std::string text;
    for (int i = 0; i < lines; i++) text += "s += \"" + std::string(1000, 'x') + "\"\n";
    return text;
  });
}

// The last error message of a parse.
std::string last_error;

void keep_error(int code, const char *format, va_list args) {
  if (code % 100 != GEN_LEVEL_ERROR) return;
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  last_error = text;
}

// Parses the file and frees its tree; one that must stop at a budget has to
// fail with that message, naming the file and line.
bool parse_once(const std::string &path, const char *budget) {
  last_error.clear();
  AttrFile file("bench", nullptr, 0);
  bool ok = file.parseFile(path.c_str());
  return budget == nullptr ? ok : !ok && last_error.find(budget) != std::string::npos &&
                                      last_error.find(".udb\", line ") != std::string::npos;
}

// What a child that parsed a file reports: the processor time of the parse
// and, when the outcome was not the expected one, the last error.
struct ParseReport {
  double seconds;
  long pageFaults;
  int ok;
  char error[512];
};

long page_faults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// One parse in a child process, whose allocator starts as a program's does
// that reads its files once: large blocks mapped of their own (the C
// library's starting threshold of 128 KiB) and the pages this process freed
// handed back. Parsed here, a parse would meet whatever threshold earlier
// parses raised it to: a 16 MB string then grows in place in the heap while
// a 32 MB one moves out of it, copied once more into fresh pages, which cost
// about 20 us each to touch on this machine. The child first parses an
// empty file, untimed, so that what any first parse in a process costs
// (copies of the parent's pages it writes to, code run the first time) is
// not counted.
ParseReport parse_in_child(const std::string &path, const char *budget) {
  ParseReport report = {0, 0, 0, "cannot start the child"};
  std::string empty = write_text("empty.udb", [] { return std::string(); });
  int fds[2];
  if (pipe(fds) != 0) return report;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    parse_once(empty, nullptr);
    malloc_trim(0);
    double start = cpu_seconds();
    long faults = page_faults();
    report.ok = parse_once(path, budget);
    report.seconds = cpu_seconds() - start;
    report.pageFaults = page_faults() - faults;
    snprintf(report.error, sizeof report.error, "%s", last_error.c_str());
    ssize_t written = write(fds[1], &report, sizeof report);
    // No exit handlers: they would remove the generated files.
    _exit(written == (ssize_t)sizeof report ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &report, sizeof report) != (ssize_t)sizeof report) report = {0, 0, 0, "no report from the child"};
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return report;
}

// The processor time of each parse, in a child of its own, times the scale;
// the page faults of a parse as a counter, since touching fresh pages is
// much of the time.
void time_parses(benchmark::State &state, const std::string &path, const char *budget, double scale) {
  gen_output_fn saved = gen_output_hook;
  gen_output_hook = keep_error;
  long faults = 0;
  for (auto _ : state) {
    ParseReport report = parse_in_child(path, budget);
    if (!report.ok) state.SkipWithError((std::string("unexpected outcome: ") + report.error).c_str());
    state.SetIterationTime(report.seconds * scale);
    faults += report.pageFaults;
  }
  state.counters["faults"] = benchmark::Counter((double)faults, benchmark::Counter::kAvgIterations);
  gen_output_hook = saved;
}

void parse_generated(benchmark::State &state, const std::string &path, const char *budget) {
  time_parses(state, path, budget, 1.0);
}

void parse_file(benchmark::State &state, size_t bytes) {
  time_parses(state, generated(bytes), nullptr, 1.0);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

// The parse time of a file per MiB it holds, so that the ratio of the 10 MB
// case to the 1 MB case is the ratio of their per-byte costs.
void parse_per_mib(benchmark::State &state, size_t bytes) {
  time_parses(state, generated(bytes), nullptr, (double)(1u << 20) / (double)bytes);
}

const char kFilesBudget[] = "error: more than 10000 files opened in one parse";
const char kExpansionBudget[] = "error: macro values expanded in one line exceed 4194304 bytes";
const char kParseBudget[] = "error: more than 67108864 bytes read and expanded in one parse";

void BM_fan_out_2047(benchmark::State &state) { parse_generated(state, fan_out(10), nullptr); }
void BM_fan_out_4095(benchmark::State &state) { parse_generated(state, fan_out(11), nullptr); }
void BM_fan_out_8191(benchmark::State &state) { parse_generated(state, fan_out(12), nullptr); }
// 2^21 - 1 opens asked for, against 2^14 - 1: both stop at the budget.
void BM_fan_out_far_past(benchmark::State &state) { parse_generated(state, fan_out(20), kFilesBudget); }
void BM_fan_out_past(benchmark::State &state) { parse_generated(state, fan_out(13), kFilesBudget); }
void BM_macros_1000(benchmark::State &state) { parse_generated(state, macro_line(1000), nullptr); }
void BM_macros_2000(benchmark::State &state) { parse_generated(state, macro_line(2000), nullptr); }
void BM_macros_4000(benchmark::State &state) { parse_generated(state, macro_line(4000), nullptr); }
// 100 MB of expansions asked for, against 4.4 MB: both stop at 4 MiB.
void BM_macros_far_past(benchmark::State &state) { parse_generated(state, macro_line(100000), kExpansionBudget); }
void BM_macros_past(benchmark::State &state) { parse_generated(state, macro_line(4400), kExpansionBudget); }
void BM_macro_lines_8000(benchmark::State &state) { parse_generated(state, macro_lines(8000), nullptr); }
void BM_macro_lines_16000(benchmark::State &state) { parse_generated(state, macro_lines(16000), nullptr); }
void BM_macro_lines_32000(benchmark::State &state) { parse_generated(state, macro_lines(32000), nullptr); }
// 1 GB of expansions asked for, against 70 MB: both stop at 64 MiB.
void BM_macro_lines_far_past(benchmark::State &state) {
  parse_generated(state, macro_lines(1000000), kParseBudget);
}
void BM_macro_lines_past(benchmark::State &state) { parse_generated(state, macro_lines(70000), kParseBudget); }
void BM_appends_8000(benchmark::State &state) { parse_generated(state, appends(8000), nullptr); }
void BM_appends_16000(benchmark::State &state) { parse_generated(state, appends(16000), nullptr); }
void BM_appends_32000(benchmark::State &state) { parse_generated(state, appends(32000), nullptr); }

void BM_attr_1MB_ours(benchmark::State &state) { parse_file(state, kSmall); }
void BM_attr_1MB_read(benchmark::State &state) { read_file(state, kSmall); }
void BM_attr_10MB_ours(benchmark::State &state) { parse_file(state, kLarge); }
void BM_attr_10MB_read(benchmark::State &state) { read_file(state, kLarge); }
void BM_attr_per_mib_10MB(benchmark::State &state) { parse_per_mib(state, kLarge); }
void BM_attr_per_mib_1MB(benchmark::State &state) { parse_per_mib(state, kSmall); }

}  // namespace

BENCHMARK(BM_attr_1MB_ours)->Name("attr parse 1MB|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_1MB_read)->Name("attr parse 1MB|getc")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_10MB_ours)->Name("attr parse 10MB|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_10MB_read)->Name("attr parse 10MB|getc")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_per_mib_10MB)->Name("attr parse per MiB|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_attr_per_mib_1MB)->Name("attr parse per MiB|1MB file")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_out_4095)->Name("attr fan-out 4095 opens|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_out_2047)->Name("attr fan-out 4095 opens|2047 opens")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_out_8191)->Name("attr fan-out 8191 opens|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_out_4095)->Name("attr fan-out 8191 opens|4095 opens")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_out_far_past)->Name("attr fan-out 2^21 opens asked|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fan_out_past)->Name("attr fan-out 2^21 opens asked|2^14 asked")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macros_2000)->Name("attr macro line 2000 refs|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macros_1000)->Name("attr macro line 2000 refs|1000 refs")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macros_4000)->Name("attr macro line 4000 refs|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macros_2000)->Name("attr macro line 4000 refs|2000 refs")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macros_far_past)->Name("attr macro line 100000 refs|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macros_past)->Name("attr macro line 100000 refs|4400 refs")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macro_lines_16000)->Name("attr macro lines 16000|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macro_lines_8000)->Name("attr macro lines 16000|8000")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macro_lines_32000)->Name("attr macro lines 32000|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macro_lines_16000)->Name("attr macro lines 32000|16000")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macro_lines_far_past)->Name("attr macro lines 10^6 asked|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macro_lines_past)->Name("attr macro lines 10^6 asked|70000 asked")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_appends_16000)->Name("attr string appends 16000|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_appends_8000)->Name("attr string appends 16000|8000")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_appends_32000)->Name("attr string appends 32000|ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_appends_16000)->Name("attr string appends 32000|16000")->UseManualTime()->Unit(benchmark::kMillisecond);
