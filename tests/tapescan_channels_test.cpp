// tapescan on recordings of two channels, no channel chosen: the tape on
// the left, on the right, on both (each damaged elsewhere, with opposite
// polarities, each unreadable alone where their mix reads), beside a silent
// channel or one of noise; from a pipe, and given with other recordings.
// Each case runs tapescan on a real WAV file: a recording with the tape on
// one channel gets, byte for byte, the report --channel gives it; one with
// the tape on both, its channels merged as takes, every file written whole.
// The page's reading of pushed samples keeps the same channels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "format/cas_header.h"
#include "scan/cli/audio_file.h"
#include "scan/merge/channel_takes.h"
#include "scan/merge/take_merge.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> kData = varied_bytes(700, 3);  // three sectors
  return kData;
}

// The tape at half of full scale, as captures come.
const Signal& tape_signal() {
  static const Signal kTape = scaled(tape_recording("STEREO", data()), 0.5f);
  return kTape;
}

Signal silence() {
  Signal s = tape_signal();
  std::fill(s.s.begin(), s.s.end(), 0.0f);
  return s;
}

// Gaussian noise as loud as the tape, from a fixed seed.
Signal noise() {
  Signal s = tape_signal();
  std::mt19937 random(7);
  std::normal_distribution<float> level(0.0f, 0.2f);
  for (float& x : s.s)
    x = level(random);
  return s;
}

// A click inside SECTOR, too long to be repaired.
Signal click_in(const Signal& in, unsigned sector) {
  return clicked(in, {1, sector_byte(sector, 100), 2}, 40);
}

// 20 ms of silence from data byte INDEX of sector 2 on: a dropout no
// channel reads through alone.
Signal dropout_at(const Signal& in, std::size_t index) {
  return clicked(in, {1, sector_byte(2, index), 0}, 882, 0.0f);
}

Signal inverted(const Signal& in) {
  return scaled(in, -1.0f);
}

std::vector<std::uint8_t> stereo(const Signal& left, const Signal& right) {
  return encode_wav(left, {.channels = 2, .channel = 0, .other = &right});
}

RunResult run_tapescan(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       std::optional<std::string> input_text = std::nullopt) {
  return run_program(tapescan_exe(), args, {.stdin_text = std::move(input_text), .cwd = dir});
}

void expect_recovered(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> cas = read_file(path);
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + data().size()) << path;
  EXPECT_TRUE(std::equal(data().begin(), data().end(), cas.begin() + CAS_HEADER_SIZE)) << path;
}

struct StereoCase {
  const char* name;
  Signal left, right;
  // The tape on this channel alone: the report is that of --channel ALONE.
  unsigned alone = 0;
  // Else the lines the merged report holds, in order.
  std::vector<std::string> lines;
};

