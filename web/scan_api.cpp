// The scanner as the page calls it from JavaScript: a recording's samples
// pushed in blocks as the browser's decoder (or a live input) delivers them,
// then the report as tapescan prints it, the period histogram, a map of the
// tape's parts with their sample positions, and the recovered CAS files.
//
// One scan at a time in an instance; the page makes a fresh instance for
// each. Texts are returned as pointers to NUL-terminated strings that stay
// valid until the next scan starts.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "scan/cas_writer.h"
#include "scan/histogram.h"
#include "scan/report.h"
#include "scan/scanner.h"

namespace {

struct Recovered {
  std::string NAME;  // the download's file name
  std::vector<std::uint8_t> BYTES;
};

struct Scan {
  PeriodHistogram HISTOGRAM;
  std::optional<Scanner> SCANNER;
  std::vector<float> BLOCK;  // filled by the page, then pushed
  unsigned CHANNEL = 0;
  std::vector<FileOutcome> OUTCOMES;
  std::vector<Recovered> FILES;
  std::set<std::string> NAMES_TAKEN;
  std::string REPORT, HISTOGRAM_SVG, MAP;
};

std::unique_ptr<Scan> SCAN = std::make_unique<Scan>();

// A name for the download that no earlier file of this scan has: the tape
// name made safe, then -2, -3, ... as tapescan -o names its files.
std::string UNIQUE_NAME(const std::string& TAPE_NAME) {
  std::string base = SAFE_NAME(TAPE_NAME);
  for (unsigned n = 1;; ++n) {
    std::string name = n > 1 ? base + "-" + std::to_string(n) + ".cas" : base + ".cas";
    if (SCAN->NAMES_TAKEN.insert(name).second) return name;
  }
}

// Every file read completely and intact is offered, as tapescan -o writes
// only those; the report says why any other is not.
void ON_FILE(TapeFile& FILE) {
  FileOutcome outcome;
  if (!FILE.COMPLETE()) {
    outcome.NOTE = "incomplete";
  } else if (!FILE.INTACT()) {
    outcome.NOTE = "damaged";
  } else {
    std::string name = UNIQUE_NAME(FILE.NAME);
    SCAN->FILES.push_back({name, MAKE_CAS_FILE(FILE)});
    outcome.WRITTEN = name;
  }
  SCAN->OUTCOMES.push_back(std::move(outcome));
}

// The tape map: the recording cut into parts in order, each with what it is
// and where playback goes when it is chosen (a block's lead-in, which a TVC
// needs to lock on). What lies between blocks is silence.
class TapeMap {
 public:
  explicit TapeMap(const ScanResult& RESULT) : rate_(RESULT.FORMAT.RATE) {
    std::vector<const TapeBlock*> blocks;
    for (const TapeFile& f : RESULT.FILES) {
      if (f.HEAD) blocks.push_back(&*f.HEAD);
      if (f.DATA) blocks.push_back(&*f.DATA);
    }
    for (const TapeBlock& b : RESULT.STRAY)
      blocks.push_back(&b);
    std::sort(blocks.begin(), blocks.end(), [](const TapeBlock* A, const TapeBlock* B) {
      return A->START.LEAD_START < B->START.LEAD_START;
    });
    auto end = static_cast<SamplePos>(RESULT.FRAMES);
    for (const TapeBlock* b : blocks)
      BLOCK(*b, end);
    PART("silence", "silence", "", end, at_);
  }
  std::string JSON() const {
    return "{\"rate\": " + std::to_string(rate_) + ", \"parts\": [" + parts_ + "]}";
  }

