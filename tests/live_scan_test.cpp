// The scanner fed as a live input feeds it: samples in blocks of any size,
// each file handed over while the recording runs on, the steps of each block
// as they are read, and nothing gathered when nothing is to be kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "scan/run/scanner.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Two files with a pause between them, as a deck plays them: drifting speed
// and noise, so that the trackers carry state across every block boundary.
const Signal& TAPE() {
  static const Signal s =
      with_noise(speed_drifting(joined(tape_recording("ONE", varied_bytes(1500, 1)), 1.5,
                                       tape_recording("TWO", varied_bytes(400, 2))),
                                0.96, 1.03),
                 24);
  return s;
}

void DESCRIBE(std::ostream& OUT, const TapeBlock& B) {
  OUT << "block " << static_cast<int>(B.kind) << " lead " << B.start.lead_start << "/"
      << B.start.lead_pulses << " sync " << B.start.sync << " speed " << B.start.speed
      << (B.start.inverted ? " inverted" : "") << " end " << B.end << " " << B.end_speed
      << (B.complete ? " complete" : "") << (B.layout_ok ? "" : " layout bad") << " announced "
      << int{B.announced} << "\n  bytes";
  for (std::size_t i = 0; i < B.bytes.size(); ++i)
    OUT << " " << int{B.bytes[i]} << "@" << B.byte_pos.at(i);
  for (const SectorInfo& s : B.sectors) {
    OUT << "\n  sector " << int{s.number} << " size " << int{s.size_byte} << " flag "
        << int{s.end_flag} << " at " << s.offset << " length " << s.length
        << (s.complete ? " complete" : "") << (s.crc_ok ? " crc" : "") << " pos " << s.pos;
  }
  OUT << "\n";
}

// Everything a scan found, down to each byte's position.
std::string DESCRIBED(const ScanResult& R) {
  std::ostringstream d;
  d.precision(17);
  d << "frames " << R.frames << "\n";
  for (const TapeFile& f : R.files) {
    d << "file " << f.name << " type " << int{f.type} << " length " << f.length << " content "
      << f.content.size() << "\n";
    if (f.head) DESCRIBE(d, *f.head);
    if (f.data) DESCRIBE(d, *f.data);
  }
  for (const TapeBlock& b : R.stray) {
    d << "stray ";
    DESCRIBE(d, b);
  }
  return d.str();
}

ScanResult PUSHED_IN_BLOCKS(std::span<const float> SAMPLES, unsigned CHANNELS, std::size_t FRAMES,
                            const ScanOptions& OPTIONS = {}) {
  Scanner scanner({static_cast<std::uint32_t>(TAPE().rate), CHANNELS, "pushed"}, OPTIONS);
  std::size_t step = FRAMES * CHANNELS;
  for (std::size_t at = 0; at < SAMPLES.size(); at += step)
    scanner.push(SAMPLES.subspan(at, std::min(step, SAMPLES.size() - at)));
  return scanner.finish();
}

TEST(LiveScan, AnyBlockSizeGivesTheWholeReading) {
  const std::vector<float>& s = TAPE().s;
  ScanResult whole = PUSHED_IN_BLOCKS(s, 1, s.size());
  ASSERT_EQ(whole.files.size(), 2u);
  EXPECT_TRUE(whole.files[0].intact() && whole.files[1].intact());
  const std::string expected = DESCRIBED(whole);
  for (std::size_t frames : {1u, 7u, 4096u, 100000u}) {
    EXPECT_TRUE(DESCRIBED(PUSHED_IN_BLOCKS(s, 1, frames)) == expected) << frames << " at a time";
  }
  // Two channels, the tape on the second: whole frames of any count.
  std::vector<float> stereo;
  for (float x : s) {
    stereo.push_back(0.25f);
    stereo.push_back(x);
  }
  ScanOptions second{.channel = 1};
  for (std::size_t frames : {1u, 7u, 100000u}) {
    EXPECT_TRUE(DESCRIBED(PUSHED_IN_BLOCKS(stereo, 2, frames, second)) == expected)
        << frames << " stereo frames at a time";
  }
}

