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

// The data of FIRST, 3000 bytes (a few sectors, the last short), and of
// SECOND, 700 bytes.
std::vector<std::uint8_t> FIRST_DATA();
std::vector<std::uint8_t> SECOND_DATA();
// The converter's recordings of them under those tape names, made once.
const Signal& FIRST();
const Signal& SECOND();

// The same recording SAMPLES later: where a capture starts against the
// decoder's pieces and a codec's frames, which no two captures share.
Signal LATER(const Signal& IN, std::size_t SAMPLES);
// Slow speed swings of a worn drive: PERCENT either way at 0.5 Hz.
Signal WOWED(const Signal& IN, double PERCENT);
// Fast ones of an uneven capstan: PERCENT either way at 8 Hz.
Signal FLUTTERED(const Signal& IN, double PERCENT);
// Mains hum TIMES the signal's peak, the signal scaled to leave room for it.
Signal HUMMING(const Signal& IN, double TIMES);
// A dropout every half second: the level DB down for SECONDS.
Signal DROPPING_OUT(const Signal& IN, double DB, double SECONDS);
// Recorded far too quietly: the peak at DBFS, at full scale otherwise.
Signal AT_LEVEL(const Signal& IN, double DBFS);
// Through a coupling capacitor of this cutoff.
Signal COUPLED(const Signal& IN, double CUTOFF_HZ);
// Over a noisy band-limited line (a telephone, a radio) from a drive with
// 0.5 % flutter: LOW_HZ to HIGH_HZ, the noise SNR_DB below the signal.
Signal OVER_CHANNEL(const Signal& IN, double LOW_HZ, double HIGH_HZ, double SNR_DB);
// An overdriven input with a DC offset: the tape's rounded pulses (from the
// recording at full scale) amplified GAIN times, shifted and clipped.
Signal OVERDRIVEN(const Signal& IN, double GAIN);

// The bytes of a 16-bit PCM WAV file of IN.
std::vector<std::uint8_t> AS_16_BIT(const Signal& IN);
// The bytes of a lossy copy, made from the half-scale recording by sox:
// MP3 at KBITS kbit/s, Ogg Vorbis at QUALITY.
std::vector<std::uint8_t> AS_MP3(const Signal& IN, int KBITS);
std::vector<std::uint8_t> AS_VORBIS(const Signal& IN, int QUALITY);
