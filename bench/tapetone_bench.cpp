// How fast a conversion is, as ratios to references measured in the same run
// on the same directory, so that the figures do not depend on the machine:
//   Floor:       the WAV file's bytes written in one large write, the least
//                that any program producing this file must pay;
//   OnePerPulse: the same pulse sequence written with one write per pulse,
//                the way the samples went to the file before the WAV stream
//                gathered them.
// A third reference tells where the difference between Convert and Floor lies:
//   SectorWrites: the same bytes in writes of one data sector's samples (about
//                39 KB), the size of nearly every write Convert makes, since
//                the WAV stream writes out its buffer before every console
//                line and a line is printed for every sector.
// Convert runs the product's own code (RUN, as main calls it) in-process.
// Every run opens the existing file, empties it, writes and closes it, so all
// pay for the same file-system work apart from the writes themselves.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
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
#include "signal/byte_encoder.h"
#include "signal/wav_stream.h"
#include "format/cas_header.h"
#include "tape/cas_reader.h"
#include "tape/tape_writer.h"

namespace fs = std::filesystem;

namespace {

// The bundled sample's size, about 16 KiB, and the most that fits on tape.
constexpr std::array<std::size_t, 3> DATA_SIZES = {300, 16 * 1024, MAX_TAPE_DATA};
constexpr std::size_t LARGEST = MAX_TAPE_DATA;

constexpr double MAX_OURS_PER_FLOOR = 2.5;
constexpr double MIN_OLD_PER_OURS = 20.0;

// One size under test: its CAS file, the file the product writes, and what
// the product wrote, for the references to reproduce.
struct Sample {
  std::size_t DATA_SIZE = 0;
  std::vector<std::uint8_t> DATA;
  fs::path CAS;
  fs::path OURS;    // written by the product
  fs::path FLOOR;   // written in one write
  fs::path OLD;     // written one pulse per write
  fs::path PIECES;  // written in pieces of SECTOR_SAMPLES
  std::size_t SECTOR_SAMPLES = 0;
  std::string TAPE_NAME;
  std::vector<std::uint8_t> WAV;  // the product's WAV file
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

// A CAS file of type $01 whose data bytes are their index modulo 256; for 300
// bytes it is the bundled sample.
std::vector<std::uint8_t> MAKE_CAS_FILE(std::span<const std::uint8_t> DATA) {
  std::vector<std::uint8_t> cas(CAS_HEADER_SIZE, 0);
  std::size_t total = CAS_HEADER_SIZE + DATA.size();
  cas[0] = CAS_ID;
  cas[2] = static_cast<std::uint8_t>(total / 128);
  cas[3] = static_cast<std::uint8_t>(total / 128 >> 8);
  cas[4] = static_cast<std::uint8_t>(total % 128);
  cas[129] = 0x01;
  cas.insert(cas.end(), DATA.begin(), DATA.end());
  return cas;
}

int OPEN_EMPTIED(const fs::path& P) {
  int fd = ::open(P.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + P.string());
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
  std::string cas = S.CAS.string();
  std::string wav = S.OURS.string();
  std::array<std::string_view, 2> args = {cas, wav};
  return QUIET.RUN_QUIETLY(args);
}

// The same tape, pulse by pulse, each pulse table handed to the file in a
// write of its own. Only the samples are produced: the console log, which the
// product prints as well, costs a few hundred writes of either.
class OnePerPulseWriter {
 public:
  explicit OnePerPulseWriter(const fs::path& P) : fd_(OPEN_EMPTIED(P)) {}
  ~OnePerPulseWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  OnePerPulseWriter(const OnePerPulseWriter&) = delete;
  OnePerPulseWriter& operator=(const OnePerPulseWriter&) = delete;

