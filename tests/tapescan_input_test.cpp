// What tapescan reads: every sample format, container and encoding of the
// same converter recording (made here with sox and the encoders), standard
// input and pipes, containers whose header promises more than there is, and
// headers announcing many channels, all in bounded memory; files it cannot
// read are one-line errors, status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "scan/cli/audio_file.h"
#include "scan/tape/tape_parser.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/tape_decoder.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Peak resident memory every run must stay below, whatever the input. Not
// held to under the sanitizers, whose shadow memory is counted too.
constexpr long kRssBoundKib = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeasured = false;
#else
constexpr bool kRssMeasured = true;
#endif

// A run of tapescan, its memory held to the bound.
RunResult scan(const std::filesystem::path& dir, const std::vector<std::string>& args,
               std::optional<std::string> input_text = std::nullopt) {
  RunResult r =
      run_program(tapescan_exe(), args,
                  {.stdin_text = std::move(input_text), .cwd = dir, .peak_rss = kRssMeasured});
  if (kRssMeasured) {
    EXPECT_GT(r.peak_rss_kib, 0) << "peak RSS not measured";
    EXPECT_LT(r.peak_rss_kib, kRssBoundKib) << "peak RSS, KiB";
  }
  return r;
}

std::string text_of(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// The data of the file on the recordings below: three sectors, the last short.
std::vector<std::uint8_t> tape_data() {
  return index_bytes(600);
}

// The converter's recording of TAPE_DATA() as DIR/tape.wav, tape name TAPE.
void write_recording(const std::filesystem::path& dir) {
  write_file(dir / "in.cas", make_cas({.data = tape_data()}));
  RunResult r = run_program(tapetone_exe(), {"in.cas", "TAPE.wav"}, {.cwd = dir});
  ASSERT_EQ(r.status, 0) << r.err;
  std::filesystem::rename(dir / "TAPE.wav", dir / "tape.wav");
}

// The CAS file written holds TAPE_DATA() exactly.
void expect_recovered(const std::filesystem::path& path, const std::string& what) {
  auto cas = read_file(path);
  auto data = tape_data();
  ASSERT_EQ(cas.size(), 144 + data.size()) << what;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + 144)) << what;
}

// An RF64 file of the samples of a canonical 44-byte-header WAV file: the
// sizes in a ds64 chunk, $FFFFFFFF in the 32-bit fields.
std::vector<std::uint8_t> r_f64_of(const std::vector<std::uint8_t>& wav) {
  std::vector<std::uint8_t> fmt(wav.begin() + 12, wav.begin() + 36);
  std::uint64_t data = wav.size() - 44;
  std::uint64_t riff = 4 + (8 + 28) + fmt.size() + 8 + data;
  std::uint16_t block = l_e16(wav, 32);
  std::vector<std::uint8_t> out;
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  auto u64 = [&](std::uint64_t v) {
    append_le(out, static_cast<std::uint32_t>(v), 4);
    append_le(out, static_cast<std::uint32_t>(v >> 32), 4);
  };
  tag("RF64");
  append_le(out, 0xFFFFFFFF, 4);
  tag("WAVE");
  tag("ds64");
  append_le(out, 28, 4);
  u64(riff);
  u64(data);
  u64(data / block);
  append_le(out, 0, 4);  // no table
  out.insert(out.end(), fmt.begin(), fmt.end());
  tag("data");
  append_le(out, 0xFFFFFFFF, 4);
  out.insert(out.end(), wav.begin() + 44, wav.end());
  return out;
}

struct ContainerCase {
  const char* name;
  std::string file;
  std::function<void(const std::filesystem::path&)> make;  // DIR/FILE from DIR/tape.wav
  std::string shown;                                       // the report's first line has it
};

void sox(const std::filesystem::path& d, std::vector<std::string> args) {
  // Half of full scale, as captures come, and no clipping in resampling.
  args.insert(args.begin(), {"-v", "0.5", "tape.wav"});
  run_tool(d, "sox", args);
}

