// A hostile stand-in peer: it starts the real program as the suite's router
// does, plays that router and several trace servers with a codec of its
// own (hostile_codec.h), and attacks the program through both. After each
// attack it checks from outside that the program still answers a good
// Decode within a second at its own pace (or has ended with the exit code
// the attack expects), holds no more descriptors than before, keeps no shared-memory
// mapping beyond its packet ring and no child, and stays within the memory
// bound below.
//
// Usage: hostile_peer --plugin <program> [--long] [--only a,b] [--group G/N] [--seed S --rounds N]
//                     [--scale K] [--skip-known] [--strict] [--list] [--verbose] [--probe-ms MS]
//
// Times are the program's own pace: a sanitizer build and a busy machine
// are allowed several times as long (allowed_ms). Each attack, with its checks, has a budget
// that every wait in it ends by, so that a program that hangs fails that
// attack within the budget, is started again, and the run goes on.
//
// Without --seed every attack of the table runs once at its base size times
// K (default 1; the heavy ones only with --long). --group G/N keeps the
// attacks whose place in the table is G modulo N (1 <= G <= N), so that N
// runs share the table. With --seed, N rounds pick attacks and size
// factors (1, 2, 4, 8) at random; the seed is printed and the same seed runs
// the same rounds. Attacks flagged as known to fail are reported as such and
// do not fail the run, unless --strict; one that passes says so, so that its
// flag can be flipped. --skip-known leaves them out, as the test does: each
// costs its deadlines while it still fails.
//
// Memory bound: during an attack the peak resident size may grow by at most
// 32 MiB plus 8 times the bytes the attack sent, plus 2 MiB for each packet
// ring its connections hold at once, and what stays resident afterwards by
// at most 64 MiB; under a sanitizer the peak may also hold the shadow of the
// largest buffer the program may be asked for.
#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "hostile_attacks.h"

using namespace hostile;

namespace {

const long kPeakSlackKb = 32 * 1024;
const long kPeakPerByteSent = 8;
const long kRetainedKb = 64 * 1024;
// The pages of a packet ring made present by the first records written to
// each of its two segments.
const long kRingKb = 2 * 1024;
// A sanitizer marks each block it hands out in a shadow an eighth of the
// block's size: the largest event-log buffer a peer may ask for (256 MiB)
// costs 32 MiB of it before a byte of the buffer is used.
const long kShadowKb = 256 * 1024 / 8;
// An attack and its checks take seconds at most at the program's pace
// (allowed_ms); the heavy ones, and the bigger sizes, in proportion.
const int kAttackBudgetMs = 20000;
bool verbose = false;

struct Options {
  std::string plugin;
  bool include_long = false, strict = false, list = false, skip_known = false;
  std::set<std::string> only;
  bool seeded = false;
  unsigned long long seed = 0;
  unsigned rounds = 100;
  int probe_ms = 1000;
  unsigned scale = 1;
  unsigned group = 1, groups = 1;
};

long long clock_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string end_text(int status) {
  if (status == -1) return "running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The last lines the program wrote, for a failure report.
std::string tail(const std::string &text) {
  size_t at = text.size() > 600 ? text.find('\n', text.size() - 600) : 0;
  std::string t = text.substr(at == std::string::npos ? 0 : at);
  return t.empty() ? "" : "\n    program output: " + t;
}

std::string segments_left(const Target &t) {
  std::string left;
  for (const std::string &s : t.answeredSegments())
    if (t.isAnsweredSegment(s)) left += " " + s;
  return left.empty() ? "" : "segments left behind:" + left;
}

// What is wrong with the program after an attack; empty when nothing is.
std::string check(Target &t, const Attack &a, const Ctx &ctx, const Usage &before, int probe_ms, long long start_ms) {
  if (a.end != kStaysUp) {
    if (!t.waitEnd(allowed_ms(2000)))
      return "still running " + std::to_string(allowed_ms(2000)) + " ms after the attack, expected exit " +
             std::to_string(a.end);
    int status = t.status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != a.end)
      return end_text(status) + ", expected exit " + std::to_string(a.end) + tail(t.errorText());
    return segments_left(t);
  }
  if (!t.running()) return "the program ended: " + end_text(t.status()) + tail(t.errorText());
  if (verbose) {
    Usage now = t.usage();
    printf("      after the attack: rss %ld KiB, peak %ld KiB\n", now.rss_kb, now.hwm_kb);
  }
  if (ctx.stalled_ms > probe_ms + 2 * start_ms)
    return "start-up took " + std::to_string(ctx.stalled_ms) + " ms after the attack";
  std::string probe = t.probe(probe_ms);
  if (!probe.empty() && t.waitEnd(500)) return "the program ended: " + end_text(t.status()) + tail(t.errorText());
  if (!probe.empty()) return "hang: " + probe;
  // What the attack's drops ask for is done before anything is counted.
  if (!t.routerRoundTrip(probe_ms)) return "hang: no answer to the router within " + std::to_string(probe_ms) + " ms";
  probe = t.probe(probe_ms);
  if (!probe.empty()) return "hang: " + probe;
  Usage after = t.usage();
  // A descriptor the program is still closing (a drop seen on its last turn)
  // must not count as kept: a leak is still there after more turns.
  for (int turn = 0; turn < 3 && before.fds >= 0 && after.fds > before.fds; ++turn) {
    usleep(100 * 1000);
    if (!t.routerRoundTrip(probe_ms)) return "hang: no answer to the router within " + std::to_string(probe_ms) + " ms";
    after = t.usage();
  }
  if (verbose)
    printf("      fds %d -> %d, rss %ld -> %ld KiB, peak %ld KiB, sent %zu bytes\n", before.fds, after.fds,
           before.rss_kb, after.rss_kb, after.hwm_kb, ctx.sent);
  std::string problems;
  if (before.fds >= 0 && after.fds > before.fds)
    problems += "descriptors " + std::to_string(before.fds) + " -> " + std::to_string(after.fds) + "; ";
  if (after.children > 0) problems += std::to_string(after.children) + " child process(es) left; ";
  for (const std::string &m : after.shm_mappings)
    if (!before.shm_mappings.count(m) && !t.ringSegments().count(m)) {
      problems += "mapping of " + m + " kept; ";
      if (verbose)
        for (const std::string &r : t.ringSegments()) problems += "(probe ring " + r + ") ";
      if (verbose)
        for (const std::string &r : before.shm_mappings) problems += "(mapped before " + r + ") ";
    }
  long bound = kPeakSlackKb + kPeakPerByteSent * (long)(ctx.sent / 1024) + kRingKb * (long)ctx.rings +
               (sanitized() ? kShadowKb : 0);
  if (before.rss_kb >= 0 && after.hwm_kb - before.rss_kb > bound)
    problems += "peak memory +" + std::to_string((after.hwm_kb - before.rss_kb) / 1024) + " MiB (bound " +
                std::to_string(bound / 1024) + " MiB); ";
  if (before.rss_kb >= 0 && after.rss_kb - before.rss_kb > kRetainedKb)
    problems += "memory kept +" + std::to_string((after.rss_kb - before.rss_kb) / 1024) + " MiB; ";
  return problems;
}

struct Runner {
  Runner(Options o, Target &target) : options(std::move(o)), t(target), rng(options.seed) {}
  Options options;
  Target &t;
  std::mt19937_64 rng;
  long long start_ms = 0;
  int unexpected = 0;
  std::vector<std::string> failing;

