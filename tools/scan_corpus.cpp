// The fixed set of recordings tools/scan_reports.sh reads: the converter's
// own, clean, reshaped as captures are, damaged as tapes are (clicks, weak
// bits, bursts, bits lost and added), cut short, with names the CAS writer
// has to make safe, and several takes of one tape. Every recording is made
// from fixed data and fixed seeds, so two runs write the same bytes.
//
// Usage: scan_corpus DIR [NAME...] (DIR must exist): every recording, or
// those NAMEd, as DIR/NAME.wav.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "format/crc.h"
#include "format/tape_layout.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/tape_conditions.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

const std::vector<std::uint8_t>& saved_data() {
  // 1000 bytes are three sectors of 256 and a last one of 232. The data is built on first use and
  // kept, so the reference stays valid until the program ends.
  static const auto kData = varied_bytes(1000, 3);  // four sectors, the last short
  return kData;
}

const Signal& saved() {
  // Made once and shared; the recordings derived from it work on copies, so one kind of damage
  // never leaks into another recording.
  static const Signal kS = tape_recording("SAVED", saved_data());
  return kS;
}

// Block 1 is the data block (0 is the head), and sectors count from 1. Passing an already clicked
// signal as IN stacks the damage, which is how take-click-2-3 gets the clicks of both other takes.
Signal click_in(unsigned sector, const Signal& in = saved()) {
  return clicked(in, {1, sector_byte(sector, 100), 2}, 40);
}

// IN with its head block's name replaced by NAME (of any length the head
// holds), the head's CRC made good again: names the converter never writes.
Signal renamed(const Signal& in, const std::string& name) {
  // The file is copied out of the scan's result because the reference below points into it; a
  // reference into the temporary would dangle. If IN holds no readable file, at(0) throws.
  const TapeFile clean = scanned_files(in).at(0);
  const std::vector<std::uint8_t>& was = clean.head->bytes;
  std::vector<std::uint8_t> head(was.begin(), was.begin() + AT_NAME_LENGTH);
  head.push_back(static_cast<std::uint8_t>(name.size()));
  head.insert(head.end(), name.begin(), name.end());
  // Steps over the length byte and the old name to the first byte behind them, 6 past
  // AT_NAME_LENGTH for SAVED. The copy stops 2 bytes before the end to leave out the old CRC.
  const std::size_t after_name = AT_NAME_LENGTH + 1 + was[AT_NAME_LENGTH];
  head.insert(head.end(), was.begin() + static_cast<std::ptrdiff_t>(after_name), was.end() - 2);
  // This count includes the name, so it moves by the difference in length: replacing SAVED by 120
  // letters adds 115. It is a single byte, which limits how long a name can be.
  head[AT_BIHS] = static_cast<std::uint8_t>(head[AT_BIHS] + name.size() - was[AT_NAME_LENGTH]);
  // Must come after every other change to the head, since the CRC covers the new count, length and
  // name.
  append_le(head, BYTES_CRC(std::span(head).subspan(AT_SYNC)), 2);
  // Bytes before AT_BIHS are unchanged, so the rewrite starts there. The old stretch and its
  // replacement may differ in length.
  return bytes_rewritten(in, {0, AT_BIHS, 0}, was.size() - AT_BIHS,
                         std::vector<std::uint8_t>(head.begin() + AT_BIHS, head.end()));
}

Signal cut_at(const Signal& in, double fraction) {
  Signal out = in;
  // The length is rounded down to whole samples. FRACTION is meant to lie between 0 and 1; above 1
  // the resize would append zero samples instead of cutting.
  out.s.resize(static_cast<std::size_t>(static_cast<double>(out.s.size()) * fraction));
  return out;
}

// MAKE is a plain function pointer, so the table's lambdas cannot capture anything, and a
// recording costs no work until it is asked for. LAYOUT affects only how the signal is encoded,
// not the signal itself.
struct Recording {
  const char* name;
  Signal (*make)();
  WavLayout layout = {};
};

