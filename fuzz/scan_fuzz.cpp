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

using namespace tapescan;

extern "C" int llvm_fuzzer_test_one_input(const std::uint8_t* data, std::size_t size) {
  try {
    std::unique_ptr<AudioFile> source = AudioFile::from_memory(std::span(data, size));
    PeriodHistogram histogram;
    ScanOptions options;
    options.histogram = &histogram;
    std::size_t cas_bytes = 0;
    options.on_file = [&](TapeFile& f) {
      if (f.complete()) cas_bytes += make_cas_file(f).size();
    };
    ScanResult result = scan_samples(*source, options);
    ScanReport report{"fuzz", 0, &result, {}};
    volatile std::size_t shown =
        text_report(report).size() + json_report(report).size() + cas_bytes;
    (void)shown;
  } catch (const ScanError&) {
    // Not a recording: the program's status 2.
  }
  return 0;
}
