#include "tests/support/tape_conditions.h"

#include <cmath>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"

namespace {

std::vector<std::uint8_t> DATA_OF(std::size_t N, unsigned SALT) {
  std::vector<std::uint8_t> d(N);
  for (std::size_t i = 0; i < N; ++i)
    d[i] = static_cast<std::uint8_t>((i * 7 + SALT) ^ (i >> 8));
  return d;
}

Signal HALF(const Signal& IN) {
  return SCALED(IN, 0.5f);
}

// IN at half scale as a 16-bit WAV file, turned by sox into FILE with the
// compression setting given (-C).
std::vector<std::uint8_t> SOX_COPY(const Signal& IN, const std::string& FILE,
                                   const std::string& SETTING) {
  TempDir dir;
  WRITE_FILE(dir / "in.wav", AS_16_BIT(HALF(IN)));
  if (!RUN_TOOL(dir.path(), "sox", {"in.wav", "-C", SETTING, FILE})) return {};
  return READ_FILE(dir / FILE);
}

}  // namespace

std::vector<std::uint8_t> FIRST_DATA() {
  return DATA_OF(3000, 1);
}

std::vector<std::uint8_t> SECOND_DATA() {
  return DATA_OF(700, 2);
}

const Signal& FIRST() {
  static const Signal s = TAPE_RECORDING("FIRST", FIRST_DATA());
  return s;
}

const Signal& SECOND() {
  static const Signal s = TAPE_RECORDING("SECOND", SECOND_DATA());
  return s;
}

Signal LATER(const Signal& IN, std::size_t SAMPLES) {
  Signal out = IN;
  out.S.insert(out.S.begin(), SAMPLES, 0.0f);
  return out;
}

Signal WOWED(const Signal& IN, double PERCENT) {
  return WOW(HALF(IN), PERCENT / 100, 0.5);
}

Signal FLUTTERED(const Signal& IN, double PERCENT) {
  return WOW(HALF(IN), PERCENT / 100, 8);
}

Signal HUMMING(const Signal& IN, double TIMES) {
  // Peaks of the signal and the hum together still just below full scale.
  return WITH_HUM(SCALED(IN, static_cast<float>(0.9 / (1 + TIMES))), TIMES);
}

Signal DROPPING_OUT(const Signal& IN, double DB, double SECONDS) {
  return WITH_DROPOUTS(HALF(IN), DB, SECONDS, 0.5);
}

Signal AT_LEVEL(const Signal& IN, double DBFS) {
  return SCALED(IN, static_cast<float>(std::pow(10.0, DBFS / 20)));
}

Signal COUPLED(const Signal& IN, double CUTOFF_HZ) {
  return HIGH_PASSED(HALF(IN), CUTOFF_HZ);
}

Signal OVER_CHANNEL(const Signal& IN, double LOW_HZ, double HIGH_HZ, double SNR_DB) {
  return CHANNEL_NOISE(WOW(HALF(IN), 0.005, 8), LOW_HZ, HIGH_HZ, SNR_DB);
}

Signal OVERDRIVEN(const Signal& IN, double GAIN) {
  // Clipping a square wave leaves it square: the offset moves the zero
  // crossings only of edges the tape has rounded.
  return CLIPPED(LOW_PASSED(IN, 5000), static_cast<float>(GAIN), 0.4f);
}

std::vector<std::uint8_t> AS_16_BIT(const Signal& IN) {
  return ENCODE_WAV(IN, {});
}

std::vector<std::uint8_t> AS_MP3(const Signal& IN, int KBITS) {
  return SOX_COPY(IN, "copy.mp3", std::to_string(KBITS));
}

std::vector<std::uint8_t> AS_VORBIS(const Signal& IN, int QUALITY) {
  return SOX_COPY(IN, "copy.ogg", std::to_string(QUALITY));
}
