// The flags every timing benchmark runs with unless the command line says
// otherwise: three repetitions in random order, so that a change of load on
// the machine falls on all benchmarks alike, and only their mean, median and
// spread reported. Flags given on the command line come later and win.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// Google Benchmark initialised with the defaults, then ARGV; false when an
// argument was not understood (reported already).
inline bool INITIALIZE_BENCHMARKS(int argc, char** argv) {
  std::vector<std::string> defaults = {"--benchmark_repetitions=3",
                                       "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true"};
  std::vector<char*> args = {argv[0]};
  for (std::string& flag : defaults)
    args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}