TEST(TapescanInput, EveryContainerAndEncodingReads) {
  const std::vector<ContainerCase> cases = {
      {"converter's own WAV", "tape.wav", [](auto&) {}, "44100 Hz, 8-bit PCM, 1 channel"},
      {"16-bit WAV", "s16.wav",
       [](auto& d) {
         sox(d, {"-b", "16", "s16.wav"});
       },
       "16-bit PCM"},
      {"24-bit WAVE_FORMAT_EXTENSIBLE", "ext.wav",
       [](auto& d) {
         sox(d, {"-b", "24", "-t", "wav", "ext.wav"});
       },
       "24-bit PCM"},
      {"float WAV", "float.wav",
       [](auto& d) {
         sox(d, {"-e", "floating-point", "-b", "32", "float.wav"});
       },
       "32-bit float"},
      {"16-bit WAV at the highest rate read", "fast.wav",
       [](auto& d) {
         sox(d, {"-b", "16", "-r", "384000", "fast.wav"});
       },
       "384000 Hz, 16-bit PCM"},
      {"stereo WAV at 48 kHz, the second channel silent", "stereo.wav",
       [](auto& d) {
         sox(d, {"-b", "16", "-r", "48000", "stereo.wav", "remix", "1", "0"});
       },
       "48000 Hz, 16-bit PCM, 2 channels (reading channel 1)"},
      {"RF64", "tape.rf64",
       [](auto& d) {
         sox(d, {"-b", "16", "-t", "wavpcm", "s16.wav"});
         write_file(d / "tape.rf64", r_f64_of(read_file(d / "s16.wav")));
       },
       "RF64, 16-bit PCM"},
      {"W64", "tape.w64",
       [](auto& d) {
         sox(d, {"-b", "16", "tape.w64"});
       },
       "W64, 16-bit PCM"},
      {"AIFF", "tape.aiff",
       [](auto& d) {
         sox(d, {"-b", "16", "tape.aiff"});
       },
       "AIFF, 16-bit PCM"},
      {"AIFC", "tape.aifc",
       [](auto& d) {
         sox(d, {"-b", "24", "tape.aifc"});
       },
       "AIFF, 24-bit PCM"},
      {"FLAC", "tape.flac",
       [](auto& d) {
         sox(d, {"-b", "16", "tape.flac"});
       },
       "FLAC, 16-bit"},
      {"Ogg Vorbis", "tape.ogg",
       [](auto& d) {
         sox(d, {"-C", "6", "tape.ogg"});
       },
       "Ogg Vorbis"},
      {"Opus (48 kHz only)", "tape.opus",
       [](auto& d) {
         sox(d, {"-r", "48000", "-b", "16", "t48.wav"});
         run_tool(d, "opusenc", {"--quiet", "--bitrate", "128", "t48.wav", "tape.opus"});
       },
       "48000 Hz, Ogg Opus"},
      {"MP3", "tape.mp3",
       [](auto& d) {
         sox(d, {"-C", "192", "tape.mp3"});
       },
       "MPEG layer III"},
  };
  TempDir dir;
  write_recording(dir.path());
  for (const ContainerCase& c : cases) {
    c.make(dir.path());
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = scan(dir.path(), {"-o", "out", c.file});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(r.out.starts_with("Recording " + c.file + ": ")) << c.name << "\n" << r.out;
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find(c.shown), std::string::npos) << c.name << "\n" << first;
    EXPECT_EQ(r.out.find("ends before its header says"), std::string::npos) << c.name;
    EXPECT_TRUE(r.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.name;
    expect_recovered(dir / "out" / "TAPE.cas", c.name);
  }
}

// Both RIFF sizes set to VALUE, as a streaming writer leaves them.
std::vector<std::uint8_t> sizes_set(std::vector<std::uint8_t> wav, std::uint32_t value) {
  put_le(wav, 4, value, 4);
  put_le(wav, 40, value, 4);
  return wav;
}

struct StreamCase {
  const char* name;
  std::string file;         // made in the directory beforehand
  std::string arg;          // the file name given, "-" or a pipe's
  bool piped;               // FILE fed to standard input
  std::string second_line;  // "" when the header is right
  // Whose count of samples, read as a file, it gives: a codec's differs.
  std::string samples_of = "tape.wav";
};