  // Starts the program unless it runs; false when even that fails.
  bool ready() {
    if (t.running()) return true;
    long long began = clock_ms();
    std::string failed = t.start();
    if (!failed.empty()) {
      printf("FAIL start: %s%s\n", failed.c_str(), tail(t.errorText()).c_str());
      return false;
    }
    long long took = clock_ms() - began;
    if (start_ms == 0 || took < start_ms) start_ms = took;
    return true;
  }

  // Every wait of the attack, from the start of the program to its checks,
  // ends within the attack's budget.
  bool run(const Attack &a, unsigned scale) {
    int budget_ms = allowed_ms(kAttackBudgetMs) * (int)scale * (a.long_only ? 10 : 1);
    t.limitWaits(budget_ms);
    bool ran = runWithin(a, scale, budget_ms);
    t.limitWaits(0);
    return ran;
  }

  bool runWithin(const Attack &a, unsigned scale, int budget_ms) {
    int answer_ms = allowed_ms(options.probe_ms);
    // A start-up attack is measured against an ordinary start-up of this
    // run, on this machine under its present load.
    if (a.fresh && start_ms == 0 && !ready()) return false;
    if (a.fresh) t.kill();
    else if (!ready()) return false;
    // What a decode leaves mapped until the next one (the probe's own input
    // segment) is counted in the state before the attack.
    if (!a.fresh) t.probe(answer_ms);
    Usage before = t.usage();
    t.resetPeak();
    Ctx ctx{t, rng, scale};
    long long began = clock_ms();
    std::string problem = a.run(ctx);
    if (problem.empty()) problem = check(t, a, ctx, before, answer_ms, start_ms);
    if (t.pastLimit())
      problem = "hang: the attack and its checks did not end within " + std::to_string(budget_ms / 1000) + " s" +
                (problem.empty() ? "" : " (" + problem + ")");
    long long took = clock_ms() - began;
    bool failed = !problem.empty();
    bool known = a.expected_to_fail && !options.strict;
    const char *verdict = failed ? (known ? "XFAIL" : "FAIL") : (a.expected_to_fail ? "XPASS" : "PASS");
    printf("%-5s %s x%u (%lld ms)%s%s\n", verdict, a.name, scale, took, failed ? ": " : "", problem.c_str());
    if (!failed && a.expected_to_fail) printf("      passes now: flip its expected-to-fail flag\n");
    fflush(stdout);
    if (failed && !known) {
      unexpected++;
      failing.push_back(a.name);
    }
    // A program still serving after a failed check goes on to the next
    // attack; one that hangs or has ended is started again.
    bool serving = t.running() && problem.find("hang") == std::string::npos &&
                   problem.find("stalled") == std::string::npos && problem.find("start-up") == std::string::npos;
    if (a.end != kStaysUp || !serving) t.kill();
    return true;
  }
};

bool wanted(const Options &o, const Attack &a) {
  size_t place = (size_t)(&a - attacks().data()) + 1;
  if (place % o.groups != o.group % o.groups) return false;
  if (!o.only.empty()) return o.only.count(a.name) != 0;
  if (o.skip_known && a.expected_to_fail) return false;
  return o.include_long || !a.long_only;
}

// "G/N" with 1 <= G <= N.
bool parse_group(const char *text, Options *o) {
  char end = 0;
  return sscanf(text, "%u/%u%c", &o->group, &o->groups, &end) == 2 && o->group >= 1 && o->group <= o->groups;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool more = i + 1 < argc;
    if (arg == "--plugin" && more) o.plugin = argv[++i];
    else if (arg == "--long") o.include_long = true;
    else if (arg == "--strict") o.strict = true;
    else if (arg == "--skip-known") o.skip_known = true;
    else if (arg == "--list") o.list = true;
    else if (arg == "--verbose") verbose = true;
    else if (arg == "--seed" && more) o.seeded = true, o.seed = strtoull(argv[++i], nullptr, 0);
    else if (arg == "--rounds" && more) o.rounds = (unsigned)strtoul(argv[++i], nullptr, 0);
    else if (arg == "--probe-ms" && more) o.probe_ms = atoi(argv[++i]);
    else if (arg == "--scale" && more) o.scale = (unsigned)strtoul(argv[++i], nullptr, 0);
    else if (arg == "--group" && more && parse_group(argv[++i], &o)) continue;
    else if (arg == "--only" && more) {
      std::string names = argv[++i];
      for (size_t at = 0, comma; at <= names.size(); at = comma + 1) {
        comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        o.only.insert(names.substr(at, comma - at));
      }
    } else {
      fprintf(stderr, "hostile_peer: unknown argument %s\n", arg.c_str());
      exit(2);
    }
  }
  return o;
}

