// How fast a conversion is, against references timed in the same run on the
// same directory, so that the figures compare ways of writing, not machines:
//   Floor:        the WAV file's bytes written in one large write, the least
//                 that any program producing this file must pay;
//   SectorWrites: the same bytes in writes of one data sector's samples
//                 (about 39 KB), the size of nearly every write Convert makes,
//                 since the WAV stream writes out its buffer before every
//                 console line and a line is printed for every sector;
//   OnePerPulse:  the same bytes with one write per pulse, the way the
//                 samples went to the file before the WAV stream gathered
//                 them. The pieces are cut from the product's own file (each
//                 run of high samples with the low run after it, silences in
//                 halves), so the reference writes that very file by
//                 construction; it is still compared before anything is timed.
// Convert runs the product's own code (RUN, as main calls it) in-process.
// Every run opens the existing file, empties it, writes and closes it, so all
// pay for the same file-system work apart from the writes themselves.
//
// The benchmark prints figures only: its exit status says whether it could
// prepare and run, never whether a figure met a target. Google Benchmark's
// own repetitions give the medians; the README compares them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_sequence.h"
#include "base/run_state.h"
#include "bench/benchmark_flags.h"
#include "bench/pattern_cas.h"
#include "format/tape_layout.h"
#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "signal/wav_stream.h"

using namespace tapescan;

namespace fs = std::filesystem;

namespace {

// The bundled sample's size, about 16 KiB, and the most that fits on tape.
constexpr std::array<std::size_t, 3> kDataSizes = {300, 16 * 1024, MAX_TAPE_DATA};

// A run of the product's file handed to one write.
struct Piece {
  std::size_t at = 0;
  std::size_t size = 0;
};

// One size under test. Files are named after the data size and live in the
// working directory, so the tape name is the size whatever TMPDIR is.
struct Sample {
  std::size_t data_size = 0;
  std::string cas;                 // the input
  std::string ours;                // written by the product
  std::string floor;               // written in one write
  std::string old;                 // written one pulse per write
  std::string sectors;             // written in pieces of SECTOR_SAMPLES
  std::size_t sector_samples = 0;  // the first data sector's samples
  std::vector<std::uint8_t> wav;   // the product's WAV file
  std::vector<Piece> pulses;       // WAV cut into its pulses
};

fs::path work_dir;
std::map<std::size_t, Sample> samples;

std::vector<std::uint8_t> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

int open_emptied(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + p);
  return fd;
}

void write_all(int fd, const std::uint8_t* src, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, src, size);
    if (n <= 0) throw std::runtime_error("write failed");
    src += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The console log goes to /dev/null while the product runs; RUN closes its
// standard output at the end, so it is put back after every run.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)), null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    if (saved_ < 0 || null_ < 0) throw std::runtime_error("cannot redirect standard output");
    std::cout.flush();
    std::fflush(stdout);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(null_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

  int run_quietly(std::span<const std::string_view> args) {
    ::dup2(null_, STDOUT_FILENO);
    int status = RUN(args);
    ::dup2(saved_, STDOUT_FILENO);
    return status;
  }

 private:
  int saved_;
  int null_;
};

int convert(QuietStdout& quiet, const Sample& s) {
  std::array<std::string_view, 2> args = {s.cas, s.ours};
  return quiet.run_quietly(args);
}

// The product's file cut where it wrote one table after another before its
// samples were gathered: the header, every pulse (its high run and the low run
// after it), and every silence in halves of SILENCE_HALF.
std::vector<Piece> pulses_of(std::span<const std::uint8_t> wav) {
  std::vector<Piece> pieces = {{0, WAV_HEADER_SIZE}};
  auto run_end = [&](std::size_t at, std::uint8_t level) {
    while (at < wav.size() && wav[at] == level)
      ++at;
    return at;
  };
  for (std::size_t at = WAV_HEADER_SIZE; at < wav.size();) {
    std::size_t end = 0;
    if (wav[at] == SILENCE) {
      end = std::min(run_end(at, SILENCE), at + SILENCE_HALF);
    } else if (wav[at] == POS_PEAK) {
      end = run_end(run_end(at, POS_PEAK), NEG_PEAK);
    } else {
      end = run_end(at, wav[at]);  // never in the product's files: kept as it is
    }
    pieces.push_back({at, end - at});
    at = end;
  }
  return pieces;
}

std::size_t write_one_per_pulse(const Sample& s) {
  int fd = open_emptied(s.old);
  for (const Piece& p : s.pulses)
    write_all(fd, s.wav.data() + p.at, p.size);
  ::close(fd);
  return s.pulses.size();
}