TEST(TapescanInput, StandardInputPipesAndStreamingSizes) {
  TempDir dir;
  write_recording(dir.path());
  sox(dir.path(), {"-b", "16", "tape.flac"});
  sox(dir.path(), {"-C", "6", "tape.ogg"});
  sox(dir.path(), {"-b", "16", "tape.aiff"});
  write_file(dir / "zero.wav", sizes_set(read_file(dir / "tape.wav"), 0));
  write_file(dir / "unset.wav", sizes_set(read_file(dir / "tape.wav"), 0xFFFFFFFF));
  sox(dir.path(), {"-b", "16", "-t", "wavpcm", "s16.wav"});
  write_file(dir / "tape.rf64", r_f64_of(read_file(dir / "s16.wav")));
  const Signal quieter = scaled(from_converter_wav(read_file(dir / "tape.wav")), 0.5f);
  write_file(dir / "g721.au", encode_sndfile(quieter, SF_FORMAT_AU | SF_FORMAT_G721_32));
  write_file(dir / "gsm.wav", encode_sndfile(quieter, SF_FORMAT_WAV | SF_FORMAT_GSM610));
  const std::string unset =
      "Recording ends before its header says: its sizes were never filled in\n";
  const std::vector<StreamCase> cases = {
      {"WAV through -", "tape.wav", "-", true, ""},
      {"WAV through a pipe's path", "tape.wav", "/dev/stdin", true, ""},
      {"AIFF through -", "tape.aiff", "-", true, ""},
      {"FLAC through - (spooled)", "tape.flac", "-", true, ""},
      {"FLAC through a pipe's path (spooled)", "tape.flac", "/dev/stdin", true, ""},
      {"Ogg Vorbis through - (spooled)", "tape.ogg", "-", true, ""},
      {"sizes left at 0", "zero.wav", "zero.wav", false, unset},
      {"sizes left at 0, through -", "zero.wav", "-", true, unset},
      {"sizes left at $FFFFFFFF", "unset.wav", "unset.wav", false, unset},
      {"sizes left at $FFFFFFFF, through -", "unset.wav", "-", true, unset},
      // Through a pipe libsndfile itself loses RF64's first frames, and
      // reads AU's G721 and WAV's GSM 6.10 not at all.
      {"RF64 through -", "tape.rf64", "-", true, ""},
      {"AU G721 through - (spooled)", "g721.au", "-", true, "", "g721.au"},
      {"WAV GSM 6.10 through - (spooled)", "gsm.wav", "-", true, "", "gsm.wav"},
  };
  for (const StreamCase& c : cases) {
    // Each holds the samples its file holds, however it is read: the
    // converter's, where it holds them as they are.
    std::string reference = scan(dir.path(), {c.samples_of}).out;
    std::string samples = reference.substr(reference.find(", 1 channel, ") + 11);
    samples = samples.substr(0, samples.find('\n') + 1);
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    std::optional<std::string> in;
    if (c.piped) in = text_of(read_file(dir / c.file));
    RunResult r = scan(dir.path(), {"-o", "out", c.arg}, in);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    std::size_t eol = r.out.find('\n');
    std::string first = r.out.substr(0, eol + 1);
    std::string next = r.out.substr(eol + 1, r.out.find('\n', eol + 1) - eol);
    EXPECT_TRUE(first.starts_with("Recording " + c.arg + ": ")) << c.name << "\n" << first;
    if (c.piped) {
      // Read as it comes: the count of samples, and the header's promise, at the end.
      EXPECT_TRUE(first.ends_with(", read as it comes\n")) << c.name << "\n" << first;
      EXPECT_NE(r.out.find("\nInput ended after " + samples.substr(2) + c.second_line + "\n"),
                std::string::npos)
          << c.name << "\n"
          << r.out;
    } else {
      EXPECT_TRUE(first.ends_with(samples)) << c.name << "\n" << first;
      EXPECT_EQ(next, c.second_line.empty() ? "\n" : c.second_line) << c.name;
    }
    EXPECT_TRUE(r.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.name;
    expect_recovered(dir / "out" / "TAPE.cas", c.name);
  }
}

// A RIFF file whose sizes were never filled in is read to its end, however
// long: past the 2^32 - 1 samples of 8 bits its 32-bit size could count, at
// which libsndfile stops. The file is sparse, only its last samples on disk,
// and read from a little before that count on.
TEST(TapescanInput, SizesNeverFilledInReadPastFourGiB) {
  constexpr std::uint64_t kFrames = (std::uint64_t{1} << 32) + 100000, kFrom = kFrames - 101000;
  constexpr std::size_t kTail = 101000;
  TempDir dir;
  const std::string path = (dir / "long.wav").string();
  Signal silence{std::vector<float>(1, 0.0f), 44100};
  auto header = sizes_set(encode_wav(silence, {.format = SampleFormat::kU8}), 0xFFFFFFFF);
  header.resize(44);
  std::vector<std::uint8_t> tail(kTail);
  for (std::size_t i = 0; i < kTail; ++i)
    tail[i] = static_cast<std::uint8_t>(i * 7);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), 44);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(44 + kFrom)),
              static_cast<ssize_t>(kTail));
    ::close(fd);
  }
  const std::unique_ptr<AudioFile> file = AudioFile::open(path);
  EXPECT_EQ(file->frames(), kFrames);
  const std::unique_ptr<SampleSource> reader = file->reader_at(kFrom);
  ASSERT_NE(reader, nullptr);
  std::vector<float> got, block(65536);
  while (std::size_t n = reader->read(block))
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  ASSERT_EQ(got.size(), kTail);
  for (std::size_t i = 0; i < kTail; i += 997)
    EXPECT_EQ(got[i], (static_cast<float>(tail[i]) - 128.0f) / 128.0f) << "sample " << kFrom + i;
  const HeaderCheck check = reader->header_check();
  EXPECT_TRUE(check.ends_early);
  EXPECT_EQ(check.announced, 0u);
}