int remove_entry(const char *path, const struct stat *, int, FTW *) { return remove(path); }

}  // namespace

int main(int argc, char **argv) {
  Options options = parse(argc, argv);
  if (options.list) {
    for (const Attack &a : attacks())
      printf("%-36s %s%s%s\n    %s\n", a.name, a.expected_to_fail ? "[known to fail] " : "",
             a.long_only ? "[long] " : "", a.end == kStaysUp ? "" : ("[ends: exit " + std::to_string(a.end) + "] ").c_str(),
             a.recipe);
    return 0;
  }
  if (options.plugin.empty()) {
    fprintf(stderr,
            "usage: hostile_peer --plugin <program> [--long] [--only a,b] [--group G/N] [--seed S --rounds N] "
            "[--strict]\n");
    return 2;
  }
  const char *tmp = getenv("TMPDIR");
  std::string home_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hostile_peer.XXXXXX";
  if (mkdtemp(&home_template[0]) == nullptr) {
    perror("hostile_peer: mkdtemp");
    return 2;
  }
  Target target(options.plugin, home_template);
  Runner runner(options, target);
  bool ok = true;
  if (options.seeded) {
    printf("seed %llu rounds %u\n", options.seed, options.rounds);
    std::vector<const Attack *> pool;
    for (const Attack &a : attacks())
      if (wanted(options, a)) pool.push_back(&a);
    for (unsigned round = 0; round < options.rounds && ok && !pool.empty(); round++) {
      const Attack *a = pool[runner.rng() % pool.size()];
      unsigned scale = 1u << (runner.rng() % 4);
      printf("round %u: ", round);
      ok = runner.run(*a, scale);
    }
  } else {
    for (const Attack &a : attacks())
      if (ok && wanted(options, a)) ok = runner.run(a, options.scale);
  }
  target.kill();
  nftw(home_template.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (!runner.failing.empty()) {
    printf("failed:");
    for (const std::string &name : runner.failing) printf(" %s", name.c_str());
    printf("\n");
  }
  return ok && runner.unexpected == 0 ? 0 : 1;
}
