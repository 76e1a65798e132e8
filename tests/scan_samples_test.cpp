// A recording in memory or in a file is read on threads: read and low-passed
// on one, band-filtered on a second, its crossings found on a third, decoded
// on the caller's. That reading must be the one the page and a pipe get by
// pushing the same blocks through a Scanner, to the last field of the
// report, and what goes wrong on either side must end it.
#include "scan/scan_samples.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/report.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_conditions.h"
#include "tests/support/tape_damage.h"

namespace {

// FRAMES with CHANNELS interleaved, the format at RATE.
struct Frames {
  std::vector<float> S;
  SourceFormat FORMAT;
};

Frames MONO(const Signal& IN) {
  return {IN.S, {static_cast<std::uint32_t>(IN.RATE), 1, "test"}};
}

// IN on the second channel, a louder tone of another pitch on the first.
Frames ON_SECOND_CHANNEL(const Signal& IN) {
  Frames f{{}, {static_cast<std::uint32_t>(IN.RATE), 2, "test"}};
  for (std::size_t i = 0; i < IN.S.size(); ++i) {
    f.S.push_back((i / 7) % 2 == 0 ? 0.8f : -0.8f);
    f.S.push_back(IN.S[i]);
  }
  return f;
}

// The page's reading: the frames pushed in the blocks SCAN_SAMPLES reads,
// twice where the first reading asks for it.
ScanResult PUSHED(const Frames& IN, const ScanOptions& OPTIONS) {
  Readings readings(IN.FORMAT, OPTIONS);
  const auto push_all = [&] {
    for (std::size_t at = 0; at < IN.S.size(); at += READ_SAMPLES) {
      const std::size_t n = std::min(READ_SAMPLES, IN.S.size() - at);
      readings.PUSH(std::span(IN.S).subspan(at, n));
    }
  };
  push_all();
  if (readings.AGAIN()) push_all();
  return readings.FINISH();
}

std::string REPORTED(const ScanResult& RESULT, unsigned CHANNEL) {
  return JSON_REPORT(ScanReport{"recording", CHANNEL, &RESULT, {}, {}});
}

struct Case {
  const char* NAME;
  std::function<Frames()> MAKE;
  unsigned CHANNEL = 0;
};

TEST(ScanSamples, OnThreadsItReadsWhatThePushedBlocksRead) {
  const std::vector<Case> cases = {
      {"two clean files", [] { return MONO(JOINED(FIRST(), 1.0, SECOND())); }},
      {"a bit read wrongly: read a second time",
       [] {
         return MONO(BITS_FLIPPED(FIRST(), {1, SECTOR_BYTE(1, 10), 2}, 2));
       }},
      {"a noisy line, glitches and doubtful bits, read a second time",
       [] { return MONO(OVER_CHANNEL(FIRST(), 300, 5000, 9)); }},
      {"flutter through a codec's band, at 48 kHz",
       [] { return MONO(RESAMPLED(FLUTTERED(SECOND(), 3), 48000)); }},
      {"at 8 kHz, where no low-pass is taken", [] { return MONO(RESAMPLED(FIRST(), 8000)); }},
      {"the second of two channels",
       [] { return ON_SECOND_CHANNEL(DROPPING_OUT(FIRST(), -30, 0.03)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.NAME);
    const Frames in = c.MAKE();
    const ScanOptions options{.CHANNEL = c.CHANNEL};
    MemorySamples source(in.S, in.FORMAT);
    const ScanResult threaded = SCAN_SAMPLES(source, options);
    const ScanResult pushed = PUSHED(in, options);
    EXPECT_FALSE(threaded.FILES.empty());
    EXPECT_EQ(threaded.FRAMES, in.S.size() / in.FORMAT.CHANNELS);
    EXPECT_EQ(REPORTED(threaded, c.CHANNEL), REPORTED(pushed, c.CHANNEL));
  }
}

// Memory that fails to read on after FRAMES frames.
class FailingSamples : public MemorySamples {
 public:
  FailingSamples(const Frames& IN, std::size_t FRAMES)
      : MemorySamples(IN.S, IN.FORMAT), left_(FRAMES) {}
  std::size_t READ(std::span<float> OUT) override {
    if (left_ == 0) throw InputError("the disk went away");
    const std::size_t n = MemorySamples::READ(OUT.first(std::min(OUT.size(), left_)));
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

TEST(ScanSamples, WhatStopsEitherSideEndsTheScanWithItsError) {
  const Frames in = MONO(JOINED(FIRST(), 1.0, JOINED(SECOND(), 1.0, FIRST())));
  // The reading thread's error, half way through the recording.
  FailingSamples failing(in, in.S.size() / 2);
  EXPECT_THROW(
      {
        try {
          SCAN_SAMPLES(failing);
        } catch (const InputError& e) {
          EXPECT_STREQ(e.what(), "the disk went away");
          throw;
        }
      },
      InputError);
  // The caller's, at the first file: the threads still reading stop.
  MemorySamples source(in.S, in.FORMAT);
  std::size_t files = 0;
  const ScanOptions options{.ON_FILE =
                                [&](const TapeFile&) {
                                  ++files;
                                  throw std::runtime_error("no room for it");
                                },
                            .SECOND_READING = false};
  EXPECT_THROW(SCAN_SAMPLES(source, options), std::runtime_error);
  EXPECT_EQ(files, 1u);
}

// Where a limit on processes refuses the threads, the file is read on the
// program's own: the first thread refused, or the second or third, once the
// reading thread has read some of it.
TEST(ScanSamples, WhereNoThreadIsToBeHadTheFileIsReadOnOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's runtime must be loaded before any preloaded library";
#endif
  TempDir dir;
  WRITE_FILE(dir / "tape.wav", ENCODE_WAV(JOINED(FIRST(), 1.0, SECOND())));
  const RunResult plain = RUN_PROGRAM(TAPESCAN(), {(dir / "tape.wav").string()});
  ASSERT_EQ(plain.STATUS, 0) << plain.ERR;
  for (const char* allowed : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("threads allowed: ") + allowed);
    const RunResult refused =
        RUN_PROGRAM(TOOL("env"), {std::string("LD_PRELOAD=") + THREAD_REFUSER,
                                  std::string("TAPETONE_THREADS_ALLOWED=") + allowed, TAPESCAN(),
                                  (dir / "tape.wav").string()});
    EXPECT_EQ(refused.STATUS, 0) << refused.ERR;
    EXPECT_EQ(refused.ERR, "");
    EXPECT_EQ(refused.OUT, plain.OUT);
  }
}

}  // namespace
