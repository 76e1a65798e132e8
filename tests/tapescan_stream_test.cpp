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

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Two files with a pause between them, as a deck plays them, and where each
// file's blocks lie in the recording.
struct Tape {
  std::vector<std::uint8_t> one = varied_bytes(1000, 1), two = varied_bytes(600, 2);
  Signal signal = joined(tape_recording("ONE", one), 1.5, tape_recording("TWO", two));
  std::vector<std::uint8_t> wav = encode_wav(signal);  // 16-bit
  std::vector<TapeFile> files = scanned_files(signal);
  // The WAV bytes up to sample S.
  std::string up_to(SamplePos s) const {
    return std::string(wav.begin(), wav.begin() + 44 + 2 * s);
  }
};

const Tape& tape() {
  static const Tape kT;
  return kT;
}

// Pieces of about the same size, each ending at one of the sample positions.
std::vector<std::string> pieces(const std::vector<SamplePos>& ends) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (SamplePos end : ends) {
    std::string upto = tape().up_to(end);
    pieces.push_back(upto.substr(at));
    at = upto.size();
  }
  return pieces;
}

void expect_recovered(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  auto cas = read_file(path);
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + data.size()) << path;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + CAS_HEADER_SIZE)) << path;
}

TEST(TapescanStream, EachFileIsReportedAsItCloses) {
  const Tape& t = tape();
  ASSERT_EQ(t.files.size(), 2u);
  auto total = static_cast<SamplePos>(t.signal.s.size());
  TempDir dir;
  write_file(dir / "tape.wav", t.wav);
  std::filesystem::create_directory(dir / "whole");
  std::filesystem::create_directory(dir / "live");
  RunResult whole = run_program(tapescan_exe(), {"-o", "whole", "tape.wav"}, {.cwd = dir.path()});
  ASSERT_EQ(whole.status, 0) << whole.out;

  // Fed slowly, in pieces: the first file closes in the second piece.
  SamplePos one_end = t.files[0].data->end;
  RunResult live = run_program(
      tapescan_exe(), {"-o", "live", "-"},
      {.stdin_pieces =
           pieces({one_end / 2, one_end + 2000, (one_end + total) / 2, total - 5000, total}),
       .pause = std::chrono::milliseconds(300),
       .cwd = dir.path()});
  EXPECT_EQ(live.status, 0) << live.out << live.err;
  EXPECT_EQ(live.err, "");
  ASSERT_EQ(live.out_at_piece.size(), 5u);

  // The same parts as the whole report, with the count of samples at the end.
  std::size_t parts = whole.out.find("\nFile 1: ");
  std::size_t totals = whole.out.rfind("\n2 files found");
  ASSERT_NE(parts, std::string::npos);
  const std::string file_one = whole.out.substr(parts, whole.out.find("\nFile 2: ") - parts);
  std::size_t count = whole.out.find(", 1 channel, ") + 13;
  std::string samples = whole.out.substr(count, whole.out.find('\n') + 1 - count);
  EXPECT_EQ(samples.substr(0, samples.find(' ')), std::to_string(total));
  EXPECT_EQ(live.out, "Recording -: 44100 Hz, 16-bit PCM, 1 channel, read as it comes\n" +
                          whole.out.substr(parts, totals - parts) + "\nInput ended after " +
                          samples + whole.out.substr(totals));
  // The first file's whole part was out while the pipe waited for its next piece.
  EXPECT_TRUE(file_one.ends_with("  intact\n  written to ONE.cas\n")) << file_one;
  std::string while_waiting = live.out.substr(0, live.out_at_piece[2]);
  EXPECT_NE(while_waiting.find(file_one), std::string::npos) << while_waiting;
  EXPECT_EQ(while_waiting.find("File 2: "), std::string::npos) << while_waiting;
  expect_recovered(dir / "live" / "ONE.cas", t.one);
  expect_recovered(dir / "live" / "TWO.cas", t.two);
}

