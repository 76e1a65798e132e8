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
constexpr std::array<std::size_t, 3> DATA_SIZES = {300, 16 * 1024, MAX_TAPE_DATA};

// A run of the product's file handed to one write.
struct Piece {
  std::size_t AT = 0;
  std::size_t SIZE = 0;
};

// One size under test. Files are named after the data size and live in the
// working directory, so the tape name is the size whatever TMPDIR is.
struct Sample {
  std::size_t DATA_SIZE = 0;
  std::string CAS;                 // the input
  std::string OURS;                // written by the product
  std::string FLOOR;               // written in one write
  std::string OLD;                 // written one pulse per write
  std::string SECTORS;             // written in pieces of SECTOR_SAMPLES
  std::size_t SECTOR_SAMPLES = 0;  // the first data sector's samples
  std::vector<std::uint8_t> WAV;   // the product's WAV file
  std::vector<Piece> PULSES;       // WAV cut into its pulses
};

fs::path WORK_DIR;
std::map<std::size_t, Sample> SAMPLES;

std::vector<std::uint8_t> READ_WHOLE(const fs::path& P) {
  std::ifstream in(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WRITE_WHOLE(const fs::path& P, std::span<const std::uint8_t> BYTES) {
  std::ofstream out(P, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(BYTES.data()),
            static_cast<std::streamsize>(BYTES.size()));
  if (!out) throw std::runtime_error("cannot write " + P.string());
}

int OPEN_EMPTIED(const std::string& P) {
  int fd = ::open(P.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + P);
  return fd;
}

void WRITE_ALL(int FD, const std::uint8_t* SRC, std::size_t SIZE) {
  while (SIZE > 0) {
    ssize_t n = ::write(FD, SRC, SIZE);
    if (n <= 0) throw std::runtime_error("write failed");
    SRC += n;
    SIZE -= static_cast<std::size_t>(n);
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

  int RUN_QUIETLY(std::span<const std::string_view> ARGS) {
    ::dup2(null_, STDOUT_FILENO);
    int status = RUN(ARGS);
    ::dup2(saved_, STDOUT_FILENO);
    return status;
  }

 private:
  int saved_;
  int null_;
};

int CONVERT(QuietStdout& QUIET, const Sample& S) {
  std::array<std::string_view, 2> args = {S.CAS, S.OURS};
  return QUIET.RUN_QUIETLY(args);
}

// The product's file cut where it wrote one table after another before its
// samples were gathered: the header, every pulse (its high run and the low run
// after it), and every silence in halves of SILENCE_HALF.
std::vector<Piece> PULSES_OF(std::span<const std::uint8_t> WAV) {
  std::vector<Piece> pieces = {{0, WAV_HEADER_SIZE}};
  auto run_end = [&](std::size_t AT, std::uint8_t LEVEL) {
    while (AT < WAV.size() && WAV[AT] == LEVEL)
      ++AT;
    return AT;
  };
  for (std::size_t at = WAV_HEADER_SIZE; at < WAV.size();) {
    std::size_t end = 0;
    if (WAV[at] == SILENCE) {
      end = std::min(run_end(at, SILENCE), at + SILENCE_HALF);
    } else if (WAV[at] == POS_PEAK) {
      end = run_end(run_end(at, POS_PEAK), NEG_PEAK);
    } else {
      end = run_end(at, WAV[at]);  // never in the product's files: kept as it is
    }
    pieces.push_back({at, end - at});
    at = end;
  }
  return pieces;
}

std::size_t WRITE_ONE_PER_PULSE(const Sample& S) {
  int fd = OPEN_EMPTIED(S.OLD);
  for (const Piece& p : S.PULSES)
    WRITE_ALL(fd, S.WAV.data() + p.AT, p.SIZE);
  ::close(fd);
  return S.PULSES.size();
}

// The samples from the first data sector's number byte to the end of its CRC,
// as the scanner reads them back.
std::size_t FIRST_SECTOR_SAMPLES(std::span<const std::uint8_t> WAV) {
  std::unique_ptr<AudioFile> source = AudioFile::from_memory(WAV);
  ScanResult scan = scan_samples(*source);
  if (scan.files.size() != 1 || !scan.files.front().data)
    throw std::runtime_error("the product's recording does not read back as one file");
  const TapeBlock& data = *scan.files.front().data;
  const SectorInfo& first = data.sectors.at(0);
  std::size_t after = first.offset + SECTOR_FRAME + first.length;
  SamplePos end = after < data.byte_pos.size() ? data.byte_pos[after] : data.end;
  return static_cast<std::size_t>(end - data.byte_pos.at(first.offset));
}

void WRITE_IN_SECTOR_PIECES(const Sample& S) {
  int fd = OPEN_EMPTIED(S.SECTORS);
  WRITE_ALL(fd, S.WAV.data(), WAV_HEADER_SIZE);
  for (std::size_t at = WAV_HEADER_SIZE; at < S.WAV.size(); at += S.SECTOR_SAMPLES)
    WRITE_ALL(fd, S.WAV.data() + at, std::min(S.SECTOR_SAMPLES, S.WAV.size() - at));
  ::close(fd);
}

void WRITE_FLOOR(const Sample& S) {
  int fd = OPEN_EMPTIED(S.FLOOR);
  WRITE_ALL(fd, S.WAV.data(), S.WAV.size());
  ::close(fd);
}

// Makes the CAS files in a fresh working directory, converts each once, and
// checks that the one-per-pulse reference writes the product's file byte for
// byte: it must time the same work.
void PREPARE() {
  std::string pattern = (fs::temp_directory_path() / "tapetone-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  WORK_DIR = pattern;
  fs::current_path(WORK_DIR);
  QuietStdout quiet;
  for (std::size_t size : DATA_SIZES) {
    Sample s;
    s.DATA_SIZE = size;
    std::string stem = std::to_string(size);
    s.CAS = stem + ".cas";
    s.OURS = stem + ".wav";
    s.FLOOR = stem + "-floor.wav";
    s.OLD = stem + "-old.wav";
    s.SECTORS = stem + "-sectors.wav";
    WRITE_WHOLE(s.CAS, PATTERN_CAS(size));
    if (int status = CONVERT(quiet, s); status != 0)
      throw std::runtime_error("conversion of " + s.CAS + " ended with " + std::to_string(status));
    s.WAV = READ_WHOLE(s.OURS);
    s.PULSES = PULSES_OF(s.WAV);
    s.SECTOR_SAMPLES = FIRST_SECTOR_SAMPLES(s.WAV);
    WRITE_ONE_PER_PULSE(s);
    if (READ_WHOLE(s.OLD) != s.WAV)
      throw std::runtime_error("one-per-pulse file differs from the product's: " + s.OLD);
    SAMPLES.emplace(size, std::move(s));
  }
}

const Sample& SAMPLE_OF(const benchmark::State& STATE) {
  return SAMPLES.at(static_cast<std::size_t>(STATE.range(0)));
}

void SET_THROUGHPUT(benchmark::State& STATE, const Sample& S) {
  STATE.SetBytesProcessed(STATE.iterations() * static_cast<std::int64_t>(S.WAV.size()));
  STATE.counters["wav_bytes"] = static_cast<double>(S.WAV.size());
}

void Convert(benchmark::State& STATE) {
  const Sample& s = SAMPLE_OF(STATE);
  QuietStdout quiet;
  for (auto _ : STATE) {
    if (CONVERT(quiet, s) != 0) {
      STATE.SkipWithError("conversion failed");
      break;
    }
  }
  SET_THROUGHPUT(STATE, s);
  // The WAV stream's buffer: the same for every size of recording.
  STATE.counters["buffer_bytes"] = static_cast<double>(OUTFILE.PENDING.size());
}

void Floor(benchmark::State& STATE) {
  const Sample& s = SAMPLE_OF(STATE);
  for (auto _ : STATE)
    WRITE_FLOOR(s);
  SET_THROUGHPUT(STATE, s);
}

void SectorWrites(benchmark::State& STATE) {
  const Sample& s = SAMPLE_OF(STATE);
  for (auto _ : STATE)
    WRITE_IN_SECTOR_PIECES(s);
  SET_THROUGHPUT(STATE, s);
  STATE.counters["write_bytes"] = static_cast<double>(s.SECTOR_SAMPLES);
}

void OnePerPulse(benchmark::State& STATE) {
  const Sample& s = SAMPLE_OF(STATE);
  std::size_t writes = 0;
  for (auto _ : STATE)
    writes = WRITE_ONE_PER_PULSE(s);
  SET_THROUGHPUT(STATE, s);
  STATE.counters["writes"] = static_cast<double>(writes);
}

void SIZES(benchmark::internal::Benchmark* B) {
  for (std::size_t size : DATA_SIZES)
    B->Arg(static_cast<std::int64_t>(size));
  B->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Floor)->Apply(SIZES);
BENCHMARK(SectorWrites)->Apply(SIZES);
BENCHMARK(Convert)->Apply(SIZES);
BENCHMARK(OnePerPulse)->Apply(SIZES);

}  // namespace

int main(int argc, char** argv) {
  if (!INITIALIZE_BENCHMARKS(argc, argv)) return 1;
  int status = 0;
  try {
    PREPARE();
    std::printf("Working directory: %s\n", WORK_DIR.parent_path().c_str());
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tapetone_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  if (!WORK_DIR.empty()) {
    std::error_code ignored;
    fs::current_path(WORK_DIR.parent_path(), ignored);
    fs::remove_all(WORK_DIR, ignored);
  }
  return status;
}
