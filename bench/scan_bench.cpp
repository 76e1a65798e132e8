// Decoding the largest recording (65,279 zero data bytes, about 12 million
// samples) against writing it: the scanner should need at most 3.5 times
// the converter's time, in bounded memory. Its wall time: the scan runs on
// threads where there are cores for them. And the same tape on both
// channels of a stereo recording, every channel read as tapescan reads it
// where no channel is chosen: at most twice the mono scan.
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

const fs::path& work_dir() {
  static const fs::path kDir = [] {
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
  return kDir;
}

// One conversion, in this process, with its console log sent nowhere.
double write_largest_seconds() {
  int saved = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  work_dir();
  std::vector<std::string_view> args = {"largest.cas", "largest.wav"};
  auto start = std::chrono::steady_clock::now();
  RUN(args);  // closes standard output at its end
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return seconds;
}

double max_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

void write_largest(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(write_largest_seconds());
}
BENCHMARK(write_largest)->Unit(benchmark::kMillisecond);

// The converter's 8-bit mono WAV (a 44-byte header) as a stereo WAV with
// the same samples on both channels.
void write_stereo(const std::string& mono, const std::string& stereo) {
  std::ifstream in(mono, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t data = wav.size() - 44;
  std::vector<char> out(wav.begin(), wav.begin() + 44);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put(4, static_cast<std::uint32_t>(36 + 2 * data), 4);
  put(22, 2, 2);                                            // channels
  put(28, static_cast<std::uint32_t>(2 * SAMPLE_RATE), 4);  // bytes a second
  put(32, 2, 2);                                            // bytes a frame
  put(40, static_cast<std::uint32_t>(2 * data), 4);
  for (std::size_t i = 44; i < wav.size(); ++i)
    out.insert(out.end(), 2, wav[i]);
  std::ofstream(stereo, std::ios::binary).write(out.data(), std::ssize(out));
}

// Each scan after a write of its own, the best of either taken: on a shared
// machine whose speed swings from one second to the next, the two are then
// timed at the same speeds.
void scan_largest(benchmark::State& state) {
  double write = write_largest_seconds();
  const std::string wav = "largest.wav";
  double rss_before = max_rss_mb();
  double best = 1e9;
  std::size_t samples = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write = std::min(write, write_largest_seconds());
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<AudioFile> source = AudioFile::open(wav);
    ScanResult r = scan_samples(*source);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    samples = r.frames;
    if (r.files.size() != 1 || !r.files.front().intact())
      state.SkipWithError("not read back intact");
    benchmark::DoNotOptimize(r);
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["write_ms"] = write * 1e3;
  state.counters["scan_per_write"] = best / write;  // at most 3.5
  state.counters["rss_growth_MB"] = max_rss_mb() - rss_before;
  state.counters["wav_MB"] = static_cast<double>(fs::file_size(wav)) / (1 << 20);
}
// The CPU time is all the scan's threads'.
BENCHMARK(scan_largest)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Each stereo scan after a mono scan of its own, the best of either taken,
// as above.
void scan_largest_stereo(benchmark::State& state) {
  double write = write_largest_seconds();
  write_stereo("largest.wav", "stereo.wav");
  double rss_before = max_rss_mb();
  double mono = 1e9, stereo = 1e9;
  const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    write = std::min(write, write_largest_seconds());
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<AudioFile> one = AudioFile::open("largest.wav");
    benchmark::DoNotOptimize(scan_samples(*one));
    mono = std::min(mono, seconds_since(start));
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    std::unique_ptr<AudioFile> source = AudioFile::open("stereo.wav");
    std::vector<ChannelReading> r = scan_channels(
        *source, [] { return std::unique_ptr<SampleSource>(AudioFile::open("stereo.wav")); }, {});
    stereo = std::min(stereo, seconds_since(start));
    if (r.size() != 2 || r[0].result.files.size() != 1 || !r[0].result.files.front().intact())
      state.SkipWithError("not read back intact on both channels");
    benchmark::DoNotOptimize(r);
  }
  state.counters["write_ms"] = write * 1e3;
  state.counters["mono_ms"] = mono * 1e3;
  state.counters["stereo_per_mono"] = stereo / mono;  // at most 2
  state.counters["stereo_per_write"] = stereo / write;
  state.counters["rss_growth_MB"] = max_rss_mb() - rss_before;
}
BENCHMARK(scan_largest_stereo)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::current_path(work_dir().parent_path(), ignored);
  fs::remove_all(work_dir(), ignored);
  return 0;
}
