// Runs the repetitions of all benchmarks interleaved unless the command line
// says otherwise, so that the machine's drift over a run (10-25 % on these
// shared machines) reaches both sides of a ratio alike.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Rewrites argc/argv to carry the flag first; the returned storage backs the
// new argv and must outlive its use.
inline std::vector<char*> Interleaved(int& argc, char**& argv) {
    static char flag[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), flag);
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    return args;
}

// The console reporter, keeping the median real time of each benchmark (in
// the unit it is reported in) for the ratios printed after the runs.
class MedianRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

// Runs every registered benchmark, repetitions interleaved, with the console
// report; gives each one's median real time in the unit it is reported in.
inline std::map<std::string, double> RunInterleaved(int argc, char** argv) {
    const std::vector<char*> args = Interleaved(argc, argv);
    benchmark::Initialize(&argc, argv);
    MedianRecorder reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.medians;
}

}  // namespace bench
