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
constexpr long RSS_BOUND_KIB = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_MEASURED = false;
#else
constexpr bool RSS_MEASURED = true;
#endif

// A run of tapescan, its memory held to the bound.
RunResult SCAN(const std::filesystem::path& DIR, const std::vector<std::string>& ARGS,
               std::optional<std::string> STDIN = std::nullopt) {
  RunResult r = run_program(tapescan_exe(), ARGS,
                            {.stdin_text = std::move(STDIN), .cwd = DIR, .peak_rss = RSS_MEASURED});
  if (RSS_MEASURED) {
    EXPECT_GT(r.peak_rss_kib, 0) << "peak RSS not measured";
    EXPECT_LT(r.peak_rss_kib, RSS_BOUND_KIB) << "peak RSS, KiB";
  }
  return r;
}

std::string TEXT_OF(const std::vector<std::uint8_t>& B) {
  return std::string(B.begin(), B.end());
}

// The data of the file on the recordings below: three sectors, the last short.
std::vector<std::uint8_t> TAPE_DATA() {
  return index_bytes(600);
}

// The converter's recording of TAPE_DATA() as DIR/tape.wav, tape name TAPE.
void WRITE_RECORDING(const std::filesystem::path& DIR) {
  write_file(DIR / "in.cas", make_cas({.data = TAPE_DATA()}));
  RunResult r = run_program(tapetone_exe(), {"in.cas", "TAPE.wav"}, {.cwd = DIR});
  ASSERT_EQ(r.status, 0) << r.err;
  std::filesystem::rename(DIR / "TAPE.wav", DIR / "tape.wav");
}

// The CAS file written holds TAPE_DATA() exactly.
void EXPECT_RECOVERED(const std::filesystem::path& CAS, const std::string& WHAT) {
  auto cas = read_file(CAS);
  auto data = TAPE_DATA();
  ASSERT_EQ(cas.size(), 144 + data.size()) << WHAT;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + 144)) << WHAT;
}

