// tapescan: reads a tape recording back, checks every block and sector CRC,
// and recovers the files on it as CAS files. The road of a run:
//   1. the command line (below);
//   2. SCAN_SAMPLES (scan/cli/scan_samples.cpp): the recording read in pieces
//      through libsndfile (scan/cli/audio_file.cpp), from a file, standard input
//      or a pipe, through the crossing finder (scan/dsp/crossing_finder.cpp) and
//      the pulse decoder (scan/decode/pulse_decoder.cpp), a file's on threads of
//      their own, into the layout parser (scan/tape/tape_parser.cpp), which hands
//      over each tape file as soon as it is closed; a recording in a regular
//      file is read a second time where a tape file fell short
//      (scan/run/second_reading.cpp), its tape files handed over after that;
//      with -o each is written as it is handed over (scan/out/cas_writer.cpp);
//   3. with several recordings (takes of one tape), each is read so, and
//      their files merged (scan/merge/take_merge.cpp), each sector from a take
//      that read it well; with -o the merged files are written (RUN_TAKES);
//   4. the report, as text or JSON (scan/out/report.cpp), and the histogram
//      (scan/out/histogram.cpp); from standard input or a pipe, each file's part
//      printed as the file closes (RUN_STREAMING below).
// Every file is written whole or not at all (scan/out/whole_file.cpp), and a
// signal that ends the program removes a temporary file it was writing.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/report.h"
#include "scan/out/whole_file.h"

namespace {

constexpr int STATUS_INTACT = 0;
constexpr int STATUS_DAMAGED = 1;
constexpr int STATUS_FAILED = 2;

constexpr std::string_view USAGE =
    "Usage: tapescan [options] RECORDING...\n"
    "Reads a TVC tape recording (WAV, RF64, W64, AIFF, FLAC, Ogg Vorbis or Opus,\n"
    "MP3, ... ; - for standard input), checks every block and sector CRC and the\n"
    "layout, and reports what it found. Several recordings are takes of one tape:\n"
    "their files are merged, each sector taken from a take that read it well.\n"
    "\n"
    "  -o DIR            write every file read completely into DIR as a CAS file\n"
    "  -f                with -o: replace files that are already in DIR\n"
    "  --keep-damaged    with -o: write files with a bad CRC too\n"
    "  --no-repair       never flip weak bits, nor put back bits a glitch lost,\n"
    "                    to make a CRC check\n"
    "  --json            the report as JSON\n"
    "  --histogram FILE  an SVG picture of the measured period lengths\n"
    "  --channel N       read channel N of the recording (default 1)\n"
    "  -h, --help        this text\n"
    "  --version         the program's version\n"
    "\n"
    "Exit status: 0 when every file found (with several takes: every file\n"
    "merged) is intact, 1 when a file is damaged or incomplete or nothing was\n"
    "found, 2 when the run failed: a command-line error, a recording that cannot\n"
    "be read, or a file that cannot be written\n"
    "(one line on standard error each).\n";

struct Options {
  std::vector<std::string> RECORDINGS;
  std::optional<std::string> OUT_DIR;
  bool OVERWRITE = false;
  bool KEEP_DAMAGED = false;
  bool REPAIR = true;
  bool JSON = false;
  std::optional<std::string> HISTOGRAM;
  unsigned CHANNEL = 0;
  bool HELP = false;
  bool VERSION = false;
};

unsigned PARSE_CHANNEL(std::string_view S) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(S.data(), S.data() + S.size(), n);
  if (ec != std::errc() || end != S.data() + S.size() || n < 1) {
    throw ScanError("--channel needs a channel number from 1 up, not '" + std::string(S) + "'");
  }
  return n - 1;
}

