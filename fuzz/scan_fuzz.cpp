// libFuzzer entry for the scanner. The first byte of an input chooses how
// the rest is read, the way tapescan reads its recordings:
//   MODE_BITS 0 or 3, one file: the bytes of an audio file, opened through
//     libsndfile's virtual I/O as the program opens a file and scanned to
//     its end (on threads or on one core, a second reading where a file fell
//     short), every file's report and CAS bytes made;
//   1, streamed: the bytes written into a pipe and the pipe opened by its
//     path, as standard input or a FIFO is (a streaming container read as
//     it comes, any other spooled to a temporary file), read once, every
//     file and stray block handed over as it closes and kept nowhere, the
//     text report and the JSON Lines made part by part as they are printed;
//   2, takes: the rest cut at every TAKE_MARK into two to four recordings
//     (one piece is taken twice), each scanned as a file, their files
//     merged, the merged report made and the merged files' CAS bytes.
// The other bits: FINE_SEGMENTS cuts a file into segments of one read each
// (the threads' segments then reach files of more than one read's frames,
// not only of two), NO_REPAIR as --no-repair, SECOND_CHANNEL as --channel 2,
// ONE_CORE has the machine seen as one core, so that a file is read on the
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

#include "scan/audio_file.h"
#include "scan/cas_writer.h"
#include "scan/histogram.h"
#include "scan/report.h"
#include "scan/scan_samples.h"
#include "scan/take_merge.h"

namespace {

constexpr std::uint8_t MODE_BITS = 0x03;
constexpr std::uint8_t FINE_SEGMENTS = 0x04;
constexpr std::uint8_t NO_REPAIR = 0x08;
constexpr std::uint8_t SECOND_CHANNEL = 0x10;
constexpr std::uint8_t ONE_CORE = 0x20;

enum Mode : std::size_t { FILE_MODE, STREAMED, TAKES, MODES };

// Parts the takes of an input (fuzz/make_scan_seeds.sh writes it between them).
constexpr std::string_view TAKE_MARK = "--TAKE--";
constexpr std::size_t MAX_TAKES = 4;

struct Choice {
  Mode MODE = FILE_MODE;
  bool ONE_CORE = false;
  ScanOptions OPTIONS;
  Segments PLAN;
};

Choice CHOSEN(std::uint8_t SELECTOR) {
  Choice c;
  const std::uint8_t mode = SELECTOR & MODE_BITS;
  c.MODE = mode == 1 ? STREAMED : mode == 2 ? TAKES : FILE_MODE;
  if ((SELECTOR & FINE_SEGMENTS) != 0) c.PLAN.READS = 1;
  c.OPTIONS.REPAIR = (SELECTOR & NO_REPAIR) == 0;
  c.OPTIONS.CHANNEL = (SELECTOR & SECOND_CHANNEL) != 0 ? 1 : 0;
  c.ONE_CORE = (SELECTOR & ONE_CORE) != 0;
  return c;
}

// Whether the input under way sees one core.
bool one_core = false;

// Executions of each mode, printed when the fuzzer ends (run_scan.sh sums them).
struct Counts {
  std::array<std::size_t, MODES> RUNS{};
  std::size_t ONE_CORE = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "scan_fuzz: executions by mode: file %zu, streamed %zu, takes %zu; "
                 "on one core %zu\n",
                 RUNS[FILE_MODE], RUNS[STREAMED], RUNS[TAKES], ONE_CORE);
  }
} counts;

// What the report and the CAS files come to, kept where the compiler cannot
// drop their making.
volatile std::size_t shown = 0;

void SHOW(std::size_t BYTES) {
  shown = shown + BYTES;
}

// As the program drops them: where every byte lay is not reported.
void DROP_POSITIONS(TapeFile& F) {
  for (auto* block : {F.HEAD ? &*F.HEAD : nullptr, F.DATA ? &*F.DATA : nullptr})
    if (block != nullptr) std::vector<SamplePos>().swap(block->BYTE_POS);
}

