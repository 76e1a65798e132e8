// Decoding the largest recording (65,279 zero data bytes, about 12 million
// samples) against writing it: the scanner should need at most 3.5 times
// the converter's time, in bounded memory. Its wall time: the scan runs on
// threads where there are cores for them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "format/cas_header.h"
#include "format/tape_layout.h"
#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"

using namespace tapescan;

namespace {

namespace fs = std::filesystem;

const fs::path& WORK_DIR() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("scan-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // Relative names: the tape is called "largest" whatever TMPDIR is.
    fs::current_path(d);
    // Zero data bytes: every bit is the longer 0 pulse, the longest recording.
    std::vector<std::uint8_t> cas(CAS_HEADER_SIZE + MAX_TAPE_DATA, 0);
    auto header = CAS_HEADER_BYTES({.TOTAL = static_cast<std::uint32_t>(cas.size())});
    std::copy(header.begin(), header.end(), cas.begin());
    std::ofstream("largest.cas", std::ios::binary)
        .write(reinterpret_cast<const char*>(cas.data()), std::ssize(cas));
    return d;
  }();
  return dir;
}

// One conversion, in this process, with its console log sent nowhere.
double WRITE_LARGEST_SECONDS() {
  int saved = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  WORK_DIR();
  std::vector<std::string_view> args = {"largest.cas", "largest.wav"};
  auto start = std::chrono::steady_clock::now();
  RUN(args);  // closes standard output at its end
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return seconds;
}

double MAX_RSS_MB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

void BM_WriteLargest(benchmark::State& STATE) {
  for (auto _ : STATE)
    benchmark::DoNotOptimize(WRITE_LARGEST_SECONDS());
}
BENCHMARK(BM_WriteLargest)->Unit(benchmark::kMillisecond);

// Each scan after a write of its own, the best of either taken: on a shared
// machine whose speed swings from one second to the next, the two are then
// timed at the same speeds.
void BM_ScanLargest(benchmark::State& STATE) {
  double write = WRITE_LARGEST_SECONDS();
  const std::string wav = "largest.wav";
  double rss_before = MAX_RSS_MB();
  double best = 1e9;
  std::size_t samples = 0;
  for (auto _ : STATE) {
    STATE.PauseTiming();
    write = std::min(write, WRITE_LARGEST_SECONDS());
    STATE.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<AudioFile> source = AudioFile::open(wav);
    ScanResult r = scan_samples(*source);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    samples = r.frames;
    if (r.files.size() != 1 || !r.files.front().intact())
      STATE.SkipWithError("not read back intact");
    benchmark::DoNotOptimize(r);
  }
  STATE.counters["samples"] = static_cast<double>(samples);
  STATE.counters["write_ms"] = write * 1e3;
  STATE.counters["scan_per_write"] = best / write;  // at most 3.5
  STATE.counters["rss_growth_MB"] = MAX_RSS_MB() - rss_before;
  STATE.counters["wav_MB"] = static_cast<double>(fs::file_size(wav)) / (1 << 20);
}
// The CPU time is all the scan's threads'.
BENCHMARK(BM_ScanLargest)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::current_path(WORK_DIR().parent_path(), ignored);
  fs::remove_all(WORK_DIR(), ignored);
  return 0;
}