// An RF64 file of the samples of a canonical 44-byte-header WAV file: the
// sizes in a ds64 chunk, $FFFFFFFF in the 32-bit fields.
std::vector<std::uint8_t> RF64_OF(const std::vector<std::uint8_t>& WAV) {
  std::vector<std::uint8_t> fmt(WAV.begin() + 12, WAV.begin() + 36);
  std::uint64_t data = WAV.size() - 44;
  std::uint64_t riff = 4 + (8 + 28) + fmt.size() + 8 + data;
  std::uint16_t block = l_e16(WAV, 32);
  std::vector<std::uint8_t> out;
  auto tag = [&](const char* T) { out.insert(out.end(), T, T + 4); };
  auto u64 = [&](std::uint64_t V) {
    append_le(out, static_cast<std::uint32_t>(V), 4);
    append_le(out, static_cast<std::uint32_t>(V >> 32), 4);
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
  out.insert(out.end(), WAV.begin() + 44, WAV.end());
  return out;
}

struct ContainerCase {
  const char* NAME;
  std::string FILE;
  std::function<void(const std::filesystem::path&)> MAKE;  // DIR/FILE from DIR/tape.wav
  std::string SHOWN;                                       // the report's first line has it
};

void SOX(const std::filesystem::path& D, std::vector<std::string> ARGS) {
  // Half of full scale, as captures come, and no clipping in resampling.
  ARGS.insert(ARGS.begin(), {"-v", "0.5", "tape.wav"});
  run_tool(D, "sox", ARGS);
}

TEST(TapescanInput, EveryContainerAndEncodingReads) {
  const std::vector<ContainerCase> cases = {
      {"converter's own WAV", "tape.wav", [](auto&) {}, "44100 Hz, 8-bit PCM, 1 channel"},
      {"16-bit WAV", "s16.wav",
       [](auto& D) {
         SOX(D, {"-b", "16", "s16.wav"});
       },
       "16-bit PCM"},
      {"24-bit WAVE_FORMAT_EXTENSIBLE", "ext.wav",
       [](auto& D) {
         SOX(D, {"-b", "24", "-t", "wav", "ext.wav"});
       },
       "24-bit PCM"},
      {"float WAV", "float.wav",
       [](auto& D) {
         SOX(D, {"-e", "floating-point", "-b", "32", "float.wav"});
       },
       "32-bit float"},
      {"16-bit WAV at the highest rate read", "fast.wav",
       [](auto& D) {
         SOX(D, {"-b", "16", "-r", "384000", "fast.wav"});
       },
       "384000 Hz, 16-bit PCM"},
      {"stereo WAV at 48 kHz, the second channel silent", "stereo.wav",
       [](auto& D) {
         SOX(D, {"-b", "16", "-r", "48000", "stereo.wav", "remix", "1", "0"});
       },
       "48000 Hz, 16-bit PCM, 2 channels (reading channel 1)"},
      {"RF64", "tape.rf64",
       [](auto& D) {
         SOX(D, {"-b", "16", "-t", "wavpcm", "s16.wav"});
         write_file(D / "tape.rf64", RF64_OF(read_file(D / "s16.wav")));
       },
       "RF64, 16-bit PCM"},
      {"W64", "tape.w64",
       [](auto& D) {
         SOX(D, {"-b", "16", "tape.w64"});
       },
       "W64, 16-bit PCM"},
      {"AIFF", "tape.aiff",
       [](auto& D) {
         SOX(D, {"-b", "16", "tape.aiff"});
       },
       "AIFF, 16-bit PCM"},
      {"AIFC", "tape.aifc",
       [](auto& D) {
         SOX(D, {"-b", "24", "tape.aifc"});
       },
       "AIFF, 24-bit PCM"},
      {"FLAC", "tape.flac",
       [](auto& D) {
         SOX(D, {"-b", "16", "tape.flac"});
       },
       "FLAC, 16-bit"},
      {"Ogg Vorbis", "tape.ogg",
       [](auto& D) {
         SOX(D, {"-C", "6", "tape.ogg"});
       },
       "Ogg Vorbis"},
      {"Opus (48 kHz only)", "tape.opus",
       [](auto& D) {
         SOX(D, {"-r", "48000", "-b", "16", "t48.wav"});
         run_tool(D, "opusenc", {"--quiet", "--bitrate", "128", "t48.wav", "tape.opus"});
       },
       "48000 Hz, Ogg Opus"},
      {"MP3", "tape.mp3",
       [](auto& D) {
         SOX(D, {"-C", "192", "tape.mp3"});
       },
       "MPEG layer III"},
  };
  TempDir dir;
  WRITE_RECORDING(dir.path());
  for (const ContainerCase& c : cases) {
    c.MAKE(dir.path());
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = SCAN(dir.path(), {"-o", "out", c.FILE});
    EXPECT_EQ(r.status, 0) << c.NAME << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.NAME;
    EXPECT_TRUE(r.out.starts_with("Recording " + c.FILE + ": ")) << c.NAME << "\n" << r.out;
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find(c.SHOWN), std::string::npos) << c.NAME << "\n" << first;
    EXPECT_EQ(r.out.find("ends before its header says"), std::string::npos) << c.NAME;
    EXPECT_TRUE(r.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.NAME;
    EXPECT_RECOVERED(dir / "out" / "TAPE.cas", c.NAME);
  }
}

// Both RIFF sizes set to VALUE, as a streaming writer leaves them.
std::vector<std::uint8_t> SIZES_SET(std::vector<std::uint8_t> WAV, std::uint32_t VALUE) {
  put_le(WAV, 4, VALUE, 4);
  put_le(WAV, 40, VALUE, 4);
  return WAV;
}

struct StreamCase {
  const char* NAME;
  std::string FILE;         // made in the directory beforehand
  std::string ARG;          // the file name given, "-" or a pipe's
  bool PIPED;               // FILE fed to standard input
  std::string SECOND_LINE;  // "" when the header is right
  // Whose count of samples, read as a file, it gives: a codec's differs.
  std::string SAMPLES_OF = "tape.wav";
};

TEST(TapescanInput, StandardInputPipesAndStreamingSizes) {
  TempDir dir;
  WRITE_RECORDING(dir.path());
  SOX(dir.path(), {"-b", "16", "tape.flac"});
  SOX(dir.path(), {"-C", "6", "tape.ogg"});
  SOX(dir.path(), {"-b", "16", "tape.aiff"});
  write_file(dir / "zero.wav", SIZES_SET(read_file(dir / "tape.wav"), 0));
  write_file(dir / "unset.wav", SIZES_SET(read_file(dir / "tape.wav"), 0xFFFFFFFF));
  SOX(dir.path(), {"-b", "16", "-t", "wavpcm", "s16.wav"});
  write_file(dir / "tape.rf64", RF64_OF(read_file(dir / "s16.wav")));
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
    std::string reference = SCAN(dir.path(), {c.SAMPLES_OF}).out;
    std::string samples = reference.substr(reference.find(", 1 channel, ") + 11);
    samples = samples.substr(0, samples.find('\n') + 1);
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    std::optional<std::string> in;
    if (c.PIPED) in = TEXT_OF(read_file(dir / c.FILE));
    RunResult r = SCAN(dir.path(), {"-o", "out", c.ARG}, in);
    EXPECT_EQ(r.status, 0) << c.NAME << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.NAME;
    std::size_t eol = r.out.find('\n');
    std::string first = r.out.substr(0, eol + 1);
    std::string next = r.out.substr(eol + 1, r.out.find('\n', eol + 1) - eol);
    EXPECT_TRUE(first.starts_with("Recording " + c.ARG + ": ")) << c.NAME << "\n" << first;
    if (c.PIPED) {
      // Read as it comes: the count of samples, and the header's promise, at the end.
      EXPECT_TRUE(first.ends_with(", read as it comes\n")) << c.NAME << "\n" << first;
      EXPECT_NE(r.out.find("\nInput ended after " + samples.substr(2) + c.SECOND_LINE + "\n"),
                std::string::npos)
          << c.NAME << "\n"
          << r.out;
    } else {
      EXPECT_TRUE(first.ends_with(samples)) << c.NAME << "\n" << first;
      EXPECT_EQ(next, c.SECOND_LINE.empty() ? "\n" : c.SECOND_LINE) << c.NAME;
    }
    EXPECT_TRUE(r.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.NAME;
    EXPECT_RECOVERED(dir / "out" / "TAPE.cas", c.NAME);
  }
}

// A RIFF file whose sizes were never filled in is read to its end, however
// long: past the 2^32 - 1 samples of 8 bits its 32-bit size could count, at
// which libsndfile stops. The file is sparse, only its last samples on disk,
// and read from a little before that count on.
TEST(TapescanInput, SizesNeverFilledInReadPastFourGiB) {
  constexpr std::uint64_t FRAMES = (std::uint64_t{1} << 32) + 100000, FROM = FRAMES - 101000;
  constexpr std::size_t TAIL = 101000;
  TempDir dir;
  const std::string path = (dir / "long.wav").string();
  Signal silence{std::vector<float>(1, 0.0f), 44100};
  auto header = SIZES_SET(encode_wav(silence, {.format = SampleFormat::kU8}), 0xFFFFFFFF);
  header.resize(44);
  std::vector<std::uint8_t> tail(TAIL);
  for (std::size_t i = 0; i < TAIL; ++i)
    tail[i] = static_cast<std::uint8_t>(i * 7);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), 44);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(44 + FROM)),
              static_cast<ssize_t>(TAIL));
    ::close(fd);
  }
  const std::unique_ptr<AudioFile> file = AudioFile::open(path);
  EXPECT_EQ(file->frames(), FRAMES);
  const std::unique_ptr<SampleSource> reader = file->reader_at(FROM);
  ASSERT_NE(reader, nullptr);
  std::vector<float> got, block(65536);
  while (std::size_t n = reader->read(block))
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  ASSERT_EQ(got.size(), TAIL);
  for (std::size_t i = 0; i < TAIL; i += 997)
    EXPECT_EQ(got[i], (static_cast<float>(tail[i]) - 128.0f) / 128.0f) << "sample " << FROM + i;
  const HeaderCheck check = reader->header_check();
  EXPECT_TRUE(check.ends_early);
  EXPECT_EQ(check.announced, 0u);
}

