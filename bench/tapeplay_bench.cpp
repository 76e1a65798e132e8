// What tapeplay costs against the converter's own write, timed in the same
// run on the same directory, for the largest file that fits on tape:
//   Convert:   tapetone's write of it (RUN, as its main calls it, in-process);
//   Runs:      the converter's samples made in memory and cut into runs, the
//              first half of everything tapeplay does;
//   Render:    the runs rendered into memory, at 48,000 Hz, soft, 8-bit mono
//              (and, for scale, the other shapes and the converter's format);
//   WriteSoft: tapeplay's whole road for -o FILE.wav at 48,000 Hz with the
//              soft shape, the frames rendered and written while the
//              converter still runs: the figure held against Convert
//              (target: at most twice it).
// Prints figures only; the exit status says whether it ran.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_sequence.h"
#include "bench/benchmark_flags.h"
#include "bench/pattern_cas.h"
#include "format/tape_layout.h"
#include "play/tape_writer.h"
#include "render/renderer.h"
#include "render/tape.h"

namespace fs = std::filesystem;

namespace {

fs::path work_dir;
std::vector<std::uint8_t> largest_cas;
const std::string kCas = "largest.cas";
const std::string kConverted = "largest.wav";
const std::string kPlayed = "played.wav";

render::RenderFormat soft_48k() {
  render::RenderFormat f;
  f.rate = 48000;
  f.shape = render::Shape::kSoft;
  return f;
}

// The converter prints its log on standard output and closes it at the end:
// it goes to /dev/null and is put back after every run.
int convert_quietly() {
  int saved = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  std::vector<std::string_view> args = {kCas, kConverted};
  int status = RUN(args);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null);
  return status;
}

render::Tape tape_of_largest() {
  render::Tape tape;
  render::add_file(tape, largest_cas, "largest");
  return tape;
}

void convert(benchmark::State& state) {
  for (auto _ : state) {
    if (convert_quietly() != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
}

void runs(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tape_of_largest());
}

void render(benchmark::State& state, render::RenderFormat format) {
  render::Tape tape = tape_of_largest();
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (auto _ : state) {
    render::Renderer renderer(tape.runs, format);
    while (renderer.render(chunk) > 0)
      benchmark::ClobberMemory();
  }
}

// As tapeplay -o FILE.wav does it: the frames rendered and written while
// the converter still runs.
void write_soft(benchmark::State& state) {
  for (auto _ : state) {
    render::Tape tape;
    tape.runs.reserve(render::runs_bound(largest_cas));
    auto make = [&](render::RunFeed& feed) {
      render::add_file(tape, largest_cas, "largest", &feed);
    };
    if (play::write_wav_while_made(kPlayed, soft_48k(), tape, make)) {
      state.SkipWithError("write failed");
      break;
    }
  }
}

void in_ms(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(convert)->Apply(in_ms);
BENCHMARK(runs)->Apply(in_ms);
BENCHMARK_CAPTURE(render, soft_48k, soft_48k())->Apply(in_ms);
BENCHMARK_CAPTURE(render, square_44k, render::RenderFormat{})->Apply(in_ms);
BENCHMARK_CAPTURE(render, sine_48k,
                  render::RenderFormat{.rate = 48000, .shape = render::Shape::kSine})
    ->Apply(in_ms);
BENCHMARK(write_soft)->Apply(in_ms);

void prepare() {
  std::string pattern = (fs::temp_directory_path() / "tapeplay-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  work_dir = pattern;
  fs::current_path(work_dir);
  largest_cas = PATTERN_CAS(MAX_TAPE_DATA);
  std::ofstream(kCas, std::ios::binary)
      .write(reinterpret_cast<const char*>(largest_cas.data()),
             static_cast<std::streamsize>(largest_cas.size()));
  if (convert_quietly() != 0) throw std::runtime_error("the converter failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (!INITIALIZE_BENCHMARKS(argc, argv)) return 1;
  int status = 0;
  try {
    prepare();
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tapeplay_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  if (!work_dir.empty()) {
    std::error_code ignored;
    fs::current_path(work_dir.parent_path(), ignored);
    fs::remove_all(work_dir, ignored);
  }
  return status;
}
