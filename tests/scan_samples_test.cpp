// A recording in memory or in a file is read on threads: cut into segments
// whose crossings are found on threads of their own, or, where it cannot be
// read from anywhere but its start, read, band-filtered and its crossings
// found on three; decoded on the caller's. That reading must be the one the
// page and a pipe get by pushing the same blocks through a Scanner, to the
// last field of the report, and what goes wrong on either side must end it.
#include "scan/cli/scan_samples.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/out/report.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_conditions.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// FRAMES with CHANNELS interleaved, the format at RATE.
struct Frames {
  std::vector<float> S;
  SourceFormat FORMAT;
};

Frames MONO(const Signal& IN) {
  return {IN.s, {static_cast<std::uint32_t>(IN.rate), 1, "test"}};
}

// IN on the second channel, a louder tone of another pitch on the first.
Frames ON_SECOND_CHANNEL(const Signal& IN) {
  Frames f{{}, {static_cast<std::uint32_t>(IN.rate), 2, "test"}};
  for (std::size_t i = 0; i < IN.s.size(); ++i) {
    f.S.push_back((i / 7) % 2 == 0 ? 0.8f : -0.8f);
    f.S.push_back(IN.s[i]);
  }
  return f;
}

// The page's reading: the frames pushed in the blocks SCAN_SAMPLES reads,
// twice where the first reading asks for it.
ScanResult PUSHED(const Frames& IN, const ScanOptions& OPTIONS) {
  Readings readings(IN.FORMAT, OPTIONS);
  const auto push_all = [&] {
    for (std::size_t at = 0; at < IN.S.size(); at += kReadSamples) {
      const std::size_t n = std::min(kReadSamples, IN.S.size() - at);
      readings.push(std::span(IN.S).subspan(at, n));
    }
  };
  push_all();
  if (readings.again()) push_all();
  return readings.finish();
}

std::string REPORTED(const ScanResult& RESULT, unsigned CHANNEL) {
  return json_report(ScanReport{"recording", CHANNEL, &RESULT, {}, {}});
}

struct Case {
  const char* NAME;
  std::function<Frames()> MAKE;
  unsigned CHANNEL = 0;
};

// Memory read from its start only, as a lossy codec's file is.
class FromTheStartOnly : public MemorySamples {
 public:
  using MemorySamples::MemorySamples;
  std::unique_ptr<SampleSource> reader_at(std::uint64_t) const override { return nullptr; }
};

// Memory that cannot be positioned again, as a codec libsndfile cannot seek
// in (G721, GSM 6.10); a reader of its own still starts at its first frame.
class NoRewind : public MemorySamples {
 public:
  using MemorySamples::MemorySamples;
  bool rewind() override { return false; }
};

struct Threads {
  const char* NAME;
  bool SEGMENTS;
  Segments PLAN;
  bool REWINDS = true;
};

TEST(ScanSamples, OnThreadsItReadsWhatThePushedBlocksRead) {
  const std::vector<Case> cases = {
      {"two clean files", [] { return MONO(joined(first(), 1.0, second())); }},
      {"a bit read wrongly: read a second time",
       [] {
         return MONO(bits_flipped(first(), {1, sector_byte(1, 10), 2}, 2));
       }},
      {"a noisy line, glitches and doubtful bits, read a second time",
       [] { return MONO(over_channel(first(), 300, 5000, 9)); }},
      {"flutter through a codec's band, at 48 kHz",
       [] { return MONO(resampled(fluttered(second(), 3), 48000)); }},
      {"at 8 kHz, where no low-pass is taken", [] { return MONO(resampled(first(), 8000)); }},
      {"the second of two channels",
       [] { return ON_SECOND_CHANNEL(dropping_out(first(), -30, 0.03)); }, 1},
  };
  const std::vector<Threads> threads = {
      {"in segments", true, {}},
      {"in segments of one read", true, {.reads = 1, .warm_up_seconds = 0.05}},
      // Every segment begun where it starts, its filters unsettled and its
      // finder in silence: each is found out, and the rest read on one.
      {"in segments with no warm-up", true, {.reads = 1, .warm_up_seconds = 0}},
      {"from its start only", false, {}},
      {"read a second time by a reader of its own", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.NAME);
    const Frames in = c.MAKE();
    const ScanOptions options{.channel = c.CHANNEL};
    const std::string pushed = REPORTED(PUSHED(in, options), c.CHANNEL);
    for (const Threads& t : threads) {
      SCOPED_TRACE(t.NAME);
      MemorySamples segmented(in.S, in.FORMAT);
      FromTheStartOnly whole(in.S, in.FORMAT);
      NoRewind once(in.S, in.FORMAT);
      SampleSource& source = !t.REWINDS   ? static_cast<SampleSource&>(once)
                             : t.SEGMENTS ? static_cast<SampleSource&>(segmented)
                                          : whole;
      const ScanResult threaded = scan_samples(source, options, t.PLAN);
      EXPECT_FALSE(threaded.files.empty());
      EXPECT_EQ(threaded.frames, in.S.size() / in.FORMAT.channels);
      EXPECT_EQ(REPORTED(threaded, c.CHANNEL), pushed);
    }
  }
}

