// How far each condition of the robustness table can go: the severity
// stepped finer and further than the table does, each degraded file scanned
// in-process as tapescan reads it (through libsndfile), one line per
// condition with the worst severity still read intact. A measurement, not a
// test: run it by hand after a change to the decoder.
//
// Near its limit a condition reads at some starts of a capture and not at
// others, so one start says little: --starts N measures each severity on N
// captures, the recording 0 to N - 1 samples later, and counts those read
// intact. --only PREFIX measures only the conditions whose names start
// with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "tests/support/tape_conditions.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Samples the recording starts later (--offset).
std::size_t offset = 0;

struct Sweep {
  std::string NAME;                // with the severity's unit
  std::vector<double> SEVERITIES;  // mildest first
  // The capture's file, of a recording and at a severity.
  std::function<std::vector<std::uint8_t>(const Signal&, double)> MAKE;
};

std::vector<double> STEPS(double FROM, double TO, double STEP) {
  std::vector<double> s;
  int n = static_cast<int>(std::lround((TO - FROM) / STEP));
  for (int i = 0; i <= n; ++i)
    s.push_back(FROM + STEP * i);
  return s;
}

// A, then B.
std::vector<double> THEN(std::vector<double> A, const std::vector<double>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Every file of the recording back exactly: FIRST alone, intact.
bool INTACT_BACK(const std::vector<std::uint8_t>& BYTES) {
  if (BYTES.empty()) return false;
  try {
    auto file = AudioFile::from_memory(BYTES);
    ScanResult r = scan_samples(*file);
    return r.files.size() == 1 && r.files[0].intact() && r.files[0].content == first_data();
  } catch (const ScanError&) {
    return false;
  }
}

std::string SHOWN(double X) {
  std::ostringstream s;
  s << X;
  return s.str();
}

// "NAME: intact to X, first failing Y" and each severity tried, + read, - not.
std::string MEASURED(const Sweep& W, const Signal& SOURCE) {
  std::string steps;
  std::string worst = "none", failing = "none";
  bool failed = false;
  for (double x : W.SEVERITIES) {
    bool ok = INTACT_BACK(W.MAKE(SOURCE, x));
    steps += ' ';
    steps += SHOWN(x);
    steps += ok ? '+' : '-';
    if (ok && !failed) worst = SHOWN(x);
    if (!ok && !failed) {
      failed = true;
      failing = SHOWN(x);
    }
  }
  return W.NAME + ": intact to " + worst + ", first failing " + failing + "  [" + steps + " ]";
}

std::vector<Sweep> SWEEPS() {
  auto wav = [](auto RECIPE) {
    return [RECIPE](const Signal& IN, double X) { return as_16_bit(RECIPE(IN, X)); };
  };
  std::vector<Sweep> s = {
      {"wow 0.5 Hz (%)", THEN(STEPS(1, 16, 1), STEPS(18, 30, 2)), wav(wowed)},
      {"flutter 8 Hz (%)", THEN(STEPS(0.5, 6, 0.5), STEPS(7, 16, 1)), wav(fluttered)},
      {"hum (times the signal)",
       {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 11, 16, 24, 32, 48, 64, 96, 128, 192, 256},
       wav(humming)},
  };
  for (double ms : {10, 30, 50}) {
    s.push_back(
        {"dropouts of " + SHOWN(ms) + " ms every 0.5 s (dB)", STEPS(-10, -70, -10),
         wav([ms](const Signal& IN, double DB) { return dropping_out(IN, DB, ms / 1000); })});
  }
  s.push_back({"level, 16-bit (dBFS)", STEPS(-40, -80, -5), wav(at_level)});
  s.push_back({"high-pass (Hz)", THEN(STEPS(500, 4000, 250), {5000, 6000, 8000}), wav(coupled)});
  for (auto [low, high] : {std::pair{300, 5000}, std::pair{500, 3500}}) {
    s.push_back({"channel " + SHOWN(low) + "-" + SHOWN(high) + " Hz, 0.5 % flutter (SNR dB)",
                 THEN({30, 25, 20}, STEPS(15, 3, -1)),
                 wav([low, high](const Signal& IN, double SNR) {
                   return over_channel(IN, low, high, SNR);
                 })});
  }
  s.push_back({"overdriven, offset 0.4 (gain)", {1, 1.5, 2, 3, 4, 6, 8, 12, 16}, wav(overdriven)});
  s.push_back({"MP3 (kbit/s)",
               {128, 112, 96, 80, 64, 56, 48, 40, 32},
               [](const Signal& IN, double K) { return as_m_p3(IN, static_cast<int>(K)); }});
  s.push_back({"Ogg Vorbis (quality)", STEPS(6, -1, -1),
               [](const Signal& IN, double Q) { return as_vorbis(IN, static_cast<int>(Q)); }});
  return s;
}

// "NAME: intact at every start to X, at half or more to Y" and each
// severity tried, with the number of STARTS read intact at it.
std::string COUNTED(const Sweep& W, std::span<const std::size_t> INTACT, std::size_t STARTS) {
  std::string steps;
  std::string every = "none", most = "none";
  bool short_of_every = false;
  for (std::size_t i = 0; i < W.SEVERITIES.size(); ++i) {
    steps += ' ' + SHOWN(W.SEVERITIES[i]) + ':' + std::to_string(INTACT[i]);
    short_of_every |= INTACT[i] != STARTS;
    if (!short_of_every) every = SHOWN(W.SEVERITIES[i]);
    if (2 * INTACT[i] >= STARTS) most = SHOWN(W.SEVERITIES[i]);
  }
  return W.NAME + ": intact at every start to " + every + ", at half or more to " + most + "  [" +
         steps + " ]";
}

// Runs WORK(I) for I from 0 short of N, on every core.
void ON_EVERY_CORE(std::size_t N, const std::function<void(std::size_t)>& WORK) {
  std::atomic<std::size_t> next = 0;
  unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < N;)
        WORK(i);
    });
}

}  // namespace