// RF64 keeps its sizes in the ds64 chunk, never in the 32-bit fields a RIFF
// file's streaming writer leaves at 0: through a pipe, as from the file,
// whether the ds64 sizes are filled in or left at 0.
TEST(TapescanInput, Rf64ThroughAPipeAsFromTheFile) {
  TempDir dir;
  WRITE_RECORDING(dir.path());
  SOX(dir.path(), {"-b", "16", "-t", "wavpcm", "s16.wav"});
  const std::vector<std::uint8_t> rf64 = RF64_OF(read_file(dir / "s16.wav"));
  std::vector<std::uint8_t> zero = rf64;
  put_le(zero, 20, 0, 4);  // the RIFF size, its low and high word,
  put_le(zero, 24, 0, 4);
  put_le(zero, 28, 0, 4);  // and the data size
  put_le(zero, 32, 0, 4);
  for (const auto& [name, bytes] : {std::pair{"sizes filled in", rf64}, {"sizes at 0", zero}}) {
    write_file(dir / "tape.rf64", bytes);
    const RunResult file = SCAN(dir.path(), {"tape.rf64"});
    const RunResult piped = SCAN(dir.path(), {"-"}, TEXT_OF(bytes));
    EXPECT_EQ(piped.err, file.err) << name;
    EXPECT_EQ(piped.status, file.status) << name;
    // The files and the totals as from the file; the lines on the recording
    // differ, a pipe being read as it comes.
    const std::string body = file.out.substr(file.out.find("\n\n"));
    const std::string totals = body.substr(body.rfind("\n\n"));
    EXPECT_TRUE(piped.out.ends_with(totals)) << name << "\n" << file.out << piped.out;
    EXPECT_NE(piped.out.find(body.substr(0, body.size() - totals.size())), std::string::npos)
        << name << "\n" << file.out << piped.out;
  }
}

