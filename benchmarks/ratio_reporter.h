// The console report of a benchmark run that also keeps each case's time per
// iteration, so a program can print cases as ratios to a baseline measured in
// the same run (figures that compare across machines).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        m_Times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time of `subject` over the time of `baseline`; false when either did not
  // run (filtered out) or the baseline took no time.
  bool ratio(const std::string& subject, const std::string& baseline, double& out) const {
    const auto s = m_Times.find(subject), b = m_Times.find(baseline);
    if (s == m_Times.end() || b == m_Times.end() || b->second <= 0) return false;
    out = s->second / b->second;
    return true;
  }

  // Prints "subject / baseline = r" when both ran.
  void printRatio(const std::string& subject, const std::string& baseline) const {
    double r = 0;
    if (ratio(subject, baseline, r)) std::printf("%s / %s = %.3f\n", subject.c_str(), baseline.c_str(), r);
  }

 private:
  std::map<std::string, double> m_Times;
};

}  // namespace bench