Options PARSE(const std::vector<std::string_view>& ARGS) {
  Options o;
  bool options_done = false;
  for (std::size_t i = 0; i < ARGS.size(); ++i) {
    std::string_view a = ARGS[i];
    auto value = [&](std::string_view NAME) -> std::string_view {
      if (i + 1 >= ARGS.size()) throw ScanError(std::string(NAME) + " needs a value");
      return ARGS[++i];
    };
    auto inline_value = [&](std::string_view NAME) -> std::optional<std::string_view> {
      if (a.size() > NAME.size() && a.substr(0, NAME.size()) == NAME && a[NAME.size()] == '=') {
        return a.substr(NAME.size() + 1);
      }
      return std::nullopt;
    };
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_done = true;
      } else if (a == "-h" || a == "--help") {
        o.HELP = true;
      } else if (a == "--version") {
        o.VERSION = true;
      } else if (a == "-o") {
        o.OUT_DIR = std::string(value(a));
      } else if (a == "-f") {
        o.OVERWRITE = true;
      } else if (a == "--keep-damaged") {
        o.KEEP_DAMAGED = true;
      } else if (a == "--no-repair") {
        o.REPAIR = false;
      } else if (a == "--json") {
        o.JSON = true;
      } else if (a == "--histogram") {
        o.HISTOGRAM = std::string(value(a));
      } else if (auto h = inline_value("--histogram")) {
        o.HISTOGRAM = std::string(*h);
      } else if (a == "--channel") {
        o.CHANNEL = PARSE_CHANNEL(value(a));
      } else if (auto c = inline_value("--channel")) {
        o.CHANNEL = PARSE_CHANNEL(*c);
      } else {
        throw ScanError("unknown option '" + std::string(a) + "' (try --help)");
      }
      continue;
    }
    o.RECORDINGS.emplace_back(a);
  }
  if (o.RECORDINGS.empty() && !o.HELP && !o.VERSION) {
    throw ScanError("no recording given (try --help)");
  }
  if (std::count(o.RECORDINGS.begin(), o.RECORDINGS.end(), "-") > 1) {
    throw ScanError("standard input (-) can be read once only");
  }
  if (o.HISTOGRAM && o.HISTOGRAM->empty()) throw ScanError("--histogram needs a file name");
  return o;
}

// An error, as tapescan reports every one: a line on standard error.
void FAIL(const std::string& MESSAGE) {
  std::cerr << "tapescan: " << MESSAGE << "\n";
}

constexpr const char* REPORT_LOST = "cannot write the report to standard output";

// The report, or a part of it, out whole, however often a signal interrupts
// the write: a Ctrl-C stops the reading, never the report. False when it
// cannot be written (its reader gone, a full disk).
bool REPORT(const std::string& TEXT) {
  return WRITE_ALL(STDOUT_FILENO, BYTES_OF(TEXT));
}

