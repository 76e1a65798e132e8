// tapescan reading as a capture comes, through a pipe: each file reported
// (and written with -o) the moment it closes, JSON Lines, Ctrl-C ending a
// run cleanly, with what was complete kept and the report whole, and a
// report with nowhere to go ending the run.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "format/cas_header.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

namespace {

// Two files with a pause between them, as a deck plays them, and where each
// file's blocks lie in the recording.
struct Tape {
  std::vector<std::uint8_t> ONE = VARIED_BYTES(1000, 1), TWO = VARIED_BYTES(600, 2);
  Signal SIGNAL = JOINED(TAPE_RECORDING("ONE", ONE), 1.5, TAPE_RECORDING("TWO", TWO));
  std::vector<std::uint8_t> WAV = ENCODE_WAV(SIGNAL);  // 16-bit
  std::vector<TapeFile> FILES = SCANNED_FILES(SIGNAL);
  // The WAV bytes up to sample S.
  std::string UP_TO(SamplePos S) const {
    return std::string(WAV.begin(), WAV.begin() + 44 + 2 * S);
  }
};

const Tape& TAPE() {
  static const Tape t;
  return t;
}

// Pieces of about the same size, each ending at one of the sample positions.
std::vector<std::string> PIECES(const std::vector<SamplePos>& ENDS) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (SamplePos end : ENDS) {
    std::string upto = TAPE().UP_TO(end);
    pieces.push_back(upto.substr(at));
    at = upto.size();
  }
  return pieces;
}

void EXPECT_RECOVERED(const std::filesystem::path& CAS, const std::vector<std::uint8_t>& DATA) {
  auto cas = READ_FILE(CAS);
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + DATA.size()) << CAS;
  EXPECT_TRUE(std::equal(DATA.begin(), DATA.end(), cas.begin() + CAS_HEADER_SIZE)) << CAS;
}

TEST(TapescanStream, EachFileIsReportedAsItCloses) {
  const Tape& t = TAPE();
  ASSERT_EQ(t.FILES.size(), 2u);
  auto total = static_cast<SamplePos>(t.SIGNAL.S.size());
  TempDir dir;
  WRITE_FILE(dir / "tape.wav", t.WAV);
  std::filesystem::create_directory(dir / "whole");
  std::filesystem::create_directory(dir / "live");
  RunResult whole = RUN_PROGRAM(TAPESCAN(), {"-o", "whole", "tape.wav"}, {.CWD = dir.path()});
  ASSERT_EQ(whole.STATUS, 0) << whole.OUT;

  // Fed slowly, in pieces: the first file closes in the second piece.
  SamplePos one_end = t.FILES[0].DATA->END;
  RunResult live = RUN_PROGRAM(
      TAPESCAN(), {"-o", "live", "-"},
      {.STDIN_PIECES =
           PIECES({one_end / 2, one_end + 2000, (one_end + total) / 2, total - 5000, total}),
       .PAUSE = std::chrono::milliseconds(300),
       .CWD = dir.path()});
  EXPECT_EQ(live.STATUS, 0) << live.OUT << live.ERR;
  EXPECT_EQ(live.ERR, "");
  ASSERT_EQ(live.OUT_AT_PIECE.size(), 5u);

  // The same parts as the whole report, with the count of samples at the end.
  std::size_t parts = whole.OUT.find("\nFile 1: ");
  std::size_t totals = whole.OUT.rfind("\n2 files found");
  ASSERT_NE(parts, std::string::npos);
  const std::string file_one = whole.OUT.substr(parts, whole.OUT.find("\nFile 2: ") - parts);
  std::size_t count = whole.OUT.find(", 1 channel, ") + 13;
  std::string samples = whole.OUT.substr(count, whole.OUT.find('\n') + 1 - count);
  EXPECT_EQ(samples.substr(0, samples.find(' ')), std::to_string(total));
  EXPECT_EQ(live.OUT, "Recording -: 44100 Hz, 16-bit PCM, 1 channel, read as it comes\n" +
                          whole.OUT.substr(parts, totals - parts) + "\nInput ended after " +
                          samples + whole.OUT.substr(totals));
  // The first file's whole part was out while the pipe waited for its next piece.
  EXPECT_TRUE(file_one.ends_with("  intact\n  written to ONE.cas\n")) << file_one;
  std::string while_waiting = live.OUT.substr(0, live.OUT_AT_PIECE[2]);
  EXPECT_NE(while_waiting.find(file_one), std::string::npos) << while_waiting;
  EXPECT_EQ(while_waiting.find("File 2: "), std::string::npos) << while_waiting;
  EXPECT_RECOVERED(dir / "live" / "ONE.cas", t.ONE);
  EXPECT_RECOVERED(dir / "live" / "TWO.cas", t.TWO);
}