const Signal& RECORDING() {
  static const Signal s = [] {
    TempDir dir;
    write_file(dir / "in.cas", make_cas({.data = index_bytes(600)}));
    run_program(tapetone_exe(), {"in.cas", "FMT.wav"}, {.cwd = dir.path()});
    return from_converter_wav(read_file(dir / "FMT.wav"));
  }();
  return s;
}

struct FormatCase {
  const char* NAME;
  WavLayout LAYOUT;
  std::vector<std::string> ARGS;
  std::string SHOWN;
};

TEST(TapescanInput, EverySampleFormatReads) {
  const Signal quieter = scaled(RECORDING(), 0.5f);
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
    write_file(dir / "f.wav", encode_wav(quieter, c.LAYOUT));
    std::vector<std::string> args = c.ARGS;
    args.push_back("f.wav");
    RunResult r = run_program(tapescan_exe(), args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << c.NAME << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.SHOWN), std::string::npos) << c.NAME << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.NAME;
  }
}

// A float file may hold samples up to the float's limit, far beyond full
// scale: a click of them costs the sector it falls in, as an ordinary click
// does, not the rest of the block. The click's samples alternate in sign: at
// the limit, two of them add up to infinity, and opposite infinities to NaN.
TEST(TapescanInput, FloatSamplesAtTheFloatsLimitAreOneClick) {
  const Signal quieter = resampled(scaled(RECORDING(), 0.5f), 11025);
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

std::vector<std::uint8_t> WITH(std::vector<std::uint8_t> B, std::size_t AT,
                               std::vector<std::uint8_t> BYTES) {
  std::copy(BYTES.begin(), BYTES.end(), B.begin() + static_cast<std::ptrdiff_t>(AT));
  return B;
}

TEST(TapescanInput, BadFilesAreOneLineErrors) {
  Signal small{std::vector<float>(1000, 0.0f), 44100};
  const auto good = encode_wav(small, {.format = SampleFormat::kU8});
  const auto text = std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
  struct BadCase {
    const char* NAME;
    std::vector<std::uint8_t> FILE;
    std::string MESSAGE;
  };
  const std::string unreadable = "not a recording libsndfile can read ";
  const std::vector<BadCase> cases = {
      {"empty", {}, unreadable + "(Format not recognised)"},
      {"text", text, unreadable + "(Format not recognised)"},
      {"compressed", WITH(good, 20, {2, 0}),
       unreadable + "(Error in ADPCM WAV file. Invalid bit width)"},
      {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 30),
       unreadable + "(Error in WAV file. No 'data' chunk marker)"},
      {"no data chunk", std::vector<std::uint8_t>(good.begin(), good.begin() + 36),
       unreadable + "(Error in WAV file. No 'data' chunk marker)"},
      {"rate too low", WITH(good, 24, {0x3F, 0x1F, 0, 0}),
       "unsupported sample rate 7999 Hz (8000 to 384000 Hz)"},
      {"rate too high", WITH(good, 24, {0x01, 0xDC, 0x05, 0}),
       "unsupported sample rate 384001 Hz (8000 to 384000 Hz)"},
      {"rate a hostile header gives", WITH(good, 24, {0xFF, 0xFF, 0xFF, 0x7F}),
       "unsupported sample rate 2147483647 Hz (8000 to 384000 Hz)"},
      {"no channels", WITH(good, 22, {0, 0}), unreadable + "(Channel count is zero)"},
  };
  TempDir dir;
  for (const BadCase& c : cases) {
    write_file(dir / "bad.wav", c.FILE);
    RunResult r = run_program(tapescan_exe(), {"bad.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2) << c.NAME;
    EXPECT_EQ(r.signal, 0) << c.NAME;
    EXPECT_EQ(r.err, "tapescan: bad.wav: " + c.MESSAGE + "\n") << c.NAME;
    EXPECT_EQ(r.out, "") << c.NAME;
  }
}

}  // namespace

namespace {

struct CutCase {
  const char* NAME;
  std::string FILE;
  std::string ARG;
  bool PIPED;
  std::string SECOND_LINE_START;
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
    if (c.PIPED) in = TEXT_OF(read_file(dir / c.FILE));
    RunResult r = SCAN(dir.path(), {"-o", "out", c.ARG}, in);
    EXPECT_EQ(r.status, 1) << c.NAME << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.NAME;
    // Read as it comes, the header's promise is named at the end.
    std::size_t eol = c.PIPED ? r.out.find("\nInput ended after ") + 1 : 0;
    eol = r.out.find('\n', eol);
    EXPECT_EQ(r.out.substr(eol + 1, c.SECOND_LINE_START.size()), c.SECOND_LINE_START) << c.NAME;
    std::size_t file2 = r.out.find("File 2: \"SECOND\"\n");
    ASSERT_NE(file2, std::string::npos) << c.NAME << "\n" << r.out;
    EXPECT_NE(r.out.find("  intact\n  written to FIRST.cas\n"), std::string::npos) << c.NAME;
    EXPECT_NE(r.out.find("cut short", file2), std::string::npos) << c.NAME << "\n" << r.out;
    EXPECT_NE(r.out.find("  not written: incomplete\n", file2), std::string::npos) << c.NAME;
    EXPECT_TRUE(r.out.ends_with("2 files found, 1 intact, 1 block with errors\n")) << c.NAME;
    auto cas = read_file(dir / "out" / "FIRST.cas");
    ASSERT_EQ(cas.size(), 144 + first.size()) << c.NAME;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), cas.begin() + 144)) << c.NAME;
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "SECOND.cas")) << c.NAME;
  }
}