// The histogram replaces whatever has its name, written whole; a device or a
// FIFO of that name (/dev/stdout) is written into, as a stream leaves no
// partial file behind and must never be replaced.
void WRITE_HISTOGRAM(const std::string& PATH, const std::string& SVG) {
  struct stat st {};
  if (::stat(PATH.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    int fd = ::open(PATH.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    bool ok = fd >= 0 && WRITE_ALL(fd, BYTES_OF(SVG));
    int failure = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      failure = errno;
    }
    if (!ok) throw ScanError("cannot write " + PATH + ": " + std::strerror(failure));
    return;
  }
  const std::filesystem::path path = PATH;
  const Naming naming{[&] { return path.filename().string(); }, true};
  WRITE_WHOLE_FILE(path.parent_path(), BYTES_OF(SVG), naming);
}

// Which files -o writes.
WriteRule WRITE_RULE(const Options& O) {
  return {.KEEP_DAMAGED = O.KEEP_DAMAGED, .KEEP_DAMAGED_OFFERED = true};
}

// What -o makes of a file: written, or not for the reason its verdict
// gives. A file that cannot be written is reported at once and the run goes
// on; FAILED is set.
FileOutcome WRITE_OUT(CasDirectory& DIR, const TapeFile& F, const FileVerdict& VERDICT,
                      bool& FAILED) {
  FileOutcome outcome;
  if (!VERDICT.WRITTEN()) {
    outcome.NOTE = VERDICT.NOT_WRITTEN;
    return outcome;
  }
  try {
    outcome.WRITTEN = DIR.WRITE(F);
  } catch (const ScanError& e) {
    FAIL(e.what());
    outcome.NOTE = e.what();
    FAILED = true;
  }
  return outcome;
}

ScanOptions SCAN_OPTIONS(const Options& O, PeriodHistogram& HISTOGRAM) {
  ScanOptions scan;
  scan.CHANNEL = O.CHANNEL;
  scan.REPAIR = O.REPAIR;
  // The report reads no byte's place, and no data where none is written.
  scan.DETAIL = O.OUT_DIR || O.RECORDINGS.size() > 1 ? FileDetail::DATA : FileDetail::REPORT;
  if (O.HISTOGRAM) scan.HISTOGRAM = &HISTOGRAM;
  return scan;
}

// Once the report is out (REPORTED: all of it): the histogram, when one was
// asked for, and the exit status. A report that could not be written ends
// the run there.
int FINISHED(const Options& O, const PeriodHistogram& HISTOGRAM, bool REPORTED, bool WRITE_FAILED,
             bool ALL_INTACT) {
  if (!REPORTED) throw ScanError(REPORT_LOST);
  if (O.HISTOGRAM) WRITE_HISTOGRAM(*O.HISTOGRAM, HISTOGRAM_SVG(HISTOGRAM));
  if (WRITE_FAILED) return STATUS_FAILED;
  return ALL_INTACT ? STATUS_INTACT : STATUS_DAMAGED;
}

// A signal that ends the program: a temporary file it was writing goes
// first, then the signal does what it would have done.
void END_BY_SIGNAL(int SIGNAL) {
  REMOVE_UNFINISHED();
  ::signal(SIGNAL, SIG_DFL);
  ::raise(SIGNAL);
}

// The streaming mode: a recording read as it comes (standard input, a pipe,
// a sound device), each file reported and written the moment it closes, so
// that a capture shows its files while the tape still runs. Ctrl-C ends the
// input, even while its header comes: what had come by then is read to its
// end, and a block it cuts is reported cut short. A second Ctrl-C ends the
// program at once. The report's reader gone ends the run as soon as it is
// seen (a failed write, or ReaderWatch below).

volatile std::sig_atomic_t interrupted = 0;
int stop_writer = -1;  // the stop pipe's writing end, for the handler

void ON_INTERRUPT(int SIGNAL) {
  if (interrupted != 0) END_BY_SIGNAL(SIGNAL);
  int saved = errno;
  interrupted = 1;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_writer, &b, 1);
  errno = saved;
}

// Standard output watched on a thread of its own while the input comes: once
// its reader has gone (`| head -1` done), the reading stops as at Ctrl-C, so
// that an input that never ends, or a recording with nothing to report for a
// long time, does not keep a run alive whose report has nowhere to go.
class ReaderWatch {
 public:
  explicit ReaderWatch(int STOP) {
    if (::pipe2(quit_.data(), O_CLOEXEC) != 0) return;
    try {
      thread_ = std::thread([this, STOP] { WATCH(STOP); });
    } catch (const std::system_error&) {
      // No thread to be had: a failed write of the report still ends the run.
    }
  }
  ~ReaderWatch() {
    if (thread_.joinable()) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(quit_[1], &b, 1);
      thread_.join();
    }
    for (int fd : quit_)
      if (fd >= 0) ::close(fd);
  }
  ReaderWatch(const ReaderWatch&) = delete;
  ReaderWatch& operator=(const ReaderWatch&) = delete;
  bool GONE() const { return gone_; }

 private:
  void WATCH(int STOP) {
    sigset_t signals;  // the handlers run on the reading thread
    sigfillset(&signals);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A pipe's writing end reports POLLERR once no reader is left, a
    // terminal or socket POLLHUP; a file never either.
    std::array<pollfd, 2> fds{{{STDOUT_FILENO, 0, 0}, {quit_[0], POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) return;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) == 0) return;
    gone_ = true;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(STOP, &b, 1);
  }

  std::array<int, 2> quit_{-1, -1};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

