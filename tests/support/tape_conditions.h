// What a cassette path does to a recording, each condition one recipe with
// its severity as the argument: the robustness table picks a few severities
// of each, the robustness sweep steps through many. The recordings they start
// from are the converter's own, of a file of a few KiB and one of a few
// hundred bytes. Unless a recipe says otherwise the signal is brought to half
// of full scale first, as captures come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/wav_signal.h"

namespace tapescan::test {

// The data of FIRST, 3000 bytes (a few sectors, the last short), and of
// SECOND, 700 bytes.
std::vector<std::uint8_t> first_data();
std::vector<std::uint8_t> second_data();
// The converter's recordings of them under those tape names, made once.
const Signal& first();
const Signal& second();

// The same recording SAMPLES later: where a capture starts against the
// decoder's pieces and a codec's frames, which no two captures share.
Signal later(const Signal& in, std::size_t samples);
// Slow speed swings of a worn drive: PERCENT either way at 0.5 Hz.
Signal wowed(const Signal& in, double percent);
// Fast ones of an uneven capstan: PERCENT either way at 8 Hz.
Signal fluttered(const Signal& in, double percent);
// Mains hum TIMES the signal's peak, the signal scaled to leave room for it.
Signal humming(const Signal& in, double times);
// A dropout every half second: the level DB down for SECONDS.
Signal dropping_out(const Signal& in, double db, double seconds);
// Recorded far too quietly: the peak at DBFS, at full scale otherwise.
Signal at_level(const Signal& in, double dbfs);
// Through a coupling capacitor of this cutoff.
Signal coupled(const Signal& in, double cutoff_hz);
// Over a noisy band-limited line (a telephone, a radio) from a drive with
// 0.5 % flutter: low_hz to high_hz, the noise snr_db below the signal.
Signal over_channel(const Signal& in, double low_hz, double high_hz, double snr_db);
// An overdriven input with a DC offset: the tape's rounded pulses (from the
// recording at full scale) amplified GAIN times, shifted and clipped.
Signal overdriven(const Signal& in, double gain);
// Crackle: PER_SECOND clicks a second on average, at random places from a
// fixed seed, each SAMPLES samples held at LEVEL or -LEVEL (of full scale).
Signal crackled(const Signal& in, double per_second, std::size_t samples, float level,
                unsigned seed = 1);
// Print-through: a copy of the signal DB_BELOW it, SECONDS before it and
// another SECONDS after it, with SECONDS of silence either side for them.
Signal echoed(const Signal& in, double db_below, double seconds);

// The bytes of a 16-bit PCM WAV file of IN.
std::vector<std::uint8_t> as_16_bit(const Signal& in);
// The bytes of a lossy copy, made from the half-scale recording by sox:
// MP3 at KBITS kbit/s, Ogg Vorbis at QUALITY.
std::vector<std::uint8_t> as_m_p3(const Signal& in, int kbits);
std::vector<std::uint8_t> as_vorbis(const Signal& in, int quality);

}  // namespace tapescan::test
