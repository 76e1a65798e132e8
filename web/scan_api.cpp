// The scanner as the page calls it from JavaScript: recordings' samples
// pushed in blocks as the browser's decoder (or a live input) delivers them,
// then the report as tapescan prints it, the period histogram, a map of each
// recording's parts with their sample positions, and the recovered CAS files.
// Several recordings are told apart as tapescan tells them: those that share
// a file are takes of one tape, merged; those that share none separate tapes.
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
#include <variant>
#include <vector>

#include "format/tape_layout.h"
#include "scan/merge/channel_takes.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/json_report.h"
#include "scan/out/report.h"
#include "scan/out/tapes.h"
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
  // Of the recordings read whole: their names, the tape map of each (its
  // first reading's, TapeMap's JSON) and the readings kept of them.
  std::vector<std::string> names_read;
  std::vector<std::string> maps;
  std::vector<RecordingReading> done;
  // Of the last scan: held to its end, the reports point into it.
  std::optional<TapesReport> tapes;
  std::vector<FileOutcome> outcomes;
  std::vector<FileVerdict> verdicts;
  std::vector<Recovered> files;
  CasNames names;
  std::string report, histogram_svg, merged_as;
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
FileOutcome offer(const TapeFile& file, const FileVerdict& verdict) {
  FileOutcome outcome;
  if (verdict.written()) {
    std::string name = scan->names.next(file.name);
    scan->files.push_back({name, make_cas_file(file)});
    outcome.written = name;
  } else {
    outcome.note = verdict.not_written;
  }
  return outcome;
}

void on_file(TapeFile& file) {
  FileVerdict verdict = judge(file);
  scan->outcomes.push_back(offer(file, verdict));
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
    const char* name = b.kind == BlockKind::kUnknown ? "unreadable block" : block_name(b.kind);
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

}  // namespace

extern "C" {

// A channel not chosen: the scanner reads the recording as tapescan does
// without --channel.
constexpr int kNoChannel = -1;

// Starts the next recording of a scan: CHANNELS interleaved channels at
// RATE, reading channel CHANNEL (from 0), or as the scanner reads a
// recording by default (kNoChannel); REPAIR false as tapescan --no-repair.
// DESCRIPTION says how the samples came ("decoded by the browser from MP3").
// False when there is no such channel.
EMSCRIPTEN_KEEPALIVE bool SCAN_BEGIN(std::uint32_t rate, unsigned channels, int channel,
                                     bool repair, const char* description) {
  scan->readings.reset();
  scan->every.reset();
  const bool chosen = channel != kNoChannel;
  if (rate == 0 || channels == 0 ||
      (chosen && (channel < 0 || static_cast<unsigned>(channel) >= channels)))
    return false;
  ScanOptions options;
  if (chosen) options.channel = static_cast<unsigned>(channel);
  options.repair = repair;
  options.histogram = &scan->histogram;
  scan->channel = chosen ? static_cast<unsigned>(channel) : 0;
  const SourceFormat format{rate, channels, description};
  if (!chosen && channels > 1)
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

// Scans the first SAMPLES floats of the block, bounded as the command line
// bounds a float recording's.
EMSCRIPTEN_KEEPALIVE void SCAN_PUSH(std::size_t samples) {
  std::span<float> pushed(scan->block.data(), std::min(samples, scan->block.size()));
  for (float& x : pushed)
    x = bounded_sample(x);
  if (scan->every)
    scan->every->push(pushed);
  else
    scan->readings->push(pushed);
}

// The end of a reading of the recording: true when the page is to push it
// once more, for a second reading through the steep low-pass of a file not
// read intact, or a block not at all; with every channel read, also for a
// channel's second reading or their mix.
EMSCRIPTEN_KEEPALIVE bool SCAN_AGAIN() {
  return scan->every ? scan->every->again() : scan->readings->again();
}

// The end of the recording, named RECORDING in the report: of its last
// reading.
EMSCRIPTEN_KEEPALIVE void SCAN_END(const char* recording) {
  std::vector<ChannelReading> kept;
  if (scan->every) {
    kept = scan->every->finish();
    add_histograms(scan->histogram, kept);
  } else {
    kept.push_back({scan->channel, {}, scan->readings->finish(), {}});
  }
  scan->readings.reset();
  scan->every.reset();
  std::vector<float>().swap(scan->block);
  scan->maps.push_back(TapeMap(kept.front().result).json());
  for (ChannelReading& r : kept)
    scan->done.push_back({scan->names_read.size(), std::move(r)});
  scan->names_read.emplace_back(recording);
}

// The end of the scan, its recordings grouped by GROUPING (0: by the files
// they share, 1: all takes of one tape, 2: each a tape of its own), as
// tapescan with neither, --takes or --each; the channels of a recording
// are takes of one tape, as there.
EMSCRIPTEN_KEEPALIVE void SCAN_FINISH(int grouping) {
  if (scan->names_read.empty()) return;
  scan->histogram_svg = histogram_svg(scan->histogram);
  const bool several = scan->names_read.size() > 1;
  const std::vector<std::vector<std::size_t>> tapes =
      group_tapes(scan->done, !several        ? Grouping::kTakes
                              : grouping == 1 ? Grouping::kTakes
                              : grouping == 2 ? Grouping::kEach
                                              : Grouping::kByFiles);
  scan->merged_as = !several ? "" : tapes.size() == 1 ? "takes" : "separate";
  auto offered = [](std::size_t, const TapeFile& f, const FileVerdict& verdict) {
    return std::optional(offer(f, verdict));
  };
  scan->tapes = report_tapes(scan->done, tapes, scan->names_read, {}, offered);
  scan->report =
      std::visit([](const auto& report) { return text_report(report); }, scan->tapes->report);
}

EMSCRIPTEN_KEEPALIVE const char* SCAN_REPORT() {
  return scan->report.c_str();
}
// How several recordings were read, in the words of tapescan's JSON
// "merged_as": "takes" or "separate"; "" for one recording.
EMSCRIPTEN_KEEPALIVE const char* SCAN_MERGED_AS() {
  return scan->merged_as.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* SCAN_HISTOGRAM() {
  return scan->histogram_svg.c_str();
}
// The histogram drawn WIDTH pixels wide, for a page that shows it so.
EMSCRIPTEN_KEEPALIVE const char* SCAN_HISTOGRAM_AT(unsigned width) {
  scan->histogram_svg = histogram_svg(scan->histogram, width);
  return scan->histogram_svg.c_str();
}
// Of recording I, in the order scanned. JSON: {"rate": R, "parts":
// [{"kind", "label", "block", "start", "end", "seek"}, ...]}, positions in
// samples, the parts back to back from 0 to the recording's end; "seek" is
// where the part's block (named "block") begins.
EMSCRIPTEN_KEEPALIVE const char* SCAN_MAP(std::size_t i) {
  return scan->maps.at(i).c_str();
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
