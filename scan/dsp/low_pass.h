// Ahead of the band filter's local mean: the noise above the pulses' band
// goes, most of what a noisy line and a lossy codec leave up there, where
// it moves the crossings most. A triangle, two moving sums of WIDTH samples
// one after the other, centred on its sample: symmetric in time, so every
// frequency is delayed alike, and narrower than a 1 bit's half, so that it
// holds one edge at a time and an edge stays where it was. At 44.1 kHz the
// sums are of 3 samples, and the response is down 3 dB at about 4.9 kHz,
// 8.5 dB at 8 kHz, 14.6 dB at 10 kHz. Below 22.05 kHz a sum is one sample:
// the capture has little band above the pulses to take, and nothing is done;
// above about 940 kHz the sums stay at 64 samples, whatever rate a header gives.
//
// A second reading, of a file the first did not read intact, takes a steep
// band instead: windowed sincs over 1.4 ms either way, flat from 1.5 to
// 3 kHz (the sync's 1.3 kHz 1 dB down), half at 900 Hz and at 3.8 kHz, down
// 37 dB at 4.5 kHz, 80 dB at 5 kHz and 40 dB at 150 Hz. It takes most of
// the noise a line leaves between the pulses and its own edges, and what a
// click holds below the pulses, so that the bits it cut are put back more
// often. It is not the first reading's: alone it reads less of other damage
// (dropouts, fast flutter, a line that ends at 3.5 kHz), and it costs 61
// multiplications a sample to the triangle's 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tapescan {

class LowPass {
 public:
  enum class Shape { kTriangle, kSteep };
  explicit LowPass(std::uint32_t rate, Shape shape = Shape::kTriangle);
  // As new, for another recording, with the storage it has grown.
  void restart() { kept_.assign(reach_, 0.0f); }
  // Whether at RATE the steep cut takes away more than the triangle: not
  // where the recording holds little band above the pulses.
  static bool steeper_at(std::uint32_t rate);
  // Input samples either side of its sample an output reaches to.
  std::size_t reach() const { return reach_; }
  // The next samples of the recording in; those of them now ready out:
  // sample N out is the input about sample N, ready once the REACH after
  // it have come. Valid until the next call.
  std::span<const float> push(std::span<const float> samples);
  // The recording has ended: the rest, as if silence followed.
  std::span<const float> finish();
  // The same, the output written into OUT's storage (resized to it), which
  // another thread hands back when it is done with it.
  void push(std::span<const float> samples, std::vector<float>& out);
  void finish(std::vector<float>& out);

 private:
  std::size_t width_ = 1;     // of the triangle's sums
  std::vector<float> steep_;  // the steep cut's taps, from the centre out
  std::size_t reach_;
  // The input the next output reaches back to, 2 REACH samples: silence
  // before the recording at its start.
  std::vector<float> kept_;
  std::vector<float> joined_, box_, out_;  // scratch
};

}  // namespace tapescan