TEST(TapescanStream, JsonLinesOneObjectAFileThenTheTotals) {
  const Tape& t = TAPE();
  TempDir dir;
  WRITE_FILE(dir / "tape.wav", t.WAV);
  RunResult whole = RUN_PROGRAM(TAPESCAN(), {"--json", "tape.wav"}, {.CWD = dir.path()});
  RunResult live =
      RUN_PROGRAM(TAPESCAN(), {"--json", "-"}, {.STDIN = std::string(t.WAV.begin(), t.WAV.end())});
  EXPECT_EQ(live.STATUS, 0) << live.ERR;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < live.OUT.size();) {
    std::size_t eol = live.OUT.find('\n', at);
    ASSERT_NE(eol, std::string::npos) << "the last line is ended too";
    lines.push_back(live.OUT.substr(at, eol - at));
    at = eol + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << live.OUT;
  // Each file's object as the whole report's "files" hold it.
  EXPECT_NE(whole.OUT.find("\"files\": [" + lines[0] + ", " + lines[1] + "]"), std::string::npos)
      << whole.OUT << "\n"
      << live.OUT;
  EXPECT_TRUE(lines[0].starts_with("{\"name\": \"ONE\", ")) << lines[0];
  EXPECT_EQ(lines[2],
            "{\"recording\": \"-\", \"sample_rate\": 44100, \"format\": \"16-bit PCM\", "
            "\"lossy\": false, \"channels\": 1, \"channel\": 1, \"samples\": " +
                std::to_string(t.SIGNAL.S.size()) +
                ", \"ends_before_header\": false, \"samples_announced\": " +
                std::to_string(t.SIGNAL.S.size()) +
                ", \"read_error\": null, \"interrupted\": false, "
                "\"unreadable_blocks_found\": 0, \"files_found\": 2, "
                "\"files_intact\": 2, \"files_repaired\": 0, \"blocks_with_errors\": 0}");
}