TEST(TapescanStream, JsonLinesOneObjectAFileThenTheTotals) {
  const Tape& t = tape();
  TempDir dir;
  write_file(dir / "tape.wav", t.wav);
  RunResult whole = run_program(tapescan_exe(), {"--json", "tape.wav"}, {.cwd = dir.path()});
  RunResult live = run_program(tapescan_exe(), {"--json", "-"},
                               {.stdin_text = std::string(t.wav.begin(), t.wav.end())});
  EXPECT_EQ(live.status, 0) << live.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < live.out.size();) {
    std::size_t eol = live.out.find('\n', at);
    ASSERT_NE(eol, std::string::npos) << "the last line is ended too";
    lines.push_back(live.out.substr(at, eol - at));
    at = eol + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << live.out;
  // Each file's object as the whole report's "files" hold it.
  EXPECT_NE(whole.out.find("\"files\": [" + lines[0] + ", " + lines[1] + "]"), std::string::npos)
      << whole.out << "\n"
      << live.out;
  EXPECT_TRUE(lines[0].starts_with("{\"name\": \"ONE\", ")) << lines[0];
  EXPECT_EQ(lines[2],
            "{\"recording\": \"-\", \"sample_rate\": 44100, \"format\": \"16-bit PCM\", "
            "\"lossy\": false, \"channels\": 1, \"channel\": 1, \"samples\": " +
                std::to_string(t.signal.s.size()) +
                ", \"ends_before_header\": false, \"samples_announced\": " +
                std::to_string(t.signal.s.size()) +
                ", \"read_error\": null, \"interrupted\": false, "
                "\"unreadable_blocks_found\": 0, \"files_found\": 2, "
                "\"files_intact\": 2, \"files_repaired\": 0, \"blocks_with_errors\": 0, "
                "\"weak_sectors\": []}");
}

// AU streams as parec --file-format=au sends them (libsndfile writes no
// other container to a pipe): the data size left at $FFFFFFFF, "not known";
// on a little-endian machine the little-endian variant, "dns.". Each is read
// as it comes, and ended with Ctrl-C while parec would still be sending.
TEST(TapescanStream, AuStreamsOfUnknownLength) {
  const Tape& t = tape();
  for (bool little : {true, false}) {
    std::string au = little ? "dns." : ".snd";
    auto put = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i)
        au.push_back(static_cast<char>(v >> (8 * (little ? i : bytes - 1 - i))));
    };
    for (std::uint32_t v : {24u, 0xFFFFFFFFu, 3u, 44100u, 1u})
      put(v, 4);
    for (std::size_t i = 44; i + 1 < t.wav.size(); i += 2)
      put(static_cast<std::uint32_t>(t.wav[i] | t.wav[i + 1] << 8), 2);
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    RunResult r = run_program(tapescan_exe(), {"-o", "out", "-"},
                              {.stdin_pieces = {au},
                               .pause = std::chrono::milliseconds(200),
                               .signal = SIGINT,
                               .cwd = dir.path(),
                               .deadline = std::chrono::seconds(20)});
    EXPECT_EQ(r.signal, 0) << au.substr(0, 4);
    EXPECT_EQ(r.status, 0) << au.substr(0, 4) << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(
        "Recording -: 44100 Hz, AU (Sun/NeXT), 16-bit PCM, 1 channel, read as it comes\n"))
        << r.out;
    EXPECT_NE(r.out.find("\nInterrupted after " + std::to_string(t.signal.s.size()) + " samples ("),
              std::string::npos)
        << r.out;
    // A length not known is no promise broken.
    EXPECT_EQ(r.out.find("ends before its header says"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(" s)\n\n2 files found, 2 intact, 0 blocks with errors\n")) << r.out;
    expect_recovered(dir / "out" / "ONE.cas", t.one);
    expect_recovered(dir / "out" / "TWO.cas", t.two);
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
  const Tape& t = tape();
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  write_file(dir / "tape.raw", std::vector<std::uint8_t>(t.wav.begin() + 44, t.wav.end()));
  // alsa.conf reads ~/.asoundrc: the device for this run alone.
  std::string config = "pcm.tape { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" +
                       (dir / "tape.raw").string() + "\"; format \"raw\" }\n";
  write_file(dir / ".asoundrc", std::vector<std::uint8_t>(config.begin(), config.end()));
  std::size_t seconds = t.signal.s.size() / 44100 + 1;
  // The command as the README gives it, but for the device and the length.
  std::string command = "HOME=\"$PWD\" '" + arecord.string() +
                        "' -q -D tape -f S16_LE -r 44100 -c 1 -d " + std::to_string(seconds) +
                        " | '" + tapescan_exe() + "' -o out -";
  RunResult r = run_program("/bin/sh", {"-c", command}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Recording -: 44100 Hz, 16-bit PCM, 1 channel, read as it comes\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nInput ended after " + std::to_string(seconds * 44100) +
                              " samples (" + std::to_string(seconds) +
                              ".000 s)\n\n2 files found, 2 intact, 0 blocks with errors\n"))
      << r.out;
  expect_recovered(dir / "out" / "ONE.cas", t.one);
  expect_recovered(dir / "out" / "TWO.cas", t.two);
}