// The samples from the first data sector's number byte to the end of its CRC,
// as the scanner reads them back.
std::size_t first_sector_samples(std::span<const std::uint8_t> wav) {
  std::unique_ptr<AudioFile> source = AudioFile::from_memory(wav);
  ScanResult scan = scan_samples(*source);
  if (scan.files.size() != 1 || !scan.files.front().data)
    throw std::runtime_error("the product's recording does not read back as one file");
  const TapeBlock& data = *scan.files.front().data;
  const SectorInfo& first = data.sectors.at(0);
  std::size_t after = first.offset + SECTOR_FRAME + first.length;
  SamplePos end = after < data.byte_pos.size() ? data.byte_pos[after] : data.end;
  return static_cast<std::size_t>(end - data.byte_pos.at(first.offset));
}

void write_in_sector_pieces(const Sample& s) {
  int fd = open_emptied(s.sectors);
  write_all(fd, s.wav.data(), WAV_HEADER_SIZE);
  for (std::size_t at = WAV_HEADER_SIZE; at < s.wav.size(); at += s.sector_samples)
    write_all(fd, s.wav.data() + at, std::min(s.sector_samples, s.wav.size() - at));
  ::close(fd);
}

void write_floor(const Sample& s) {
  int fd = open_emptied(s.floor);
  write_all(fd, s.wav.data(), s.wav.size());
  ::close(fd);
}

// Makes the CAS files in a fresh working directory, converts each once, and
// checks that the one-per-pulse reference writes the product's file byte for
// byte: it must time the same work.
void prepare() {
  std::string pattern = (fs::temp_directory_path() / "tapetone-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  work_dir = pattern;
  fs::current_path(work_dir);
  QuietStdout quiet;
  for (std::size_t size : kDataSizes) {
    Sample s;
    s.data_size = size;
    std::string stem = std::to_string(size);
    s.cas = stem + ".cas";
    s.ours = stem + ".wav";
    s.floor = stem + "-floor.wav";
    s.old = stem + "-old.wav";
    s.sectors = stem + "-sectors.wav";
    write_whole(s.cas, PATTERN_CAS(size));
    if (int status = convert(quiet, s); status != 0)
      throw std::runtime_error("conversion of " + s.cas + " ended with " + std::to_string(status));
    s.wav = read_whole(s.ours);
    s.pulses = pulses_of(s.wav);
    s.sector_samples = first_sector_samples(s.wav);
    write_one_per_pulse(s);
    if (read_whole(s.old) != s.wav)
      throw std::runtime_error("one-per-pulse file differs from the product's: " + s.old);
    samples.emplace(size, std::move(s));
  }
}

const Sample& sample_of(const benchmark::State& state) {
  return samples.at(static_cast<std::size_t>(state.range(0)));
}

void set_throughput(benchmark::State& state, const Sample& s) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.wav.size()));
  state.counters["wav_bytes"] = static_cast<double>(s.wav.size());
}

void convert(benchmark::State& state) {
  const Sample& s = sample_of(state);
  QuietStdout quiet;
  for (auto _ : state) {
    if (convert(quiet, s) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  set_throughput(state, s);
  // The WAV stream's buffer: the same for every size of recording.
  state.counters["buffer_bytes"] = static_cast<double>(OUTFILE.PENDING.size());
}

void floor(benchmark::State& state) {
  const Sample& s = sample_of(state);
  for (auto _ : state)
    write_floor(s);
  set_throughput(state, s);
}

void sector_writes(benchmark::State& state) {
  const Sample& s = sample_of(state);
  for (auto _ : state)
    write_in_sector_pieces(s);
  set_throughput(state, s);
  state.counters["write_bytes"] = static_cast<double>(s.sector_samples);
}

void one_per_pulse(benchmark::State& state) {
  const Sample& s = sample_of(state);
  std::size_t writes = 0;
  for (auto _ : state)
    writes = write_one_per_pulse(s);
  set_throughput(state, s);
  state.counters["writes"] = static_cast<double>(writes);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::size_t size : kDataSizes)
    b->Arg(static_cast<std::int64_t>(size));
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(floor)->Apply(sizes);
BENCHMARK(sector_writes)->Apply(sizes);
BENCHMARK(convert)->Apply(sizes);
BENCHMARK(one_per_pulse)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  if (!INITIALIZE_BENCHMARKS(argc, argv)) return 1;
  int status = 0;
  try {
    prepare();
    std::printf("Working directory: %s\n", work_dir.parent_path().c_str());
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tapetone_bench: %s\n", e.what());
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
