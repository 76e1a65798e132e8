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

namespace {

// Two files with a pause between them, as a deck plays them: drifting speed
// and noise, so that the trackers carry state across every block boundary.
const Signal& TAPE() {
  static const Signal s =
      WITH_NOISE(SPEED_DRIFTING(JOINED(TAPE_RECORDING("ONE", VARIED_BYTES(1500, 1)), 1.5,
                                       TAPE_RECORDING("TWO", VARIED_BYTES(400, 2))),
                                0.96, 1.03),
                 24);
  return s;
}

void DESCRIBE(std::ostream& OUT, const TapeBlock& B) {
  OUT << "block " << static_cast<int>(B.KIND) << " lead " << B.START.LEAD_START << "/"
      << B.START.LEAD_PULSES << " sync " << B.START.SYNC << " speed " << B.START.SPEED
      << (B.START.INVERTED ? " inverted" : "") << " end " << B.END << " " << B.END_SPEED
      << (B.COMPLETE ? " complete" : "") << (B.LAYOUT_OK ? "" : " layout bad") << " announced "
      << int{B.ANNOUNCED} << "\n  bytes";
  for (std::size_t i = 0; i < B.BYTES.size(); ++i)
    OUT << " " << int{B.BYTES[i]} << "@" << B.BYTE_POS.at(i);
  for (const SectorInfo& s : B.SECTORS) {
    OUT << "\n  sector " << int{s.NUMBER} << " size " << int{s.SIZE_BYTE} << " flag "
        << int{s.END_FLAG} << " at " << s.OFFSET << " length " << s.LENGTH
        << (s.COMPLETE ? " complete" : "") << (s.CRC_OK ? " crc" : "") << " pos " << s.POS;
  }
  OUT << "\n";
}

// Everything a scan found, down to each byte's position.
std::string DESCRIBED(const ScanResult& R) {
  std::ostringstream d;
  d.precision(17);
  d << "frames " << R.FRAMES << "\n";
  for (const TapeFile& f : R.FILES) {
    d << "file " << f.NAME << " type " << int{f.TYPE} << " length " << f.LENGTH << " content "
      << f.CONTENT.size() << "\n";
    if (f.HEAD) DESCRIBE(d, *f.HEAD);
    if (f.DATA) DESCRIBE(d, *f.DATA);
  }
  for (const TapeBlock& b : R.STRAY) {
    d << "stray ";
    DESCRIBE(d, b);
  }
  return d.str();
}

ScanResult PUSHED_IN_BLOCKS(std::span<const float> SAMPLES, unsigned CHANNELS, std::size_t FRAMES,
                            const ScanOptions& OPTIONS = {}) {
  Scanner scanner({static_cast<std::uint32_t>(TAPE().RATE), CHANNELS, "pushed"}, OPTIONS);
  std::size_t step = FRAMES * CHANNELS;
  for (std::size_t at = 0; at < SAMPLES.size(); at += step)
    scanner.PUSH(SAMPLES.subspan(at, std::min(step, SAMPLES.size() - at)));
  return scanner.FINISH();
}

TEST(LiveScan, AnyBlockSizeGivesTheWholeReading) {
  const std::vector<float>& s = TAPE().S;
  ScanResult whole = PUSHED_IN_BLOCKS(s, 1, s.size());
  ASSERT_EQ(whole.FILES.size(), 2u);
  EXPECT_TRUE(whole.FILES[0].INTACT() && whole.FILES[1].INTACT());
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
  ScanOptions second{.CHANNEL = 1};
  for (std::size_t frames : {1u, 7u, 100000u}) {
    EXPECT_TRUE(DESCRIBED(PUSHED_IN_BLOCKS(stereo, 2, frames, second)) == expected)
        << frames << " stereo frames at a time";
  }
}

TEST(LiveScan, EachFileAndStepComesWhileTheTapeRuns) {
  const std::vector<float>& s = TAPE().S;
  ScanResult whole = PUSHED_IN_BLOCKS(s, 1, s.size());
  ASSERT_EQ(whole.FILES.size(), 2u);

  constexpr std::size_t BLOCK = 4096;
  std::size_t pushed = 0;  // frames handed to the scanner when a hook ran
  std::vector<std::string> seen;
  ScanOptions options;
  options.KEEP = false;
  options.ON_FILE = [&](TapeFile& F) {
    seen.push_back("file " + F.NAME + " at " + std::to_string(pushed));
  };
  options.STEPS.ON_BLOCK = [&](const BlockStart& B) {
    seen.push_back("block " + std::to_string(B.LEAD_START));
  };
  options.STEPS.ON_HEAD = [&](const TapeFile& F) {
    seen.push_back("head " + F.NAME + " " + std::to_string(F.LENGTH) +
                   (F.HEAD->SECTORS.at(0).CRC_OK ? " good" : " bad"));
  };
  options.STEPS.ON_SECTOR = [&](const TapeBlock& B, const SectorInfo& S) {
    seen.push_back("sector " + std::to_string(S.NUMBER) + " of " + std::to_string(B.ANNOUNCED) +
                   (S.CRC_OK ? " good" : " bad"));
  };
  options.STEPS.ON_STRAY = [&](const TapeBlock&) { seen.push_back("stray"); };

  Scanner scanner({static_cast<std::uint32_t>(TAPE().RATE), 1, "live"}, options);
  for (std::size_t at = 0; at < s.size(); at += BLOCK) {
    std::size_t n = std::min(BLOCK, s.size() - at);
    pushed = at + n;
    scanner.PUSH(std::span(s).subspan(at, n));
  }
  ScanResult live = scanner.FINISH();
  EXPECT_TRUE(live.FILES.empty());
  EXPECT_TRUE(live.STRAY.empty());
  EXPECT_EQ(live.FRAMES, s.size());

  // Each file within a block of the end of its data block: the first long
  // before the second file's lead-in has been pushed.
  const TapeFile& one = whole.FILES[0];
  const TapeFile& two = whole.FILES[1];
  auto near_end = [&](const TapeFile& F) {
    return std::to_string((static_cast<std::size_t>(F.DATA->END) / BLOCK + 1) * BLOCK);
  };
  std::vector<std::string> expected = {
      "block " + std::to_string(one.HEAD->START.LEAD_START),
      "head ONE 1500 good",
      "block " + std::to_string(one.DATA->START.LEAD_START),
  };
  for (unsigned n = 1; n <= 6; ++n)
    expected.push_back("sector " + std::to_string(n) + " of 6 good");
  expected.push_back("file ONE at " + near_end(one));
  expected.push_back("block " + std::to_string(two.HEAD->START.LEAD_START));
  expected.push_back("head TWO 400 good");
  expected.push_back("block " + std::to_string(two.DATA->START.LEAD_START));
  expected.push_back("sector 1 of 2 good");
  expected.push_back("sector 2 of 2 good");
  expected.push_back("file TWO at " + near_end(two));
  EXPECT_EQ(seen, expected);
  EXPECT_LT(one.DATA->END + static_cast<SamplePos>(BLOCK), two.HEAD->START.LEAD_START);
}

TEST(LiveScan, NothingGathersWhenNothingIsKept) {
  // An hour-long session in miniature: the same file over and over, and a
  // block whose start bytes are gone between each.
  const std::vector<float>& one = TAPE().S;
  std::vector<float> stray = TAPE_RECORDING("X", VARIED_BYTES(10, 3)).S;
  ScanResult probe = PUSHED_IN_BLOCKS(stray, 1, stray.size());
  ASSERT_EQ(probe.FILES.size(), 1u);
  // The data block's first bytes (its sync byte on) silenced: a sync pulse
  // with nothing readable after it.
  const TapeBlock& d = *probe.FILES[0].DATA;
  std::fill(stray.begin() + d.BYTE_POS.at(1), stray.begin() + d.BYTE_POS.at(3), 0.0f);
  std::vector<float> session;
  constexpr int ROUNDS = 20;
  for (int i = 0; i < ROUNDS; ++i) {
    session.insert(session.end(), one.begin(), one.end());
    session.insert(session.end(), stray.begin(), stray.end());
  }

  std::size_t files = 0, intact = 0, strays = 0;
  ScanOptions options;
  options.KEEP = false;
  options.ON_FILE = [&](TapeFile& F) {
    ++files;
    if (F.INTACT()) ++intact;
  };
  options.STEPS.ON_STRAY = [&](const TapeBlock&) { ++strays; };
  ScanResult r = PUSHED_IN_BLOCKS(session, 1, 65536, options);
  EXPECT_EQ(files, 3u * ROUNDS);  // ONE, TWO, and X with its head block alone
  EXPECT_EQ(intact, 2u * ROUNDS);
  EXPECT_EQ(strays, 1u * ROUNDS);
  EXPECT_TRUE(r.FILES.empty());
  EXPECT_TRUE(r.STRAY.empty());
  EXPECT_EQ(r.FRAMES, session.size());
}

}  // namespace
