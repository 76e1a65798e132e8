// How far each condition of the robustness table can go: the severity
// stepped finer and further than the table does, each degraded file scanned
// in-process as tapescan reads it (through libsndfile), one line per
// condition with the worst severity still read intact. A measurement, not a
// test: run it by hand after a change to the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scan/audio_file.h"
#include "scan/scanner.h"
#include "tests/support/tape_conditions.h"

namespace {

// Samples the recording starts later (--offset).
std::size_t offset = 0;

// FIRST, OFFSET samples later.
const Signal& SOURCE() {
  static const Signal s = LATER(FIRST(), offset);
  return s;
}

struct Sweep {
  std::string NAME;                                       // with the severity's unit
  std::vector<double> SEVERITIES;                         // mildest first
  std::function<std::vector<std::uint8_t>(double)> MAKE;  // the capture's file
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
    auto file = AudioFile::FROM_MEMORY(BYTES);
    ScanResult r = SCAN_SAMPLES(*file);
    return r.FILES.size() == 1 && r.FILES[0].INTACT() && r.FILES[0].CONTENT == FIRST_DATA();
  } catch (const InputError&) {
    return false;
  }
}

std::string SHOWN(double X) {
  std::ostringstream s;
  s << X;
  return s.str();
}

// "NAME: intact to X, first failing Y" and each severity tried, + read, - not.
std::string MEASURED(const Sweep& W) {
  std::string steps;
  std::string worst = "none", failing = "none";
  bool failed = false;
  for (double x : W.SEVERITIES) {
    bool ok = INTACT_BACK(W.MAKE(x));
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
    return [RECIPE](double X) { return AS_16_BIT(RECIPE(SOURCE(), X)); };
  };
  std::vector<Sweep> s = {
      {"wow 0.5 Hz (%)", THEN(STEPS(1, 16, 1), STEPS(18, 30, 2)), wav(WOWED)},
      {"flutter 8 Hz (%)", THEN(STEPS(0.5, 6, 0.5), STEPS(7, 12, 1)), wav(FLUTTERED)},
      {"hum (times the signal)", {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 11, 16}, wav(HUMMING)},
  };
  for (double ms : {10, 30, 50}) {
    s.push_back(
        {"dropouts of " + SHOWN(ms) + " ms every 0.5 s (dB)", STEPS(-10, -60, -10),
         wav([ms](const Signal& IN, double DB) { return DROPPING_OUT(IN, DB, ms / 1000); })});
  }
  s.push_back({"level, 16-bit (dBFS)", STEPS(-40, -80, -5), wav(AT_LEVEL)});
  s.push_back({"high-pass (Hz)", THEN(STEPS(500, 4000, 250), {5000, 6000, 8000}), wav(COUPLED)});
  for (auto [low, high] : {std::pair{300, 5000}, std::pair{500, 3500}}) {
    s.push_back({"channel " + SHOWN(low) + "-" + SHOWN(high) + " Hz, 0.5 % flutter (SNR dB)",
                 THEN({30, 25, 20}, STEPS(15, 3, -1)),
                 wav([low, high](const Signal& IN, double SNR) {
                   return OVER_CHANNEL(IN, low, high, SNR);
                 })});
  }
  s.push_back({"overdriven, offset 0.4 (gain)", {1, 1.5, 2, 3, 4, 6, 8, 12, 16}, wav(OVERDRIVEN)});
  s.push_back({"MP3 (kbit/s)", {128, 112, 96, 80, 64, 56, 48, 40, 32}, [](double K) {
                 return AS_MP3(SOURCE(), static_cast<int>(K));
               }});
  s.push_back({"Ogg Vorbis (quality)", STEPS(6, -1, -1),
               [](double Q) { return AS_VORBIS(SOURCE(), static_cast<int>(Q)); }});
  return s;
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
  SOURCE();  // made once, before the threads share it
  const std::vector<Sweep> sweeps = SWEEPS();
  // --write CONDITION SEVERITY FILE: the capture of one step, to look at.
  if (argc == 5 && std::string_view(argv[1]) == "--write") {
    for (const Sweep& w : sweeps) {
      if (!w.NAME.starts_with(argv[2])) continue;
      auto bytes = w.MAKE(std::stod(argv[3]));
      std::FILE* f = std::fopen(argv[4], "wb");
      if (f == nullptr) return 2;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      return std::fclose(f) == 0 ? 0 : 2;
    }
    std::fprintf(stderr, "no condition %s\n", argv[2]);
    return 2;
  }
  std::vector<std::string> lines(sweeps.size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i; (i = next++) < sweeps.size();) {
      lines[i] = MEASURED(sweeps[i]);
      std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
  };
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back(work);
  pool.clear();
  std::printf("Worst severity at which FIRST (3000 bytes) still comes back intact:\n");
  for (const std::string& line : lines)
    std::printf("%s\n", line.c_str());
  return 0;
}
