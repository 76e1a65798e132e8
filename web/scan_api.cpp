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
#include "scan/merge/channel_takes.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/json_report.h"
#include "scan/out/report.h"
#include "scan/run/scanner.h"

using namespace tapescan;

namespace {

struct Recovered {
  std::string name;  // the download's file name
  std::vector<std::uint8_t> bytes;
};

struct Scan {
  PeriodHistogram histogram;
  std::optional<Readings> readings;
  std::optional<EveryChannel> every;  // in place of READINGS: every channel read
  std::vector<float> block;           // filled by the page, then pushed
  unsigned channel = 0;
  std::vector<FileOutcome> outcomes;
  std::vector<FileVerdict> verdicts;
  std::vector<Recovered> files;
  CasNames names;
  std::string report, histogram_svg, map;
  // Listening (LISTEN_BEGIN): what was heard since the page last asked, and
  // the report as tapescan prints it while reading as the recording comes.
  Json events = Json::array();
  std::string events_out;
  std::optional<StreamReport> live;
  double rate = 0;
};

std::unique_ptr<Scan> scan = std::make_unique<Scan>();

// Every file tapescan -o writes by default is offered for download, under
// the name it writes it under; the report says why any other is not.
void on_file(TapeFile& file) {
  FileVerdict verdict = judge(file);
  FileOutcome outcome;
  if (verdict.written()) {
    std::string name = scan->names.next(file.name);
    scan->files.push_back({name, make_cas_file(file)});
    outcome.written = name;
  } else {
    outcome.note = verdict.not_written;
  }
  scan->outcomes.push_back(std::move(outcome));
  scan->verdicts.push_back(std::move(verdict));
}

// The tape map: the recording cut into parts in order, each with what it is
// and where playback goes when it is chosen (a block's lead-in, which a TVC
// needs to lock on). What lies between blocks is silence.
class TapeMap {
 public:
  explicit TapeMap(const ScanResult& result) : rate_(result.format.rate) {
    std::vector<const TapeBlock*> blocks;
    for (const TapeFile& f : result.files) {
      if (f.head) blocks.push_back(&*f.head);
      if (f.data) blocks.push_back(&*f.data);
    }
    for (const TapeBlock& b : result.stray)
      blocks.push_back(&b);
    std::sort(blocks.begin(), blocks.end(), [](const TapeBlock* a, const TapeBlock* b) {
      return a->start.lead_start < b->start.lead_start;
    });
    auto end = static_cast<SamplePos>(result.frames);
    for (const TapeBlock* b : blocks)
      block(*b, end);
    part("silence", "silence", "", end, at_);
  }
  std::string json() const { return json_written({{"rate", rate_}, {"parts", parts_}}); }

 private:
  void block(const TapeBlock& b, SamplePos recording_end) {
    SamplePos lead = b.start.lead_start;
    part("silence", "silence", "", lead, at_);
    const char* name = b.kind == BlockKind::kHead   ? "head block"
                       : b.kind == BlockKind::kData ? "data block"
                                                    : "unreadable block";
    part("lead-in", std::string(name) + " lead-in", name, b.start.sync, lead);
    if (b.kind == BlockKind::kData && !b.sectors.empty()) {
      part("block", "data block head", name, b.sectors.front().pos, lead);
      for (std::size_t i = 0; i < b.sectors.size(); ++i) {
        SamplePos end = i + 1 < b.sectors.size() ? b.sectors[i + 1].pos : b.end;
        part("sector",
             "sector " + std::to_string(b.sectors[i].number) + " of " + std::to_string(b.announced),
             name, end, lead);
      }
    } else {
      part("block", b.kind == BlockKind::kData ? "data block head" : name, name, b.end, lead);
    }
    // The lead-out's few pulses, at the speed the block ended with.
    double lead_out = static_cast<double>(AFTER_PULSES) * 2 * PRE_HALF * rate_ / SAMPLE_RATE * 100 /
                      std::max(b.end_speed, 1.0);
    part("lead-out", "lead-out", name,
         std::min(recording_end, b.end + static_cast<SamplePos>(lead_out)), lead);
  }
  // A part of the block BLOCK ("" for a silence) from where the last one
  // ended up to END, if it is not empty.
  void part(const char* kind, const std::string& label, const char* block, SamplePos end,
            SamplePos seek) {
    if (end <= at_) return;
    parts_.push_back({{"kind", kind},
                      {"label", label},
                      {"block", block},
                      {"start", at_},
                      {"end", end},
                      {"seek", seek}});
    at_ = end;
  }

