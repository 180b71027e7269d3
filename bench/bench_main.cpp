// Runs every benchmark, then prints for each case how our code compares with
// its references. A benchmark named "<case>|<implementation>" belongs to
// <case>; the implementation "ours" is divided by each of the others.
#include <benchmark/benchmark.h>

#include <map>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

struct Timing {
  std::string implementation;
  double ns_per_iteration;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      size_t bar = name.rfind('|');
      if (bar == std::string::npos) continue;
      std::string implementation = name.substr(bar + 1);
      size_t slash = implementation.find('/');
      if (slash != std::string::npos) implementation.resize(slash);
      double ns = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      cases_[name.substr(0, bar)].push_back({implementation, ns});
    }
  }

  void PrintRatios() const {
    printf("\n%-48s %-12s %12s %12s %8s\n", "case", "reference", "ours ns", "ref ns", "ratio");
    for (const auto &entry : cases_) {
      const Timing *ours = find(entry.second, "ours");
      if (ours == nullptr) continue;
      for (const Timing &other : entry.second) {
        if (&other == ours) continue;
        printf("%-48s %-12s %12.1f %12.1f %8.2f\n", entry.first.c_str(), other.implementation.c_str(),
               ours->ns_per_iteration, other.ns_per_iteration, ours->ns_per_iteration / other.ns_per_iteration);
      }
    }
  }

 private:
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }

  static const Timing *find(const std::vector<Timing> &timings, const char *implementation) {
    for (const Timing &t : timings)
      if (t.implementation == implementation) return &t;
    return nullptr;
  }

  std::map<std::string, std::vector<Timing>> cases_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
