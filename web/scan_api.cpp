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
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/json_report.h"
#include "scan/out/report.h"
#include "scan/run/scanner.h"

namespace {

struct Recovered {
  std::string NAME;  // the download's file name
  std::vector<std::uint8_t> BYTES;
};

struct Scan {
  PeriodHistogram HISTOGRAM;
  std::optional<Readings> READINGS;
  std::vector<float> BLOCK;  // filled by the page, then pushed
  unsigned CHANNEL = 0;
  std::vector<FileOutcome> OUTCOMES;
  std::vector<FileVerdict> VERDICTS;
  std::vector<Recovered> FILES;
  CasNames NAMES;
  std::string REPORT, HISTOGRAM_SVG, MAP;
  // Listening (LISTEN_BEGIN): what was heard since the page last asked, and
  // the report as tapescan prints it while reading as the recording comes.
  Json EVENTS = Json::array();
  std::string EVENTS_OUT;
  std::optional<StreamReport> LIVE;
  double RATE = 0;
};

std::unique_ptr<Scan> SCAN = std::make_unique<Scan>();

// Every file tapescan -o writes by default is offered for download, under
// the name it writes it under; the report says why any other is not.
void ON_FILE(TapeFile& FILE) {
  FileVerdict verdict = JUDGE(FILE);
  FileOutcome outcome;
  if (verdict.WRITTEN()) {
    std::string name = SCAN->NAMES.NEXT(FILE.NAME);
    SCAN->FILES.push_back({name, MAKE_CAS_FILE(FILE)});
    outcome.WRITTEN = name;
  } else {
    outcome.NOTE = verdict.NOT_WRITTEN;
  }
  SCAN->OUTCOMES.push_back(std::move(outcome));
  SCAN->VERDICTS.push_back(std::move(verdict));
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
  std::string JSON() const { return JSON_WRITTEN({{"rate", rate_}, {"parts", parts_}}); }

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
    parts_.push_back({{"kind", KIND},
                      {"label", LABEL},
                      {"block", BLOCK},
                      {"start", at_},
                      {"end", END},
                      {"seek", SEEK}});
    at_ = END;
  }

  std::uint32_t rate_;
  SamplePos at_ = 0;
  Json parts_ = Json::array();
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
  SCAN->READINGS.emplace(SourceFormat{RATE, CHANNELS, DESCRIPTION}, options);
  return true;
}

// Room for the next block of SAMPLES floats (frames times channels).
EMSCRIPTEN_KEEPALIVE float* SCAN_BLOCK(std::size_t SAMPLES) {
  SCAN->BLOCK.resize(SAMPLES);
  return SCAN->BLOCK.data();
}

// Scans the first SAMPLES floats of the block.
EMSCRIPTEN_KEEPALIVE void SCAN_PUSH(std::size_t SAMPLES) {
  SCAN->READINGS->PUSH(std::span(SCAN->BLOCK.data(), std::min(SAMPLES, SCAN->BLOCK.size())));
}

// The end of the recording's first reading: true when a file was not read
// intact, or a block not at all, and the page is to push the recording
// once more for a second reading through the steep low-pass.
EMSCRIPTEN_KEEPALIVE bool SCAN_AGAIN() {
  return SCAN->READINGS->AGAIN();
}