// RF64 keeps its sizes in the ds64 chunk, never in the 32-bit fields a RIFF
// file's streaming writer leaves at 0: through a pipe, as from the file,
// whether the ds64 sizes are filled in or left at 0.
TEST(TapescanInput, Rf64ThroughAPipeAsFromTheFile) {
  TempDir dir;
  write_recording(dir.path());
  sox(dir.path(), {"-b", "16", "-t", "wavpcm", "s16.wav"});
  const std::vector<std::uint8_t> rf64 = r_f64_of(read_file(dir / "s16.wav"));
  std::vector<std::uint8_t> zero = rf64;
  put_le(zero, 20, 0, 4);  // the RIFF size, its low and high word,
  put_le(zero, 24, 0, 4);
  put_le(zero, 28, 0, 4);  // and the data size
  put_le(zero, 32, 0, 4);
  for (const auto& [name, bytes] : {std::pair{"sizes filled in", rf64}, {"sizes at 0", zero}}) {
    write_file(dir / "tape.rf64", bytes);
    const RunResult file = scan(dir.path(), {"tape.rf64"});
    const RunResult piped = scan(dir.path(), {"-"}, text_of(bytes));
    EXPECT_EQ(piped.err, file.err) << name;
    EXPECT_EQ(piped.status, file.status) << name;
    // The files and the totals as from the file; the lines on the recording
    // differ, a pipe being read as it comes.
    const std::string body = file.out.substr(file.out.find("\n\n"));
    const std::string totals = body.substr(body.rfind("\n\n"));
    EXPECT_TRUE(piped.out.ends_with(totals)) << name << "\n" << file.out << piped.out;
    EXPECT_NE(piped.out.find(body.substr(0, body.size() - totals.size())), std::string::npos)
        << name << "\n"
        << file.out << piped.out;
  }
}

const Signal& recording() {
  static const Signal kS = [] {
    TempDir dir;
    write_file(dir / "in.cas", make_cas({.data = index_bytes(600)}));
    run_program(tapetone_exe(), {"in.cas", "FMT.wav"}, {.cwd = dir.path()});
    return from_converter_wav(read_file(dir / "FMT.wav"));
  }();
  return kS;
}

struct FormatCase {
  const char* name;
  WavLayout layout;
  std::vector<std::string> args;
  std::string shown;
};

