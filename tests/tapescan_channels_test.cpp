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

const std::vector<std::uint8_t>& DATA() {
  static const std::vector<std::uint8_t> data = varied_bytes(700, 3);  // three sectors
  return data;
}

// The tape at half of full scale, as captures come.
const Signal& TAPE() {
  static const Signal tape = scaled(tape_recording("STEREO", DATA()), 0.5f);
  return tape;
}

Signal SILENCE() {
  Signal s = TAPE();
  std::fill(s.s.begin(), s.s.end(), 0.0f);
  return s;
}

// Gaussian noise as loud as the tape, from a fixed seed.
Signal NOISE() {
  Signal s = TAPE();
  std::mt19937 random(7);
  std::normal_distribution<float> level(0.0f, 0.2f);
  for (float& x : s.s)
    x = level(random);
  return s;
}

// A click inside SECTOR, too long to be repaired.
Signal CLICK_IN(const Signal& IN, unsigned SECTOR) {
  return clicked(IN, {1, sector_byte(SECTOR, 100), 2}, 40);
}

// 20 ms of silence from data byte INDEX of sector 2 on: a dropout no
// channel reads through alone.
Signal DROPOUT_AT(const Signal& IN, std::size_t INDEX) {
  return clicked(IN, {1, sector_byte(2, INDEX), 0}, 882, 0.0f);
}

Signal INVERTED(const Signal& IN) {
  return scaled(IN, -1.0f);
}

std::vector<std::uint8_t> STEREO(const Signal& LEFT, const Signal& RIGHT) {
  return encode_wav(LEFT, {.channels = 2, .channel = 0, .other = &RIGHT});
}

RunResult TAPESCAN(const std::filesystem::path& DIR, const std::vector<std::string>& ARGS,
                   std::optional<std::string> STDIN = std::nullopt) {
  return run_program(tapescan_exe(), ARGS, {.stdin_text = std::move(STDIN), .cwd = DIR});
}

void EXPECT_RECOVERED(const std::filesystem::path& CAS) {
  const std::vector<std::uint8_t> cas = read_file(CAS);
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + DATA().size()) << CAS;
  EXPECT_TRUE(std::equal(DATA().begin(), DATA().end(), cas.begin() + CAS_HEADER_SIZE)) << CAS;
}

struct StereoCase {
  const char* NAME;
  Signal LEFT, RIGHT;
  // The tape on this channel alone: the report is that of --channel ALONE.
  unsigned ALONE = 0;
  // Else the lines the merged report holds, in order.
  std::vector<std::string> LINES;
};

