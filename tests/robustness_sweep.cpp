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
  std::string name;                // with the severity's unit
  std::vector<double> severities;  // mildest first
  // The capture's file, of a recording and at a severity.
  std::function<std::vector<std::uint8_t>(const Signal&, double)> make;
};

std::vector<double> steps(double from, double to, double step) {
  std::vector<double> s;
  int n = static_cast<int>(std::lround((to - from) / step));
  for (int i = 0; i <= n; ++i)
    s.push_back(from + step * i);
  return s;
}

// A, then B.
std::vector<double> then(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every file of the recording back exactly: FIRST alone, intact.
bool intact_back(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return false;
  try {
    auto file = AudioFile::from_memory(bytes);
    ScanResult r = scan_samples(*file);
    return r.files.size() == 1 && r.files[0].intact() && r.files[0].content == first_data();
  } catch (const ScanError&) {
    return false;
  }
}

std::string shown(double x) {
  std::ostringstream s;
  s << x;
  return s.str();
}

// "NAME: intact to X, first failing Y" and each severity tried, + read, - not.
std::string measured(const Sweep& w, const Signal& source) {
  std::string steps;
  std::string worst = "none", failing = "none";
  bool failed = false;
  for (double x : w.severities) {
    bool ok = intact_back(w.make(source, x));
    steps += ' ';
    steps += shown(x);
    steps += ok ? '+' : '-';
    if (ok && !failed) worst = shown(x);
    if (!ok && !failed) {
      failed = true;
      failing = shown(x);
    }
  }
  return w.name + ": intact to " + worst + ", first failing " + failing + "  [" + steps + " ]";
}

std::vector<Sweep> all_sweeps() {
  auto wav = [](auto recipe) {
    return [recipe](const Signal& in, double x) { return as_16_bit(recipe(in, x)); };
  };
  std::vector<Sweep> s = {
      {"wow 0.5 Hz (%)", then(steps(1, 16, 1), steps(18, 30, 2)), wav(wowed)},
      {"flutter 8 Hz (%)", then(steps(0.5, 6, 0.5), steps(7, 16, 1)), wav(fluttered)},
      {"hum (times the signal)",
       {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 11, 16, 24, 32, 48, 64, 96, 128, 192, 256},
       wav(humming)},
  };
  for (double ms : {10, 30, 50}) {
    s.push_back(
        {"dropouts of " + shown(ms) + " ms every 0.5 s (dB)", steps(-10, -70, -10),
         wav([ms](const Signal& in, double db) { return dropping_out(in, db, ms / 1000); })});
  }
  s.push_back({"level, 16-bit (dBFS)", steps(-40, -80, -5), wav(at_level)});
  s.push_back({"high-pass (Hz)", then(steps(500, 4000, 250), {5000, 6000, 8000}), wav(coupled)});
  for (auto [low, high] : {std::pair{300, 5000}, std::pair{500, 3500}}) {
    s.push_back({"channel " + shown(low) + "-" + shown(high) + " Hz, 0.5 % flutter (SNR dB)",
                 then({30, 25, 20}, steps(15, 3, -1)),
                 wav([low, high](const Signal& in, double snr) {
                   return over_channel(in, low, high, snr);
                 })});
  }
  s.push_back({"overdriven, offset 0.4 (gain)", {1, 1.5, 2, 3, 4, 6, 8, 12, 16}, wav(overdriven)});
  s.push_back({"MP3 (kbit/s)",
               {128, 112, 96, 80, 64, 56, 48, 40, 32},
               [](const Signal& in, double k) { return as_m_p3(in, static_cast<int>(k)); }});
  s.push_back({"Ogg Vorbis (quality)", steps(6, -1, -1),
               [](const Signal& in, double q) { return as_vorbis(in, static_cast<int>(q)); }});
  return s;
}

// "NAME: intact at every start to X, at half or more to Y" and each
// severity tried, with the number of STARTS read intact at it.
std::string counted(const Sweep& w, std::span<const std::size_t> intact, std::size_t starts) {
  std::string steps;
  std::string every = "none", most = "none";
  bool short_of_every = false;
  for (std::size_t i = 0; i < w.severities.size(); ++i) {
    steps += ' ' + shown(w.severities[i]) + ':' + std::to_string(intact[i]);
    short_of_every |= intact[i] != starts;
    if (!short_of_every) every = shown(w.severities[i]);
    if (2 * intact[i] >= starts) most = shown(w.severities[i]);
  }
  return w.name + ": intact at every start to " + every + ", at half or more to " + most + "  [" +
         steps + " ]";
}

// Runs WORK(I) for I from 0 short of N, on every core.
void on_every_core(std::size_t n, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next = 0;
  unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;)
        work(i);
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
  std::vector<Sweep> sweeps = all_sweeps();
  std::erase_if(sweeps, [&](const Sweep& w) { return !w.name.starts_with(only); });
  // --write CONDITION SEVERITY FILE: the capture of one step, to look at.
  if (argc == 5 && std::string_view(argv[1]) == "--write") {
    for (const Sweep& w : sweeps) {
      if (!w.name.starts_with(argv[2])) continue;
      auto bytes = w.make(source, std::stod(argv[3]));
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
      intact.emplace_back(w.severities.size());
    on_every_core(sweeps.size() * starts, [&](std::size_t job) {
      const Sweep& w = sweeps[job / starts];
      for (std::size_t i = 0; i < w.severities.size(); ++i)
        if (intact_back(w.make(sources[job % starts], w.severities[i]))) ++intact[job / starts][i];
    });
    std::printf("Starts of %zu at which FIRST (3000 bytes) comes back intact:\n", starts);
    for (std::size_t c = 0; c < sweeps.size(); ++c) {
      std::vector<std::size_t> counts(intact[c].begin(), intact[c].end());
      std::printf("%s\n", counted(sweeps[c], counts, starts).c_str());
    }
    return 0;
  }
  std::vector<std::string> lines(sweeps.size());
  on_every_core(sweeps.size(), [&](std::size_t i) {
    lines[i] = measured(sweeps[i], source);
    std::fprintf(stderr, "%s\n", lines[i].c_str());
  });
  std::printf("Worst severity at which FIRST (3000 bytes) still comes back intact:\n");
  for (const std::string& line : lines)
    std::printf("%s\n", line.c_str());
  return 0;
}