  void WRITE_TAPE(std::span<const std::uint8_t> DATA, std::uint8_t TYPE, std::string_view NAME) {
    PUT(WAVHEADER);
    samples_ = 0;
    auto size = static_cast<std::uint16_t>(DATA.size());
    std::size_t sectors = (DATA.size() + SECTOR_SIZE - 1) / SECTOR_SIZE;

    // Head block.
    SILENCE_SECOND();
    SILENCE_SECOND();
    LEAD(HEAD_PRE_PULSES);
    PULSE(SYN);
    BLOCK_START();
    BYTE(HEAD_BLOCK);
    BYTE(NON_BUFFERED);
    BYTE(NOT_PROTECTED);
    BYTE(HEAD_SECTORS);
    BYTE(0x00);  // sector number
    BYTE(static_cast<std::uint8_t>(NAME.size() + HEAD_BYTES_BEYOND_NAME));
    BYTE(static_cast<std::uint8_t>(NAME.size()));
    for (char c : NAME)
      BYTE(static_cast<std::uint8_t>(c));
    BYTE(0x00);
    BYTE(TYPE);
    WORD(size);
    BYTE(AUTOSTART);
    for (int i = 0; i < HEAD_FILL_BYTES; ++i)
      BYTE(0x00);
    BYTE(0x00);  // version
    BYTE(END_FLAG_MORE);
    WORD(crc_);
    LEAD(AFTER_PULSES);

    if (sectors > 0) {
      SILENCE_SECOND();
      LEAD(DATA_PRE_PULSES);
      PULSE(SYN);
      BLOCK_START();
      BYTE(DATA_BLOCK);
      BYTE(NON_BUFFERED);
      BYTE(NOT_PROTECTED);
      BYTE(static_cast<std::uint8_t>(sectors));
      // The first sector's CRC goes on over the data block head.
      for (std::size_t s = 1; s <= sectors; ++s) {
        bool last = s == sectors;
        auto in_sector = static_cast<std::uint8_t>(last ? size & 0xFF : 0);
        if (s > 1) crc_ = 0;
        BYTE(static_cast<std::uint8_t>(s));
        BYTE(in_sector);
        std::size_t first = (s - 1) * SECTOR_SIZE;
        std::size_t count = in_sector == 0 ? SECTOR_SIZE : in_sector;
        for (std::size_t i = first; i < first + count; ++i)
          BYTE(DATA[i]);
        BYTE(last ? END_FLAG_LAST : END_FLAG_MORE);
        WORD(crc_);
      }
      LEAD(AFTER_PULSES);
    }
    SILENCE_SECOND();
    SILENCE_SECOND();

    PUT_NUMBER_AT(DATA_SIZE_OFFSET, samples_);
    PUT_NUMBER_AT(RIFF_SIZE_OFFSET, samples_ + RIFF_SIZE_EXTRA);
  }

  std::size_t WRITES() const { return writes_; }

 private:
  static constexpr auto SILENCE_TABLE = [] {
    std::array<std::uint8_t, SILENCE_HALF> table{};
    table.fill(SILENCE);
    return table;
  }();

  void PUT(std::span<const std::uint8_t> TABLE) {
    WRITE_ALL(fd_, TABLE.data(), TABLE.size());
    ++writes_;
  }
  void PULSE(std::span<const std::uint8_t> TABLE) {
    PUT(TABLE);
    samples_ += static_cast<std::uint32_t>(TABLE.size());
  }
  void SILENCE_SECOND() {
    PULSE(SILENCE_TABLE);
    PULSE(SILENCE_TABLE);
  }
  void LEAD(int PULSES) {
    for (int i = 0; i < PULSES; ++i)
      PULSE(PRE);
  }
  void BYTE(std::uint8_t B) {
    for (int i = 0; i < 8; ++i, B = static_cast<std::uint8_t>(B >> 1)) {
      std::uint8_t bit = B & 1;
      PULSE(bit != 0 ? std::span<const std::uint8_t>(BT1) : std::span<const std::uint8_t>(BT0));
      crc_ = CRCCALC(bit, crc_);
    }
  }
  void WORD(std::uint16_t W) {
    BYTE(static_cast<std::uint8_t>(W & 0xFF));
    BYTE(static_cast<std::uint8_t>(W >> 8));
  }
  void BLOCK_START() {
    BYTE(START_BYTE);
    crc_ = 0;
    BYTE(SYNC_BYTE);
  }
  void PUT_NUMBER_AT(std::size_t OFFSET, std::uint32_t V) {
    std::array<std::uint8_t, 4> le = {
        static_cast<std::uint8_t>(V), static_cast<std::uint8_t>(V >> 8),
        static_cast<std::uint8_t>(V >> 16), static_cast<std::uint8_t>(V >> 24)};
    if (::pwrite(fd_, le.data(), le.size(), static_cast<off_t>(OFFSET)) != 4)
      throw std::runtime_error("pwrite failed");
    ++writes_;
  }

