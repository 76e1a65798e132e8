// libFuzzer entry for the scanner. The first byte of an input chooses how
// the rest is read, the way tapescan reads its recordings:
//   kModeBits 0 or 3, one file: the bytes of an audio file, opened through
//     libsndfile's virtual I/O as the program opens a file and scanned to
//     its end (on threads or on one core, a second reading where a file fell
//     short), every file judged, its report and CAS bytes made;
//   1, streamed: the bytes written into a pipe and the pipe opened by its
//     path, as standard input or a FIFO is (a streaming container read as
//     it comes, any other spooled to a temporary file), read once, every
//     file and stray block handed over as it closes and kept nowhere, the
//     text report and the JSON Lines made part by part as they are printed;
//   2, takes: the rest cut at every kTakeMark into two to four recordings
//     (one piece is taken twice), each scanned as a file, their files
//     merged, the merged report made and the merged files' CAS bytes.
// The other bits: kFineSegments cuts a file into segments of one read each
// (the threads' segments then reach files of more than one read's frames,
// not only of two), kNoRepair as --no-repair, kSecondChannel as --channel 2,
// kOneCore has the machine seen as one core, so that a file is read on the
// caller's thread alone, as on a single-core machine: a quarter cheaper than
// on threads, which every execution starts anew (a file in segments, a tenth
// of the cost).
// kEveryChannel reads as tapescan reads without --channel: a file of several
// channels on each, those kept merged as takes and grouped into one tape; a
// pipe on each, the report following one (channel_follower.h); takes as
// several recordings given together, each on every channel, grouped into
// tapes by the files they share, or with kFineSegments as --each, with
// kSecondChannel as --takes (both then choose nothing else). kRawChannels
// makes a recording of the bytes themselves: the first a layout byte (2 or
// 3 channels, 8 or 16 bits), the rest the samples, interleaved, behind a WAV
// header made here, so that every mutation lands in the channels' samples.
// kModeBits 3 with kEveryChannel reads a file as the page reads it: its
// samples bounded and pushed in blocks (EveryChannel), pushed again while
// a reading asks for it, the readings kept grouped into one tape.
// Built with AddressSanitizer and UndefinedBehaviorSanitizer (fuzz/run_scan.sh).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/report.h"
#include "scan/out/tapes.h"

using namespace tapescan;

namespace {

constexpr std::uint8_t kModeBits = 0x03;
constexpr std::uint8_t kFineSegments = 0x04;
constexpr std::uint8_t kNoRepair = 0x08;
constexpr std::uint8_t kSecondChannel = 0x10;
constexpr std::uint8_t kOneCore = 0x20;
constexpr std::uint8_t kEveryChannel = 0x40;
constexpr std::uint8_t kRawChannels = 0x80;

enum Mode : std::size_t { kFileMode, kStreamed, kTakes, kModes };

// Parts the takes of an input (fuzz/make_scan_seeds.sh writes it between them).
constexpr std::string_view kTakeMark = "--TAKE--";
constexpr std::size_t kMaxTakes = 4;

// Which files are written, as tapescan -o --keep-damaged writes them.
constexpr WriteRule kKeepDamaged{.keep_damaged = true, .keep_damaged_offered = true};

struct Choice {
  Mode mode = kFileMode;
  bool one_core = false;
  bool every_channel = false;
  bool raw = false;
  bool pushed = false;  // with every_channel, as the page reads a file
  Grouping grouping = Grouping::kByFiles;  // takes on every channel
  ScanOptions options;
  Segments plan;
};

Choice chosen(std::uint8_t selector) {
  Choice c;
  const std::uint8_t mode = selector & kModeBits;
  c.mode = mode == 1 ? kStreamed : mode == 2 ? kTakes : kFileMode;
  if ((selector & kFineSegments) != 0) c.plan.reads = 1;
  c.options.repair = (selector & kNoRepair) == 0;
  c.options.channel = (selector & kSecondChannel) != 0 ? 1 : 0;
  c.one_core = (selector & kOneCore) != 0;
  c.every_channel = (selector & kEveryChannel) != 0;
  c.raw = (selector & kRawChannels) != 0;
  c.pushed = c.every_channel && mode == 3;
  if (c.every_channel) {
    const bool each = (selector & kFineSegments) != 0, takes = (selector & kSecondChannel) != 0;
    c.grouping = each && !takes ? Grouping::kEach
                 : takes && !each ? Grouping::kTakes
                                  : Grouping::kByFiles;
  }
  return c;
}

// Whether the input under way sees one core.
bool one_core = false;

// Executions of each mode, printed when the fuzzer ends (run_scan.sh sums them).
struct Counts {
  std::array<std::size_t, kModes> runs{};
  std::array<std::size_t, kModes> every_channel{};
  std::size_t one_core = 0, raw = 0, pushed = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "scan_fuzz: executions by mode: file %zu, streamed %zu, takes %zu; "
                 "on one core %zu\n",
                 runs[kFileMode], runs[kStreamed], runs[kTakes], one_core);
    std::fprintf(stderr,
                 "scan_fuzz: on every channel: file %zu (pushed %zu), streamed %zu, takes %zu; "
                 "of raw channels %zu\n",
                 every_channel[kFileMode], pushed, every_channel[kStreamed], every_channel[kTakes],
                 raw);
  }
} counts;