// A file's CAS bytes and its name in an output directory, as -o with
// --keep-damaged writes them.
FileOutcome CAS_OUTCOME(const TapeFile& F, bool WRITABLE) {
  FileOutcome outcome;
  if (!WRITABLE) {
    outcome.NOTE = "incomplete";
    return outcome;
  }
  SHOW(MAKE_CAS_FILE(F).size());
  outcome.WRITTEN = SAFE_NAME(F.NAME) + ".cas";
  return outcome;
}

void ONE_FILE(std::span<const std::uint8_t> BYTES, Choice& C) {
  std::unique_ptr<AudioFile> source = AudioFile::FROM_MEMORY(BYTES);
  PeriodHistogram histogram;
  C.OPTIONS.HISTOGRAM = &histogram;
  std::vector<FileOutcome> outcomes;
  C.OPTIONS.ON_FILE = [&](TapeFile& F) {
    outcomes.push_back(CAS_OUTCOME(F, F.COMPLETE()));
    DROP_POSITIONS(F);
  };
  ScanResult result = SCAN_SAMPLES(*source, C.OPTIONS, C.PLAN);
  ScanReport report{"fuzz.wav", C.OPTIONS.CHANNEL, &result, std::move(outcomes)};
  SHOW(TEXT_REPORT(report).size() + JSON_REPORT(report).size() + HISTOGRAM_SVG(histogram).size());
}

