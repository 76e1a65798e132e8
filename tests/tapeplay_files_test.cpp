// tapeplay's files through the built program: the converter's samples
// exactly with the defaults, several files and archives as one tape read back
// in order, standard output as a file, tape names, refusals and the command
// line's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format/cas_header.h"
#include "format/tape_layout.h"
#include "signal/wav_stream.h"

#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace tapescan::test;

namespace {

constexpr std::size_t kWavHeader = 44;

RunResult in_dir(const TempDir& dir, const std::string& exe, std::vector<std::string> args) {
  return run_program(exe, args, {.cwd = dir.path()});
}

std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(random());
  return data;
}

std::vector<unsigned char> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> data_of(const std::vector<unsigned char>& cas) {
  return {cas.begin() + CAS_HEADER_SIZE, cas.end()};
}

TEST(TapeplayDefaults, GiveTheConvertersSamplesExactly) {
  TempDir dir;
  std::mt19937 random(2027);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
      {"demo", read_file(BUNDLED_SAMPLE)}};
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  for (std::size_t size : {0u, 1u, 255u, 256u, 257u, 1000u, 4097u, 20000u}) {
    std::string name;
    for (std::size_t n = 1 + random() % 16; n > 0; --n)
      name += letters[random() % letters.size()];
    files.emplace_back(name, make_cas({.data = random_bytes(random, size),
                                       .type = static_cast<std::uint8_t>(random()),
                                       .size_word = static_cast<std::uint16_t>(random()),
                                       .autostart = static_cast<std::uint8_t>(random())}));
  }
  for (const auto& [name, cas] : files) {
    SCOPED_TRACE(name);
    write_file(dir / (name + ".cas"), cas);
    ASSERT_EQ(in_dir(dir, tapetone_exe(), {name + ".cas", name + ".wav"}).status, 0);
    std::vector<unsigned char> converter = read_file(dir / (name + ".wav"));

    RunResult played = in_dir(dir, tapeplay_exe(), {"-o", "x.wav", "--lead", "0", name + ".cas"});
    ASSERT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(played.out, "");
    EXPECT_TRUE(read_file(dir / "x.wav") == converter) << "not the converter's file";

    // With the default lead: one second of the converter's silence first.
    ASSERT_EQ(in_dir(dir, tapeplay_exe(), {"-o", "lead.wav", name + ".cas"}).status, 0);
    std::vector<unsigned char> led = read_file(dir / "lead.wav");
    ASSERT_EQ(led.size(), converter.size() + SAMPLE_RATE);
    EXPECT_TRUE(std::all_of(led.begin() + kWavHeader, led.begin() + kWavHeader + SAMPLE_RATE,
                            [](unsigned char s) { return s == SILENCE; }));
    EXPECT_TRUE(std::equal(converter.begin() + kWavHeader, converter.end(),
                           led.begin() + kWavHeader + SAMPLE_RATE));
  }
}