TEST(TapescanChannels, EveryChannelIsReadAndThoseWithTheTapeMerged) {
  const Signal& tape = tape_signal();
  const std::vector<StereoCase> cases = {
      {"on the left, the right silent", tape, silence(), 1, {}},
      {"on the right, the left silent", silence(), tape, 2, {}},
      {"on the right, noise on the left", noise(), tape, 2, {}},
      {"on the left, noise on the right", tape, noise(), 1, {}},
      {"on the left, the right too noisy to read", tape, with_noise(tape, 0, 23), 1, {}},
      {"on both",
       tape,
       tape,
       0,
       {"Channel 1, f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading channel 1), ",
        "Channel 2, f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading channel 2), ",
        "\nMerged from 2 channels\n\nFile 1: \"STEREO\"\n  head block: channel 1\n"
        "    sector 1: channel 1\n    sector 2: channel 1\n    sector 3: channel 1\n  intact\n",
        "\n1 file merged from 2 channels, 1 intact\n"}},
      {"on both, each damaged in another sector",
       click_in(tape, 1),
       click_in(tape, 3),
       0,
       {"\nMerged from 2 channels\n\nFile 1: \"STEREO\"\n  head block: channel 1\n"
        "    sector 1: channel 2 (channel 1 damaged)\n    sector 2: channel 1\n"
        "    sector 3: channel 1 (channel 2 damaged)\n  intact\n"}},
      {"on both, with opposite polarities",
       tape,
       inverted(tape),
       0,
       {"Channel 2, f.wav", "  head block at 1.000 s: speed 100.0 %, inverted polarity\n",
        "\nMerged from 2 channels\n", "    sector 3: channel 1\n  intact\n"}},
      {"on both, each dropping out where the other does not",
       dropout_at(tape, 20),
       dropout_at(tape, 150),
       0,
       {"The mix, f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading the mix of channels 1 and 2), ",
        "\nMerged from 2 channels and their mix\n",
        "    sector 2: the mix (channel 1 damaged; channel 2 damaged)\n",
        "\n1 file merged from 2 channels and their mix, 1 intact\n"}},
      {"on both, dropping out so, with opposite polarities",
       dropout_at(tape, 20),
       inverted(dropout_at(tape, 150)),
       0,
       {"The mix, f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading the mix of channels 1 and 2, "
        "channel 2 inverted), ",
        "    sector 2: the mix (channel 1 damaged; channel 2 damaged)\n",
        "\n1 file merged from 2 channels and their mix, 1 intact\n"}},
  };
  TempDir dir;
  for (const StereoCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "f.wav", stereo(c.left, c.right));
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = run_tapescan(dir.path(), {"-o", "out", "--histogram", "every.svg", "f.wav"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    expect_recovered(dir / "out" / "STEREO.cas");
    if (c.alone != 0) {
      std::filesystem::remove_all(dir / "out");
      std::filesystem::create_directory(dir / "out");
      RunResult alone = run_tapescan(dir.path(), {"-o", "out", "--histogram", "alone.svg",
                                                  "--channel", std::to_string(c.alone), "f.wav"});
      EXPECT_EQ(r.out, alone.out);
      EXPECT_EQ(read_file(dir / "every.svg"), read_file(dir / "alone.svg"));
      continue;
    }
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = r.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\nnot after " << at << " in\n" << r.out;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

// JSON names the channel each merged part came from ("mix" for the mix),
// and what the mix was made of; the report says it merged channels.
TEST(TapescanChannels, JsonNamesEachSectorsChannel) {
  const Signal& tape = tape_signal();
  TempDir dir;
  write_file(dir / "damaged.wav", stereo(click_in(tape, 1), click_in(tape, 3)));
  write_file(dir / "mixed.wav", stereo(dropout_at(tape, 20), inverted(dropout_at(tape, 150))));
  const auto sector_channels = [](const nlohmann::json& j) {
    std::vector<nlohmann::json> channels{j["merged"][0]["head"]["channel"]};
    for (const auto& s : j["merged"][0]["sectors"])
      channels.push_back(s["channel"]);
    return channels;
  };
  RunResult damaged = run_tapescan(dir.path(), {"--json", "damaged.wav"});
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  const nlohmann::json d = nlohmann::json::parse(damaged.out);
  EXPECT_EQ(d["merged_as"], "channels");
  EXPECT_EQ(sector_channels(d), (std::vector<nlohmann::json>{1, 2, 1, 1}));
  EXPECT_EQ(d["takes"].size(), 2u);
  EXPECT_EQ(d["takes"][1]["channel"], 2);

  RunResult mixed = run_tapescan(dir.path(), {"--json", "mixed.wav"});
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  const nlohmann::json m = nlohmann::json::parse(mixed.out);
  EXPECT_EQ(sector_channels(m), (std::vector<nlohmann::json>{1, 1, "mix", 1}));
  ASSERT_EQ(m["takes"].size(), 3u);
  EXPECT_EQ(m["takes"][2]["channel"], "mix");
  EXPECT_EQ(m["takes"][2]["mix"],
            nlohmann::json::parse(R"({"channels": [1, 2], "inverted": [2]})"));
  EXPECT_EQ(m["files_intact"], 1);
}

// --channel reads that channel only, as it always has: the tape on the
// right, channel 1 finds nothing.
TEST(TapescanChannels, ChosenChannelIsReadAlone) {
  TempDir dir;
  write_file(dir / "f.wav", stereo(silence(), tape_signal()));
  RunResult left = run_tapescan(dir.path(), {"--channel", "1", "f.wav"});
  EXPECT_EQ(left.status, 1);
  EXPECT_TRUE(left.out.starts_with(
      "Recording f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading channel 1), "))
      << left.out;
  EXPECT_TRUE(left.out.ends_with(" s)\n\n0 files found, 0 intact, 0 blocks with errors\n"))
      << left.out;
}

// From a pipe, every channel is read as the input comes; the first to
// close a file intact is followed, and a channel of noise, or one too noisy
// to read the tape whole, shows nothing of itself. Where no channel reads a
// file intact, the one that read the most of it is followed at the end.
struct PipeCase {
  const char* name;
  Signal left, right;
  unsigned followed;  // from 1
  int status;
};

TEST(TapescanChannels, PipeFollowsTheChannelWithTheTape) {
  const Signal& tape = tape_signal();
  const std::vector<PipeCase> cases = {
      {"noise on the left", noise(), tape, 2, 0},
      {"the left too noisy to read", with_noise(tape, 0, 23), tape, 2, 0},
      {"each damaged in another sector", click_in(tape, 3), click_in(tape, 1), 1, 1},
      {"the right damaged, the left too noisy", with_noise(tape, 0, 23), click_in(tape, 1), 2, 1},
  };
  TempDir dir;
  for (const PipeCase& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? ", JSON" : ", text"));
      const std::vector<std::uint8_t> wav = stereo(c.left, c.right);
      const std::string bytes(wav.begin(), wav.end());
      std::vector<std::string> args = {"-"};
      if (json) args.insert(args.begin(), "--json");
      RunResult every = run_tapescan(dir.path(), args, bytes);
      const std::string followed = std::to_string(c.followed);
      args.insert(args.begin(), {"--channel", followed});
      RunResult chosen = run_tapescan(dir.path(), args, bytes);
      EXPECT_EQ(every.status, c.status) << every.out << every.err;
      EXPECT_EQ(every.err, "");
      // The live report is the channel's followed, but for how it begins.
      const std::string head = "Recording -: 44100 Hz, 16-bit PCM, 2 channels";
      std::string expected = chosen.out;
      if (!json)
        expected.replace(0,
                         (head + " (reading channel " + followed + "), read as it comes\n").size(),
                         head + " (reading each), read as it comes\nFollowing channel " + followed +
                             ", which reads the tape\n");
      EXPECT_EQ(every.out, expected);
    }
  }
}

