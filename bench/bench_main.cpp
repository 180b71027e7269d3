// Runs every benchmark, then prints for each case how our code compares with
// its references. A benchmark named "<case>|<implementation>" belongs to
// <case>; the implementation "ours" is divided by each of the others.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour codes only for a terminal: a pipe or a file gets plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // With repetitions the mean, reported after the single runs, wins.
      bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !mean)) continue;
      std::string name = run.run_name.function_name;
      size_t bar = name.rfind('|');
      if (bar == std::string::npos) continue;
      cases_[name.substr(0, bar)][name.substr(bar + 1)] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
    }
  }

  void PrintRatios() const {
    printf("\n%-48s %-12s %12s %12s %8s\n", "case", "reference", "ours ns", "ref ns", "ratio");
    for (const auto &entry : cases_) {
      auto ours = entry.second.find("ours");
      if (ours == entry.second.end()) continue;
      for (const auto &other : entry.second) {
        if (other.first == "ours") continue;
        printf("%-48s %-12s %12.1f %12.1f %8.2f\n", entry.first.c_str(), other.first.c_str(), ours->second,
               other.second, ours->second / other.second);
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

  // Case, then implementation, then nanoseconds per iteration.
  std::map<std::string, std::map<std::string, double>> cases_;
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
