// A console reporter that also keeps each benchmark's real time per
// iteration, so a benchmark's main can print the unit's figure beside its
// peer's as a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the first benchmark whose name holds part; 0 when none ran.
  double time_of(const std::string &part) const {
    for (const auto &kv : ns_)
      if (kv.first.find(part) != std::string::npos) return kv.second;
    return 0;
  }

 private:
  std::map<std::string, double> ns_;
};
