// Runs the repetitions of all benchmarks interleaved unless the command line
// says otherwise, so that the machine's drift over a run (10-25 % on these
// shared machines) reaches both sides of a ratio alike.
#pragma once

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

}  // namespace bench
