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
#include <vector>

#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/report.h"

using namespace tapescan;

namespace {

constexpr std::uint8_t kModeBits = 0x03;
constexpr std::uint8_t kFineSegments = 0x04;
constexpr std::uint8_t kNoRepair = 0x08;
constexpr std::uint8_t kSecondChannel = 0x10;
constexpr std::uint8_t kOneCore = 0x20;

enum Mode : std::size_t { kFileMode, kStreamed, kTakes, kModes };

// Parts the takes of an input (fuzz/make_scan_seeds.sh writes it between them).
constexpr std::string_view kTakeMark = "--TAKE--";
constexpr std::size_t kMaxTakes = 4;

// Which files are written, as tapescan -o --keep-damaged writes them.
constexpr WriteRule kKeepDamaged{.keep_damaged = true, .keep_damaged_offered = true};

struct Choice {
  Mode mode = kFileMode;
  bool one_core = false;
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
  return c;
}

// Whether the input under way sees one core.
bool one_core = false;

// Executions of each mode, printed when the fuzzer ends (run_scan.sh sums them).
struct Counts {
  std::array<std::size_t, kModes> runs{};
  std::size_t one_core = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "scan_fuzz: executions by mode: file %zu, streamed %zu, takes %zu; "
                 "on one core %zu\n",
                 runs[kFileMode], runs[kStreamed], runs[kTakes], one_core);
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
  Scanner(source->format(), {.channel = c.options.channel});  // as the program checks first
  StreamReport text(*path, source->format(), c.options.channel, false);
  StreamReport json(*path, source->format(), c.options.channel, true);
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
  // What a live display shows as the tape runs.
  c.options.steps.on_block = [](const BlockStart& s) { show(s.lead_pulses); };
  c.options.steps.on_head = [](const TapeFile& f) { show(f.name.size()); };
  c.options.steps.on_sector = [](const TapeBlock&, const SectorInfo& s) { show(s.length); };
  show(text.start().size() + json.start().size());
  const ScanResult result = scan_samples(*source, c.options, c.plan);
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
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  ++counts.runs[choice.mode];
  one_core = choice.one_core;
  counts.one_core += one_core ? 1 : 0;
  try {
    switch (choice.mode) {
      case kFileMode:
        one_file(rest, choice);
        break;
      case kStreamed:
        stream(rest, choice);
        break;
      case kTakes:
      case kModes:
        several_takes(rest, choice);
        break;
    }
  } catch (const ScanError&) {
    // Not a recording, or no such channel: the program's status 2.
  }
  return 0;
}