TEST(TapescanInput, EverySampleFormatReads) {
  const Signal quieter = scaled(recording(), 0.5f);
  const std::vector<FormatCase> cases = {
      {"8-bit", {.format = SampleFormat::kU8}, {}, "8-bit PCM, 1 channel,"},
      {"16-bit", {.format = SampleFormat::kS16}, {}, "16-bit PCM, 1 channel,"},
      {"24-bit", {.format = SampleFormat::kS24}, {}, "24-bit PCM, 1 channel,"},
      {"32-bit", {.format = SampleFormat::kS32}, {}, "32-bit PCM, 1 channel,"},
      {"float", {.format = SampleFormat::kF32}, {}, "32-bit float, 1 channel,"},
      {"extensible", {.format = SampleFormat::kS24, .extensible = true}, {}, "24-bit PCM"},
      {"extensible float", {.format = SampleFormat::kF32, .extensible = true}, {}, "32-bit float"},
      {"other chunk first", {.extra_chunk = true}, {}, "16-bit PCM"},
      {"stereo, second channel",
       {.channels = 2, .channel = 1},
       {"--channel", "2"},
       "2 channels (reading channel 2)"},
      {"four channels, first", {.channels = 4, .channel = 0}, {}, "4 channels (reading channel 1)"},
      {"eight channels, the fifth found unchosen",
       {.channels = 8, .channel = 4},
       {},
       "8 channels (reading channel 5)"},
  };
  TempDir dir;
  for (const FormatCase& c : cases) {
    write_file(dir / "f.wav", encode_wav(quieter, c.layout));
    std::vector<std::string> args = c.args;
    args.push_back("f.wav");
    RunResult r = run_program(tapescan_exe(), args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.name;
  }
}

// A float file may hold samples up to the float's limit, far beyond full
// scale: a click of them costs the sector it falls in, as an ordinary click
// does, not the rest of the block. The click's samples alternate in sign: at
// the limit, two of them add up to infinity, and opposite infinities to NaN.
TEST(TapescanInput, FloatSamplesAtTheFloatsLimitAreOneClick) {
  const Signal quieter = resampled(scaled(recording(), 0.5f), 11025);
  TempDir dir;
  for (float level : {0.9f, 3.0e38f}) {
    const std::string name = "click at " + std::to_string(level) + "\n";
    Signal clicked = quieter;
    const auto at = static_cast<std::size_t>(8.3 * clicked.rate);  // in sector 1
    for (std::size_t i = 0; i < 8; ++i)
      clicked.s[at + i] = i % 2 == 0 ? level : -level;
    write_file(dir / "f.wav", encode_wav(clicked, {.format = SampleFormat::kF32}));
    RunResult r = run_program(tapescan_exe(), {"f.wav"}, {.cwd = dir.path()});
    EXPECT_LE(r.status, 1) << name << r.out << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_NE(r.out.find("3 sectors announced, 3 found"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("sector 2 at 8.814 s: 256 bytes, CRC good\n"), std::string::npos)
        << name << r.out;
    // Read at 11025 Hz, its bits lie near the threshold: good, but weak.
    EXPECT_NE(r.out.find("sector 3 at 9.715 s: 88 bytes, CRC good, weak ("), std::string::npos)
        << name << r.out;
  }
}

std::vector<std::uint8_t> with(std::vector<std::uint8_t> b, std::size_t at,
                               std::vector<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST(TapescanInput, BadFilesAreOneLineErrors) {
  Signal small{std::vector<float>(1000, 0.0f), 44100};
  const auto good = encode_wav(small, {.format = SampleFormat::kU8});
  const auto text = std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
  struct BadCase {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string message;
  };
  const std::string unreadable = "not a recording libsndfile can read ";
  const std::vector<BadCase> cases = {
      {"empty", {}, unreadable + "(Format not recognised)"},
      {"text", text, unreadable + "(Format not recognised)"},
      {"compressed", with(good, 20, {2, 0}),
       unreadable + "(Error in ADPCM WAV file. Invalid bit width)"},
      {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 30),
       unreadable + "(Error in WAV file. No 'data' chunk marker)"},
      {"no data chunk", std::vector<std::uint8_t>(good.begin(), good.begin() + 36),
       unreadable + "(Error in WAV file. No 'data' chunk marker)"},
      {"rate too low", with(good, 24, {0x3F, 0x1F, 0, 0}),
       "unsupported sample rate 7999 Hz (8000 to 384000 Hz)"},
      {"rate too high", with(good, 24, {0x01, 0xDC, 0x05, 0}),
       "unsupported sample rate 384001 Hz (8000 to 384000 Hz)"},
      {"rate a hostile header gives", with(good, 24, {0xFF, 0xFF, 0xFF, 0x7F}),
       "unsupported sample rate 2147483647 Hz (8000 to 384000 Hz)"},
      {"no channels", with(good, 22, {0, 0}), unreadable + "(Channel count is zero)"},
  };
  TempDir dir;
  for (const BadCase& c : cases) {
    write_file(dir / "bad.wav", c.file);
    RunResult r = run_program(tapescan_exe(), {"bad.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.err, "tapescan: bad.wav: " + c.message + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace

namespace {

struct CutCase {
  const char* name;
  std::string file;
  std::string arg;
  bool piped;
  std::string second_line_start;
};

// Two files, the recording cut inside the second's data block: the first is
// recovered, the second reported cut short, the header's promise named.
TEST(TapescanInput, CutShortRecordingKeepsWhatCameBefore) {
  auto first = index_bytes(3000), second = index_bytes(3000);
  Signal both = joined(tape_recording("FIRST", first), 1.5, tape_recording("SECOND", second));
  std::vector<TapeFile> files = scanned_files(both);
  ASSERT_EQ(files.size(), 2u);
  const TapeBlock& data = *files[1].data;
  auto cut_at = static_cast<std::size_t>(data.byte_pos.at(data.sectors.at(4).offset + 100));
  TempDir dir;
  write_file(dir / "whole.wav", encode_wav(both));
  auto whole = read_file(dir / "whole.wav");
  write_file(dir / "cut.wav",
             std::vector<std::uint8_t>(
                 whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(44 + 2 * cut_at)));
  // The same with a chunk of 70,000 bytes before the data, as an editor's
  // metadata may stand: the data chunk's header past the first 64 KiB.
  const std::string chunk = std::string("JUNK\x70\x11\x01\x00", 8) + std::string(70000, '\0');
  std::vector<std::uint8_t> junk(whole.begin(),
                                 whole.begin() + static_cast<std::ptrdiff_t>(44 + 2 * cut_at));
  junk.insert(junk.begin() + 36, chunk.begin(), chunk.end());
  write_file(dir / "cut-late.wav", junk);
  run_tool(dir.path(), "sox", {"whole.wav", "whole.flac"});
  auto flac = read_file(dir / "whole.flac");
  write_file(dir / "cut.flac",
             std::vector<std::uint8_t>(
                 flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() * 4 / 5)));
  std::string announced =
      "Recording ends before its header says: " + std::to_string(both.s.size()) +
      " samples announced";
  const std::vector<CutCase> cases = {
      {"WAV file", "cut.wav", "cut.wav", false, announced + "\n"},
      {"WAV through -", "cut.wav", "-", true, announced + "\n"},
      {"WAV file, its data past 64 KiB", "cut-late.wav", "cut-late.wav", false, announced + "\n"},
      {"WAV through -, its data past 64 KiB", "cut-late.wav", "-", true, announced + "\n"},
      {"FLAC file", "cut.flac", "cut.flac", false, announced + "; reading stopped: "},
  };
  for (const CutCase& c : cases) {
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    std::optional<std::string> in;
    if (c.piped) in = text_of(read_file(dir / c.file));
    RunResult r = scan(dir.path(), {"-o", "out", c.arg}, in);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    // Read as it comes, the header's promise is named at the end.
    std::size_t eol = c.piped ? r.out.find("\nInput ended after ") + 1 : 0;
    eol = r.out.find('\n', eol);
    EXPECT_EQ(r.out.substr(eol + 1, c.second_line_start.size()), c.second_line_start) << c.name;
    std::size_t file2 = r.out.find("File 2: \"SECOND\"\n");
    ASSERT_NE(file2, std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("  intact\n  written to FIRST.cas\n"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find("cut short", file2), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("  not written: incomplete\n", file2), std::string::npos) << c.name;
    EXPECT_TRUE(r.out.ends_with("2 files found, 1 intact, 1 block with errors\n")) << c.name;
    auto cas = read_file(dir / "out" / "FIRST.cas");
    ASSERT_EQ(cas.size(), 144 + first.size()) << c.name;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), cas.begin() + 144)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "SECOND.cas")) << c.name;
  }
}

// A WAV header announcing CHANNELS channels of BITS-bit PCM, with BYTES bytes
// of silence after it.
std::vector<std::uint8_t> many_channels(unsigned channels, unsigned bits, std::size_t bytes) {
  std::vector<std::uint8_t> w;
  auto tag = [&](const char* t) { w.insert(w.end(), t, t + 4); };
  std::uint32_t block = channels * bits / 8;
  tag("RIFF");
  append_le(w, static_cast<std::uint32_t>(36 + bytes), 4);
  tag("WAVE");
  tag("fmt ");
  append_le(w, 16, 4);
  append_le(w, 1, 2);
  append_le(w, channels, 2);
  append_le(w, 44100, 4);
  append_le(w, 44100 * block, 4);
  append_le(w, block, 2);
  append_le(w, bits, 2);
  tag("data");
  append_le(w, static_cast<std::uint32_t>(bytes), 4);
  w.resize(w.size() + bytes, 0);
  return w;
}

// Whatever a header announces, the memory stays bounded: libsndfile's limit
// of channels is read in a fixed budget of bytes, more is refused.
TEST(TapescanInput, ManyChannelsInBoundedMemory) {
  constexpr std::size_t kBytes = 1300000;
  TempDir dir;
  write_file(dir / "wide.wav", many_channels(16383, 16, kBytes));
  write_file(dir / "most.wav", many_channels(1024, 32, kBytes));
  RunResult wide = scan(dir.path(), {"wide.wav"});
  EXPECT_EQ(wide.status, 2);
  EXPECT_EQ(wide.err,
            "tapescan: wide.wav: not a recording libsndfile can read (Too many channels "
            "specified)\n");
  for (bool piped : {false, true}) {
    std::optional<std::string> in;
    if (piped) in = text_of(read_file(dir / "most.wav"));
    RunResult most = scan(dir.path(), {"--channel", "1024", piped ? "-" : "most.wav"}, in);
    EXPECT_EQ(most.status, 1) << most.err;
    EXPECT_NE(most.out.find(piped ? "1024 channels (reading channel 1024), read as it comes\n"
                                  : "1024 channels (reading channel 1024), 317 samples"),
              std::string::npos)
        << most.out;
    if (piped) {
      EXPECT_NE(most.out.find("\nInput ended after 317 samples"), std::string::npos);
    }
    // No channel chosen: the first few read, none with a file, the first's
    // report.
    RunResult every = scan(dir.path(), {piped ? "-" : "most.wav"}, in);
    EXPECT_EQ(every.status, 1) << every.err;
    EXPECT_NE(every.out.find(piped ? "1024 channels (reading each), read as it comes\n"
                                   : "1024 channels (reading channel 1), 317 samples"),
              std::string::npos)
        << every.out;
  }
}

// A long recording and several takes of one, all in bounded memory: what a
// file holds once it is closed is not its samples' history. Twenty of the
// largest files that fit on tape, at 8 kHz, where the filters hold most,
// read with and without -o; five takes of five of them merged. (Under the
// sanitizers, which hold no bound, four files.)
TEST(TapescanInput, ManyLargeFilesAndTakesInBoundedMemory) {
  constexpr std::size_t kLargest = 65279;
  constexpr std::size_t kMany = kRssMeasured ? 20 : 4;
  TempDir dir;
  write_file(dir / "big.cas", make_cas({.data = index_bytes(kLargest)}));
  ASSERT_EQ(run_program(tapetone_exe(), {"big.cas", "BIG.wav"}, {.cwd = dir.path()}).status, 0);
  ASSERT_TRUE(run_tool(dir.path(), "sox", {"-v", "0.5", "BIG.wav", "-r", "8000", "big8k.wav"}));
  const auto joined = [&](std::size_t files, const std::string& name) {
    std::vector<std::string> args(files, "big8k.wav");
    args.push_back(name);
    ASSERT_TRUE(run_tool(dir.path(), "sox", args));
  };
  joined(kMany, "many.wav");
  joined(5, "five.wav");
  ASSERT_TRUE(run_tool(dir.path(), "sox", {"many.wav", "-c", "2", "both.wav"}));
  struct LongCase {
    const char* name;
    std::vector<std::string> args;
    std::string out_dir;  // where -o writes, if it does
    std::size_t written;  // files written there
    std::string last_line;
  };
  const std::string all_found = std::to_string(kMany) + " files found, " + std::to_string(kMany) +
                                " intact, 0 blocks with errors\n";
  const std::vector<LongCase> cases = {
      {"many files", {"many.wav"}, "", 0, all_found},
      {"many files written", {"-o", "out", "many.wav"}, "out", kMany, all_found},
      {"many files on both channels written",
       {"-o", "out2", "both.wav"},
       "out2",
       kMany,
       std::to_string(kMany) + " files merged from 2 channels, " + std::to_string(kMany) +
           " intact\n"},
      {"5 takes of 5 files written",
       {"-o", "out5", "five.wav", "five.wav", "five.wav", "five.wav", "five.wav"},
       "out5",
       5,
       "5 files merged from 5 takes, 5 intact\n"},
  };
  const std::vector<std::uint8_t> data = index_bytes(kLargest);
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.out_dir.empty()) std::filesystem::create_directory(dir / c.out_dir);
    RunResult r = scan(dir.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(c.last_line)) << r.out.substr(r.out.rfind('\n', r.out.size() - 2));
    if (c.out_dir.empty()) continue;
    for (std::size_t i = 1; i <= c.written; ++i) {
      std::string name = i == 1 ? "BIG.cas" : "BIG-" + std::to_string(i) + ".cas";
      auto cas = read_file(dir / c.out_dir / name);
      ASSERT_EQ(cas.size(), 144 + kLargest) << name;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + 144)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / c.out_dir /
                                         ("BIG-" + std::to_string(c.written + 1) + ".cas")));
  }
}

}  // namespace