 private:
  void BLOCK(const TapeBlock& B, SamplePos RECORDING_END) {
    SamplePos lead = B.START.LEAD_START;
    PART("silence", "silence", "", lead, at_);
    const char* name = B.KIND == BlockKind::HEAD   ? "head block"
                       : B.KIND == BlockKind::DATA ? "data block"
                                                   : "unreadable block";
    PART("lead-in", std::string(name) + " lead-in", name, B.START.SYNC, lead);
    if (B.KIND == BlockKind::DATA && !B.SECTORS.empty()) {
      PART("block", "data block head", name, B.SECTORS.front().POS, lead);
      for (std::size_t i = 0; i < B.SECTORS.size(); ++i) {
        SamplePos end = i + 1 < B.SECTORS.size() ? B.SECTORS[i + 1].POS : B.END;
        PART("sector",
             "sector " + std::to_string(B.SECTORS[i].NUMBER) + " of " + std::to_string(B.ANNOUNCED),
             name, end, lead);
      }
    } else {
      PART("block", B.KIND == BlockKind::DATA ? "data block head" : name, name, B.END, lead);
    }
    // The lead-out's few pulses, at the speed the block ended with.
    double lead_out = static_cast<double>(AFTER_PULSES) * 2 * PRE_HALF * rate_ / SAMPLE_RATE * 100 /
                      std::max(B.END_SPEED, 1.0);
    PART("lead-out", "lead-out", name,
         std::min(RECORDING_END, B.END + static_cast<SamplePos>(lead_out)), lead);
  }
  // A part of the block BLOCK ("" for a silence) from where the last one
  // ended up to END, if it is not empty.
  void PART(const char* KIND, const std::string& LABEL, const char* BLOCK, SamplePos END,
            SamplePos SEEK) {
    if (END <= at_) return;
    if (!parts_.empty()) parts_ += ", ";
    parts_ += "{\"kind\": \"" + std::string(KIND) + "\", \"label\": \"" + LABEL +
              "\", \"block\": \"" + BLOCK + "\", \"start\": " + std::to_string(at_) +
              ", \"end\": " + std::to_string(END) + ", \"seek\": " + std::to_string(SEEK) + "}";
    at_ = END;
  }

  std::uint32_t rate_;
  SamplePos at_ = 0;
  std::string parts_;
};

}  // namespace

extern "C" {

// Starts a scan of a recording with CHANNELS interleaved channels at RATE,
// reading channel CHANNEL (from 0). DESCRIPTION says how the samples came
// ("decoded by the browser from MP3"). False when there is no such channel.
EMSCRIPTEN_KEEPALIVE bool SCAN_BEGIN(std::uint32_t RATE, unsigned CHANNELS, unsigned CHANNEL,
                                     const char* DESCRIPTION) {
  SCAN = std::make_unique<Scan>();
  if (RATE == 0 || CHANNEL >= CHANNELS) return false;
  ScanOptions options;
  options.CHANNEL = CHANNEL;
  options.HISTOGRAM = &SCAN->HISTOGRAM;
  options.ON_FILE = ON_FILE;
  SCAN->CHANNEL = CHANNEL;
  SCAN->SCANNER.emplace(SourceFormat{RATE, CHANNELS, DESCRIPTION}, options);
  return true;
}

// Room for the next block of SAMPLES floats (frames times channels).
EMSCRIPTEN_KEEPALIVE float* SCAN_BLOCK(std::size_t SAMPLES) {
  SCAN->BLOCK.resize(SAMPLES);
  return SCAN->BLOCK.data();
}

// Scans the first SAMPLES floats of the block.
EMSCRIPTEN_KEEPALIVE void SCAN_PUSH(std::size_t SAMPLES) {
  SCAN->SCANNER->PUSH(std::span(SCAN->BLOCK.data(), std::min(SAMPLES, SCAN->BLOCK.size())));
}

// The end of the recording, named RECORDING in the report.
EMSCRIPTEN_KEEPALIVE void SCAN_FINISH(const char* RECORDING) {
  ScanResult result = SCAN->SCANNER->FINISH();
  SCAN->SCANNER.reset();
  std::vector<float>().swap(SCAN->BLOCK);
  ScanReport report{RECORDING, SCAN->CHANNEL, &result, std::move(SCAN->OUTCOMES)};
  SCAN->REPORT = TEXT_REPORT(report);
  SCAN->HISTOGRAM_SVG = HISTOGRAM_SVG(SCAN->HISTOGRAM);
  SCAN->MAP = TapeMap(result).JSON();
}

EMSCRIPTEN_KEEPALIVE const char* SCAN_REPORT() {
  return SCAN->REPORT.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* SCAN_HISTOGRAM() {
  return SCAN->HISTOGRAM_SVG.c_str();
}
// JSON: {"rate": R, "parts": [{"kind", "label", "block", "start", "end",
// "seek"}, ...]}, positions in samples, the parts back to back from 0 to the
// recording's end; "seek" is where the part's block (named "block") begins.
EMSCRIPTEN_KEEPALIVE const char* SCAN_MAP() {
  return SCAN->MAP.c_str();
}
EMSCRIPTEN_KEEPALIVE std::size_t SCAN_FILES() {
  return SCAN->FILES.size();
}
EMSCRIPTEN_KEEPALIVE const char* SCAN_FILE_NAME(std::size_t I) {
  return SCAN->FILES.at(I).NAME.c_str();
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* SCAN_FILE_BYTES(std::size_t I) {
  return SCAN->FILES.at(I).BYTES.data();
}
EMSCRIPTEN_KEEPALIVE std::size_t SCAN_FILE_SIZE(std::size_t I) {
  return SCAN->FILES.at(I).BYTES.size();
}

}  // extern "C"