// AU streams as parec --file-format=au sends them (libsndfile writes no
// other container to a pipe): the data size left at $FFFFFFFF, "not known";
// on a little-endian machine the little-endian variant, "dns.". Each is read
// as it comes, and ended with Ctrl-C while parec would still be sending.
TEST(TapescanStream, AuStreamsOfUnknownLength) {
  const Tape& t = TAPE();
  for (bool little : {true, false}) {
    std::string au = little ? "dns." : ".snd";
    auto put = [&](std::uint32_t V, int BYTES) {
      for (int i = 0; i < BYTES; ++i)
        au.push_back(static_cast<char>(V >> (8 * (little ? i : BYTES - 1 - i))));
    };
    for (std::uint32_t v : {24u, 0xFFFFFFFFu, 3u, 44100u, 1u})
      put(v, 4);
    for (std::size_t i = 44; i + 1 < t.WAV.size(); i += 2)
      put(static_cast<std::uint32_t>(t.WAV[i] | t.WAV[i + 1] << 8), 2);
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    RunResult r = RUN_PROGRAM(TAPESCAN(), {"-o", "out", "-"},
                              {.STDIN_PIECES = {au},
                               .PAUSE = std::chrono::milliseconds(200),
                               .SIGNAL = SIGINT,
                               .CWD = dir.path(),
                               .DEADLINE = std::chrono::seconds(20)});
    EXPECT_EQ(r.SIGNAL, 0) << au.substr(0, 4);
    EXPECT_EQ(r.STATUS, 0) << au.substr(0, 4) << "\n" << r.OUT << r.ERR;
    EXPECT_TRUE(r.OUT.starts_with(
        "Recording -: 44100 Hz, AU (Sun/NeXT), 16-bit PCM, 1 channel, read as it comes\n"))
        << r.OUT;
    EXPECT_NE(r.OUT.find("\nInterrupted after " + std::to_string(t.SIGNAL.S.size()) + " samples ("),
              std::string::npos)
        << r.OUT;
    // A length not known is no promise broken.
    EXPECT_EQ(r.OUT.find("ends before its header says"), std::string::npos) << r.OUT;
    EXPECT_TRUE(r.OUT.ends_with(" s)\n\n2 files found, 2 intact, 0 blocks with errors\n")) << r.OUT;
    EXPECT_RECOVERED(dir / "out" / "ONE.cas", t.ONE);
    EXPECT_RECOVERED(dir / "out" / "TWO.cas", t.TWO);
  }
}

// The README's ALSA recipe with the real arecord, its capture device ALSA's
// file plugin reading the recording's samples (as fast as it is read, and
// ended by -d): arecord's own WAV header and blocks, through the pipe.
TEST(TapescanStream, TheArecordRecipe) {
  std::filesystem::path arecord;
  for (const char* dir : {"/usr/bin", "/bin"}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / "arecord")) {
      arecord = std::filesystem::path(dir) / "arecord";
    }
  }
  if (arecord.empty()) GTEST_SKIP() << "arecord (package alsa-utils) is not installed";
  const Tape& t = TAPE();
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  WRITE_FILE(dir / "tape.raw", std::vector<std::uint8_t>(t.WAV.begin() + 44, t.WAV.end()));
  // alsa.conf reads ~/.asoundrc: the device for this run alone.
  std::string config = "pcm.tape { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                       (dir / "tape.raw").string() + "\"; format \"raw\" }\n";
  WRITE_FILE(dir / ".asoundrc", std::vector<std::uint8_t>(config.begin(), config.end()));
  std::size_t seconds = t.SIGNAL.S.size() / 44100 + 1;
  // The command as the README gives it, but for the device and the length.
  std::string command = "HOME=\"$PWD\" '" + arecord.string() +
                        "' -q -D tape -f S16_LE -r 44100 -c 1 -d " + std::to_string(seconds) +
                        " | '" + TAPESCAN() + "' -o out -";
  RunResult r = RUN_PROGRAM("/bin/sh", {"-c", command}, {.CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0) << r.OUT << r.ERR;
  EXPECT_EQ(r.ERR, "");
  EXPECT_TRUE(r.OUT.starts_with("Recording -: 44100 Hz, 16-bit PCM, 1 channel, read as it comes\n"))
      << r.OUT;
  EXPECT_TRUE(r.OUT.ends_with("\nInput ended after " + std::to_string(seconds * 44100) +
                              " samples (" + std::to_string(seconds) +
                              ".000 s)\n\n2 files found, 2 intact, 0 blocks with errors\n"))
      << r.OUT;
  EXPECT_RECOVERED(dir / "out" / "ONE.cas", t.ONE);
  EXPECT_RECOVERED(dir / "out" / "TWO.cas", t.TWO);
}

struct InterruptCase {
  const char* NAME;
  std::vector<std::string> ARGS;
  std::vector<std::string> SHOWN;  // in this order
};