// Three files as one tape, from the command line, a ZIP and a tar archive:
// the same bytes each way, three intact files in order, and standard output
// the same bytes as a file.
TEST(TapeplayTape, ThreeFilesAndArchivesOfThemReadBackInOrder) {
  TempDir dir;
  std::mt19937 random(3);
  const std::vector<std::string> names = {"FIRST", "second", "THIRD-3"};
  const std::vector<std::size_t> sizes = {300, 1, 700};
  std::vector<std::string> cas_files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(dir / (names[i] + ".cas"), make_cas({.data = random_bytes(random, sizes[i])}));
    cas_files.push_back(names[i] + ".cas");
  }
  ASSERT_TRUE(
      run_tool(dir.path(), "zip", {"-q", "tape.zip", cas_files[0], cas_files[1], cas_files[2]}));
  ASSERT_TRUE(run_tool(dir.path(), "tar",
                       {"-czf", "tape.tar.gz", cas_files[0], cas_files[1], cas_files[2]}));

  std::vector<std::string> args = {"-o", "files.wav", "--gap", "1.5"};
  args.insert(args.end(), cas_files.begin(), cas_files.end());
  RunResult played = in_dir(dir, tapeplay_exe(), args);
  ASSERT_EQ(played.status, 0) << played.err;
  std::vector<unsigned char> tape = read_file(dir / "files.wav");
  for (const char* archive : {"tape.zip", "tape.tar.gz"}) {
    SCOPED_TRACE(archive);
    ASSERT_EQ(in_dir(dir, tapeplay_exe(), {"-o", "archive.wav", "--gap", "1.5", archive}).status,
              0);
    EXPECT_TRUE(read_file(dir / "archive.wav") == tape);
  }
  RunResult to_stdout = in_dir(dir, tapeplay_exe(), {"-o", "-", "--gap", "1.5", "tape.zip"});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_TRUE(bytes_of(to_stdout.out) == tape) << "standard output differs from the file";

  std::filesystem::create_directory(dir / "back");
  RunResult scan = in_dir(dir, tapescan_exe(), {"-o", "back", "files.wav"});
  ASSERT_EQ(scan.status, 0) << scan.out;
  EXPECT_NE(scan.out.find("3 files found, 3 intact"), std::string::npos) << scan.out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at = scan.out.find("\"" + names[i] + "\"", at);
    EXPECT_NE(at, std::string::npos) << names[i] << " not found in order:\n" << scan.out;
    EXPECT_EQ(data_of(read_file(dir / "back" / (names[i] + ".cas"))),
              data_of(read_file(dir / cas_files[i])));
  }
}

// FLAC and AIFF through libsndfile hold the very samples of the WAV file,
// and read back intact; an output that cannot be written is a failure (1).
TEST(TapeplayContainers, FlacAndAiffHoldTheSamplesOfTheWav) {
  TempDir dir;
  write_file(dir / "GAME.cas", make_cas({.data = std::vector<std::uint8_t>(500, 0xA5)}));
  for (const char* bits : {"8", "16"}) {
    SCOPED_TRACE(bits);
    const std::vector<std::string> format = {"--bits", bits, "--rate", "48000", "--shape", "soft"};
    for (const char* out : {"tape.wav", "tape.flac", "tape.aiff"}) {
      std::vector<std::string> args = {"-o", out};
      args.insert(args.end(), format.begin(), format.end());
      args.push_back("GAME.cas");
      RunResult r = in_dir(dir, tapeplay_exe(), args);
      ASSERT_EQ(r.status, 0) << r.err;
      RunResult scan = in_dir(dir, tapescan_exe(), {out});
      EXPECT_NE(scan.out.find("1 file found, 1 intact"), std::string::npos) << out << scan.out;
    }
    // The same samples, as libsndfile reads them back (sox converts).
    for (const char* other : {"tape.flac", "tape.aiff"}) {
      ASSERT_TRUE(run_tool(dir.path(), "sox",
                           {other, "-t", "wav", "-e", "signed", "-b", "16", "back.wav"}));
      ASSERT_TRUE(run_tool(dir.path(), "sox",
                           {"tape.wav", "-t", "wav", "-e", "signed", "-b", "16", "ref.wav"}));
      std::vector<unsigned char> back = read_file(dir / "back.wav");
      std::vector<unsigned char> ref = read_file(dir / "ref.wav");
      ASSERT_GT(ref.size(), kWavHeader);
      // libsndfile pads an 8-bit AIFF of an odd length with one silent sample.
      EXPECT_TRUE(back.size() >= ref.size() && back.size() <= ref.size() + 2 &&
                  std::equal(ref.begin() + kWavHeader, ref.end(), back.begin() + kWavHeader))
          << other << " holds other samples";
    }
  }
  RunResult cannot = in_dir(dir, tapeplay_exe(), {"-o", "no/such/dir/x.wav", "GAME.cas"});
  EXPECT_EQ(cannot.status, 1);
  EXPECT_EQ(cannot.err,
            "tapeplay: no/such/dir/x.wav: cannot be created: No such file or directory\n");
  // A write that fails part way: past the file size limit, or standard
  // output a pipe nobody reads.
  for (const char* out : {"big.wav", "big.flac"}) {
    RunResult limited = run_program(tapeplay_exe(), {"-o", out, "--bits", "16", "GAME.cas"},
                                    {.cwd = dir.path(), .file_size_limit = 100000});
    EXPECT_EQ(limited.status, 1) << out;
    EXPECT_EQ(limited.err.rfind(std::string("tapeplay: ") + out + ": cannot be written", 0), 0u)
        << limited.err;
    EXPECT_EQ(std::count(limited.err.begin(), limited.err.end(), '\n'), 1) << limited.err;
  }
  RunResult gone = run_program(tapeplay_exe(), {"-o", "-", "GAME.cas"},
                               {.stdout_reader_gone = true, .cwd = dir.path()});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "tapeplay: standard output: cannot be written: Broken pipe\n");
}