// A pipe holding BYTES and closed behind them, its reading end's descriptor:
// written at once where the pipe can be made large enough, else by a thread
// of its own while it is read.
class FilledPipe {
 public:
  explicit FilledPipe(std::span<const std::uint8_t> BYTES) {
    std::array<int, 2> p{-1, -1};
    if (::pipe2(p.data(), O_CLOEXEC) != 0) return;
    read_ = p[0];
    const auto size = static_cast<int>(std::min<std::size_t>(BYTES.size() + 1, 1 << 20));
    if (::fcntl(p[1], F_SETPIPE_SZ, size) > static_cast<int>(BYTES.size())) {
      WRITE_ALL(p[1], BYTES);
    } else {
      writer_ = std::jthread([fd = p[1], BYTES] {
        // A reader that stops early makes the write fail, not the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        WRITE_ALL(fd, BYTES);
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
  std::optional<std::string> PATH() const {
    if (read_ < 0) return std::nullopt;
    return "/dev/fd/" + std::to_string(read_);
  }

 private:
  // Until all is written or the reader has gone; then the writing end closed.
  static void WRITE_ALL(int FD, std::span<const std::uint8_t> BYTES) {
    while (!BYTES.empty()) {
      const ssize_t n = ::write(FD, BYTES.data(), BYTES.size());
      if (n <= 0) break;
      BYTES = BYTES.subspan(static_cast<std::size_t>(n));
    }
    ::close(FD);
  }
  int read_ = -1;
  std::jthread writer_;
};

void STREAM(std::span<const std::uint8_t> BYTES, Choice& C) {
  FilledPipe pipe(BYTES);
  const std::optional<std::string> path = pipe.PATH();
  if (!path) return;
  std::unique_ptr<AudioFile> source = AudioFile::OPEN(*path);
  Scanner(source->FORMAT(), {.CHANNEL = C.OPTIONS.CHANNEL});  // as the program checks first
  StreamReport text(*path, source->FORMAT(), C.OPTIONS.CHANNEL, false);
  StreamReport json(*path, source->FORMAT(), C.OPTIONS.CHANNEL, true);
  PeriodHistogram histogram;
  C.OPTIONS.HISTOGRAM = &histogram;
  C.OPTIONS.KEEP = false;
  C.OPTIONS.ON_FILE = [&](TapeFile& F) {
    const FileOutcome outcome = CAS_OUTCOME(F, F.COMPLETE());
    SHOW(text.FILE(F, &outcome).size() + json.FILE(F, nullptr).size());
  };
  C.OPTIONS.STEPS.ON_STRAY = [&](const TapeBlock& B) {
    SHOW(text.STRAY(B).size() + json.STRAY(B).size());
  };
  // What a live display shows as the tape runs.
  C.OPTIONS.STEPS.ON_BLOCK = [](const BlockStart& S) { SHOW(S.LEAD_PULSES); };
  C.OPTIONS.STEPS.ON_HEAD = [](const TapeFile& F) { SHOW(F.NAME.size()); };
  C.OPTIONS.STEPS.ON_SECTOR = [](const TapeBlock&, const SectorInfo& S) { SHOW(S.LENGTH); };
  SHOW(text.START().size() + json.START().size());
  const ScanResult result = SCAN_SAMPLES(*source, C.OPTIONS, C.PLAN);
  SHOW(text.END(result.FRAMES, false, result.HEADER).size() +
       json.END(result.FRAMES, false, result.HEADER).size() + text.ALL_INTACT() +
       HISTOGRAM_SVG(histogram).size());
}

// The pieces of BYTES between the marks, at most MAX_TAKES (the last runs on
// to the end, marks and all), at least two.
std::vector<std::span<const std::uint8_t>> TAKES_OF(std::span<const std::uint8_t> BYTES) {
  const std::string_view all(reinterpret_cast<const char*>(BYTES.data()), BYTES.size());
  std::vector<std::span<const std::uint8_t>> takes;
  std::size_t from = 0;
  while (takes.size() + 1 < MAX_TAKES) {
    const std::size_t mark = all.find(TAKE_MARK, from);
    if (mark == std::string_view::npos) break;
    takes.push_back(BYTES.subspan(from, mark - from));
    from = mark + TAKE_MARK.size();
  }
  takes.push_back(BYTES.subspan(from));
  if (takes.size() == 1) takes.push_back(takes.front());
  return takes;
}

void SEVERAL_TAKES(std::span<const std::uint8_t> BYTES, Choice& C) {
  PeriodHistogram histogram;
  C.OPTIONS.HISTOGRAM = &histogram;
  C.OPTIONS.ON_FILE = DROP_POSITIONS;
  std::vector<ScanResult> results;
  for (std::span<const std::uint8_t> take : TAKES_OF(BYTES)) {
    std::unique_ptr<AudioFile> source = AudioFile::FROM_MEMORY(take);
    results.push_back(SCAN_SAMPLES(*source, C.OPTIONS, C.PLAN));
  }
  std::vector<std::vector<TapeFile>> files;
  for (const ScanResult& r : results)
    files.push_back(r.FILES);
  const std::vector<MergedFile> merged = MERGE_TAKES(files);
  TakesReport report{{}, &merged, {}};
  for (std::size_t t = 0; t < results.size(); ++t)
    report.TAKES.push_back({"take.wav", C.OPTIONS.CHANNEL, &results[t], {}, t});
  for (const MergedFile& m : merged)
    report.OUTCOMES.push_back(
        CAS_OUTCOME(m.TAPE, m.INTACT() || (m.TAPE.HEAD && m.TAPE.HEAD->COMPLETE)));
  SHOW(TEXT_REPORT(report).size() + JSON_REPORT(report).size() + ALL_INTACT(merged) +
       HISTOGRAM_SVG(histogram).size());
}

}  // namespace

// The cores std::thread::hardware_concurrency counts: it asks glibc's
// get_nprocs, which this definition stands in for.
extern "C" int get_nprocs() {
  return one_core ? 1 : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* DATA, std::size_t SIZE) {
  if (SIZE == 0) return 0;
  Choice choice = CHOSEN(DATA[0]);
  const std::span<const std::uint8_t> rest(DATA + 1, SIZE - 1);
  ++counts.RUNS[choice.MODE];
  one_core = choice.ONE_CORE;
  counts.ONE_CORE += one_core ? 1 : 0;
  try {
    switch (choice.MODE) {
      case FILE_MODE:
        ONE_FILE(rest, choice);
        break;
      case STREAMED:
        STREAM(rest, choice);
        break;
      case TAKES:
      case MODES:
        SEVERAL_TAKES(rest, choice);
        break;
    }
  } catch (const InputError&) {
    // Not a recording, or no such channel: the program's status 2.
  }
  return 0;
}