const std::vector<Recording>& recordings() {
  // Each name becomes a file name and is what the command line matches, so names must stay
  // distinct.
  static const std::vector<Recording> kRecordings = {
      {"clean", [] { return saved(); }},
      {"two-files", [] { return joined(first(), 1.0, second()); }},
      {"same-name-twice",
       [] { return joined(saved(), 0.5, tape_recording("SAVED", varied_bytes(300, 9))); }},
      {"stereo-right", [] { return saved(); }, {.channels = 2, .channel = 1}},
      {"u8", [] { return saved(); }, {.format = SampleFormat::kU8}},
      {"at-8000", [] { return resampled(saved(), 8000); }},
      {"at-96000", [] { return resampled(saved(), 96000); }},
      {"slow", [] { return speed_changed(saved(), 0.92); }},
      {"inverted", [] { return scaled(saved(), -0.5f); }},
      {"wowed", [] { return wowed(first(), 4); }},
      {"fluttered", [] { return fluttered(first(), 1.5); }},
      {"humming", [] { return humming(first(), 1.0); }},
      {"dropping-out", [] { return dropping_out(first(), 30, 0.004); }},
      {"quiet", [] { return at_level(first(), -50); }},
      {"coupled", [] { return coupled(first(), 800); }},
      {"over-channel", [] { return over_channel(first(), 300, 3400, 12); }},
      {"overdriven", [] { return overdriven(first(), 8); }},
      {"noisy", [] { return with_noise(saved(), 3); }},
      {"click-sector-1", [] { return click_in(1); }},
      {"click-sector-4", [] { return click_in(4); }},
      {"click-in-head",
       [] {
         // The name's letters start one past its length byte, so + 2 is the second letter, the A
         // of SAVED.
         return clicked(saved(), {0, AT_NAME_LENGTH + 2, 0}, 40);
       }},
      {"click-in-sector-count",
       [] {
         return clicked(saved(), {1, AT_SECTORS, 0}, 40);
       }},
      {"weak-bit",
       [] {
         // The final true is what sets the weak-bit recordings apart from the plain flips below,
         // which leave it out.
         return bits_flipped(saved(), {1, sector_byte(2, 60), 1}, 1, true);
       }},
      {"weak-bits-3",
       [] {
         return bits_flipped(saved(), {1, sector_byte(3, 60), 1}, 3, true);
       }},
      {"bits-flipped",
       [] {
         return bits_flipped(saved(), {1, sector_byte(2, 100), 3}, 2);
       }},
      {"head-bit-flipped",
       [] {
         return bits_flipped(saved(), {0, 20, 1});
       }},
      {"noise-burst",
       [] {
         return noise_burst(saved(), {1, sector_byte(3, 30), 2}, 120, 7);
       }},
      {"half-cut",
       [] {
         return half_cut(saved(), {1, sector_byte(1, 100), 3});
       }},
      {"half-cut-twice",
       [] {
         // The later place is damaged first, so everything up to byte 50 of sector 1 is still as
         // saved when the second cut is made.
         return half_cut(half_cut(saved(), {1, sector_byte(2, 100), 3}),
                         {1, sector_byte(1, 50), 0});
       }},
      {"pulse-repeated",
       [] {
         return pulse_repeated(saved(), {1, sector_byte(2, 100), 3});
       }},
      {"bit-added",
       [] {
         return pulse_repeated(saved(), {1, sector_byte(2, 200), 3});
       }},
      {"stray-block",
       [] {
         // Damages the kind byte of the head block, then cuts the copy where the data block's
         // lead-in starts, leaving a damaged head with no data behind it. That position is looked
         // up in the intact recording. The intact file goes first, and the stray block follows it.
         Signal stray = bits_flipped(saved(), {0, AT_KIND, 0});
         stray.s.resize(
             static_cast<std::size_t>(scanned_files(saved()).at(0).data->start.lead_start));
         return joined(saved(), 0.5, stray);
       }},
      {"cut-in-data", [] { return cut_at(saved(), 0.7); }},
      {"cut-in-head", [] { return cut_at(saved(), 0.2); }},
      {"silence", [] { return Signal{std::vector<float>(44100, 0.0f)}; }},
      {"name-unsafe", [] { return renamed(saved(), "a b/c*d"); }},
      {"name-dash", [] { return renamed(saved(), "-rf"); }},
      {"name-empty", [] { return renamed(saved(), ""); }},
      {"name-high-bytes", [] { return renamed(saved(), "\xe9l\xe9ment\x01"); }},
      {"name-long", [] { return renamed(saved(), std::string(120, 'L')); }},
      {"name-long-twice",
       [] {
         // The same 98-letter name occurs twice in one recording, so the two files differ in
         // nothing but their position.
         Signal one = renamed(saved(), std::string(98, 'M'));
         return joined(one, 0.5, one);
       }},
      {"name-long-damaged", [] { return click_in(2, renamed(saved(), std::string(130, 'D'))); }},
      {"name-long-cut-in-data",
       [] { return cut_at(renamed(saved(), std::string(110, 'C')), 0.7); }},
      // takes of one tape
      {"take-click-2", [] { return click_in(2); }},
      {"take-click-3", [] { return click_in(3); }},
      {"take-click-2-3", [] { return click_in(3, click_in(2)); }},
  };
  return kRecordings;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count is tested first, as argv[1] is no usable path without it. The directory is
  // not created here.
  if (argc < 2 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: scan_corpus DIR [NAME...] (DIR an existing directory)\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // With no names given the range is empty, which means every recording.
  const std::vector<std::string> names(argv + 2, argv + argc);
  auto wanted = [&](const std::string& name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  std::size_t made = 0;
  for (const Recording& r : recordings()) {
    // Skipping happens before make is called, so asking for one recording does not build the rest.
    if (!wanted(r.name)) continue;
    write_file(dir / (std::string(r.name) + ".wav"), encode_wav(r.make(), r.layout));
    ++made;
  }
  // A lossy copy too, its decoder's output being what the scanner reads.
  if (names.empty()) write_file(dir / "mp3-64.mp3", as_m_p3(first(), 64));
  // Each table entry counts once, so fewer files than names means some name matched nothing.
  // Recordings that did match are already written by then, and with no names given the test cannot
  // fail.
  if (made < names.size()) {
    std::fprintf(stderr, "scan_corpus: no recording of some name asked for\n");
    return 2;
  }
  return 0;
}