int main(int argc, char** argv) {
  // Failures of the helpers (a tool missing, the converter failing) print.
  testing::InitGoogleTest(&argc, argv);
  // --offset N first: the recording N samples later.
  if (argc >= 3 && std::string_view(argv[1]) == "--offset") {
    offset = static_cast<std::size_t>(std::stoul(argv[2]));
    argc -= 2;
    argv += 2;
  }
  // --only PREFIX next: only the conditions whose names start with it.
  std::string only;
  if (argc >= 3 && std::string_view(argv[1]) == "--only") {
    only = argv[2];
    argc -= 2;
    argv += 2;
  }
  const Signal source = later(first(), offset);
  std::vector<Sweep> sweeps = SWEEPS();
  std::erase_if(sweeps, [&](const Sweep& w) { return !w.NAME.starts_with(only); });
  // --write CONDITION SEVERITY FILE: the capture of one step, to look at.
  if (argc == 5 && std::string_view(argv[1]) == "--write") {
    for (const Sweep& w : sweeps) {
      if (!w.NAME.starts_with(argv[2])) continue;
      auto bytes = w.MAKE(source, std::stod(argv[3]));
      std::FILE* f = std::fopen(argv[4], "wb");
      if (f == nullptr) return 2;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      return std::fclose(f) == 0 ? 0 : 2;
    }
    std::fprintf(stderr, "no condition %s\n", argv[2]);
    return 2;
  }
  // --starts N: each severity at N starts.
  if (argc == 3 && std::string_view(argv[1]) == "--starts") {
    const auto starts = static_cast<std::size_t>(std::stoul(argv[2]));
    std::vector<Signal> sources;
    for (std::size_t k = 0; k < starts; ++k)
      sources.push_back(later(source, k));
    std::vector<std::vector<std::atomic<std::size_t>>> intact;
    for (const Sweep& w : sweeps)
      intact.emplace_back(w.SEVERITIES.size());
    ON_EVERY_CORE(sweeps.size() * starts, [&](std::size_t I) {
      const Sweep& w = sweeps[I / starts];
      for (std::size_t i = 0; i < w.SEVERITIES.size(); ++i)
        if (INTACT_BACK(w.MAKE(sources[I % starts], w.SEVERITIES[i]))) ++intact[I / starts][i];
    });
    std::printf("Starts of %zu at which FIRST (3000 bytes) comes back intact:\n", starts);
    for (std::size_t c = 0; c < sweeps.size(); ++c) {
      std::vector<std::size_t> counts(intact[c].begin(), intact[c].end());
      std::printf("%s\n", COUNTED(sweeps[c], counts, starts).c_str());
    }
    return 0;
  }
  std::vector<std::string> lines(sweeps.size());
  ON_EVERY_CORE(sweeps.size(), [&](std::size_t I) {
    lines[I] = MEASURED(sweeps[I], source);
    std::fprintf(stderr, "%s\n", lines[I].c_str());
  });
  std::printf("Worst severity at which FIRST (3000 bytes) still comes back intact:\n");
  for (const std::string& line : lines)
    std::printf("%s\n", line.c_str());
  return 0;
}