TEST(TapescanStream, InterruptMidBlockKeepsWhatCameBefore) {
  const Tape& t = TAPE();
  const TapeBlock& two = *t.FILES[1].DATA;
  // In the middle of the second file's first sector; the input stays open.
  SamplePos cut = two.BYTE_POS.at(two.SECTORS.at(0).OFFSET + 100);
  std::string samples = std::to_string(cut) + " samples";
  const std::vector<InterruptCase> cases = {
      {"text",
       {"-o", "out", "-"},
       {"File 1: \"ONE\"\n", "  intact\n  written to ONE.cas\n", "File 2: \"TWO\"\n",
        // Every byte before the cut, the last one's closing edge unseen.
        "    sector 1 at ", ": cut short after 98 of 256 bytes\n", "  not written: incomplete\n",
        "\nInterrupted after " + samples + " (",
        " s)\n\n2 files found, 1 intact, 1 block with errors\n"}},
      {"JSON Lines",
       {"--json", "-o", "out", "-"},
       {"{\"name\": \"ONE\", ", "\"written\": \"ONE.cas\"}\n", "{\"name\": \"TWO\", ",
        "\"complete\": false, \"intact\": false",
        "\"not_written\": \"incomplete\"}\n{\"recording\": \"-\", ",
        "\"samples\": " + std::to_string(cut) + ", ",
        "\"interrupted\": true, \"unreadable_blocks_found\": 0, \"files_found\": 2, "
        "\"files_intact\": 1, \"files_repaired\": 0, \"blocks_with_errors\": 1}\n"}},
  };
  for (const InterruptCase& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    RunResult r = RUN_PROGRAM(TAPESCAN(), c.ARGS,
                              {.STDIN_PIECES = PIECES({cut / 2, cut}),
                               .PAUSE = std::chrono::milliseconds(200),
                               .SIGNAL = SIGINT,
                               .CWD = dir.path(),
                               .DEADLINE = std::chrono::seconds(20)});
    EXPECT_FALSE(r.TIMED_OUT) << c.NAME;
    EXPECT_EQ(r.SIGNAL, 0) << c.NAME;
    EXPECT_EQ(r.STATUS, 1) << c.NAME << "\n" << r.OUT << r.ERR;
    EXPECT_EQ(r.ERR, "") << c.NAME;
    std::size_t at = 0;
    for (const std::string& s : c.SHOWN) {
      std::size_t found = r.OUT.find(s, at);
      ASSERT_NE(found, std::string::npos) << c.NAME << ": " << s << "\n" << r.OUT;
      at = found + s.size();
    }
    EXPECT_EQ(at, r.OUT.size()) << c.NAME << ": all of it\n" << r.OUT;
    EXPECT_RECOVERED(dir / "out" / "ONE.cas", t.ONE);
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "TWO.cas")) << c.NAME;
  }
}

// As a live writer sends a recording: its sizes never filled in.
std::string SIZES_UNSET(std::vector<std::uint8_t> WAV) {
  std::fill(WAV.begin() + 40, WAV.begin() + 44, 0xFF);
  return {WAV.begin(), WAV.end()};
}