  std::uint32_t rate_;
  SamplePos at_ = 0;
  Json parts_ = Json::array();
};

// The channels kept of a scan of every channel: one, reported as a
// recording read on it alone, or several, merged as takes of the recording.
void finish_channels(const char* recording) {
  std::vector<ChannelReading> readings = scan->every->finish();
  scan->every.reset();
  std::vector<float>().swap(scan->block);
  add_histograms(scan->histogram, readings);
  scan->histogram_svg = histogram_svg(scan->histogram);
  scan->map = TapeMap(readings.front().result).json();
  if (readings.size() == 1) {
    for (TapeFile& f : readings.front().result.files)
      on_file(f);
    ScanReport report{recording, readings.front().channel, &readings.front().result,
                      std::move(scan->outcomes), {}, std::move(scan->verdicts)};
    scan->report = text_report(report);
    return;
  }
  std::vector<std::vector<TapeFile>> files;
  for (ChannelReading& r : readings)
    files.push_back(std::move(r.result.files));
  const std::vector<MergedFile> merged = merge_takes(files);
  for (std::size_t t = 0; t < readings.size(); ++t)
    readings[t].result.files = std::move(files[t]);
  TakesReport report{{}, &merged, {}, {}, TakesOf::kChannels};
  for (std::size_t t = 0; t < readings.size(); ++t) {
    report.takes.push_back({recording, readings[t].channel, &readings[t].result, {}, t, {}});
    report.takes.back().mix = readings[t].mix;
  }
  for (const MergedFile& m : merged) {
    FileVerdict verdict = judge(m);
    FileOutcome outcome;
    if (verdict.written()) {
      std::string name = scan->names.next(m.tape.name);
      scan->files.push_back({name, make_cas_file(m.tape)});
      outcome.written = name;
    } else {
      outcome.note = verdict.not_written;
    }
    report.outcomes.push_back(std::move(outcome));
    report.verdicts.push_back(std::move(verdict));
  }
  scan->report = text_report(report);
}

}  // namespace