TEST(TapescanChannels, EveryChannelIsReadAndThoseWithTheTapeMerged) {
  const Signal& tape = TAPE();
  const std::vector<StereoCase> cases = {
      {"on the left, the right silent", tape, SILENCE(), 1, {}},
      {"on the right, the left silent", SILENCE(), tape, 2, {}},
      {"on the right, noise on the left", NOISE(), tape, 2, {}},
      {"on the left, noise on the right", tape, NOISE(), 1, {}},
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
       CLICK_IN(tape, 1),
       CLICK_IN(tape, 3),
       0,
       {"\nMerged from 2 channels\n\nFile 1: \"STEREO\"\n  head block: channel 1\n"
        "    sector 1: channel 2 (channel 1 damaged)\n    sector 2: channel 1\n"
        "    sector 3: channel 1 (channel 2 damaged)\n  intact\n"}},
      {"on both, with opposite polarities",
       tape,
       INVERTED(tape),
       0,
       {"Channel 2, f.wav", "  head block at 1.000 s: speed 100.0 %, inverted polarity\n",
        "\nMerged from 2 channels\n", "    sector 3: channel 1\n  intact\n"}},
      {"on both, each dropping out where the other does not",
       DROPOUT_AT(tape, 20),
       DROPOUT_AT(tape, 150),
       0,
       {"The mix, f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading the mix of channels 1 and 2), ",
        "\nMerged from 2 channels and their mix\n",
        "    sector 2: the mix (channel 1 damaged; channel 2 damaged)\n",
        "\n1 file merged from 2 channels and their mix, 1 intact\n"}},
      {"on both, dropping out so, with opposite polarities",
       DROPOUT_AT(tape, 20),
       INVERTED(DROPOUT_AT(tape, 150)),
       0,
       {"The mix, f.wav: 44100 Hz, 16-bit PCM, 2 channels (reading the mix of channels 1 and 2, "
        "channel 2 inverted), ",
        "    sector 2: the mix (channel 1 damaged; channel 2 damaged)\n",
        "\n1 file merged from 2 channels and their mix, 1 intact\n"}},
  };
  TempDir dir;
  for (const StereoCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    write_file(dir / "f.wav", STEREO(c.LEFT, c.RIGHT));
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = TAPESCAN(dir.path(), {"-o", "out", "--histogram", "every.svg", "f.wav"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_RECOVERED(dir / "out" / "STEREO.cas");
    if (c.ALONE != 0) {
      std::filesystem::remove_all(dir / "out");
      std::filesystem::create_directory(dir / "out");
      RunResult alone = TAPESCAN(dir.path(), {"-o", "out", "--histogram", "alone.svg", "--channel",
                                              std::to_string(c.ALONE), "f.wav"});
      EXPECT_EQ(r.out, alone.out);
      EXPECT_EQ(read_file(dir / "every.svg"), read_file(dir / "alone.svg"));
      continue;
    }
    std::size_t at = 0;
    for (const std::string& line : c.LINES) {
      const std::size_t found = r.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\nnot after " << at << " in\n" << r.out;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

// JSON names the channel each merged part came from ("mix" for the mix),
// and what the mix was made of; the report says it merged channels.
TEST(TapescanChannels, JsonNamesEachSectorsChannel) {
  const Signal& tape = TAPE();
  TempDir dir;
  write_file(dir / "damaged.wav", STEREO(CLICK_IN(tape, 1), CLICK_IN(tape, 3)));
  write_file(dir / "mixed.wav", STEREO(DROPOUT_AT(tape, 20), INVERTED(DROPOUT_AT(tape, 150))));
  const auto sector_channels = [](const nlohmann::json& J) {
    std::vector<nlohmann::json> channels{J["merged"][0]["head"]["channel"]};
    for (const auto& s : J["merged"][0]["sectors"])
      channels.push_back(s["channel"]);
    return channels;
  };
  RunResult damaged = TAPESCAN(dir.path(), {"--json", "damaged.wav"});
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  const nlohmann::json d = nlohmann::json::parse(damaged.out);
  EXPECT_EQ(d["merged_as"], "channels");
  EXPECT_EQ(sector_channels(d), (std::vector<nlohmann::json>{1, 2, 1, 1}));
  EXPECT_EQ(d["takes"].size(), 2u);
  EXPECT_EQ(d["takes"][1]["channel"], 2);

  RunResult mixed = TAPESCAN(dir.path(), {"--json", "mixed.wav"});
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
  write_file(dir / "f.wav", STEREO(SILENCE(), TAPE()));
  RunResult left = TAPESCAN(dir.path(), {"--channel", "1", "f.wav"});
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
  const char* NAME;
  Signal LEFT, RIGHT;
  unsigned FOLLOWED;  // from 1
  int STATUS;
};

TEST(TapescanChannels, PipeFollowsTheChannelWithTheTape) {
  const Signal& tape = TAPE();
  const std::vector<PipeCase> cases = {
      {"noise on the left", NOISE(), tape, 2, 0},
      {"the left too noisy to read", with_noise(tape, 0, 23), tape, 2, 0},
      {"each damaged in another sector", CLICK_IN(tape, 3), CLICK_IN(tape, 1), 1, 1},
      {"the right damaged, the left too noisy", with_noise(tape, 0, 23), CLICK_IN(tape, 1), 2, 1},
  };
  TempDir dir;
  for (const PipeCase& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.NAME) + (json ? ", JSON" : ", text"));
      const std::vector<std::uint8_t> wav = STEREO(c.LEFT, c.RIGHT);
      const std::string bytes(wav.begin(), wav.end());
      std::vector<std::string> args = {"-"};
      if (json) args.insert(args.begin(), "--json");
      RunResult every = TAPESCAN(dir.path(), args, bytes);
      const std::string followed = std::to_string(c.FOLLOWED);
      args.insert(args.begin(), {"--channel", followed});
      RunResult chosen = TAPESCAN(dir.path(), args, bytes);
      EXPECT_EQ(every.status, c.STATUS) << every.out << every.err;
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
  const Signal& tape = TAPE();
  TempDir dir;
  write_file(dir / "right.wav", STEREO(SILENCE(), CLICK_IN(tape, 2)));
  write_file(dir / "mono.wav", encode_wav(CLICK_IN(tape, 1)));
  write_file(dir / "both.wav", STEREO(CLICK_IN(tape, 1), CLICK_IN(tape, 3)));
  write_file(dir / "other.wav", STEREO(tape_recording("OTHER", varied_bytes(300, 9)), SILENCE()));

  std::filesystem::create_directory(dir / "out");
  RunResult takes = TAPESCAN(dir.path(), {"-o", "out", "right.wav", "mono.wav"});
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
  EXPECT_RECOVERED(dir / "out" / "STEREO.cas");

  RunResult apart = TAPESCAN(dir.path(), {"both.wav", "other.wav"});
  EXPECT_EQ(apart.status, 0) << apart.out;
  const std::string both = TAPESCAN(dir.path(), {"both.wav"}).out;
  const std::string other = TAPESCAN(dir.path(), {"other.wav"}).out;
  EXPECT_EQ(apart.out, "Tape 1 of 2: both.wav\n\n" + both + "Tape 1: every file intact\n\n" +
                           "Tape 2 of 2: other.wav\n\n" + other + "Tape 2: every file intact\n\n" +
                           "2 tapes with no file in common, 2 with every file intact\n");
}

}  // namespace

// The page reads the channels from samples pushed as the browser decodes
// them, through EveryChannel: the same readings tapescan keeps of the same
// recording, and their files merged with the same part from the same take.
TEST(TapescanChannels, PushedSamplesReadAsTapescanReadsThem) {
  const Signal& tape = TAPE();
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"on the right", STEREO(SILENCE(), tape)},
      {"on both, each damaged in another sector", STEREO(CLICK_IN(tape, 1), CLICK_IN(tape, 3))},
      {"on both, read from their mix",
       STEREO(DROPOUT_AT(tape, 20), INVERTED(DROPOUT_AT(tape, 150)))},
  };
  TempDir dir;
  for (const auto& [name, wav] : cases) {
    SCOPED_TRACE(name);
    write_file(dir / "f.wav", wav);
    const nlohmann::json cli = nlohmann::json::parse(TAPESCAN(dir.path(), {"--json", "f.wav"}).out);
    // The samples as the page has them: floats, channels interleaved.
    std::unique_ptr<AudioFile> file = AudioFile::from_memory(wav);
    std::vector<float> samples, block(2 * 4096);
    while (std::size_t n = file->read(block))
      samples.insert(samples.end(), block.begin(), block.begin() + static_cast<long>(2 * n));
    ASSERT_EQ(samples.size(), 2 * TAPE().s.size());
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