// Ctrl-C while the header is still coming ends the reading too: a header
// cut short is one line, a whole one a report of nothing read.
TEST(TapescanStream, InterruptBeforeTheFirstSample) {
  const std::string wav = TAPE().UP_TO(0);
  struct Case {
    std::size_t BYTES;
    int STATUS;
    std::string OUT, ERR;
  };
  const std::vector<Case> cases = {
      {20, 2, "", "tapescan: -: interrupted before its header had come\n"},
      {44, 1,
       "Recording -: 44100 Hz, 16-bit PCM, 1 channel, read as it comes\n\nInterrupted after 0 "
       "samples (0.000 s)\n\n0 files found, 0 intact, 0 blocks with errors\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.BYTES) + " bytes");
    RunResult r = RUN_PROGRAM(TAPESCAN(), {"-"},
                              {.STDIN_PIECES = {wav.substr(0, c.BYTES)},
                               .PAUSE = std::chrono::milliseconds(200),
                               .SIGNAL = SIGINT,
                               .DEADLINE = std::chrono::seconds(20)});
    EXPECT_EQ(r.SIGNAL, 0);
    EXPECT_EQ(r.STATUS, c.STATUS);
    EXPECT_EQ(r.OUT, c.OUT);
    EXPECT_EQ(r.ERR, c.ERR);
  }
}

// Ctrl-C while the report's pipe is full and its reader busy: the write
// waits on, the reading stops, and the report comes whole once read.
TEST(TapescanStream, InterruptWhileTheReportWaitsStopsOnlyTheReading) {
  // Twelve files, as a live writer sends them.
  const std::vector<std::uint8_t> once = ENCODE_WAV(TAPE().SIGNAL, {.FORMAT = SampleFormat::U8});
  std::vector<std::uint8_t> six = once;
  for (int i = 1; i < 6; ++i)
    six.insert(six.end(), once.begin() + 44, once.end());
  const std::string wav = SIZES_UNSET(six);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON Lines" : "text");
    std::vector<std::string> args = {"-"};
    if (json) args.insert(args.begin(), "--json");
    RunResult r = RUN_PROGRAM(TAPESCAN(), args,
                              {.STDIN_PIECES = {wav},
                               .PAUSE = std::chrono::milliseconds(300),
                               .SIGNAL = SIGINT,
                               .SIGNAL_WHEN_OUT_HOLDS = 3072,
                               .DEADLINE = std::chrono::seconds(30)});
    EXPECT_FALSE(r.TIMED_OUT);
    EXPECT_EQ(r.SIGNAL, 0);
    EXPECT_EQ(r.ERR, "");
    // Fewer files than were sent, all reported, then how the reading ended
    // and the totals.
    std::size_t found = 0, intact = 0;
    if (json) {
      std::size_t summary = r.OUT.rfind("\n{\"recording\": \"-\", ") + 1;
      ASSERT_NE(summary, 0u) << r.OUT;
      EXPECT_TRUE(r.OUT.ends_with("}\n")) << r.OUT;
      EXPECT_NE(r.OUT.find("\"interrupted\": true", summary), std::string::npos) << r.OUT;
      for (std::size_t at = 0; at < summary; at = r.OUT.find('\n', at) + 1) {
        ++found;
        intact += r.OUT.find("\"intact\": true", at) < r.OUT.find('\n', at);
      }
      EXPECT_NE(r.OUT.find("\"files_found\": " + std::to_string(found) +
                           ", \"files_intact\": " + std::to_string(intact) + ", "),
                std::string::npos)
          << r.OUT;
    } else {
      for (std::size_t at = r.OUT.find("\nFile "); at != std::string::npos;
           at = r.OUT.find("\nFile ", at + 1)) {
        ++found;
        std::size_t end = std::min(r.OUT.find("\nFile ", at + 1), r.OUT.find("\nInterrupted"));
        intact += r.OUT.substr(at, end - at).ends_with("\n  intact\n");
      }
      EXPECT_NE(r.OUT.find("\nInterrupted after "), std::string::npos) << r.OUT;
      std::string totals = r.OUT.substr(r.OUT.rfind("\n\n") + 2);
      EXPECT_TRUE(totals.starts_with(std::to_string(found) + " files found, " +
                                     std::to_string(intact) + " intact, "))
          << r.OUT;
      EXPECT_TRUE(totals.ends_with(" with errors\n")) << r.OUT;
    }
    EXPECT_GE(found, 3u) << r.OUT;
    EXPECT_LT(found, 12u) << r.OUT;
    EXPECT_EQ(r.STATUS, intact == found ? 0 : 1) << r.OUT;
  }
}

struct GoneCase {
  const char* NAME;
  std::vector<std::string> ARGS;
  std::string STDIN;  // left open after
  bool THROUGH_HEAD;  // through `| head -1`, not a pipe whose reader is gone from the start
  std::string OUT, ERR;
};

