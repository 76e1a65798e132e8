// Decoding the largest recording (65,279 zero data bytes, about 12 million
// samples) against writing it: the scanner should need at most three times
// the converter's time, in bounded memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "scan/scanner.h"
#include "tape/tape_writer.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WORK_DIR() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("scan-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::vector<char> cas(144 + MAX_TAPE_DATA, 0);
    std::size_t total = cas.size();
    cas[0] = 0x11;
    cas[2] = static_cast<char>(total / 128);
    cas[3] = static_cast<char>(total / 128 >> 8);
    cas[4] = static_cast<char>(total % 128);
    // Zero data bytes: every bit is the longer 0 pulse, the longest recording.
    std::ofstream(d / "largest.cas", std::ios::binary).write(cas.data(), std::ssize(cas));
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
  std::string cas = (WORK_DIR() / "largest.cas").string();
  std::string wav = (WORK_DIR() / "largest.wav").string();
  std::vector<std::string_view> args = {cas, wav};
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

void BM_ScanLargest(benchmark::State& STATE) {
  double write = 1e9;
  for (int i = 0; i < 3; ++i)
    write = std::min(write, WRITE_LARGEST_SECONDS());
  std::string wav = (WORK_DIR() / "largest.wav").string();
  double rss_before = MAX_RSS_MB();
  double best = 1e9;
  std::size_t samples = 0;
  for (auto _ : STATE) {
    auto start = std::chrono::steady_clock::now();
    FileSource source(wav);
    ScanResult r = SCAN_RECORDING(source);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    samples = r.FRAMES;
    if (r.FILES.size() != 1 || !r.FILES.front().INTACT())
      STATE.SkipWithError("not read back intact");
    benchmark::DoNotOptimize(r);
  }
  STATE.counters["samples"] = static_cast<double>(samples);
  STATE.counters["write_ms"] = write * 1e3;
  STATE.counters["scan_per_write"] = best / write;  // at most 3
  STATE.counters["rss_growth_MB"] = MAX_RSS_MB() - rss_before;
  STATE.counters["wav_MB"] = static_cast<double>(fs::file_size(wav)) / (1 << 20);
}
BENCHMARK(BM_ScanLargest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(WORK_DIR(), ignored);
  return 0;
}
