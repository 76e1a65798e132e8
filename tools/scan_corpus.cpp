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

namespace {

const std::vector<std::uint8_t>& SAVED_DATA() {
  static const auto data = VARIED_BYTES(1000, 3);  // four sectors, the last short
  return data;
}

const Signal& SAVED() {
  static const Signal s = TAPE_RECORDING("SAVED", SAVED_DATA());
  return s;
}

Signal CLICK_IN(unsigned SECTOR, const Signal& IN = SAVED()) {
  return CLICKED(IN, {1, SECTOR_BYTE(SECTOR, 100), 2}, 40);
}

// IN with its head block's name replaced by NAME (of any length the head
// holds), the head's CRC made good again: names the converter never writes.
Signal RENAMED(const Signal& IN, const std::string& NAME) {
  const TapeFile clean = SCANNED_FILES(IN).at(0);
  const std::vector<std::uint8_t>& was = clean.HEAD->BYTES;
  std::vector<std::uint8_t> head(was.begin(), was.begin() + AT_NAME_LENGTH);
  head.push_back(static_cast<std::uint8_t>(NAME.size()));
  head.insert(head.end(), NAME.begin(), NAME.end());
  const std::size_t after_name = AT_NAME_LENGTH + 1 + was[AT_NAME_LENGTH];
  head.insert(head.end(), was.begin() + static_cast<std::ptrdiff_t>(after_name), was.end() - 2);
  head[AT_BIHS] = static_cast<std::uint8_t>(head[AT_BIHS] + NAME.size() - was[AT_NAME_LENGTH]);
  APPEND_LE(head, BYTES_CRC(std::span(head).subspan(AT_SYNC)), 2);
  return BYTES_REWRITTEN(IN, {0, AT_BIHS, 0}, was.size() - AT_BIHS,
                         std::vector<std::uint8_t>(head.begin() + AT_BIHS, head.end()));
}

Signal CUT_AT(const Signal& IN, double FRACTION) {
  Signal out = IN;
  out.S.resize(static_cast<std::size_t>(static_cast<double>(out.S.size()) * FRACTION));
  return out;
}

struct Recording {
  const char* NAME;
  Signal (*MAKE)();
  WavLayout LAYOUT = {};
};

const std::vector<Recording>& RECORDINGS() {
  static const std::vector<Recording> recordings = {
      {"clean", [] { return SAVED(); }},
      {"two-files", [] { return JOINED(FIRST(), 1.0, SECOND()); }},
      {"same-name-twice",
       [] { return JOINED(SAVED(), 0.5, TAPE_RECORDING("SAVED", VARIED_BYTES(300, 9))); }},
      {"stereo-right", [] { return SAVED(); }, {.CHANNELS = 2, .CHANNEL = 1}},
      {"u8", [] { return SAVED(); }, {.FORMAT = SampleFormat::U8}},
      {"at-8000", [] { return RESAMPLED(SAVED(), 8000); }},
      {"at-96000", [] { return RESAMPLED(SAVED(), 96000); }},
      {"slow", [] { return SPEED_CHANGED(SAVED(), 0.92); }},
      {"inverted", [] { return SCALED(SAVED(), -0.5f); }},
      {"wowed", [] { return WOWED(FIRST(), 4); }},
      {"fluttered", [] { return FLUTTERED(FIRST(), 1.5); }},
      {"humming", [] { return HUMMING(FIRST(), 1.0); }},
      {"dropping-out", [] { return DROPPING_OUT(FIRST(), 30, 0.004); }},
      {"quiet", [] { return AT_LEVEL(FIRST(), -50); }},
      {"coupled", [] { return COUPLED(FIRST(), 800); }},
      {"over-channel", [] { return OVER_CHANNEL(FIRST(), 300, 3400, 12); }},
      {"overdriven", [] { return OVERDRIVEN(FIRST(), 8); }},
      {"noisy", [] { return WITH_NOISE(SAVED(), 3); }},
      {"click-sector-1", [] { return CLICK_IN(1); }},
      {"click-sector-4", [] { return CLICK_IN(4); }},
      {"click-in-head",
       [] {
         return CLICKED(SAVED(), {0, AT_NAME_LENGTH + 2, 0}, 40);
       }},
      {"click-in-sector-count",
       [] {
         return CLICKED(SAVED(), {1, AT_SECTORS, 0}, 40);
       }},
      {"weak-bit",
       [] {
         return BITS_FLIPPED(SAVED(), {1, SECTOR_BYTE(2, 60), 1}, 1, true);
       }},
      {"weak-bits-3",
       [] {
         return BITS_FLIPPED(SAVED(), {1, SECTOR_BYTE(3, 60), 1}, 3, true);
       }},
      {"bits-flipped",
       [] {
         return BITS_FLIPPED(SAVED(), {1, SECTOR_BYTE(2, 100), 3}, 2);
       }},
      {"head-bit-flipped",
       [] {
         return BITS_FLIPPED(SAVED(), {0, 20, 1});
       }},
      {"noise-burst",
       [] {
         return NOISE_BURST(SAVED(), {1, SECTOR_BYTE(3, 30), 2}, 120, 7);
       }},
      {"half-cut",
       [] {
         return HALF_CUT(SAVED(), {1, SECTOR_BYTE(1, 100), 3});
       }},
      {"half-cut-twice",
       [] {
         return HALF_CUT(HALF_CUT(SAVED(), {1, SECTOR_BYTE(2, 100), 3}),
                         {1, SECTOR_BYTE(1, 50), 0});
       }},
      {"pulse-repeated",
       [] {
         return PULSE_REPEATED(SAVED(), {1, SECTOR_BYTE(2, 100), 3});
       }},
      {"bit-added",
       [] {
         return BIT_ADDED(SAVED(), {1, SECTOR_BYTE(2, 200), 3});
       }},
      {"stray-block",
       [] {
         Signal stray = BITS_FLIPPED(SAVED(), {0, AT_KIND, 0});
         stray.S.resize(
             static_cast<std::size_t>(SCANNED_FILES(SAVED()).at(0).DATA->START.LEAD_START));
         return JOINED(SAVED(), 0.5, stray);
       }},
      {"cut-in-data", [] { return CUT_AT(SAVED(), 0.7); }},
      {"cut-in-head", [] { return CUT_AT(SAVED(), 0.2); }},
      {"silence", [] { return Signal{std::vector<float>(44100, 0.0f)}; }},
      {"name-unsafe", [] { return RENAMED(SAVED(), "a b/c*d"); }},
      {"name-dash", [] { return RENAMED(SAVED(), "-rf"); }},
      {"name-empty", [] { return RENAMED(SAVED(), ""); }},
      {"name-high-bytes", [] { return RENAMED(SAVED(), "\xe9l\xe9ment\x01"); }},
      {"name-long", [] { return RENAMED(SAVED(), std::string(120, 'L')); }},
      {"name-long-twice",
       [] {
         Signal one = RENAMED(SAVED(), std::string(98, 'M'));
         return JOINED(one, 0.5, one);
       }},
      {"name-long-damaged", [] { return CLICK_IN(2, RENAMED(SAVED(), std::string(130, 'D'))); }},
      {"name-long-cut-in-data",
       [] { return CUT_AT(RENAMED(SAVED(), std::string(110, 'C')), 0.7); }},
      // takes of one tape
      {"take-click-2", [] { return CLICK_IN(2); }},
      {"take-click-3", [] { return CLICK_IN(3); }},
      {"take-click-2-3", [] { return CLICK_IN(3, CLICK_IN(2)); }},
  };
  return recordings;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: scan_corpus DIR [NAME...] (DIR an existing directory)\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::vector<std::string> names(argv + 2, argv + argc);
  auto wanted = [&](const std::string& NAME) {
    return names.empty() || std::find(names.begin(), names.end(), NAME) != names.end();
  };
  std::size_t made = 0;
  for (const Recording& r : RECORDINGS()) {
    if (!wanted(r.NAME)) continue;
    WRITE_FILE(dir / (std::string(r.NAME) + ".wav"), ENCODE_WAV(r.MAKE(), r.LAYOUT));
    ++made;
  }
  // A lossy copy too, its decoder's output being what the scanner reads.
  if (names.empty()) WRITE_FILE(dir / "mp3-64.mp3", AS_MP3(FIRST(), 64));
  if (made < names.size()) {
    std::fprintf(stderr, "scan_corpus: no recording of some name asked for\n");
    return 2;
  }
  return 0;
}
