/*
 * Builds degraded versions of a clean recording by chaining the signal primitives, usually after
 * halving the amplitude. A recipe takes its input by const reference and returns a new Signal, so
 * the two shared recordings stay unchanged and recipes can be nested. The lossy copies go through
 * a temporary WAV file and sox instead.
 */
#include "tests/support/tape_conditions.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"

namespace tapescan::test {

namespace {

std::vector<std::uint8_t> data_of(std::size_t n, unsigned salt) {
  std::vector<std::uint8_t> d(n);
  // The term i * 7 alone would repeat every 256 bytes; the shifted index breaks that. With salt 1,
  // byte 0 is 1 and byte 256 is 1793 ^ 1 = 1792, stored as 0.
  for (std::size_t i = 0; i < n; ++i)
    d[i] = static_cast<std::uint8_t>((i * 7 + salt) ^ (i >> 8));
  return d;
}

Signal half(const Signal& in) {
  return scaled(in, 0.5f);
}

// IN at half scale as a 16-bit WAV file, turned by sox into FILE with the
// compression setting given (-C).
std::vector<std::uint8_t> sox_copy(const Signal& in, const std::string& file,
                                   const std::string& setting) {
  TempDir dir;
  write_file(dir / "in.wav", as_16_bit(half(in)));
  // A failed sox run gives an empty vector, so callers must check for one before decoding.
  if (!run_tool(dir.path(), "sox", {"in.wav", "-C", setting, file})) return {};
  return read_file(dir / file);
}

}  // namespace

std::vector<std::uint8_t> first_data() {
  return data_of(3000, 1);
}

std::vector<std::uint8_t> second_data() {
  return data_of(700, 2);
}

const Signal& first() {
  static const Signal kS = tape_recording("FIRST", first_data());
  return kS;
}

const Signal& second() {
  static const Signal kS = tape_recording("SECOND", second_data());
  return kS;
}

Signal later(const Signal& in, std::size_t samples) {
  Signal out = in;
  out.s.insert(out.s.begin(), samples, 0.0f);
  return out;
}

Signal wowed(const Signal& in, double percent) {
  return wow(half(in), percent / 100, 0.5);
}

Signal fluttered(const Signal& in, double percent) {
  return wow(half(in), percent / 100, 8);
}

Signal humming(const Signal& in, double times) {
  // Peaks of the signal and the hum together still just below full scale.
  return with_hum(scaled(in, static_cast<float>(0.9 / (1 + times))), times);
}

Signal dropping_out(const Signal& in, double db, double seconds) {
  return with_dropouts(half(in), db, seconds, 0.5);
}

Signal at_level(const Signal& in, double dbfs) {
  // An amplitude ratio, hence the 20: -20 dBFS gives a factor of 0.1.
  return scaled(in, static_cast<float>(std::pow(10.0, dbfs / 20)));
}

Signal coupled(const Signal& in, double cutoff_hz) {
  return high_passed(half(in), cutoff_hz);
}

Signal over_channel(const Signal& in, double low_hz, double high_hz, double snr_db) {
  // Flutter comes before the channel, so that the line's noise is not itself stretched and
  // squeezed.
  return channel_noise(wow(half(in), 0.005, 8), low_hz, high_hz, snr_db);
}

Signal crackled(const Signal& in, double per_second, std::size_t samples, float level,
                unsigned seed) {
  Signal out = half(in);
  std::mt19937 random(seed);
  // The mean gap is rate / per_second samples: 10 clicks a second at 44,100 Hz start 4,410 samples
  // apart on average. Gaps run from start to start, so clicks may overlap.
  std::exponential_distribution<double> gap(per_second / out.rate);
  std::bernoulli_distribution positive(0.5);
  // A click that would run past the last sample ends the loop, which keeps the fill below in
  // range.
  for (double at = gap(random); at + static_cast<double>(samples) < static_cast<double>(out.s.size());
       at += gap(random)) {
    std::fill_n(out.s.begin() + static_cast<std::ptrdiff_t>(at), samples,
                positive(random) ? level : -level);
  }
  return out;
}

Signal echoed(const Signal& in, double db_below, double seconds) {
  // The silence in front takes the early copy, the resize below makes room for the late one. Both
  // are read from padded, not from out, so that an echo is never echoed again.
  const Signal padded = later(half(in), static_cast<std::size_t>(seconds * in.rate));
  const std::size_t shift = padded.s.size() - in.s.size();
  Signal out = padded;
  out.s.resize(padded.s.size() + shift, 0.0f);
  const auto gain = static_cast<float>(std::pow(10.0, -db_below / 20));
  for (std::size_t i = 0; i < padded.s.size(); ++i) {
    out.s[i] += gain * (i + shift < padded.s.size() ? padded.s[i + shift] : 0.0f);
    out.s[i + shift] += gain * padded.s[i];
  }
  return out;
}

Signal overdriven(const Signal& in, double gain) {
  // Clipping a square wave leaves it square: the offset moves the zero
  // crossings only of edges the tape has rounded.
  return clipped(low_passed(in, 5000), static_cast<float>(gain), 0.4f);
}

std::vector<std::uint8_t> as_16_bit(const Signal& in) {
  return encode_wav(in, {});
}

std::vector<std::uint8_t> as_m_p3(const Signal& in, int kbits) {
  return sox_copy(in, "copy.mp3", std::to_string(kbits));
}

std::vector<std::uint8_t> as_vorbis(const Signal& in, int quality) {
  return sox_copy(in, "copy.ogg", std::to_string(quality));
}

}  // namespace tapescan::test