namespace {

// A closed standard stream is one line and status 2, never a file this run
// opens taking its place, and so is a pipe that cannot be spooled; an
// endless stream that is no recording is refused from its start, not
// spooled until the disk is full.
TEST(TapescanInput, ClosedStreamsAndEndlessNoise) {
  TempDir dir;
  write_recording(dir.path());
  RunResult in = run_program(tapescan_exe(), {"-"}, {.close_stdin = true, .cwd = dir.path()});
  EXPECT_EQ(in.status, 2);
  EXPECT_FALSE(in.timed_out);
  EXPECT_EQ(in.err, "tapescan: -: not a recording libsndfile can read (Format not recognised)\n");
  std::filesystem::create_directory(dir / "out");
  RunResult out = run_program(tapescan_exe(), {"-o", "out", "tape.wav"},
                              {.close_stdout = true, .cwd = dir.path()});
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.err, "tapescan: standard output is closed: the report has nowhere to go\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
  // A pipe to spool with nowhere to spool it.
  run_tool(dir.path(), "sox", {"tape.wav", "tape.flac"});
  RunResult nowhere =
      run_program(tool("env"), {"TMPDIR=" + (dir / "absent").string(), tapescan_exe(), "-"},
                  {.stdin_text = text_of(read_file(dir / "tape.flac")), .cwd = dir.path()});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err,
            "tapescan: -: cannot spool it to a temporary file: No such file or directory\n");
  RunResult zero =
      run_program(tapescan_exe(), {"/dev/zero"}, {.deadline = std::chrono::seconds(20)});
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err,
            "tapescan: /dev/zero: not a recording libsndfile can read (Format not recognised)\n");
}

}  // namespace