extern "C" {

// Starts a scan of a recording with CHANNELS interleaved channels at RATE,
// reading channel CHANNEL (from 0), or with CHANNEL -1 every channel, as
// tapescan does without --channel (scan/merge/channel_takes.h). DESCRIPTION
// says how the samples came ("decoded by the browser from MP3"). False when
// there is no such channel.
EMSCRIPTEN_KEEPALIVE bool SCAN_BEGIN(std::uint32_t rate, unsigned channels, unsigned channel,
                                     const char* description) {
  scan = std::make_unique<Scan>();
  const bool every = channel == static_cast<unsigned>(-1);
  if (rate == 0 || channels == 0 || (channel >= channels && !every)) return false;
  ScanOptions options;
  options.channel = every ? 0 : channel;
  options.histogram = &scan->histogram;
  options.on_file = on_file;
  scan->channel = options.channel;
  const SourceFormat format{rate, channels, description};
  if (every)
    scan->every.emplace(format, options);
  else
    scan->readings.emplace(format, options);
  return true;
}

// Room for the next block of SAMPLES floats (frames times channels).
EMSCRIPTEN_KEEPALIVE float* SCAN_BLOCK(std::size_t samples) {
  scan->block.resize(samples);
  return scan->block.data();
}

// Scans the first SAMPLES floats of the block.
EMSCRIPTEN_KEEPALIVE void SCAN_PUSH(std::size_t samples) {
  const std::span frames(scan->block.data(), std::min(samples, scan->block.size()));
  if (scan->every)
    scan->every->push(frames);
  else
    scan->readings->push(frames);
}

// The end of the recording's first reading: true when a file was not read
// intact, or a block not at all, and the page is to push the recording
// once more for a second reading through the steep low-pass.
EMSCRIPTEN_KEEPALIVE bool SCAN_AGAIN() {
  return scan->every ? scan->every->again() : scan->readings->again();
}

// The end of the recording, named RECORDING in the report: of its only
// reading, or of the second after SCAN_AGAIN.
EMSCRIPTEN_KEEPALIVE void SCAN_FINISH(const char* recording) {
  if (scan->every) {
    finish_channels(recording);
    return;
  }
  ScanResult result = scan->readings->finish();
  scan->readings.reset();
  std::vector<float>().swap(scan->block);
  ScanReport report{
      recording, scan->channel, &result, std::move(scan->outcomes), {}, std::move(scan->verdicts)};
  scan->report = text_report(report);
  scan->histogram_svg = histogram_svg(scan->histogram);
  scan->map = TapeMap(result).json();
}

EMSCRIPTEN_KEEPALIVE const char* SCAN_REPORT() {
  return scan->report.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* SCAN_HISTOGRAM() {
  return scan->histogram_svg.c_str();
}
// JSON: {"rate": R, "parts": [{"kind", "label", "block", "start", "end",
// "seek"}, ...]}, positions in samples, the parts back to back from 0 to the
// recording's end; "seek" is where the part's block (named "block") begins.
EMSCRIPTEN_KEEPALIVE const char* SCAN_MAP() {
  return scan->map.c_str();
}
EMSCRIPTEN_KEEPALIVE std::size_t SCAN_FILES() {
  return scan->files.size();
}
EMSCRIPTEN_KEEPALIVE const char* SCAN_FILE_NAME(std::size_t i) {
  return scan->files.at(i).name.c_str();
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* SCAN_FILE_BYTES(std::size_t i) {
  return scan->files.at(i).bytes.data();
}
EMSCRIPTEN_KEEPALIVE std::size_t SCAN_FILE_SIZE(std::size_t i) {
  return scan->files.at(i).bytes.size();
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

double seconds(SamplePos p) {
  return static_cast<double>(p) / scan->rate;
}

void event(Json fields) {
  scan->events.push_back(std::move(fields));
}

void heard_file(TapeFile& f) {
  std::size_t before = scan->files.size();
  on_file(f);
  const FileVerdict& v = scan->verdicts.back();
  scan->report += scan->live->file(f, v, &scan->outcomes.back());
  // A repair shows in the report; the event says intact.
  const char* verdict = v.intact() ? verdict_word(Verdict::kIntact) : verdict_word(v.verdict);
  const bool offered = scan->files.size() > before;
  event({{"kind", "file"},
         {"name", v.name_read ? Json(f.name) : Json(nullptr)},
         {"verdict", verdict},
         {"download", offered ? static_cast<std::int64_t>(before) : std::int64_t{-1}}});
  scan->outcomes.clear();
  scan->verdicts.clear();
}

}  // namespace

extern "C" {

// Starts listening to one channel of samples at RATE.
EMSCRIPTEN_KEEPALIVE bool LISTEN_BEGIN(std::uint32_t rate) {
  scan = std::make_unique<Scan>();
  if (rate == 0) return false;
  SourceFormat format{rate, 1, "live input"};
  scan->rate = rate;
  ScanOptions options;
  options.keep = false;
  options.on_file = heard_file;
  options.steps.on_block = [](const BlockStart& b) {
    event({{"kind", "block"},
           {"at", seconds(b.lead_start)},
           {"speed", b.speed},
           {"inverted", b.inverted}});
  };
  options.steps.on_head = [](const TapeFile& f) {
    const TapeBlock& h = *f.head;
    bool crc = h.complete && !h.sectors.empty() && h.sectors.front().crc_ok;
    event({{"kind", "head"},
           {"name", f.name},
           {"type", f.type},
           {"length", f.length},
           {"complete", h.complete},
           {"crc_ok", crc}});
  };
  options.steps.on_sector = [](const TapeBlock& b, const SectorInfo& s) {
    event({{"kind", "sector"},
           {"number", s.number},
           {"of", b.announced},
           {"bytes", s.length},
           {"complete", s.complete},
           {"crc_ok", s.complete && s.crc_ok}});
  };
  options.steps.on_stray = [](const TapeBlock& b) {
    scan->report += scan->live->stray(b);
    event({{"kind", "stray"}, {"at", seconds(b.start.lead_start)}});
  };
  scan->readings.emplace(format, options);
  scan->live.emplace("the line input", format, 0, false);
  scan->report = scan->live->start();
  return true;
}

// What was heard since the last call, as a JSON array.
EMSCRIPTEN_KEEPALIVE const char* LISTEN_EVENTS() {
  scan->events_out = json_written(scan->events);
  scan->events = Json::array();
  return scan->events_out.c_str();
}

// The report so far, as tapescan prints it reading as the recording comes.
EMSCRIPTEN_KEEPALIVE const char* LISTEN_REPORT() {
  return scan->report.c_str();
}

// The end of listening: a block still being read is cut short; its events
// and the report's last lines follow.
EMSCRIPTEN_KEEPALIVE void LISTEN_END() {
  ScanResult result = scan->readings->finish();
  scan->report += scan->live->end(result.frames, true, result.header);
  std::vector<float>().swap(scan->block);
}

}  // extern "C"