// What the report and the CAS files come to, kept where the compiler cannot
// drop their making.
volatile std::size_t shown = 0;

void show(std::size_t bytes) {
  shown = shown + bytes;
}

// As the program drops them: where every byte lay is not reported.
void drop_positions(TapeFile& f) {
  for (auto* block : {f.head ? &*f.head : nullptr, f.data ? &*f.data : nullptr})
    if (block != nullptr) std::vector<SamplePos>().swap(block->byte_pos);
}

// What -o makes of a file of that verdict: its CAS bytes and its name in an
// output directory, or the reason it is not written.
FileOutcome cas_outcome(const TapeFile& f, const FileVerdict& verdict, CasNames& names) {
  FileOutcome outcome;
  if (!verdict.written()) {
    outcome.note = verdict.not_written;
    return outcome;
  }
  show(make_cas_file(f).size());
  outcome.written = names.next(f.name);
  return outcome;
}

void one_file(std::span<const std::uint8_t> bytes, Choice& c) {
  std::unique_ptr<AudioFile> source = AudioFile::from_memory(bytes);
  PeriodHistogram histogram;
  c.options.histogram = &histogram;
  CasNames names;
  std::vector<FileOutcome> outcomes;
  std::vector<FileVerdict> verdicts;
  c.options.on_file = [&](TapeFile& f) {
    verdicts.push_back(judge(f, kKeepDamaged));
    outcomes.push_back(cas_outcome(f, verdicts.back(), names));
    drop_positions(f);
  };
  ScanResult result = scan_samples(*source, c.options, c.plan);
  ScanReport report{.recording = "fuzz.wav",
                    .channel = c.options.channel,
                    .result = &result,
                    .outcomes = std::move(outcomes),
                    .verdicts = std::move(verdicts)};
  show(text_report(report).size() + json_report(report).size() + histogram_svg(histogram).size());
}

// A pipe holding BYTES and closed behind them, its reading end's descriptor:
// written at once where the pipe can be made large enough, else by a thread
// of its own while it is read.
class FilledPipe {
 public:
  explicit FilledPipe(std::span<const std::uint8_t> bytes) {
    std::array<int, 2> p{-1, -1};
    if (::pipe2(p.data(), O_CLOEXEC) != 0) return;
    read_ = p[0];
    const auto size = static_cast<int>(std::min<std::size_t>(bytes.size() + 1, 1 << 20));
    if (::fcntl(p[1], F_SETPIPE_SZ, size) > static_cast<int>(bytes.size())) {
      write_all(p[1], bytes);
    } else {
      writer_ = std::jthread([fd = p[1], bytes] {
        // A reader that stops early makes the write fail, not the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        write_all(fd, bytes);
      });
    }
  }
  // The reading end closed first: a writer still waiting then stops.
  ~FilledPipe() {
    if (read_ >= 0) ::close(read_);
  }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;
  // Its path, as a shell hands a FIFO or /dev/stdin over.
  std::optional<std::string> path() const {
    if (read_ < 0) return std::nullopt;
    return "/dev/fd/" + std::to_string(read_);
  }

