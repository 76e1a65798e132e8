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
  std::vector<float> s;
  SourceFormat format;
};

Frames mono(const Signal& in) {
  return {in.s, {static_cast<std::uint32_t>(in.rate), 1, "test"}};
}

// IN on the second channel, a louder tone of another pitch on the first.
Frames on_second_channel(const Signal& in) {
  Frames f{{}, {static_cast<std::uint32_t>(in.rate), 2, "test"}};
  for (std::size_t i = 0; i < in.s.size(); ++i) {
    f.s.push_back((i / 7) % 2 == 0 ? 0.8f : -0.8f);
    f.s.push_back(in.s[i]);
  }
  return f;
}

// The page's reading: the frames pushed in the blocks SCAN_SAMPLES reads,
// twice where the first reading asks for it.
ScanResult pushed_reading(const Frames& in, const ScanOptions& options) {
  Readings readings(in.format, options);
  const auto push_all = [&] {
    for (std::size_t at = 0; at < in.s.size(); at += kReadSamples) {
      const std::size_t n = std::min(kReadSamples, in.s.size() - at);
      readings.push(std::span(in.s).subspan(at, n));
    }
  };
  push_all();
  if (readings.again()) push_all();
  return readings.finish();
}

std::string reported(const ScanResult& result, unsigned channel) {
  return json_report(ScanReport{"recording", channel, &result, {}, {}});
}

struct Case {
  const char* name;
  std::function<Frames()> make;
  unsigned channel = 0;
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
  const char* name;
  bool segments;
  Segments plan;
  bool rewinds = true;
};

TEST(ScanSamples, OnThreadsItReadsWhatThePushedBlocksRead) {
  const std::vector<Case> cases = {
      {"two clean files", [] { return mono(joined(first(), 1.0, second())); }},
      {"a bit read wrongly: read a second time",
       [] {
         return mono(bits_flipped(first(), {1, sector_byte(1, 10), 2}, 2));
       }},
      {"a noisy line, glitches and doubtful bits, read a second time",
       [] { return mono(over_channel(first(), 300, 5000, 9)); }},
      {"flutter through a codec's band, at 48 kHz",
       [] { return mono(resampled(fluttered(second(), 3), 48000)); }},
      {"at 8 kHz, where no low-pass is taken", [] { return mono(resampled(first(), 8000)); }},
      {"the second of two channels",
       [] { return on_second_channel(dropping_out(first(), -30, 0.03)); }, 1},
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
    SCOPED_TRACE(c.name);
    const Frames in = c.make();
    const ScanOptions options{.channel = c.channel};
    const std::string pushed = reported(pushed_reading(in, options), c.channel);
    for (const Threads& t : threads) {
      SCOPED_TRACE(t.name);
      MemorySamples segmented(in.s, in.format);
      FromTheStartOnly whole(in.s, in.format);
      NoRewind once(in.s, in.format);
      SampleSource& source = !t.rewinds   ? static_cast<SampleSource&>(once)
                             : t.segments ? static_cast<SampleSource&>(segmented)
                                          : whole;
      const ScanResult threaded = scan_samples(source, options, t.plan);
      EXPECT_FALSE(threaded.files.empty());
      EXPECT_EQ(threaded.frames, in.s.size() / in.format.channels);
      EXPECT_EQ(reported(threaded, c.channel), pushed);
    }
  }
}

// Memory that fails to read on after frame FAILS_AT, however it is read;
// or read from its start only.
class FailingSamples : public MemorySamples {
 public:
  FailingSamples(const Frames& in, std::size_t fails_at, bool seeks, std::size_t from = 0)
      : MemorySamples(std::span(in.s).subspan(from * in.format.channels), in.format),
        in_(in),
        fails_at_(fails_at),
        seeks_(seeks),
        at_(from) {}
  std::size_t read(std::span<float> out) override {
    if (at_ == fails_at_) throw ScanError("the disk went away");
    const std::size_t n = MemorySamples::read(
        out.first(std::min(out.size(), (fails_at_ - at_) * in_.format.channels)));
    at_ += n;
    return n;
  }
  std::unique_ptr<SampleSource> reader_at(std::uint64_t frame) const override {
    if (!seeks_) return nullptr;
    return std::make_unique<FailingSamples>(in_, fails_at_, true, static_cast<std::size_t>(frame));
  }

 private:
  const Frames& in_;
  std::size_t fails_at_;
  bool seeks_;
  std::size_t at_;
};

TEST(ScanSamples, WhatStopsEitherSideEndsTheScanWithItsError) {
  const Frames in = mono(joined(first(), 1.0, joined(second(), 1.0, first())));
  for (const bool segments : {true, false}) {
    SCOPED_TRACE(segments ? "in segments" : "from its start only");
    // A reading thread's error, half way through the recording.
    FailingSamples failing(in, in.s.size() / 2, segments);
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
    FailingSamples source(in, in.s.size(), segments);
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
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool piped;  // fed to standard input, read as "-"
  };
  const std::vector<Input> inputs = {
      {"a WAV file", encode_wav(tape), false},
      // Two segments and a half at 8 kHz.
      {"a WAV file at 8 kHz", encode_wav(tape_8k), false},
      // Its channels read two at a time.
      {"a stereo WAV file at 8 kHz, the tape on both channels",
       encode_wav(tape_8k, {.channels = 2, .other = &tape_8k}), false},
      {"a WAV through standard input", encode_wav(tape), true},
      {"a G721 WAV file", encode_sndfile(tape, SF_FORMAT_WAV | SF_FORMAT_G721_32), false},
      {"a GSM 6.10 WAV file", encode_sndfile(tape, SF_FORMAT_WAV | SF_FORMAT_GSM610), false},
      {"a G721 AU through standard input", encode_sndfile(tape, SF_FORMAT_AU | SF_FORMAT_G721_32),
       true},
      {"an AIFF through standard input", encode_sndfile(tape, SF_FORMAT_AIFF | SF_FORMAT_PCM_16),
       true},
  };
  struct Limit {
    const char* library;
    const char* variable;
  };
  const std::vector<Limit> limits = {{THREAD_REFUSER, "TAPETONE_THREADS_ALLOWED="},
                                     {DESCRIPTOR_REFUSER, "TAPETONE_DUPS_ALLOWED="}};
  TempDir dir;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    ASSERT_FALSE(in.bytes.empty());
    write_file(dir / "tape", in.bytes);
    const std::string path = in.piped ? "-" : (dir / "tape").string();
    RunOptions options;
    if (in.piped) options.stdin_text = std::string(in.bytes.begin(), in.bytes.end());
    const RunResult plain = run_program(tapescan_exe(), {path}, options);
    ASSERT_LE(plain.status, 1) << plain.err;
    ASSERT_NE(plain.out.find("File 1: \"FIRST\""), std::string::npos) << plain.out;
    for (const Limit& limit : limits) {
      for (const char* allowed : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string(limit.variable) + allowed);
        const RunResult limited =
            run_program(tool("env"),
                        {std::string("LD_PRELOAD=") + limit.library,
                         limit.variable + std::string(allowed), tapescan_exe(), path},
                        options);
        EXPECT_EQ(limited.status, plain.status) << limited.err;
        EXPECT_EQ(limited.err, "");
        EXPECT_EQ(limited.out, plain.out);
      }
    }
  }
}

}  // namespace