// Memory that fails to read on after frame FAILS_AT, however it is read;
// or read from its start only.
class FailingSamples : public MemorySamples {
 public:
  FailingSamples(const Frames& IN, std::size_t FAILS_AT, bool SEEKS, std::size_t FROM = 0)
      : MemorySamples(std::span(IN.S).subspan(FROM * IN.FORMAT.channels), IN.FORMAT),
        in_(IN),
        fails_at_(FAILS_AT),
        seeks_(SEEKS),
        at_(FROM) {}
  std::size_t read(std::span<float> OUT) override {
    if (at_ == fails_at_) throw ScanError("the disk went away");
    const std::size_t n = MemorySamples::read(
        OUT.first(std::min(OUT.size(), (fails_at_ - at_) * in_.FORMAT.channels)));
    at_ += n;
    return n;
  }
  std::unique_ptr<SampleSource> reader_at(std::uint64_t FRAME) const override {
    if (!seeks_) return nullptr;
    return std::make_unique<FailingSamples>(in_, fails_at_, true, static_cast<std::size_t>(FRAME));
  }

 private:
  const Frames& in_;
  std::size_t fails_at_;
  bool seeks_;
  std::size_t at_;
};

TEST(ScanSamples, WhatStopsEitherSideEndsTheScanWithItsError) {
  const Frames in = MONO(joined(first(), 1.0, joined(second(), 1.0, first())));
  for (const bool segments : {true, false}) {
    SCOPED_TRACE(segments ? "in segments" : "from its start only");
    // A reading thread's error, half way through the recording.
    FailingSamples failing(in, in.S.size() / 2, segments);
    EXPECT_THROW(
        {
          try {
            scan_samples(failing);
          } catch (const ScanError& e) {
            EXPECT_STREQ(e.what(), "the disk went away");
            throw;
          }
        },
        ScanError);
    // The caller's, at the first file: the threads still reading stop.
    FailingSamples source(in, in.S.size(), segments);
    std::size_t files = 0;
    const ScanOptions options{.on_file =
                                  [&](const TapeFile&) {
                                    ++files;
                                    throw std::runtime_error("no room for it");
                                  },
                              .second_reading = false};
    EXPECT_THROW(scan_samples(source, options), std::runtime_error);
    EXPECT_EQ(files, 1u);
  }
}

// Where a limit on processes refuses the threads, or the process has run
// out of descriptors, every recording is read all the same, on the
// program's own thread where it must, and reads as it does without the
// limit: the first thread (or descriptor) refused, or the second or third,
// once some have started. From a pipe, from a file, through a codec that
// libsndfile reads only through, through the copy libsndfile reads an AIFF
// pipe from; both channels of a stereo file.
TEST(ScanSamples, WhereNoThreadOrDescriptorIsToBeHadTheRecordingReadsAllTheSame) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's runtime must be loaded before any preloaded library";
#endif
  const Signal tape = joined(first(), 1.0, second());
  const Signal tape_8k = resampled(tape, 8000);
  struct Input {
    const char* NAME;
    std::vector<std::uint8_t> BYTES;
    bool PIPED;  // fed to standard input, read as "-"
  };
  const std::vector<Input> inputs = {
      {"a WAV file", encode_wav(tape), false},
      // Two segments and a half at 8 kHz.
      {"a WAV file at 8 kHz", encode_wav(tape_8k), false},
      // Its channels read two at a time.
      {"a stereo WAV file at 8 kHz, the tape on both channels",
       encode_wav(tape_8k, {.channels = 2, .other = &tape_8k}),
       false},
      {"a WAV through standard input", encode_wav(tape), true},
      {"a G721 WAV file", encode_sndfile(tape, SF_FORMAT_WAV | SF_FORMAT_G721_32), false},
      {"a GSM 6.10 WAV file", encode_sndfile(tape, SF_FORMAT_WAV | SF_FORMAT_GSM610), false},
      {"a G721 AU through standard input", encode_sndfile(tape, SF_FORMAT_AU | SF_FORMAT_G721_32),
       true},
      {"an AIFF through standard input", encode_sndfile(tape, SF_FORMAT_AIFF | SF_FORMAT_PCM_16),
       true},
  };
  struct Limit {
    const char* LIBRARY;
    const char* VARIABLE;
  };
  const std::vector<Limit> limits = {{THREAD_REFUSER, "TAPETONE_THREADS_ALLOWED="},
                                     {DESCRIPTOR_REFUSER, "TAPETONE_DUPS_ALLOWED="}};
  TempDir dir;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.NAME);
    ASSERT_FALSE(in.BYTES.empty());
    write_file(dir / "tape", in.BYTES);
    const std::string path = in.PIPED ? "-" : (dir / "tape").string();
    RunOptions options;
    if (in.PIPED) options.stdin_text = std::string(in.BYTES.begin(), in.BYTES.end());
    const RunResult plain = run_program(tapescan_exe(), {path}, options);
    ASSERT_LE(plain.status, 1) << plain.err;
    ASSERT_NE(plain.out.find("File 1: \"FIRST\""), std::string::npos) << plain.out;
    for (const Limit& limit : limits) {
      for (const char* allowed : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string(limit.VARIABLE) + allowed);
        const RunResult limited =
            run_program(tool("env"),
                        {std::string("LD_PRELOAD=") + limit.LIBRARY,
                         limit.VARIABLE + std::string(allowed), tapescan_exe(), path},
                        options);
        EXPECT_EQ(limited.status, plain.status) << limited.err;
        EXPECT_EQ(limited.err, "");
        EXPECT_EQ(limited.out, plain.out);
      }
    }
  }
}

}  // namespace