 private:
  // Until all is written or the reader has gone; then the writing end closed.
  static void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  int read_ = -1;
  std::jthread writer_;
};

void stream(std::span<const std::uint8_t> bytes, Choice& c) {
  FilledPipe pipe(bytes);
  const std::optional<std::string> path = pipe.path();
  if (!path) return;
  std::unique_ptr<AudioFile> source = AudioFile::open(*path);
  const bool every_channel = c.every_channel && source->format().channels > 1;
  // As the program checks first.
  if (!every_channel) Scanner(source->format(), {.channel = c.options.channel});
  const std::optional<unsigned> channel =
      every_channel ? std::nullopt : std::optional(c.options.channel);
  StreamReport text(*path, source->format(), channel, false);
  StreamReport json(*path, source->format(), channel, true);
  PeriodHistogram histogram;
  CasNames names;
  c.options.histogram = &histogram;
  c.options.keep = false;
  c.options.on_file = [&](TapeFile& f) {
    const FileVerdict verdict = judge(f, kKeepDamaged);
    const FileOutcome outcome = cas_outcome(f, verdict, names);
    show(text.file(f, verdict, &outcome).size() + json.file(f, verdict, nullptr).size());
  };
  c.options.steps.on_stray = [&](const TapeBlock& b) {
    show(text.stray(b).size() + json.stray(b).size());
  };
  c.options.steps.on_echo = [&](const Echo& e) { show(text.echo(e).size() + json.echo(e).size()); };
  // What a live display shows as the tape runs.
  c.options.steps.on_block = [](const BlockStart& s) { show(s.lead_pulses); };
  c.options.steps.on_head = [](const TapeFile& f) { show(f.name.size()); };
  c.options.steps.on_sector = [](const TapeBlock&, const SectorInfo& s) { show(s.length); };
  show(text.start().size() + json.start().size());
  const ScanResult result =
      every_channel ? follow_channels(*source, c.options,
                                      [&](unsigned f) {
                                        show(text.follow(f).size() + json.follow(f).size());
                                      })
                    : scan_samples(*source, c.options, c.plan);
  show(text.end(result.frames, false, result.header).size() +
       json.end(result.frames, false, result.header).size() + text.all_intact() +
       histogram_svg(histogram).size());
}

// The pieces of BYTES between the marks, at most kMaxTakes (the last runs on
// to the end, marks and all), at least two.
std::vector<std::span<const std::uint8_t>> takes_of(std::span<const std::uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::span<const std::uint8_t>> takes;
  std::size_t from = 0;
  while (takes.size() + 1 < kMaxTakes) {
    const std::size_t mark = all.find(kTakeMark, from);
    if (mark == std::string_view::npos) break;
    takes.push_back(bytes.subspan(from, mark - from));
    from = mark + kTakeMark.size();
  }
  takes.push_back(bytes.subspan(from));
  if (takes.size() == 1) takes.push_back(takes.front());
  return takes;
}

void several_takes(std::span<const std::uint8_t> bytes, Choice& c) {
  PeriodHistogram histogram;
  c.options.histogram = &histogram;
  c.options.on_file = drop_positions;
  std::vector<ScanResult> results;
  for (std::span<const std::uint8_t> take : takes_of(bytes)) {
    std::unique_ptr<AudioFile> source = AudioFile::from_memory(take);
    results.push_back(scan_samples(*source, c.options, c.plan));
  }
  std::vector<std::vector<TapeFile>> files;
  for (const ScanResult& r : results)
    files.push_back(r.files);
  const std::vector<MergedFile> merged = merge_takes(files);
  TakesReport report{{}, &merged, {}, {}};
  for (std::size_t t = 0; t < results.size(); ++t)
    report.takes.push_back({"take.wav", c.options.channel, &results[t], {}, t});
  CasNames names;
  for (const MergedFile& m : merged) {
    report.verdicts.push_back(judge(m, kKeepDamaged));
    report.outcomes.push_back(cas_outcome(m.tape, report.verdicts.back(), names));
  }
  show(text_report(report).size() + json_report(report).size() + all_intact(report) +
       histogram_svg(histogram).size());
}