// Standard input and whatever cannot be positioned; a regular file is read whole.
bool STREAMED(const std::string& PATH) {
  struct stat st {};
  return PATH == "-" || (::stat(PATH.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
}

int RUN_STREAMING(const Options& O, const std::string& RECORDING, CasDirectory* OUT_DIR,
                  PeriodHistogram& HISTOGRAM) {
  std::array<int, 2> stop{-1, -1};
  if (::pipe2(stop.data(), O_CLOEXEC) != 0)
    throw ScanError(RECORDING + ": " + std::strerror(errno));
  stop_writer = stop[1];
  struct Closer {
    std::array<int, 2>& FDS;
    ~Closer() {
      for (int fd : FDS)
        ::close(fd);
    }
  } closer{stop};
  // No SA_RESTART: a read waiting for the input returns.
  struct sigaction action {};
  action.sa_handler = ON_INTERRUPT;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ReaderWatch watch(stop[1]);
  std::unique_ptr<AudioFile> source;
  try {
    source = AudioFile::OPEN(RECORDING, stop[0]);
    Scanner(source->FORMAT(), {.CHANNEL = O.CHANNEL});  // no such channel: said before any report
  } catch (const ScanError& e) {
    throw ScanError(watch.GONE()       ? std::string(REPORT_LOST)
                    : interrupted != 0 ? RECORDING + ": interrupted before its header had come"
                                       : RECORDING + ": " + e.what());
  }
  StreamReport report(RECORDING, source->FORMAT(), O.CHANNEL, O.JSON);
  bool reported = true, write_failed = false;
  // Once a part cannot be written, the reading stops and nothing more is
  // written.
  auto print = [&](const std::string& TEXT) {
    if (!reported || REPORT(TEXT)) return;
    reported = false;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop[1], &b, 1);
  };
  ScanOptions scan = SCAN_OPTIONS(O, HISTOGRAM);
  scan.KEEP = false;
  scan.ON_FILE = [&](TapeFile& f) {
    if (!reported) return;
    const FileVerdict verdict = JUDGE(f, WRITE_RULE(O));
    std::optional<FileOutcome> outcome;
    if (OUT_DIR != nullptr) outcome = WRITE_OUT(*OUT_DIR, f, verdict, write_failed);
    print(report.FILE(f, verdict, outcome ? &*outcome : nullptr));
  };
  scan.STEPS.ON_STRAY = [&](const TapeBlock& b) { print(report.STRAY(b)); };
  print(report.START());
  ScanResult result;
  try {
    result = SCAN_SAMPLES(*source, scan);
  } catch (const ScanError& e) {
    throw ScanError(RECORDING + ": " + e.what());
  }
  print(report.END(result.FRAMES, interrupted != 0, result.HEADER));
  return FINISHED(O, HISTOGRAM, reported, write_failed, report.ALL_INTACT());
}

// A recording read whole; an error names it.
ScanResult SCAN(const std::string& RECORDING, const ScanOptions& OPTIONS) {
  try {
    std::unique_ptr<AudioFile> source = AudioFile::OPEN(RECORDING);
    return SCAN_SAMPLES(*source, OPTIONS);
  } catch (const ScanError& e) {
    throw ScanError(RECORDING + ": " + e.what());
  }
}

// Takes of one tape: each read whole, then their files merged, reported and
// written.
int RUN_TAKES(const Options& O, CasDirectory* OUT_DIR, PeriodHistogram& HISTOGRAM) {
  std::vector<ScanResult> results;
  for (const std::string& recording : O.RECORDINGS)
    results.push_back(SCAN(recording, SCAN_OPTIONS(O, HISTOGRAM)));
  // Lent to the merge, not copied: each take's files are held once.
  std::vector<std::vector<TapeFile>> files;
  for (ScanResult& r : results)
    files.push_back(std::move(r.FILES));
  std::vector<MergedFile> merged = MERGE_TAKES(files);
  for (std::size_t t = 0; t < results.size(); ++t)
    results[t].FILES = std::move(files[t]);
  TakesReport report{{}, &merged, {}, {}};
  for (std::size_t t = 0; t < results.size(); ++t)
    report.TAKES.push_back({O.RECORDINGS[t], O.CHANNEL, &results[t], {}, t});
  bool write_failed = false;
  for (const MergedFile& m : merged) {
    report.VERDICTS.push_back(JUDGE(m, WRITE_RULE(O)));
    if (OUT_DIR != nullptr)
      report.OUTCOMES.push_back(WRITE_OUT(*OUT_DIR, m.TAPE, report.VERDICTS.back(), write_failed));
  }
  bool reported = REPORT(O.JSON ? JSON_REPORT(report) : TEXT_REPORT(report));
  return FINISHED(O, HISTOGRAM, reported, write_failed, ALL_INTACT(report));
}

int RUN(const std::vector<std::string_view>& ARGS) {
  const Options o = PARSE(ARGS);
  if (o.HELP) {
    std::cout << USAGE;
    return STATUS_INTACT;
  }
  if (o.VERSION) {
    std::cout << "tapescan " << TAPESCAN_VERSION << "\n";
    return STATUS_INTACT;
  }
  std::optional<CasDirectory> out_dir;
  if (o.OUT_DIR) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*o.OUT_DIR, ec))
      throw ScanError("-o " + *o.OUT_DIR + ": no such directory");
    out_dir.emplace(*o.OUT_DIR, o.OVERWRITE);
  }

  PeriodHistogram histogram;
  CasDirectory* dir = out_dir ? &*out_dir : nullptr;
  if (o.RECORDINGS.size() > 1) return RUN_TAKES(o, dir, histogram);
  const std::string& recording = o.RECORDINGS.front();
  if (STREAMED(recording)) return RUN_STREAMING(o, recording, dir, histogram);
  std::vector<FileOutcome> outcomes;
  std::vector<FileVerdict> verdicts;
  bool write_failed = false;
  ScanOptions scan = SCAN_OPTIONS(o, histogram);
  scan.ON_FILE = [&](TapeFile& f) {
    verdicts.push_back(JUDGE(f, WRITE_RULE(o)));
    if (dir != nullptr) outcomes.push_back(WRITE_OUT(*dir, f, verdicts.back(), write_failed));
    f.DROP_DATA();  // written: the report reads no data
  };

  ScanResult result = SCAN(recording, scan);

  ScanReport report{recording, o.CHANNEL, &result, std::move(outcomes), {}, std::move(verdicts)};
  bool reported = REPORT(o.JSON ? JSON_REPORT(report) : TEXT_REPORT(report));
  return FINISHED(o, histogram, reported, write_failed, ALL_INTACT(report));
}

}  // namespace

int main(int argc, char** argv) {
  // Every allocation of 128 KiB or more mapped apart and given back when
  // freed. glibc would raise that bound the first time one is freed, and
  // the scan threads' large buffers would then come from heaps they leave
  // cut up: 120 files at 8 kHz took 5 to 6.5 MiB above one, against 2.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A full disk or a file size limit is a failed write, a reader gone a
  // failed report: each reported, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The signals that end a run from outside; one the caller ignores stays
  // ignored.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = END_BY_SIGNAL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
  // A standard stream closed by the caller is held by /dev/null, so that no
  // file this run opens takes its number: a report or a recording read from
  // the wrong file. Standard input then reads as empty; the report has
  // nowhere to go.
  bool no_stdout = false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    no_stdout = no_stdout || fd == STDOUT_FILENO;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every error ends the run here, reported once, but a file -o cannot
  // write, which is reported as it fails while the others are written.
  try {
    if (no_stdout) throw ScanError("standard output is closed: the report has nowhere to go");
    return RUN(args);
  } catch (const ScanError& e) {
    FAIL(e.what());
    return STATUS_FAILED;
  }
}
