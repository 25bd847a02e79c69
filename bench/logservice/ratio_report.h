// The reporting every bench program shares: passes long enough to be believed, their spread, and
// one summary that `make bench` gathers from all programs.
//
// RatioReporter is a console reporter that keeps each pass of each benchmark (real time per
// iteration), shows its median, min and max, and prints how a subject compares with a baseline
// run in the same process, from the medians. Summary() prints a line and appends it to the file
// named by IPCB_BENCH_SUMMARY, so that one table of every program can be pasted at the end.
//   IPCB_BENCH_PASSES   passes per case (default 5)
//   IPCB_BENCH_SECONDS  least seconds per pass (default 0.5)
#ifndef IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_
#define IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ipcb {
namespace bench {

inline int Passes() {
  char const* s = std::getenv("IPCB_BENCH_PASSES");
  int const n = s ? std::atoi(s) : 5;
  return n < 1 ? 1 : n;
}

inline double PassSeconds() {
  char const* s = std::getenv("IPCB_BENCH_SECONDS");
  double const t = s ? std::atof(s) : 0.5;
  return t > 0 ? t : 0.5;
}

// Median, min and max of the passes of one case.
struct Spread {
  double median = 0, min = 0, max = 0;
  int passes = 0;
  static Spread Of(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t const n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    s.passes = static_cast<int>(n);
    return s;
  }
};

// printf to stdout and, when IPCB_BENCH_SUMMARY names a file, appended to it.
inline void Summary(char const* format, ...) __attribute__((format(printf, 1, 2)));
inline void Summary(char const* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
  char const* path = std::getenv("IPCB_BENCH_SUMMARY");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    va_start(ap, format);
    std::vfprintf(f, format, ap);
    va_end(ap);
    std::fclose(f);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each pass is kept; the console shows the aggregates and a min and a max made from the passes
  // (Google Benchmark computes neither unless every registration asks for them).
  void ReportRuns(std::vector<Run> const& runs) override {
    std::vector<Run> shown;
    std::vector<Run const*> passes;
    for (Run const& run : runs) {
      if (run.error_occurred) {
        shown.push_back(run);
        continue;
      }
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "mean" || run.aggregate_name == "median") shown.push_back(run);
        continue;
      }
      if (run.iterations == 0) continue;
      times_[run.run_name.str()].push_back(run.GetAdjustedRealTime());
      passes.push_back(&run);
    }
    if (passes.size() == 1) shown.push_back(*passes[0]);
    if (passes.size() > 1) {
      auto by_time = [](Run const* a, Run const* b) {
        return a->GetAdjustedRealTime() < b->GetAdjustedRealTime();
      };
      Run lo = **std::min_element(passes.begin(), passes.end(), by_time);
      Run hi = **std::max_element(passes.begin(), passes.end(), by_time);
      for (Run* r : {&lo, &hi}) {
        r->run_type = Run::RT_Aggregate;
        r->aggregate_unit = benchmark::kTime;
      }
      lo.aggregate_name = "min";
      hi.aggregate_name = "max";
      shown.push_back(lo);
      shown.push_back(hi);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // The arguments of a run that compares, unless the command line gives its own: Passes() passes
  // of at least PassSeconds() each, in random order, so that a load that comes and goes on a
  // shared machine falls on both sides of a ratio.
  static std::vector<char*> WithRepetitions(int argc, char** argv) {
    static std::string reps, min_time;
    static char shuffle[] = "--benchmark_enable_random_interleaving=true";
    reps = "--benchmark_repetitions=" + std::to_string(Passes());
    min_time = "--benchmark_min_time=" + std::to_string(PassSeconds());
    std::vector<char*> args(argv, argv + argc);
    bool given_reps = false, given_time = false;
    for (int i = 1; i < argc; ++i) {
      given_reps = given_reps || std::strstr(argv[i], "repetitions") != nullptr;
      given_time = given_time || std::strstr(argv[i], "min_time") != nullptr;
    }
    if (!given_reps) args.insert(args.end(), {&reps[0], shuffle});
    if (!given_time) args.push_back(&min_time[0]);
    return args;
  }

  // Runs the registered benchmarks with WithRepetitions' arguments, reporting to this object.
  void RunAll(int argc, char** argv) {
    std::vector<char*> args = WithRepetitions(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
  }

  // Prints and adds to the summary "label  subject M [min-max] ns vs baseline M [min-max] ns
  // speed B/S" from the medians (above 1: the subject is faster). Silent when either is missing.
  void PrintRatio(char const* label, std::string const& subject, std::string const& baseline) {
    Print(label, subject, baseline, false);
  }

  // The same with "time S/B" (below 1: the subject is faster).
  void PrintTimeRatio(char const* label, std::string const& subject, std::string const& baseline) {
    Print(label, subject, baseline, true);
  }

  bool Ran(std::string const& name) const { return times_.count(name) != 0; }

  Spread Of(std::string const& name) const {
    auto i = times_.find(name);
    return i == times_.end() ? Spread{} : Spread::Of(i->second);
  }

 private:
  void Print(char const* label, std::string const& subject, std::string const& baseline,
             bool time) {
    Spread const s = Of(subject), b = Of(baseline);
    if (s.median <= 0 || b.median <= 0) return;
    Summary("%-40s %9.1f [%9.1f-%9.1f] ns vs %9.1f [%9.1f-%9.1f] ns  %s %.2fx\n", label, s.median,
            s.min, s.max, b.median, b.min, b.max, time ? "time" : "speed",
            time ? s.median / b.median : b.median / s.median);
  }

  std::map<std::string, std::vector<double>> times_;
};

}  // namespace bench
}  // namespace ipcb

#endif  // IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_
