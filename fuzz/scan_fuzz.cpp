// libFuzzer entry for the scanner: every input is taken as the bytes of an
// audio file, opened through libsndfile's virtual I/O as the program opens
// a file, and scanned to its end, every file's report and CAS bytes made.
// Built with AddressSanitizer and UndefinedBehaviorSanitizer (fuzz/run_scan.sh).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "scan/out/cas_writer.h"
#include "scan/out/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* DATA, std::size_t SIZE) {
  try {
    std::unique_ptr<AudioFile> source = AudioFile::FROM_MEMORY(std::span(DATA, SIZE));
    PeriodHistogram histogram;
    ScanOptions options;
    options.HISTOGRAM = &histogram;
    std::size_t cas_bytes = 0;
    options.ON_FILE = [&](TapeFile& F) {
      if (F.COMPLETE()) cas_bytes += MAKE_CAS_FILE(F).size();
    };
    ScanResult result = SCAN_SAMPLES(*source, options);
    ScanReport report{"fuzz", 0, &result, {}};
    volatile std::size_t shown =
        TEXT_REPORT(report).size() + JSON_REPORT(report).size() + cas_bytes;
    (void)shown;
  } catch (const ScanError&) {
    // Not a recording: the program's status 2.
  }
  return 0;
}