// The end of the recording, named RECORDING in the report: of its only
// reading, or of the second after SCAN_AGAIN.
EMSCRIPTEN_KEEPALIVE void SCAN_FINISH(const char* RECORDING) {
  ScanResult result = SCAN->READINGS->FINISH();
  SCAN->READINGS.reset();
  std::vector<float>().swap(SCAN->BLOCK);
  ScanReport report{
      RECORDING, SCAN->CHANNEL, &result, std::move(SCAN->OUTCOMES), {}, std::move(SCAN->VERDICTS)};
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

// ---- Listening: the Record control's live input ----
//
// Samples of one channel at the input device's rate, pushed as they come;
// nothing is gathered but counts, the recovered files and what the page has
// not yet asked for. What is heard comes out as events, a JSON array each
// time LISTEN_EVENTS is called: a block begins ("block": where, speed), a
// head block read ("head": name, type, length, CRC), a data sector read
// ("sector": number, of how many, bytes, CRC), a file closed ("file": name,
// verdict, the index of its download or -1), a block that could not be read
// ("stray").

namespace {

double SECONDS(SamplePos P) {
  return static_cast<double>(P) / SCAN->RATE;
}

void EVENT(Json FIELDS) {
  SCAN->EVENTS.push_back(std::move(FIELDS));
}

void HEARD_FILE(TapeFile& F) {
  std::size_t before = SCAN->FILES.size();
  ON_FILE(F);
  const FileVerdict& v = SCAN->VERDICTS.back();
  SCAN->REPORT += SCAN->LIVE->FILE(F, v, &SCAN->OUTCOMES.back());
  // A repair shows in the report; the event says intact.
  const char* verdict = v.INTACT() ? VERDICT_WORD(Verdict::INTACT) : VERDICT_WORD(v.VERDICT);
  const bool offered = SCAN->FILES.size() > before;
  EVENT({{"kind", "file"},
         {"name", v.NAME_READ ? Json(F.NAME) : Json(nullptr)},
         {"verdict", verdict},
         {"download", offered ? static_cast<std::int64_t>(before) : std::int64_t{-1}}});
  SCAN->OUTCOMES.clear();
  SCAN->VERDICTS.clear();
}

}  // namespace

extern "C" {

// Starts listening to one channel of samples at RATE.
EMSCRIPTEN_KEEPALIVE bool LISTEN_BEGIN(std::uint32_t RATE) {
  SCAN = std::make_unique<Scan>();
  if (RATE == 0) return false;
  SourceFormat format{RATE, 1, "live input"};
  SCAN->RATE = RATE;
  ScanOptions options;
  options.KEEP = false;
  options.ON_FILE = HEARD_FILE;
  options.STEPS.ON_BLOCK = [](const BlockStart& B) {
    EVENT({{"kind", "block"},
           {"at", SECONDS(B.LEAD_START)},
           {"speed", B.SPEED},
           {"inverted", B.INVERTED}});
  };
  options.STEPS.ON_HEAD = [](const TapeFile& F) {
    const TapeBlock& h = *F.HEAD;
    bool crc = h.COMPLETE && !h.SECTORS.empty() && h.SECTORS.front().CRC_OK;
    EVENT({{"kind", "head"},
           {"name", F.NAME},
           {"type", F.TYPE},
           {"length", F.LENGTH},
           {"complete", h.COMPLETE},
           {"crc_ok", crc}});
  };
  options.STEPS.ON_SECTOR = [](const TapeBlock& B, const SectorInfo& S) {
    EVENT({{"kind", "sector"},
           {"number", S.NUMBER},
           {"of", B.ANNOUNCED},
           {"bytes", S.LENGTH},
           {"complete", S.COMPLETE},
           {"crc_ok", S.COMPLETE && S.CRC_OK}});
  };
  options.STEPS.ON_STRAY = [](const TapeBlock& B) {
    SCAN->REPORT += SCAN->LIVE->STRAY(B);
    EVENT({{"kind", "stray"}, {"at", SECONDS(B.START.LEAD_START)}});
  };
  SCAN->READINGS.emplace(format, options);
  SCAN->LIVE.emplace("the line input", format, 0, false);
  SCAN->REPORT = SCAN->LIVE->START();
  return true;
}

// What was heard since the last call, as a JSON array.
EMSCRIPTEN_KEEPALIVE const char* LISTEN_EVENTS() {
  SCAN->EVENTS_OUT = JSON_WRITTEN(SCAN->EVENTS);
  SCAN->EVENTS = Json::array();
  return SCAN->EVENTS_OUT.c_str();
}

// The report so far, as tapescan prints it reading as the recording comes.
EMSCRIPTEN_KEEPALIVE const char* LISTEN_REPORT() {
  return SCAN->REPORT.c_str();
}

// The end of listening: a block still being read is cut short; its events
// and the report's last lines follow.
EMSCRIPTEN_KEEPALIVE void LISTEN_END() {
  ScanResult result = SCAN->READINGS->FINISH();
  SCAN->REPORT += SCAN->LIVE->END(result.FRAMES, true, result.HEADER);
  std::vector<float>().swap(SCAN->BLOCK);
}

}  // extern "C"
