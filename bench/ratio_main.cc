// Google Benchmark main that also prints, for every benchmark "X" with a
// reference benchmark "X_Reference" in the same run, the ratio of their CPU
// times (CPU rather than wall time, which a busy shared machine distorts):
// speed goals are stated as ratios, never as absolute times.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the output usually ends up in a log or a note.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) name.erase(name.rfind('_'));
      times_[name] = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string marker = "_Reference";
    bool header = false;
    for (const auto& [name, time] : times_) {
      // "BM_X_Reference/16" is the reference of "BM_X/16".
      const std::size_t at = name.find(marker);
      if (at == std::string::npos) continue;
      const std::string subject = name.substr(0, at) + name.substr(at + marker.size());
      auto it = times_.find(subject);
      if (it == times_.end() || time <= 0) continue;
      if (!header) {
        std::printf("\nRatio to reference (CPU time):\n");
        header = true;
      }
      std::printf("  %-50s %6.2fx  (%s)\n", subject.c_str(), it->second / time, name.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