// As tapescan reads recording R, BYTES, without --channel: on every channel,
// those kept and their mix where they fall short, appended to READINGS; a
// recording of one channel on it alone.
void read_channels(std::span<const std::uint8_t> bytes, std::size_t r, ScanOptions options,
                   PeriodHistogram& histogram, std::vector<RecordingReading>& readings) {
  std::unique_ptr<AudioFile> source = AudioFile::from_memory(bytes);
  if (source->format().channels < 2) {
    options.histogram = &histogram;
    readings.push_back({r, {0, {}, scan_samples(*source, options), {}}});
    return;
  }
  options.histogram = &histogram;  // a flag here: each reading fills its own
  std::vector<ChannelReading> channels = scan_channels(
      *source, [bytes] { return std::unique_ptr<SampleSource>(AudioFile::from_memory(bytes)); },
      options);
  add_histograms(histogram, channels);
  for (ChannelReading& reading : channels)
    readings.push_back({r, std::move(reading)});
}

// READINGS as TAPES, reported as tapescan reports them, each file's CAS
// bytes made where it is written, each tape's names apart.
void report_all(std::vector<RecordingReading>& readings,
                const std::vector<std::vector<std::size_t>>& tapes,
                std::span<const std::string> names, const PeriodHistogram& histogram) {
  std::vector<CasNames> cas_names(tapes.size());
  const FileOffer offer = [&](std::size_t tape, const TapeFile& f, const FileVerdict& verdict) {
    return std::optional(cas_outcome(f, verdict, cas_names.at(tape)));
  };
  const TapesReport all = report_tapes(readings, tapes, names, kKeepDamaged, offer);
  std::visit(
      [](const auto& report) {
        show(text_report(report).size() + json_report(report).size() + all_intact(report));
      },
      all.report);
  show(histogram_svg(histogram).size());
}

// Options as tapescan's on every channel: the report and the merge read
// the files' data, no byte's place.
ScanOptions every_channel_options(const Choice& c) {
  ScanOptions options = c.options;
  options.detail = FileDetail::kData;
  options.on_file = nullptr;
  return options;
}

void every_channel_file(std::span<const std::uint8_t> bytes, Choice& c) {
  std::vector<RecordingReading> readings;
  PeriodHistogram histogram;
  read_channels(bytes, 0, every_channel_options(c), histogram, readings);
  const std::array<std::string, 1> names{"fuzz.wav"};
  report_all(readings, group_tapes(readings, Grouping::kTakes), names, histogram);
}

// As the page reads a file: its frames decoded, bounded and pushed in
// blocks, from the first again while a reading asks for it; a recording of
// several channels on every channel, one of one channel on it.
void pushed_file(std::span<const std::uint8_t> bytes, Choice& c) {
  constexpr std::size_t kBlockFrames = 4096;
  std::unique_ptr<AudioFile> file = AudioFile::from_memory(bytes);
  const SourceFormat format = file->format();
  PeriodHistogram histogram;
  ScanOptions options = c.options;
  options.channel = 0;
  options.histogram = &histogram;
  std::optional<EveryChannel> every;
  std::optional<Readings> readings;
  if (format.channels > 1)
    every.emplace(format, options);
  else
    readings.emplace(format, options);
  std::vector<float> block(kBlockFrames * format.channels);
  bool again = true;
  while (again) {
    while (const std::size_t frames = file->read(block)) {
      const std::span<float> pushed = std::span(block).first(frames * format.channels);
      for (float& x : pushed)
        x = bounded_sample(x);
      if (every)
        every->push(pushed);
      else
        readings->push(pushed);
    }
    again = every ? every->again() : readings->again();
    if (again) file = AudioFile::from_memory(bytes);
  }
  std::vector<RecordingReading> done;
  if (every) {
    std::vector<ChannelReading> kept = every->finish();
    add_histograms(histogram, kept);
    for (ChannelReading& r : kept)
      done.push_back({0, std::move(r)});
  } else {
    done.push_back({0, {0, {}, readings->finish(), {}}});
  }
  const std::array<std::string, 1> names{"fuzz.wav"};
  report_all(done, group_tapes(done, Grouping::kTakes), names, histogram);
}