// A WAV header announcing CHANNELS channels of BITS-bit PCM, with BYTES bytes
// of silence after it.
std::vector<std::uint8_t> MANY_CHANNELS(unsigned CHANNELS, unsigned BITS, std::size_t BYTES) {
  std::vector<std::uint8_t> w;
  auto tag = [&](const char* T) { w.insert(w.end(), T, T + 4); };
  std::uint32_t block = CHANNELS * BITS / 8;
  tag("RIFF");
  append_le(w, static_cast<std::uint32_t>(36 + BYTES), 4);
  tag("WAVE");
  tag("fmt ");
  append_le(w, 16, 4);
  append_le(w, 1, 2);
  append_le(w, CHANNELS, 2);
  append_le(w, 44100, 4);
  append_le(w, 44100 * block, 4);
  append_le(w, block, 2);
  append_le(w, BITS, 2);
  tag("data");
  append_le(w, static_cast<std::uint32_t>(BYTES), 4);
  w.resize(w.size() + BYTES, 0);
  return w;
}

// Whatever a header announces, the memory stays bounded: libsndfile's limit
// of channels is read in a fixed budget of bytes, more is refused.
TEST(TapescanInput, ManyChannelsInBoundedMemory) {
  constexpr std::size_t BYTES = 1300000;
  TempDir dir;
  write_file(dir / "wide.wav", MANY_CHANNELS(16383, 16, BYTES));
  write_file(dir / "most.wav", MANY_CHANNELS(1024, 32, BYTES));
  RunResult wide = SCAN(dir.path(), {"wide.wav"});
  EXPECT_EQ(wide.status, 2);
  EXPECT_EQ(wide.err,
            "tapescan: wide.wav: not a recording libsndfile can read (Too many channels "
            "specified)\n");
  for (bool piped : {false, true}) {
    std::optional<std::string> in;
    if (piped) in = TEXT_OF(read_file(dir / "most.wav"));
    RunResult most = SCAN(dir.path(), {"--channel", "1024", piped ? "-" : "most.wav"}, in);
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
    RunResult every = SCAN(dir.path(), {piped ? "-" : "most.wav"}, in);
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
  constexpr std::size_t LARGEST = 65279;
  constexpr std::size_t MANY = RSS_MEASURED ? 20 : 4;
  TempDir dir;
  write_file(dir / "big.cas", make_cas({.data = index_bytes(LARGEST)}));
  ASSERT_EQ(run_program(tapetone_exe(), {"big.cas", "BIG.wav"}, {.cwd = dir.path()}).status, 0);
  ASSERT_TRUE(run_tool(dir.path(), "sox", {"-v", "0.5", "BIG.wav", "-r", "8000", "big8k.wav"}));
  const auto joined = [&](std::size_t FILES, const std::string& NAME) {
    std::vector<std::string> args(FILES, "big8k.wav");
    args.push_back(NAME);
    ASSERT_TRUE(run_tool(dir.path(), "sox", args));
  };
  joined(MANY, "many.wav");
  joined(5, "five.wav");
  ASSERT_TRUE(run_tool(dir.path(), "sox", {"many.wav", "-c", "2", "both.wav"}));
  struct LongCase {
    const char* NAME;
    std::vector<std::string> ARGS;
    std::string OUT_DIR;  // where -o writes, if it does
    std::size_t WRITTEN;  // files written there
    std::string LAST_LINE;
  };
  const std::string all_found = std::to_string(MANY) + " files found, " + std::to_string(MANY) +
                                " intact, 0 blocks with errors\n";
  const std::vector<LongCase> cases = {
      {"many files", {"many.wav"}, "", 0, all_found},
      {"many files written", {"-o", "out", "many.wav"}, "out", MANY, all_found},
      {"many files on both channels written",
       {"-o", "out2", "both.wav"},
       "out2",
       MANY,
       std::to_string(MANY) + " files merged from 2 channels, " + std::to_string(MANY) +
           " intact\n"},
      {"5 takes of 5 files written",
       {"-o", "out5", "five.wav", "five.wav", "five.wav", "five.wav", "five.wav"},
       "out5",
       5,
       "5 files merged from 5 takes, 5 intact\n"},
  };
  const std::vector<std::uint8_t> data = index_bytes(LARGEST);
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    if (!c.OUT_DIR.empty()) std::filesystem::create_directory(dir / c.OUT_DIR);
    RunResult r = SCAN(dir.path(), c.ARGS);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(c.LAST_LINE)) << r.out.substr(r.out.rfind('\n', r.out.size() - 2));
    if (c.OUT_DIR.empty()) continue;
    for (std::size_t i = 1; i <= c.WRITTEN; ++i) {
      std::string name = i == 1 ? "BIG.cas" : "BIG-" + std::to_string(i) + ".cas";
      auto cas = read_file(dir / c.OUT_DIR / name);
      ASSERT_EQ(cas.size(), 144 + LARGEST) << name;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + 144)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / c.OUT_DIR /
                                         ("BIG-" + std::to_string(c.WRITTEN + 1) + ".cas")));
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
  WRITE_RECORDING(dir.path());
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
                  {.stdin_text = TEXT_OF(read_file(dir / "tape.flac")), .cwd = dir.path()});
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