// The report's reader gone ends a run whose input never ends, at once and
// with one line, whether a write fails or there is nothing to write.
TEST(TapescanStream, AReportWithNowhereToGoEndsTheRun) {
  const std::string endless = SIZES_UNSET(TAPE().WAV);
  const std::string silence =
      SIZES_UNSET(ENCODE_WAV(Signal{std::vector<float>(44100, 0.0f), 44100}));
  const std::string gone = "tapescan: cannot write the report to standard output\n";
  const std::vector<GoneCase> cases = {
      {"text, its first line", {"-"}, endless, false, "", gone},
      {"JSON Lines, nothing to report yet", {"--json", "-"}, silence, false, "", gone},
      {"JSON Lines, | head -1",
       {"--json", "-"},
       endless,
       true,
       "{\"name\": \"ONE\", ",
       gone + "status 2\n"},
  };
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    RunOptions options{.STDIN = c.STDIN,
                       .STDIN_LEFT_OPEN = true,
                       .STDOUT_READER_GONE = !c.THROUGH_HEAD,
                       .DEADLINE = std::chrono::seconds(10)};
    std::string command = "{ \"$0\" \"$@\"; echo \"status $?\" >&2; } | head -1";
    std::vector<std::string> args = {"-c", command, TAPESCAN()};
    args.insert(args.end(), c.ARGS.begin(), c.ARGS.end());
    RunResult r = c.THROUGH_HEAD ? RUN_PROGRAM("/bin/sh", args, options)
                                 : RUN_PROGRAM(TAPESCAN(), c.ARGS, options);
    EXPECT_FALSE(r.TIMED_OUT);
    if (!c.THROUGH_HEAD) {
      EXPECT_EQ(r.STATUS, 2);
    }
    EXPECT_TRUE(r.OUT.starts_with(c.OUT)) << r.OUT;
    EXPECT_EQ(r.OUT.find('\n'), c.OUT.empty() ? std::string::npos : r.OUT.size() - 1) << r.OUT;
    EXPECT_EQ(r.ERR, c.ERR);
  }
}

// The peak resident memory of tapescan reading IN from a pipe, as GNU time
// measures it (the child of this test process would carry this process's
// own memory in its count); 0 when time is not installed.
long PEAK_KIB(const std::string& IN) {
  std::filesystem::path time = "/usr/bin/time";
  if (!std::filesystem::exists(time)) return 0;
  RunResult r = RUN_PROGRAM(time, {"-f", "peak %M", TAPESCAN(), "-"}, {.STDIN = IN});
  EXPECT_EQ(r.STATUS, 0) << r.ERR;
  EXPECT_NE(r.OUT.find("intact, 0 blocks with errors\n"), std::string::npos);
  std::size_t at = r.ERR.rfind("peak ");
  return at == std::string::npos ? 0 : std::stol(r.ERR.substr(at + 5));
}

TEST(TapescanStream, MemoryStaysFlatHoweverLongTheInput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow and quarantine grow with the input";
#endif
  // The same two files again and again, as a live writer sends them: sizes
  // unset. Forty times as long (a quarter of an hour) takes no more memory.
  std::vector<std::uint8_t> wav = ENCODE_WAV(TAPE().SIGNAL, {.FORMAT = SampleFormat::U8});
  std::string header(wav.begin(), wav.begin() + 44), once(wav.begin() + 44, wav.end());
  std::fill(header.begin() + 40, header.end(), '\xFF');
  std::string in = header;
  in += once;
  long short_run = PEAK_KIB(in);
  for (int i = 1; i < 40; ++i)
    in += once;
  long long_run = PEAK_KIB(in);
  if (short_run == 0) GTEST_SKIP() << "GNU time (package time) is not installed";
  EXPECT_LT(long_run, short_run + 512) << "peak resident KiB; one pass: " << short_run;
}

}  // namespace