  int fd_;
  std::uint32_t samples_ = 0;
  std::uint16_t crc_ = 0;
  std::size_t writes_ = 0;
};

// The product names the tape after the WAV file, less its last four characters.
std::string TAPE_NAME_OF(const fs::path& WAV) {
  std::string name = WAV.string().substr(0, TEXT_MAX);
  name.resize(name.size() > 4 ? name.size() - 4 : 0);
  if (name.size() > MAX_TAPE_NAME) name.resize(MAX_TAPE_NAME);
  return name;
}

std::size_t WRITE_ONE_PER_PULSE(const Sample& S) {
  OnePerPulseWriter writer(S.OLD);
  writer.WRITE_TAPE(S.DATA, 0x01, S.TAPE_NAME);
  return writer.WRITES();
}

// The samples of the first sector's data bytes: 16 for a 1 bit, 22 for a 0.
std::size_t SECTOR_SAMPLES_OF(std::span<const std::uint8_t> DATA) {
  std::size_t samples = 0;
  for (std::uint8_t b : DATA.first(std::min<std::size_t>(DATA.size(), SECTOR_SIZE))) {
    auto ones = static_cast<std::size_t>(std::popcount(b));
    samples += ones * BT1.size() + (8 - ones) * BT0.size();
  }
  return samples;
}

void WRITE_IN_SECTOR_PIECES(const Sample& S) {
  int fd = OPEN_EMPTIED(S.PIECES);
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

// Makes the CAS files, converts each once, and checks that the one-per-pulse
// writer reproduces the product's file byte for byte: it must time the same work.
void PREPARE() {
  std::string pattern = (fs::temp_directory_path() / "tapetone-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  WORK_DIR = pattern;
  QuietStdout quiet;
  for (std::size_t size : DATA_SIZES) {
    Sample s;
    s.DATA_SIZE = size;
    for (std::size_t i = 0; i < size; ++i)
      s.DATA.push_back(static_cast<std::uint8_t>(i % 256));
    std::string stem = std::to_string(size);
    s.CAS = WORK_DIR / (stem + ".cas");
    s.OURS = WORK_DIR / (stem + ".wav");
    s.FLOOR = WORK_DIR / (stem + "-floor.wav");
    s.OLD = WORK_DIR / (stem + "-old.wav");
    s.PIECES = WORK_DIR / (stem + "-pieces.wav");
    s.SECTOR_SAMPLES = SECTOR_SAMPLES_OF(s.DATA);
    s.TAPE_NAME = TAPE_NAME_OF(s.OURS);
    WRITE_WHOLE(s.CAS, MAKE_CAS_FILE(s.DATA));
    if (int status = CONVERT(quiet, s); status != 0)
      throw std::runtime_error("conversion of " + s.CAS.string() + " ended with " +
                               std::to_string(status));
    s.WAV = READ_WHOLE(s.OURS);
    WRITE_ONE_PER_PULSE(s);
    if (READ_WHOLE(s.OLD) != s.WAV)
      throw std::runtime_error("one-per-pulse file differs from the product's: " + s.OLD.string());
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

// The console report, plus the wall time of every run kept for the ratios:
// the runs themselves, or their medians when only aggregates are reported.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& RUNS) override {
    ConsoleReporter::ReportRuns(RUNS);
    for (const Run& run : RUNS) {
      if (run.error_occurred) continue;
      auto& times = run.run_type == Run::RT_Iteration ? runs_ : medians_;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times[run.run_name.function_name + "/" + run.run_name.args].push_back(
          run.GetAdjustedRealTime());
    }
  }

  // The median wall time of NAME on SIZE, or 0 when it did not run.
  double TIME(const std::string& NAME, std::size_t SIZE) const {
    std::string key = NAME + "/" + std::to_string(SIZE);
    for (const auto* times : {&runs_, &medians_}) {
      auto found = times->find(key);
      if (found == times->end()) continue;
      std::vector<double> t = found->second;
      std::sort(t.begin(), t.end());
      return t.size() % 2 == 1 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    }
    return 0;
  }

 private:
  std::map<std::string, std::vector<double>> runs_;
  std::map<std::string, std::vector<double>> medians_;
};

// A ratio of two wall times, or a dash where either did not run.
void PRINT_RATIO(double A, double B, const char* FORMAT) {
  if (A > 0 && B > 0)
    std::printf(FORMAT, A / B);
  else
    std::printf(" %16s", "-");
}

void PRINT_RATIOS(const RatioReporter& R) {
  std::printf("\nWall time ratios, same directory (%s):\n", WORK_DIR.parent_path().c_str());
  std::printf("%10s %10s %16s %16s %16s\n", "data bytes", "WAV bytes", "ours / floor",
              "sectors / floor", "old way / ours");
  bool shown = false;
  for (const auto& [size, s] : SAMPLES) {
    double floor = R.TIME("Floor", size);
    double ours = R.TIME("Convert", size);
    double pieces = R.TIME("SectorWrites", size);
    double old = R.TIME("OnePerPulse", size);
    if (!(floor > 0 && (ours > 0 || pieces > 0)) && !(ours > 0 && old > 0)) continue;
    shown = true;
    std::printf("%10zu %10zu", size, s.WAV.size());
    PRINT_RATIO(ours, floor, " %16.2f");
    PRINT_RATIO(pieces, floor, " %16.2f");
    PRINT_RATIO(old, ours, " %16.1f");
    std::printf("\n");
  }
  if (!shown) {
    std::printf("(none: run Floor with Convert or SectorWrites, or Convert with OnePerPulse)\n");
    return;
  }
  double floor = R.TIME("Floor", LARGEST);
  double ours = R.TIME("Convert", LARGEST);
  double pieces = R.TIME("SectorWrites", LARGEST);
  double old = R.TIME("OnePerPulse", LARGEST);
  if (floor <= 0 && ours <= 0) return;
  std::printf("\nLargest file (%zu data bytes):\n", LARGEST);
  if (floor > 0 && ours > 0)
    std::printf("  ours / floor    = %6.2f  (target at most %.1f: %s)\n", ours / floor,
                MAX_OURS_PER_FLOOR, ours / floor <= MAX_OURS_PER_FLOOR ? "met" : "MISSED");
  if (floor > 0 && pieces > 0)
    std::printf("  sectors / floor = %6.2f  (the same bytes in one write per sector)\n",
                pieces / floor);
  if (old > 0 && ours > 0)
    std::printf("  old way / ours  = %6.1f  (target at least %.0f: %s)\n", old / ours,
                MIN_OLD_PER_OURS, old / ours >= MIN_OLD_PER_OURS ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions in random order, so that a change of load on the
  // machine falls on all benchmarks alike; the ratios use the medians.
  // Flags given on the command line come later and win.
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
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  int status = 0;
  try {
    PREPARE();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PRINT_RATIOS(reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tapetone_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  if (!WORK_DIR.empty()) fs::remove_all(WORK_DIR);
  return status;
}