// As tapescan reads several recordings given together: each on every
// channel, grouped into tapes as the choice has it.
void every_channel_takes(std::span<const std::uint8_t> bytes, Choice& c) {
  std::vector<RecordingReading> readings;
  std::vector<std::string> names;
  PeriodHistogram histogram;
  for (std::span<const std::uint8_t> take : takes_of(bytes)) {
    read_channels(take, names.size(), every_channel_options(c), histogram, readings);
    names.push_back("take-" + std::to_string(names.size() + 1) + ".wav");
  }
  report_all(readings, group_tapes(readings, c.grouping), names, histogram);
}

// The WAV file of raw channels BYTES (see kRawChannels): its layout byte,
// then samples, cut to whole frames, at 11,025 Hz.
std::vector<std::uint8_t> raw_recording(std::span<const std::uint8_t> bytes) {
  const std::uint8_t layout = bytes.empty() ? 0 : bytes[0];
  const std::uint16_t channels = 2 + (layout & 1);
  const std::uint16_t width = (layout & 2) != 0 ? 2 : 1;
  const std::span<const std::uint8_t> samples = bytes.empty() ? bytes : bytes.subspan(1);
  const auto data = static_cast<std::uint32_t>(samples.size() / (channels * width) * channels *
                                               width);
  constexpr std::uint32_t kRate = 11025;
  std::vector<std::uint8_t> wav;
  auto text = [&](std::string_view t) { wav.insert(wav.end(), t.begin(), t.end()); };
  auto number = [&](std::uint32_t v, int bytes_of) {
    for (int i = 0; i < bytes_of; ++i)
      wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  text("RIFF");
  number(36 + data, 4);
  text("WAVEfmt ");
  number(16, 4);
  number(1, 2);  // PCM
  number(channels, 2);
  number(kRate, 4);
  number(kRate * channels * width, 4);
  number(channels * width, 2);
  number(8 * width, 2);
  text("data");
  number(data, 4);
  wav.insert(wav.end(), samples.begin(), samples.begin() + data);
  return wav;
}

// BYTES as a mode reads them: with kRawChannels each take made a WAV file
// (kept in HELD), else as they are.
std::span<const std::uint8_t> recordings(std::span<const std::uint8_t> bytes, const Choice& c,
                                         std::vector<std::uint8_t>& held) {
  if (!c.raw) return bytes;
  if (c.mode != kTakes) {
    held = raw_recording(bytes);
    return held;
  }
  bool first = true;
  for (std::span<const std::uint8_t> take : takes_of(bytes)) {
    if (!first) held.insert(held.end(), kTakeMark.begin(), kTakeMark.end());
    const std::vector<std::uint8_t> wav = raw_recording(take);
    held.insert(held.end(), wav.begin(), wav.end());
    first = false;
  }
  return held;
}

}  // namespace

// The cores std::thread::hardware_concurrency counts: it asks glibc's
// get_nprocs, which this definition stands in for.
extern "C" int get_nprocs() {
  return one_core ? 1 : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

// libFuzzer's entry point: its C name is the one libFuzzer calls.
extern "C" int llvm_fuzzer_test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Choice choice = chosen(data[0]);
  std::vector<std::uint8_t> held;
  const std::span<const std::uint8_t> rest =
      recordings(std::span<const std::uint8_t>(data + 1, size - 1), choice, held);
  ++counts.runs[choice.mode];
  counts.every_channel[choice.mode] += choice.every_channel ? 1 : 0;
  counts.raw += choice.raw ? 1 : 0;
  counts.pushed += choice.pushed ? 1 : 0;
  one_core = choice.one_core;
  counts.one_core += one_core ? 1 : 0;
  try {
    switch (choice.mode) {
      case kFileMode:
        if (choice.pushed)
          pushed_file(rest, choice);
        else if (choice.every_channel)
          every_channel_file(rest, choice);
        else
          one_file(rest, choice);
        break;
      case kStreamed:
        stream(rest, choice);
        break;
      case kTakes:
      case kModes:
        if (choice.every_channel)
          every_channel_takes(rest, choice);
        else
          several_takes(rest, choice);
        break;
    }
  } catch (const ScanError&) {
    // Not a recording, or no such channel: the program's status 2.
  }
  return 0;
}
