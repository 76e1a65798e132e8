// tapeplay's render stage through the built program: with the defaults the
// samples are the converter's own; in every other format the tape reads back
// intact through tapescan and each edge lies at the converter's time of it.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "signal/wav_stream.h"

#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace tapescan::test;

namespace {

constexpr std::size_t kWavHeader = 44;

std::vector<unsigned char> converter_wav(const TempDir& dir, const std::string& cas,
                                         const std::string& name) {
  RunResult r = run_program(tapetone_exe(), {cas, name + ".wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  return read_file(dir / (name + ".wav"));
}

RunResult tapeplay(const TempDir& dir, std::vector<std::string> args) {
  return run_program(tapeplay_exe(), args, {.cwd = dir.path()});
}

// A converter edge: where its level changes, in converter samples, and the levels.
struct Edge {
  std::uint64_t at = 0;
  int from = 0;
  int to = 0;
};

int level_of(unsigned char s) {
  return s == POS_PEAK ? 1 : s == NEG_PEAK ? -1 : 0;
}

std::vector<Edge> converter_edges(const std::vector<unsigned char>& wav, std::uint64_t lead) {
  std::vector<Edge> edges;
  int level = 0;
  for (std::size_t i = kWavHeader; i < wav.size(); ++i) {
    int l = level_of(wav[i]);
    if (l != level) edges.push_back({lead + i - kWavHeader, level, l});
    level = l;
  }
  return edges;
}

// One channel of a rendered file, as libsndfile reads it.
struct Sound {
  std::vector<float> s;
  int rate = 0;
};

Sound read_channel(const std::filesystem::path& path, int channel) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (f == nullptr) return {};
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  Sound out{{}, info.samplerate};
  for (std::size_t i = static_cast<std::size_t>(channel); i < all.size();
       i += static_cast<std::size_t>(info.channels))
    out.s.push_back(all[i]);
  return out;
}

// Where the rendered level changes: the first sample of each new level.
std::vector<double> steps_of(const Sound& sound) {
  std::vector<double> at;
  for (std::size_t k = 1; k < sound.s.size(); ++k)
    if (sound.s[k] != sound.s[k - 1]) at.push_back(static_cast<double>(k));
  return at;
}

// Where the signal crosses zero between a high and a low half, interpolated
// between the samples either side (a sample on zero itself is the crossing).
std::vector<double> crossings_of(const Sound& sound) {
  std::vector<double> at;
  std::size_t last = 0;  // the last sample off zero
  bool any = false;
  for (std::size_t k = 0; k < sound.s.size(); ++k) {
    float v = sound.s[k];
    if (v == 0) continue;
    if (any && (v > 0) != (sound.s[last] > 0) && k - last <= 2) {
      at.push_back(k - last == 2 ? static_cast<double>(last + 1)
                                 : static_cast<double>(last) + sound.s[last] / (sound.s[last] - v));
    }
    last = k;
    any = true;
  }
  return at;
}

struct RenderCase {
  int rate;
  std::string shape;
  bool invert;
  std::string stereo;  // empty: mono
  std::string bits;
  int level;
};

std::string describe(const RenderCase& c) {
  return std::to_string(c.rate) + "_" + c.shape + (c.invert ? "_inverted" : "") + "_" +
         (c.stereo.empty() ? "mono" : c.stereo) + "_" +
         (c.bits == "float" ? "float" : c.bits + "bit") + "_" + std::to_string(-c.level) + "dB";
}

std::string case_name(const testing::TestParamInfo<RenderCase>& info) {
  return describe(info.param);
}

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << describe(c);
}

class RenderTable : public testing::TestWithParam<RenderCase> {};

// Reads the rendered tape back with tapescan and holds every edge against the
// converter's: square within half an output sample, soft and sine within 2 us.
void check_render(const RenderCase& c, const std::string& cas_path,
                  const std::vector<unsigned char>& converter, const TempDir& dir) {
  std::vector<std::string> args = {
      "-o",     "out.wav", "--rate",  std::to_string(c.rate), "--shape", c.shape,
      "--bits", c.bits,    "--level", std::to_string(c.level)};
  if (c.invert) args.push_back("--invert");
  if (!c.stereo.empty()) args.insert(args.end(), {"--stereo", c.stereo});
  args.push_back(cas_path);
  RunResult played = tapeplay(dir, args);
  ASSERT_EQ(played.status, 0) << played.err;

  int channel = c.stereo == "right" ? 1 : 0;
  RunResult scan = run_program(
      tapescan_exe(), {"--channel", std::to_string(channel + 1), "out.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(scan.status, 0) << scan.out;
  EXPECT_NE(scan.out.find("1 file found, 1 intact, 0 blocks with errors"), std::string::npos)
      << scan.out;

  Sound sound = read_channel(dir / "out.wav", channel);
  ASSERT_EQ(sound.rate, c.rate);
  if (!c.stereo.empty() && c.stereo != "both" && c.stereo != "opposite") {
    Sound other = read_channel(dir / "out.wav", 1 - channel);
    EXPECT_EQ(std::count(other.s.begin(), other.s.end(), 0.0f), static_cast<long>(other.s.size()))
        << "the other channel is silent";
  }
  std::vector<Edge> edges = converter_edges(converter, SAMPLE_RATE);
  const double scale = static_cast<double>(c.rate) / SAMPLE_RATE;
  if (c.shape == "square") {
    std::vector<double> steps = steps_of(sound);
    ASSERT_EQ(steps.size(), edges.size());
    double worst = 0;
    for (std::size_t i = 0; i < edges.size(); ++i)
      worst = std::max(worst, std::abs(steps[i] - static_cast<double>(edges[i].at) * scale));
    EXPECT_LE(worst, 0.5 + 1e-9) << "output samples off";
    return;
  }
  std::vector<double> crossings = crossings_of(sound);
  std::vector<double> expected;
  for (const Edge& e : edges)
    if (e.from * e.to < 0) expected.push_back(static_cast<double>(e.at) / SAMPLE_RATE);
  ASSERT_EQ(crossings.size(), expected.size());
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::abs(crossings[i] / c.rate - expected[i]));
  EXPECT_LE(worst * 1e6, 2.0) << "microseconds";
}

TEST_P(RenderTable, ReadsBackIntactWithTheConvertersEdgeTimes) {
  TempDir dir;
  std::vector<unsigned char> converter = converter_wav(dir, BUNDLED_SAMPLE, "demo");
  check_render(GetParam(), BUNDLED_SAMPLE, converter, dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderTable,
                         testing::Values(RenderCase{11025, "square", false, "", "8", -1},
                                         RenderCase{11025, "soft", true, "both", "16", -20},
                                         RenderCase{11025, "sine", false, "opposite", "float", -1},
                                         RenderCase{22050, "square", true, "left", "16", -20},
                                         RenderCase{22050, "soft", false, "right", "float", -1},
                                         RenderCase{22050, "sine", true, "", "8", -1},
                                         RenderCase{44100, "square", false, "opposite", "float",
                                                    -20},
                                         RenderCase{44100, "soft", true, "", "8", -1},
                                         RenderCase{44100, "sine", false, "both", "16", -20},
                                         RenderCase{48000, "square", true, "right", "8", -1},
                                         RenderCase{48000, "soft", false, "left", "16", -20},
                                         RenderCase{48000, "sine", true, "left", "float", -20},
                                         RenderCase{96000, "square", false, "both", "8", -20},
                                         RenderCase{96000, "soft", true, "opposite", "float", -1},
                                         RenderCase{96000, "sine", false, "right", "16", -1},
                                         RenderCase{44100, "soft", false, "", "8", -20},
                                         RenderCase{11025, "sine", false, "", "8", -1}),
                         case_name);

// The largest file that fits on tape, four minutes of it: the last edges are
// where the converter put them, as the first are.
TEST(RenderDrift, NoneOverTheLargestFile) {
  TempDir dir;
  std::mt19937 random(27);
  std::vector<std::uint8_t> data(MAX_TAPE_DATA);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(random());
  write_file(dir / "big.cas", make_cas({.data = data}));
  std::vector<unsigned char> converter = converter_wav(dir, "big.cas", "big");
  for (const RenderCase& c : {RenderCase{48000, "soft", false, "", "16", -1},
                              RenderCase{48000, "soft", false, "", "8", -1},
                              RenderCase{11025, "sine", true, "", "float", -1},
                              RenderCase{22050, "square", false, "", "8", -20}}) {
    SCOPED_TRACE(describe(c));
    check_render(c, "big.cas", converter, dir);
  }
}

// 8-bit mono soft edges are written a whole run at a time; each channel of
// the same signal in stereo, frame by frame: the two must agree byte for byte.
TEST(RenderSoft, MonoIsEachChannelOfBoth) {
  TempDir dir;
  std::mt19937 random(8);
  std::vector<std::uint8_t> data(3000);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(random());
  write_file(dir / "game.cas", make_cas({.data = data}));
  for (const char* rate : {"8000", "22050", "48000", "96000", "192000"}) {
    SCOPED_TRACE(rate);
    std::vector<std::string> common = {"--rate", rate, "--shape", "soft", "--gap", "0.3"};
    std::vector<std::string> mono = common, both = common;
    mono.insert(mono.end(), {"-o", "mono.wav", "game.cas", "game.cas"});
    both.insert(both.end(), {"-o", "both.wav", "--stereo", "both", "game.cas", "game.cas"});
    ASSERT_EQ(tapeplay(dir, mono).status, 0);
    ASSERT_EQ(tapeplay(dir, both).status, 0);
    std::vector<unsigned char> m = read_file(dir / "mono.wav");
    std::vector<unsigned char> b = read_file(dir / "both.wav");
    ASSERT_EQ(b.size() - kWavHeader, 2 * (m.size() - kWavHeader));
    std::size_t differ = 0;
    for (std::size_t i = kWavHeader; i < m.size(); ++i) {
      std::size_t at = kWavHeader + 2 * (i - kWavHeader);
      differ +=
          static_cast<std::size_t>(m[i] != b[at]) + static_cast<std::size_t>(m[i] != b[at + 1]);
    }
    EXPECT_EQ(differ, 0u);
  }
}

}  // namespace
