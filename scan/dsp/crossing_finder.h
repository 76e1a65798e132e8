// From samples to crossings: the band filter, a level tracked over about
// two pulses and crossings through a hysteresis relative to it, each timed
// to a fraction of a sample. What they mean is the pulse decoder's: the
// crossings depend on the signal alone, so that they can be found on one
// thread and read on another.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/dsp/band_filter.h"

namespace tapescan {

// One crossing of the signal through the hysteresis, in 8 bytes: the
// crossings pass from one thread to another by the million.
struct Crossing {
  std::uint32_t at : 31;   // the sample before it, from its stretch's BASE
  std::uint32_t high : 1;  // the side the signal left: 1 for a falling edge
  float between;           // how far on to the sample after it, about 0 to 1
  static constexpr std::uint32_t kMaxAt = (1u << 31) - 1;
  // When, in samples from the recording's start.
  double time(std::int64_t base) const {
    return static_cast<double>(base + static_cast<std::int64_t>(at)) +
           std::clamp(static_cast<double>(between), 0.0, 0.999);
  }
};

// The crossings of a stretch of the recording, in order, and the filtered
// samples they lie in, with those before them a crossing looks back on.
struct Crossings {
  std::int64_t base = 0;  // the recording's index of SAMPLES[0]
  std::span<const float> samples;
  std::span<const Crossing> found;
  std::int64_t end = 0;  // the first sample not yet read for crossings
};

class CrossingFinder {
 public:
  explicit CrossingFinder(std::uint32_t rate, LowPass::Shape low_pass = LowPass::Shape::kTriangle);
  // As new, for another recording, with the storage it has grown.
  void restart();
  // Samples in blocks of any size up to a billion: the same crossings
  // however a recording is cut.
  void feed(std::span<const float> samples);
  // The end of the recording: the rest of its crossings.
  void finish();
  // Instead of FEED and FINISH: what a BandFilter of the same rate and
  // low-pass filtered (on another thread) and kept, after each of its
  // pushes, what its TAKE gave with keeps_from; LAST for what it gave after
  // its FINISH, the end of the recording. Read where it lies, so WINDOW
  // must stay valid as long as what FOUND gives does.
  void adopt(const FilteredWindow& window, bool last);
  // The first sample of a filter's output a finder goes on to keep once it
  // has read what the filter has made (WINDOW, blocks of PIECE samples): as
  // much as its next crossings look back on.
  static std::int64_t keeps_from(const FilteredWindow& window, std::size_t piece);
  // The crossings the last call found. Valid until the next call that is
  // not const.
  Crossings found() const;

  // Where a finder stands between two calls: on the side the signal last
  // passed the hysteresis to, or in silence, whose end may go either way.
  // What it finds next depends on that and on the samples alone, so a
  // finder begun later on the same recording finds what this one does once
  // their sides agree.
  struct Side {
    bool high = false;
    bool silent = true;
    bool operator==(const Side& other) const {
      return silent == other.silent && (silent || high == other.high);
    }
  };
  Side side() const { return {high_, neutral_}; }

 private:
  void begin();
  // The first sample a finder leaves unread in WINDOW, blocks of PIECE.
  static std::int64_t reads_to(const FilteredWindow& window, std::size_t piece);
  void scan_ready();
  void scan_rest();
  void scan(std::int64_t up_to);
  static float peak_ahead(std::span<const float> peaks, std::size_t k);
  Crossing crossing_at(const float* x, std::size_t size, std::size_t j, float h, bool high) const;

  BandFilter filter_;      // unused where the finder adopts what it reads
  FilteredWindow window_;  // what it reads: the filter's, or adopted
  // Level tracking and crossings, a piece of samples at a time: the level
  // is taken anew for each of the band filter's blocks, about half a 1 bit
  // long, short enough to follow a dropout's edges (40 dB in a
  // millisecond). The filter keeps the samples not yet read and the
  // HISTORY before them, for a crossing at the start of a piece; and the
  // peak of each piece.
  static constexpr std::size_t kHistory = 64;
  // Pieces a silence looks ahead to: as far as the band filter lets a
  // signal show before it begins.
  static constexpr std::size_t kPiecesAhead = 6;
  std::size_t piece_;  // samples in a piece
  // Whether the low-pass spreads edges over more than two samples: then an
  // edge out of silence is timed at half its height, and every crossing
  // through four samples.
  bool spreads_edges_;
  // Pieces scanned together, in one word of 64 samples' masks (none where a
  // piece is longer), and the piece of each sample of a word.
  std::size_t word_pieces_;
  std::array<std::uint8_t, 64> piece_of_{};
  std::int64_t index_ = 0;  // the first sample not yet read
  bool high_ = false;
  bool neutral_ = true;  // in silence, neither high nor low
  std::vector<Crossing> found_;
  std::size_t found_count_ = 0;
};

}  // namespace tapescan