TEST(LiveScan, EachFileAndStepComesWhileTheTapeRuns) {
  const std::vector<float>& s = TAPE().s;
  ScanResult whole = PUSHED_IN_BLOCKS(s, 1, s.size());
  ASSERT_EQ(whole.files.size(), 2u);

  constexpr std::size_t BLOCK = 4096;
  std::size_t pushed = 0;  // frames handed to the scanner when a hook ran
  std::vector<std::string> seen;
  ScanOptions options;
  options.keep = false;
  options.on_file = [&](TapeFile& F) {
    seen.push_back("file " + F.name + " at " + std::to_string(pushed));
  };
  options.steps.on_block = [&](const BlockStart& B) {
    seen.push_back("block " + std::to_string(B.lead_start));
  };
  options.steps.on_head = [&](const TapeFile& F) {
    seen.push_back("head " + F.name + " " + std::to_string(F.length) +
                   (F.head->sectors.at(0).crc_ok ? " good" : " bad"));
  };
  options.steps.on_sector = [&](const TapeBlock& B, const SectorInfo& S) {
    seen.push_back("sector " + std::to_string(S.number) + " of " + std::to_string(B.announced) +
                   (S.crc_ok ? " good" : " bad"));
  };
  options.steps.on_stray = [&](const TapeBlock&) { seen.push_back("stray"); };

  Scanner scanner({static_cast<std::uint32_t>(TAPE().rate), 1, "live"}, options);
  for (std::size_t at = 0; at < s.size(); at += BLOCK) {
    std::size_t n = std::min(BLOCK, s.size() - at);
    pushed = at + n;
    scanner.push(std::span(s).subspan(at, n));
  }
  ScanResult live = scanner.finish();
  EXPECT_TRUE(live.files.empty());
  EXPECT_TRUE(live.stray.empty());
  EXPECT_EQ(live.frames, s.size());

  // Each file within a block of the end of its data block: the first long
  // before the second file's lead-in has been pushed.
  const TapeFile& one = whole.files[0];
  const TapeFile& two = whole.files[1];
  auto near_end = [&](const TapeFile& F) {
    return std::to_string((static_cast<std::size_t>(F.data->end) / BLOCK + 1) * BLOCK);
  };
  std::vector<std::string> expected = {
      "block " + std::to_string(one.head->start.lead_start),
      "head ONE 1500 good",
      "block " + std::to_string(one.data->start.lead_start),
  };
  for (unsigned n = 1; n <= 6; ++n)
    expected.push_back("sector " + std::to_string(n) + " of 6 good");
  expected.push_back("file ONE at " + near_end(one));
  expected.push_back("block " + std::to_string(two.head->start.lead_start));
  expected.push_back("head TWO 400 good");
  expected.push_back("block " + std::to_string(two.data->start.lead_start));
  expected.push_back("sector 1 of 2 good");
  expected.push_back("sector 2 of 2 good");
  expected.push_back("file TWO at " + near_end(two));
  EXPECT_EQ(seen, expected);
  EXPECT_LT(one.data->end + static_cast<SamplePos>(BLOCK), two.head->start.lead_start);
}

TEST(LiveScan, NothingGathersWhenNothingIsKept) {
  // An hour-long session in miniature: the same file over and over, and a
  // block whose start bytes are gone between each.
  const std::vector<float>& one = TAPE().s;
  std::vector<float> stray = tape_recording("X", varied_bytes(10, 3)).s;
  ScanResult probe = PUSHED_IN_BLOCKS(stray, 1, stray.size());
  ASSERT_EQ(probe.files.size(), 1u);
  // The data block's first bytes (its sync byte on) silenced: a sync pulse
  // with nothing readable after it.
  const TapeBlock& d = *probe.files[0].data;
  std::fill(stray.begin() + d.byte_pos.at(1), stray.begin() + d.byte_pos.at(3), 0.0f);
  std::vector<float> session;
  constexpr int ROUNDS = 20;
  for (int i = 0; i < ROUNDS; ++i) {
    session.insert(session.end(), one.begin(), one.end());
    session.insert(session.end(), stray.begin(), stray.end());
  }

  std::size_t files = 0, intact = 0, strays = 0;
  ScanOptions options;
  options.keep = false;
  options.on_file = [&](TapeFile& F) {
    ++files;
    if (F.intact()) ++intact;
  };
  options.steps.on_stray = [&](const TapeBlock&) { ++strays; };
  ScanResult r = PUSHED_IN_BLOCKS(session, 1, 65536, options);
  EXPECT_EQ(files, 3u * ROUNDS);  // ONE, TWO, and X with its head block alone
  EXPECT_EQ(intact, 2u * ROUNDS);
  EXPECT_EQ(strays, 1u * ROUNDS);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.stray.empty());
  EXPECT_EQ(r.frames, session.size());
}

}  // namespace
