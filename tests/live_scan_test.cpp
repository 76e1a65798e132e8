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
const Signal& tape() {
  static const Signal kS =
      with_noise(speed_drifting(joined(tape_recording("ONE", varied_bytes(1500, 1)), 1.5,
                                       tape_recording("TWO", varied_bytes(400, 2))),
                                0.96, 1.03),
                 24);
  return kS;
}

void describe(std::ostream& out, const TapeBlock& b) {
  out << "block " << static_cast<int>(b.kind) << " lead " << b.start.lead_start << "/"
      << b.start.lead_pulses << " sync " << b.start.sync << " speed " << b.start.speed
      << (b.start.inverted ? " inverted" : "") << " end " << b.end << " " << b.end_speed
      << (b.complete ? " complete" : "") << (b.layout_ok ? "" : " layout bad") << " announced "
      << int{b.announced} << "\n  bytes";
  for (std::size_t i = 0; i < b.bytes.size(); ++i)
    out << " " << int{b.bytes[i]} << "@" << b.byte_pos.at(i);
  for (const SectorInfo& s : b.sectors) {
    out << "\n  sector " << int{s.number} << " size " << int{s.size_byte} << " flag "
        << int{s.end_flag} << " at " << s.offset << " length " << s.length
        << (s.complete ? " complete" : "") << (s.crc_ok ? " crc" : "") << " pos " << s.pos;
  }
  out << "\n";
}

// Everything a scan found, down to each byte's position.
std::string described(const ScanResult& r) {
  std::ostringstream d;
  d.precision(17);
  d << "frames " << r.frames << "\n";
  for (const TapeFile& f : r.files) {
    d << "file " << f.name << " type " << int{f.type} << " length " << f.length << " content "
      << f.content.size() << "\n";
    if (f.head) describe(d, *f.head);
    if (f.data) describe(d, *f.data);
  }
  for (const TapeBlock& b : r.stray) {
    d << "stray ";
    describe(d, b);
  }
  return d.str();
}

ScanResult pushed_in_blocks(std::span<const float> samples, unsigned channels, std::size_t frames,
                            const ScanOptions& options = {}) {
  Scanner scanner({static_cast<std::uint32_t>(tape().rate), channels, "pushed"}, options);
  std::size_t step = frames * channels;
  for (std::size_t at = 0; at < samples.size(); at += step)
    scanner.push(samples.subspan(at, std::min(step, samples.size() - at)));
  return scanner.finish();
}

TEST(LiveScan, AnyBlockSizeGivesTheWholeReading) {
  const std::vector<float>& s = tape().s;
  ScanResult whole = pushed_in_blocks(s, 1, s.size());
  ASSERT_EQ(whole.files.size(), 2u);
  EXPECT_TRUE(whole.files[0].intact() && whole.files[1].intact());
  const std::string expected = described(whole);
  for (std::size_t frames : {1u, 7u, 4096u, 100000u}) {
    EXPECT_TRUE(described(pushed_in_blocks(s, 1, frames)) == expected) << frames << " at a time";
  }
  // Two channels, the tape on the second: whole frames of any count.
  std::vector<float> stereo;
  for (float x : s) {
    stereo.push_back(0.25f);
    stereo.push_back(x);
  }
  ScanOptions second{.channel = 1};
  for (std::size_t frames : {1u, 7u, 100000u}) {
    EXPECT_TRUE(described(pushed_in_blocks(stereo, 2, frames, second)) == expected)
        << frames << " stereo frames at a time";
  }
}

TEST(LiveScan, EachFileAndStepComesWhileTheTapeRuns) {
  const std::vector<float>& s = tape().s;
  ScanResult whole = pushed_in_blocks(s, 1, s.size());
  ASSERT_EQ(whole.files.size(), 2u);

  constexpr std::size_t kBlock = 4096;
  std::size_t pushed = 0;  // frames handed to the scanner when a hook ran
  std::vector<std::string> seen;
  ScanOptions options;
  options.keep = false;
  options.on_file = [&](TapeFile& f) {
    seen.push_back("file " + f.name + " at " + std::to_string(pushed));
  };
  options.steps.on_block = [&](const BlockStart& b) {
    seen.push_back("block " + std::to_string(b.lead_start));
  };
  options.steps.on_head = [&](const TapeFile& f) {
    seen.push_back("head " + f.name + " " + std::to_string(f.length) +
                   (f.head->sectors.at(0).crc_ok ? " good" : " bad"));
  };
  options.steps.on_sector = [&](const TapeBlock& b, const SectorInfo& sector) {
    seen.push_back("sector " + std::to_string(sector.number) + " of " +
                   std::to_string(b.announced) + (sector.crc_ok ? " good" : " bad"));
  };
  options.steps.on_stray = [&](const TapeBlock&) { seen.push_back("stray"); };

  Scanner scanner({static_cast<std::uint32_t>(tape().rate), 1, "live"}, options);
  for (std::size_t at = 0; at < s.size(); at += kBlock) {
    std::size_t n = std::min(kBlock, s.size() - at);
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
  auto near_end = [&](const TapeFile& f) {
    return std::to_string((static_cast<std::size_t>(f.data->end) / kBlock + 1) * kBlock);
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
  EXPECT_LT(one.data->end + static_cast<SamplePos>(kBlock), two.head->start.lead_start);
}

TEST(LiveScan, NothingGathersWhenNothingIsKept) {
  // An hour-long session in miniature: the same file over and over, and a
  // block whose start bytes are gone between each.
  const std::vector<float>& one = tape().s;
  std::vector<float> stray = tape_recording("X", varied_bytes(10, 3)).s;
  ScanResult probe = pushed_in_blocks(stray, 1, stray.size());
  ASSERT_EQ(probe.files.size(), 1u);
  // The data block's first bytes (its sync byte on) silenced: a sync pulse
  // with nothing readable after it.
  const TapeBlock& d = *probe.files[0].data;
  std::fill(stray.begin() + d.byte_pos.at(1), stray.begin() + d.byte_pos.at(3), 0.0f);
  std::vector<float> session;
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    session.insert(session.end(), one.begin(), one.end());
    session.insert(session.end(), stray.begin(), stray.end());
  }

  std::size_t files = 0, intact = 0, strays = 0;
  ScanOptions options;
  options.keep = false;
  options.on_file = [&](TapeFile& f) {
    ++files;
    if (f.intact()) ++intact;
  };
  options.steps.on_stray = [&](const TapeBlock&) { ++strays; };
  ScanResult r = pushed_in_blocks(session, 1, 65536, options);
  EXPECT_EQ(files, 3u * kRounds);  // ONE, TWO, and X with its head block alone
  EXPECT_EQ(intact, 2u * kRounds);
  EXPECT_EQ(strays, 1u * kRounds);
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.stray.empty());
  EXPECT_EQ(r.frames, session.size());
}

}  // namespace
