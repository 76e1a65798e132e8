#include "scan/scanner.h"

#include <array>

ScanResult SCAN_RECORDING(ByteSource& SOURCE, const ScanOptions& OPTIONS) {
  WavReader reader(SOURCE, OPTIONS.CHANNEL);
  TapeParser parser(OPTIONS.ON_FILE);
  PulseDecoder decoder(reader.FORMAT().RATE, parser, OPTIONS.HISTOGRAM);
  std::array<float, 8192> samples{};
  while (std::size_t n = reader.READ(samples))
    decoder.FEED(std::span(samples.data(), n));
  decoder.FINISH();
  parser.FINISH();
  return {reader.FORMAT(), parser.TAKE_FILES(), parser.TAKE_STRAY()};
}