struct InterruptCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> shown;  // in this order
};

TEST(TapescanStream, InterruptMidBlockKeepsWhatCameBefore) {
  const Tape& t = tape();
  const TapeBlock& two = *t.files[1].data;
  // In the middle of the second file's first sector; the input stays open.
  SamplePos cut = two.byte_pos.at(two.sectors.at(0).offset + 100);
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
        "\"files_intact\": 1, \"files_repaired\": 0, \"blocks_with_errors\": 1, "
        "\"weak_sectors\": []}\n"}},
  };
  for (const InterruptCase& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    RunResult r = run_program(tapescan_exe(), c.args,
                              {.stdin_pieces = pieces({cut / 2, cut}),
                               .pause = std::chrono::milliseconds(200),
                               .signal = SIGINT,
                               .cwd = dir.path(),
                               .deadline = std::chrono::seconds(20)});
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    std::size_t at = 0;
    for (const std::string& s : c.shown) {
      std::size_t found = r.out.find(s, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << s << "\n" << r.out;
      at = found + s.size();
    }
    EXPECT_EQ(at, r.out.size()) << c.name << ": all of it\n" << r.out;
    expect_recovered(dir / "out" / "ONE.cas", t.one);
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "TWO.cas")) << c.name;
  }
}

// As a live writer sends a recording: its sizes never filled in.
std::string sizes_unset(std::vector<std::uint8_t> wav) {
  std::fill(wav.begin() + 40, wav.begin() + 44, 0xFF);
  return {wav.begin(), wav.end()};
}