// Recordings given together: each recording's channels are takes of it,
// and of another recording's tape where they share a file with it; two
// recordings that share none are two tapes, each reported as alone.
TEST(TapescanChannels, StereoRecordingsInABatch) {
  const Signal& tape = tape_signal();
  TempDir dir;
  write_file(dir / "right.wav", stereo(silence(), click_in(tape, 2)));
  write_file(dir / "mono.wav", encode_wav(click_in(tape, 1)));
  write_file(dir / "both.wav", stereo(click_in(tape, 1), click_in(tape, 3)));
  write_file(dir / "other.wav", stereo(tape_recording("OTHER", varied_bytes(300, 9)), silence()));

  std::filesystem::create_directory(dir / "out");
  RunResult takes = run_tapescan(dir.path(), {"-o", "out", "right.wav", "mono.wav"});
  EXPECT_EQ(takes.status, 0) << takes.out;
  EXPECT_TRUE(takes.out.starts_with(
      "Take 1, right.wav: 44100 Hz, 16-bit PCM, 2 channels (reading channel 2), "))
      << takes.out;
  EXPECT_NE(takes.out.find("\nTake 2, mono.wav: 44100 Hz, 16-bit PCM, 1 channel, "),
            std::string::npos);
  EXPECT_NE(takes.out.find("    sector 1: take 1 (take 2 damaged)\n"
                           "    sector 2: take 2 (take 1 damaged)\n"),
            std::string::npos)
      << takes.out;
  EXPECT_TRUE(takes.out.ends_with("1 file merged from 2 takes, 1 intact\n"));
  expect_recovered(dir / "out" / "STEREO.cas");

  RunResult apart = run_tapescan(dir.path(), {"both.wav", "other.wav"});
  EXPECT_EQ(apart.status, 0) << apart.out;
  const std::string both = run_tapescan(dir.path(), {"both.wav"}).out;
  const std::string other = run_tapescan(dir.path(), {"other.wav"}).out;
  EXPECT_EQ(apart.out, "Tape 1 of 2: both.wav\n\n" + both + "Tape 1: every file intact\n\n" +
                           "Tape 2 of 2: other.wav\n\n" + other + "Tape 2: every file intact\n\n" +
                           "2 tapes with no file in common, 2 with every file intact\n");
}

}  // namespace