// Each file the converter would not write whole is refused with one line
// naming it and why, before anything is written; the others still go on
// tape, unless --strict.
struct Refusal {
  std::string what;
  std::vector<std::uint8_t> bytes;
  std::string reason;
};

TEST(TapeplayRefusals, NameTheFileAndTheReasonAndTheOthersStillPlay) {
  TempDir dir;
  std::vector<std::uint8_t> good = make_cas({.data = std::vector<std::uint8_t>(300, 7)});
  write_file(dir / "good.cas", good);
  std::vector<std::uint8_t> too_large =
      make_cas({.data = std::vector<std::uint8_t>(MAX_TAPE_DATA + 1)});
  const std::vector<Refusal> cases = {
      {"wrong-id", make_cas({.data = {1, 2, 3}, .id = 0x12}),
       "not a CAS file: its identification byte is $12, not $11"},
      {"announces-more",
       make_cas({.data = std::vector<std::uint8_t>(100), .total = CAS_HEADER_SIZE + 300}),
       "its header announces 300 data bytes, the file holds 100"},
      {"header-cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 100),
       "its CAS header is cut short: 100 of 144 bytes"},
      {"too-large", too_large, "too large: 65280 data bytes, at most 65279 fit on tape"},
      {"empty", {}, "empty, not a CAS file"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / (c.what + ".cas"), c.bytes);
    RunResult r =
        in_dir(dir, tapeplay_exe(), {"-o", "tape.wav", "--quiet", c.what + ".cas", "good.cas"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tapeplay: " + c.what + ".cas: " + c.reason + "\n");
    RunResult scan = in_dir(dir, tapescan_exe(), {"tape.wav"});
    EXPECT_NE(scan.out.find("1 file found, 1 intact"), std::string::npos) << scan.out;

    std::filesystem::remove(dir / "strict.wav");
    RunResult strict =
        in_dir(dir, tapeplay_exe(), {"-o", "strict.wav", "--strict", "good.cas", c.what + ".cas"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "tapeplay: " + c.what + ".cas: " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "strict.wav")) << "written despite --strict";
  }
  RunResult missing = in_dir(dir, tapeplay_exe(), {"-o", "tape.wav", "nowhere.cas"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tapeplay: nowhere.cas: cannot be opened: No such file or directory\n");
}

// Tape names: the file name without directory and extension, cut to 16 bytes
// without splitting a character; --name for a single file; a name cut or
// outside printable ASCII draws one warning.
TEST(TapeplayNames, FromTheFileNameCutWhole) {
  TempDir dir;
  std::vector<std::uint8_t> cas = make_cas({.data = {1, 2, 3}});
  struct NameCase {
    std::string file;
    std::vector<std::string> extra;
    std::string recorded;
    bool warned;
  };
  const std::vector<NameCase> cases = {
      {"GAME.cas", {}, "GAME", false},
      {"sub/dir.x/ok.name.cas", {}, "ok.name", false},
      {"ABCDEFGHIJKLMNOPQRS.cas", {}, "ABCDEFGHIJKLMNOP", true},
      // Two-byte characters: one not split at the cut, others kept (tapescan
      // shows bytes outside ASCII in hexadecimal).
      {"fifteen-bytes-x\xC3\xA9.cas", {}, "fifteen-bytes-x", true},
      {"J\xC3\xA1t\xC3\xA9k.cas", {}, "J\\xC3\\xA1t\\xC3\\xA9k", true},
      {"GAME.cas", {"--name", "OTHER"}, "OTHER", false},
  };
  std::filesystem::create_directories(dir / "sub/dir.x");
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(dir / c.file, cas);
    std::vector<std::string> args = {"-o", "tape.wav", c.file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = in_dir(dir, tapeplay_exe(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.warned ? 1 : 0) << r.err;
    if (c.warned) {
      EXPECT_EQ(r.err.rfind("tapeplay: warning: ", 0), 0u) << r.err;
    }
    RunResult scan = in_dir(dir, tapescan_exe(), {"tape.wav"});
    EXPECT_NE(scan.out.find("File 1: \"" + c.recorded + "\""), std::string::npos) << scan.out;
  }
}

TEST(TapeplayCommandLine, ErrorsHelpAndVersion) {
  TempDir dir;
  write_file(dir / "a.cas", make_cas({.data = {1}}));
  write_file(dir / "-b.cas", make_cas({.data = {2}}));
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{}, "no CAS file given (try --help)"},
      {{"--rate", "7999", "a.cas"}, "--rate needs a rate from 8000 to 192000 Hz, not '7999'"},
      {{"--bits", "24", "a.cas"}, "--bits needs 8|16|float, not '24'"},
      {{"--shape=round", "a.cas"}, "--shape needs square|soft|sine, not 'round'"},
      {{"--stereo", "middle", "a.cas"}, "--stereo needs both|left|right|opposite, not 'middle'"},
      {{"--level", "3", "a.cas"}, "--level needs dBFS from -60 to 0, not '3'"},
      {{"--gap", "-1", "a.cas"}, "--gap needs seconds from 0 to 3600, not '-1'"},
      {{"--lead"}, "--lead needs a value"},
      {{"--name", "X", "a.cas", "a.cas"}, "--name is for a single file"},
      {{"-", "-"}, "standard input (-) can be read once only"},
      {{"--loud", "a.cas"}, "unknown option '--loud' (try --help)"},
      {{"-o", "x.mp3", "a.cas"},
       "-o x.mp3: the extension names no format written (.wav, .flac, .aiff)"},
      {{"-o", "x.flac", "--bits", "float", "a.cas"},
       "-o x.flac: FLAC holds no float samples: use --bits 8 or 16"},
      {{"--calibrate", "-o", "x.wav", "a.cas"}, "--calibrate plays to the sound card, not with -o"},
  };
  for (const auto& [args, message] : errors) {
    SCOPED_TRACE(message);
    RunResult r = in_dir(dir, tapeplay_exe(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tapeplay: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  RunResult help = in_dir(dir, tapeplay_exe(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tapeplay [options] FILE...\n", 0), 0u);
  RunResult version = in_dir(dir, tapeplay_exe(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tapeplay ", 0), 0u);
  // After --, a name that starts with a dash is a file; - is standard input.
  RunResult dashed = in_dir(dir, tapeplay_exe(), {"-o", "x.wav", "--", "-b.cas"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  std::vector<unsigned char> cas = read_file(dir / "a.cas");
  RunResult piped =
      run_program(tapeplay_exe(), {"-o", "-", "--lead", "0", "--name", "a", "-"},
                  {.stdin_text = std::string(cas.begin(), cas.end()), .cwd = dir.path()});
  EXPECT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(in_dir(dir, tapetone_exe(), {"a.cas", "a.wav"}).status, 0);
  EXPECT_TRUE(bytes_of(piped.out) == read_file(dir / "a.wav")) << "standard input read otherwise";
}

}  // namespace