// Ctrl-C while the header is still coming ends the reading too: a header
// cut short is one line, a whole one a report of nothing read.
TEST(TapescanStream, InterruptBeforeTheFirstSample) {
  const std::string wav = tape().up_to(0);
  struct Case {
    std::size_t bytes;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {20, 2, "", "tapescan: -: interrupted before its header had come\n"},
      {44, 1,
       "Recording -: 44100 Hz, 16-bit PCM, 1 channel, read as it comes\n\nInterrupted after 0 "
       "samples (0.000 s)\n\n0 files found, 0 intact, 0 blocks with errors\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    RunResult r = run_program(tapescan_exe(), {"-"},
                              {.stdin_pieces = {wav.substr(0, c.bytes)},
                               .pause = std::chrono::milliseconds(200),
                               .signal = SIGINT,
                               .deadline = std::chrono::seconds(20)});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Ctrl-C while the report's pipe is full and its reader busy: the write
// waits on, the reading stops, and the report comes whole once read.
TEST(TapescanStream, InterruptWhileTheReportWaitsStopsOnlyTheReading) {
  // Twelve files, as a live writer sends them.
  const std::vector<std::uint8_t> once = encode_wav(tape().signal, {.format = SampleFormat::kU8});
  std::vector<std::uint8_t> six = once;
  for (int i = 1; i < 6; ++i)
    six.insert(six.end(), once.begin() + 44, once.end());
  const std::string wav = sizes_unset(six);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON Lines" : "text");
    std::vector<std::string> args = {"-"};
    if (json) args.insert(args.begin(), "--json");
    RunResult r = run_program(tapescan_exe(), args,
                              {.stdin_pieces = {wav},
                               .pause = std::chrono::milliseconds(300),
                               .signal = SIGINT,
                               // Less than two files' JSON lines: a line
                               // that does not fit whole waits for the next page.
                               .signal_when_out_holds = 2048,
                               .deadline = std::chrono::seconds(30)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    // Fewer files than were sent, all reported, then how the reading ended
    // and the totals.
    std::size_t found = 0, intact = 0;
    if (json) {
      std::size_t summary = r.out.rfind("\n{\"recording\": \"-\", ") + 1;
      ASSERT_NE(summary, 0u) << r.out;
      EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
      EXPECT_NE(r.out.find("\"interrupted\": true", summary), std::string::npos) << r.out;
      for (std::size_t at = 0; at < summary; at = r.out.find('\n', at) + 1) {
        ++found;
        intact += r.out.find("\"intact\": true", at) < r.out.find('\n', at);
      }
      EXPECT_NE(r.out.find("\"files_found\": " + std::to_string(found) +
                           ", \"files_intact\": " + std::to_string(intact) + ", "),
                std::string::npos)
          << r.out;
    } else {
      for (std::size_t at = r.out.find("\nFile "); at != std::string::npos;
           at = r.out.find("\nFile ", at + 1)) {
        ++found;
        std::size_t end = std::min(r.out.find("\nFile ", at + 1), r.out.find("\nInterrupted"));
        intact += r.out.substr(at, end - at).ends_with("\n  intact\n");
      }
      EXPECT_NE(r.out.find("\nInterrupted after "), std::string::npos) << r.out;
      std::string totals = r.out.substr(r.out.rfind("\n\n") + 2);
      EXPECT_TRUE(totals.starts_with(std::to_string(found) + " files found, " +
                                     std::to_string(intact) + " intact, "))
          << r.out;
      EXPECT_TRUE(totals.ends_with(" with errors\n")) << r.out;
    }
    EXPECT_GE(found, 3u) << r.out;
    EXPECT_LT(found, 12u) << r.out;
    EXPECT_EQ(r.status, intact == found ? 0 : 1) << r.out;
  }
}

struct GoneCase {
  const char* name;
  std::vector<std::string> args;
  std::string input_text;  // left open after
  bool through_head;  // through `| head -1`, not a pipe whose reader is gone from the start
  std::string out, err;
};

// The report's reader gone ends a run whose input never ends, at once and
// with one line, whether a write fails or there is nothing to write.
TEST(TapescanStream, AReportWithNowhereToGoEndsTheRun) {
  const std::string endless = sizes_unset(tape().wav);
  const std::string silence =
      sizes_unset(encode_wav(Signal{std::vector<float>(44100, 0.0f), 44100}));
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
    SCOPED_TRACE(c.name);
    RunOptions options{.stdin_text = c.input_text,
                       .stdin_left_open = true,
                       .stdout_reader_gone = !c.through_head,
                       .deadline = std::chrono::seconds(10)};
    std::string command = "{ \"$0\" \"$@\"; echo \"status $?\" >&2; } | head -1";
    std::vector<std::string> args = {"-c", command, tapescan_exe()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = c.through_head ? run_program("/bin/sh", args, options)
                                 : run_program(tapescan_exe(), c.args, options);
    EXPECT_FALSE(r.timed_out);
    if (!c.through_head) {
      EXPECT_EQ(r.status, 2);
    }
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.out.find('\n'), c.out.empty() ? std::string::npos : r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// The peak resident memory of tapescan reading IN from a pipe, as GNU time
// measures it (the child of this test process would carry this process's
// own memory in its count); 0 when time is not installed.
long peak_kib(const std::string& in) {
  std::filesystem::path time = "/usr/bin/time";
  if (!std::filesystem::exists(time)) return 0;
  RunResult r = run_program(time, {"-f", "peak %M", tapescan_exe(), "-"}, {.stdin_text = in});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("intact, 0 blocks with errors\n"), std::string::npos);
  std::size_t at = r.err.rfind("peak ");
  return at == std::string::npos ? 0 : std::stol(r.err.substr(at + 5));
}

TEST(TapescanStream, MemoryStaysFlatHoweverLongTheInput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow and quarantine grow with the input";
#endif
  // The same two files again and again, as a live writer sends them: sizes
  // unset. Forty times as long (a quarter of an hour) takes no more memory.
  std::vector<std::uint8_t> wav = encode_wav(tape().signal, {.format = SampleFormat::kU8});
  std::string header(wav.begin(), wav.begin() + 44), once(wav.begin() + 44, wav.end());
  std::fill(header.begin() + 40, header.end(), '\xFF');
  std::string in = header;
  in += once;
  long short_run = peak_kib(in);
  for (int i = 1; i < 40; ++i)
    in += once;
  long long_run = peak_kib(in);
  if (short_run == 0) GTEST_SKIP() << "GNU time (package time) is not installed";
  EXPECT_LT(long_run, short_run + 512) << "peak resident KiB; one pass: " << short_run;
}

}  // namespace