// The page reads the channels from samples pushed as the browser decodes
// them, through EveryChannel: the same readings tapescan keeps of the same
// recording, and their files merged with the same part from the same take.
TEST(TapescanChannels, PushedSamplesReadAsTapescanReadsThem) {
  const Signal& tape = tape_signal();
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"on the right", stereo(silence(), tape)},
      {"on both, each damaged in another sector", stereo(click_in(tape, 1), click_in(tape, 3))},
      {"on both, read from their mix",
       stereo(dropout_at(tape, 20), inverted(dropout_at(tape, 150)))},
  };
  TempDir dir;
  for (const auto& [name, wav] : cases) {
    SCOPED_TRACE(name);
    write_file(dir / "f.wav", wav);
    const nlohmann::json cli =
        nlohmann::json::parse(run_tapescan(dir.path(), {"--json", "f.wav"}).out);
    // The samples as the page has them: floats, channels interleaved.
    std::unique_ptr<AudioFile> file = AudioFile::from_memory(wav);
    std::vector<float> samples, block(2 * 4096);
    while (std::size_t n = file->read(block))
      samples.insert(samples.end(), block.begin(), block.begin() + static_cast<long>(2 * n));
    ASSERT_EQ(samples.size(), 2 * tape_signal().s.size());
    EveryChannel every(file->format(), {});
    do {
      for (std::size_t at = 0; at < samples.size(); at += 2 * 4096)
        every.push(
            std::span(samples).subspan(at, std::min<std::size_t>(2 * 4096, samples.size() - at)));
    } while (every.again());
    std::vector<ChannelReading> readings = every.finish();
    if (!cli.contains("takes")) {
      ASSERT_EQ(readings.size(), 1u);
      EXPECT_EQ(readings[0].channel + 1, cli["channel"]);
      EXPECT_EQ(readings[0].result.files.size(), cli["files"].size());
      continue;
    }
    ASSERT_EQ(readings.size(), cli["takes"].size());
    std::vector<std::vector<TapeFile>> files;
    for (std::size_t t = 0; t < readings.size(); ++t) {
      const ChannelReading& r = readings[t];
      EXPECT_EQ(r.mix.empty() ? nlohmann::json(r.channel + 1) : nlohmann::json("mix"),
                cli["takes"][t]["channel"]);
      files.push_back(r.result.files);
    }
    const std::vector<MergedFile> merged = merge_takes(files);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].intact());
    ASSERT_EQ(merged[0].sectors.size(), cli["merged"][0]["sectors"].size());
    for (std::size_t s = 0; s < merged[0].sectors.size(); ++s)
      EXPECT_EQ(*merged[0].sectors[s].take + 1, cli["merged"][0]["sectors"][s]["take"]) << s;
  }
}
