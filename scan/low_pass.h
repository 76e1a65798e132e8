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
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class LowPass {
 public:
  explicit LowPass(std::uint32_t RATE);
  std::size_t WIDTH() const { return width_; }
  // The next samples of the recording in; those of them now ready out:
  // sample N out is the input about sample N, ready once the WIDTH - 1
  // after it have come. Valid until the next call.
  std::span<const float> PUSH(std::span<const float> SAMPLES);
  // The recording has ended: the rest, as if silence followed.
  std::span<const float> FINISH();

 private:
  std::size_t width_;
  // The input the next output reaches back to, 2 (WIDTH - 1) samples:
  // silence before the recording at its start.
  std::vector<float> kept_;
  std::vector<float> joined_, box_, out_;  // scratch
};
