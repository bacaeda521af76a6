#pragma once
// Shared pieces of the benchmarks: temporary folders, a reporter that prints each of our
// figures beside SQLite's with their ratio, and the run's peak memory.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace benchsupport {

// Seconds of the steady clock since start.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string freshDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ostrel-bench-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Resident memory of this process in bytes, as the kernel counts it: now ("VmRSS") and its
// peak ("VmHWM"), which resetPeakMemory() brings down to the present, so that one case's peak
// can be told from the run's.
inline size_t residentBytes(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string name;
  size_t kib = 0;
  while (status >> name) {
    if (name == field && status >> kib) return kib * 1024;
    status.ignore(4096, '\n');
  }
  return 0;
}
// Bytes the heap has handed out, counting the blocks large enough to be mapped on their own
// (the index's tables are): the difference across a step is what that step keeps.
inline size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

inline size_t peakResidentBytes() { return residentBytes("VmHWM:"); }
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Lines a benchmark leaves for the summary, figures beside their goals: one per case, the last
// run's (a case is run more than once while its iterations are found).
inline std::map<std::string, std::string>& summaryNotes() {
  static std::map<std::string, std::string> notes;
  return notes;
}

// The goal printed beside a case's ratio ("<= 0.50x", "<= 250 ms"), set before the run.
inline std::map<std::string, std::string>& goals() {
  static std::map<std::string, std::string> byCase;
  return byCase;
}

// Benchmarks named "ours/<case>" and "<baseline>/<case>" are paired by <case>.
class PairingReporter : public benchmark::ConsoleReporter {
 public:
  explicit PairingReporter(std::string baseline = "sqlite") : _baseline(std::move(baseline)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      // In nanoseconds whatever unit the benchmark reports in.
      _figures[name.substr(slash + 1)][name.substr(0, slash)] =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  // One table per baseline; the baseline given may name several, separated by commas.
  void PrintSummary() const {
    size_t start = 0;
    while (start <= _baseline.size()) {
      size_t comma = std::min(_baseline.find(',', start), _baseline.size());
      printTable(_baseline.substr(start, comma - start));
      start = comma + 1;
    }
    if (!summaryNotes().empty()) std::printf("\n");
    for (const auto& [name, note] : summaryNotes()) std::printf("%s\n", note.c_str());
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\npeak memory of the run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  }

 private:
  void printTable(const std::string& baseline) const {
    std::printf("\n%-44s %14s %14s %8s  %s\n", "case (real time per operation)", "ostrel", baseline.c_str(), "ratio",
                "goal");
    for (const auto& [name, byEngine] : _figures) {
      auto ours = byEngine.find("ours");
      auto theirs = byEngine.find(baseline);
      if (ours == byEngine.end() || theirs == byEngine.end()) continue;
      auto goal = goals().find(name);
      std::printf("%-44s %11.2f us %11.2f us %8.2f  %s\n", name.c_str(), ours->second / 1e3, theirs->second / 1e3,
                  ours->second / theirs->second, goal == goals().end() ? "" : goal->second.c_str());
    }
  }

  std::string _baseline;
  std::map<std::string, std::map<std::string, double>> _figures;
};

inline int runPaired(int argc, char** argv, const std::string& baseline = "sqlite") {
  benchmark::Initialize(&argc, argv);
  PairingReporter reporter(baseline);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
