// tapescan: reads a tape recording back, checks every block and sector CRC,
// and recovers the files on it as CAS files. The road of a run:
//   1. the command line (below);
//   2. scan_samples (scan/cli/scan_samples.cpp): the recording read in pieces
//      through libsndfile (scan/cli/audio_file.cpp), from a file, standard input
//      or a pipe, through the crossing finder (scan/dsp/crossing_finder.cpp) and
//      the pulse decoder (scan/decode/pulse_decoder.cpp), a file's on threads of
//      their own, into the layout parser (scan/tape/tape_parser.cpp), which hands
//      over each tape file as soon as it is closed; a recording in a regular
//      file is read a second time where a tape file fell short
//      (scan/run/second_reading.cpp), its tape files handed over after that;
//      with -o each is written as it is handed over (scan/out/cas_writer.cpp);
//   3. a recording of several channels is read on each (read_channels),
//      those that carry the tape merged as takes of it, with their mix
//      where they fall short (scan/merge/channel_takes.cpp); from standard
//      input or a pipe, the first channel to close a file intact is followed
//      (scan/run/channel_follower.cpp);
//   4. with several recordings, each is read so; those that share a file
//      are takes of one tape, their files merged (scan/merge/take_merge.cpp),
//      each sector from a take that read it well, and those that share none
//      separate tapes, each judged on its own; with -o the files are written
//      (run_several);
//   5. the report, as text or JSON (scan/out/report.cpp), and the histogram
//      (scan/out/histogram.cpp); from standard input or a pipe, each file's part
//      printed as the file closes (run_streaming below).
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
#include <variant>
#include <vector>

#include "scan/cli/audio_file.h"
#include "scan/cli/scan_samples.h"
#include "scan/merge/channel_takes.h"
#include "scan/out/cas_writer.h"
#include "scan/out/histogram.h"
#include "scan/out/report.h"
#include "scan/out/tapes.h"
#include "scan/out/whole_file.h"

using namespace tapescan;

namespace {

constexpr int kStatusIntact = 0;
constexpr int kStatusDamaged = 1;
constexpr int kStatusFailed = 2;

constexpr std::string_view kUsage =
    "Usage: tapescan [options] RECORDING...\n"
    "Reads a TVC tape recording (WAV, RF64, W64, AIFF, FLAC, Ogg Vorbis or Opus,\n"
    "MP3, ... ; - for standard input), checks every block and sector CRC and the\n"
    "layout, and reports what it found. Several recordings that share a file\n"
    "(name, type and length) are takes of one tape: their files are merged, each\n"
    "sector taken from a take that read it well. Recordings that share no file are\n"
    "separate tapes, each reported with its own verdict. Each channel of a\n"
    "recording is read, and the channels that carry the tape are merged as takes.\n"
    "\n"
    "  -o DIR            write every file read completely into DIR as a CAS file\n"
    "  -f                with -o: replace files that are already in DIR\n"
    "  --keep-damaged    with -o: write files with a bad CRC too\n"
    "  --no-repair       never flip weak bits, nor put back bits a glitch lost,\n"
    "                    to make a CRC check\n"
    "  --json            the report as JSON\n"
    "  --histogram FILE  an SVG picture of the measured period lengths\n"
    "  --channel N       read channel N of each recording only (default: every\n"
    "                    channel)\n"
    "  --takes           several recordings: takes of one tape, merged\n"
    "  --each            several recordings: each a tape of its own; with -o, its\n"
    "                    files in a folder of its name in DIR\n"
    "  -h, --help        this text\n"
    "  --version         the program's version\n"
    "\n"
    "Exit status: 0 when every file found (with several takes: every file\n"
    "merged; with several tapes: every file on each) is intact, 1 when a file is\n"
    "damaged or incomplete or nothing was found, 2 when the run failed: a\n"
    "command-line error, a recording that cannot be read, or a file that cannot\n"
    "be written\n"
    "(one line on standard error each).\n";

struct Options {
  std::vector<std::string> recordings;
  std::optional<std::string> out_dir;
  bool overwrite = false;
  bool keep_damaged = false;
  bool repair = true;
  bool json = false;
  std::optional<std::string> histogram;
  unsigned channel = 0;
  bool every_channel = true;  // false: CHANNEL alone
  bool takes = false;         // several recordings merged, whatever files they share
  bool each = false;          // several recordings each a tape of its own
  bool help = false;
  bool version = false;
};

unsigned parse_channel(std::string_view s) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 1) {
    throw ScanError("--channel needs a channel number from 1 up, not '" + std::string(s) + "'");
  }
  return n - 1;
}

Options parse(const std::vector<std::string_view>& args) {
  Options o;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&](std::string_view name) -> std::string_view {
      if (i + 1 >= args.size()) throw ScanError(std::string(name) + " needs a value");
      return args[++i];
    };
    auto inline_value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_done = true;
      } else if (a == "-h" || a == "--help") {
        o.help = true;
      } else if (a == "--version") {
        o.version = true;
      } else if (a == "-o") {
        o.out_dir = std::string(value(a));
      } else if (a == "-f") {
        o.overwrite = true;
      } else if (a == "--keep-damaged") {
        o.keep_damaged = true;
      } else if (a == "--no-repair") {
        o.repair = false;
      } else if (a == "--json") {
        o.json = true;
      } else if (a == "--histogram") {
        o.histogram = std::string(value(a));
      } else if (auto h = inline_value("--histogram")) {
        o.histogram = std::string(*h);
      } else if (a == "--takes") {
        o.takes = true;
      } else if (a == "--each") {
        o.each = true;
      } else if (a == "--channel") {
        o.channel = parse_channel(value(a));
        o.every_channel = false;
      } else if (auto c = inline_value("--channel")) {
        o.channel = parse_channel(*c);
        o.every_channel = false;
      } else {
        throw ScanError("unknown option '" + std::string(a) + "' (try --help)");
      }
      continue;
    }
    o.recordings.emplace_back(a);
  }
  if (o.recordings.empty() && !o.help && !o.version) {
    throw ScanError("no recording given (try --help)");
  }
  if (std::count(o.recordings.begin(), o.recordings.end(), "-") > 1) {
    throw ScanError("standard input (-) can be read once only");
  }
  if (o.takes && o.each) throw ScanError("--takes and --each cannot both be given");
  if (o.histogram && o.histogram->empty()) throw ScanError("--histogram needs a file name");
  return o;
}

// An error, as tapescan reports every one: a line on standard error.
void fail(const std::string& message) {
  std::cerr << "tapescan: " << message << "\n";
}

constexpr const char* kReportLost = "cannot write the report to standard output";

// The report, or a part of it, out whole, however often a signal interrupts
// the write: a Ctrl-C stops the reading, never the report. False when it
// cannot be written (its reader gone, a full disk).
bool print_report(const std::string& text) {
  return write_all(STDOUT_FILENO, bytes_of(text));
}

// The histogram replaces whatever has its name, written whole; a device or a
// FIFO of that name (/dev/stdout) is written into, as a stream leaves no
// partial file behind and must never be replaced.
void write_histogram(const std::string& path_in, const std::string& svg) {
  struct stat st {};
  if (::stat(path_in.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    int fd = ::open(path_in.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    bool ok = fd >= 0 && write_all(fd, bytes_of(svg));
    int failure = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      failure = errno;
    }
    if (!ok) throw ScanError("cannot write " + path_in + ": " + std::strerror(failure));
    return;
  }
  const std::filesystem::path path = path_in;
  const Naming naming{[&] { return path.filename().string(); }, true};
  write_whole_file(path.parent_path(), bytes_of(svg), naming);
}

// Which files -o writes.
WriteRule write_rule(const Options& o) {
  return {.keep_damaged = o.keep_damaged, .keep_damaged_offered = true};
}

// What -o makes of a file: written, or not for the reason its verdict
// gives. A file that cannot be written is reported at once and the run goes
// on; FAILED is set.
FileOutcome write_out(CasDirectory& dir, const TapeFile& f, const FileVerdict& verdict,
                      bool& failed) {
  FileOutcome outcome;
  if (!verdict.written()) {
    outcome.note = verdict.not_written;
    return outcome;
  }
  try {
    outcome.written = dir.write(f);
  } catch (const ScanError& e) {
    fail(e.what());
    outcome.note = e.what();
    failed = true;
  }
  return outcome;
}

ScanOptions scan_options(const Options& o, PeriodHistogram& histogram) {
  ScanOptions scan;
  scan.channel = o.channel;
  scan.repair = o.repair;
  // The report reads no byte's place, and no data where none is written.
  scan.detail = o.out_dir || o.recordings.size() > 1 ? FileDetail::kData : FileDetail::kReport;
  if (o.histogram) scan.histogram = &histogram;
  return scan;
}

// Once the report is out (REPORTED: all of it): the histogram, when one was
// asked for, and the exit status. A report that could not be written ends
// the run there.
int finished(const Options& o, const PeriodHistogram& histogram, bool reported, bool write_failed,
             bool all_intact) {
  if (!reported) throw ScanError(kReportLost);
  if (o.histogram) write_histogram(*o.histogram, histogram_svg(histogram));
  if (write_failed) return kStatusFailed;
  return all_intact ? kStatusIntact : kStatusDamaged;
}

// A signal that ends the program: a temporary file it was writing goes
// first, then the signal does what it would have done.
void end_by_signal(int signal_in) {
  remove_unfinished();
  ::signal(signal_in, SIG_DFL);
  ::raise(signal_in);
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

void on_interrupt(int signal) {
  if (interrupted != 0) end_by_signal(signal);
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
  explicit ReaderWatch(int stop) {
    if (::pipe2(quit_.data(), O_CLOEXEC) != 0) return;
    try {
      thread_ = std::thread([this, stop] { watch(stop); });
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
  bool gone() const { return gone_; }

 private:
  void watch(int stop) {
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
    [[maybe_unused]] ssize_t n = ::write(stop, &b, 1);
  }

  std::array<int, 2> quit_{-1, -1};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

// Standard input and whatever cannot be positioned; a regular file is read whole.
bool streamed(const std::string& path) {
  struct stat st {};
  return path == "-" || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
}

int run_streaming(const Options& o, const std::string& recording, CasDirectory* out_dir,
                  PeriodHistogram& histogram) {
  std::array<int, 2> stop{-1, -1};
  if (::pipe2(stop.data(), O_CLOEXEC) != 0)
    throw ScanError(recording + ": " + std::strerror(errno));
  stop_writer = stop[1];
  struct Closer {
    std::array<int, 2>& fds;
    ~Closer() {
      for (int fd : fds)
        ::close(fd);
    }
  } closer{stop};
  // No SA_RESTART: a read waiting for the input returns.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ReaderWatch watch(stop[1]);
  std::unique_ptr<AudioFile> source;
  bool every_channel = false;
  try {
    source = AudioFile::open(recording, stop[0]);
    every_channel = o.every_channel && source->format().channels > 1;
    // No such channel: said before any report.
    if (!every_channel) Scanner(source->format(), {.channel = o.channel});
  } catch (const ScanError& e) {
    throw ScanError(watch.gone()       ? std::string(kReportLost)
                    : interrupted != 0 ? recording + ": interrupted before its header had come"
                                       : recording + ": " + e.what());
  }
  StreamReport report(recording, source->format(),
                      every_channel ? std::nullopt : std::optional(o.channel), o.json);
  bool reported = true, write_failed = false;
  // Once a part cannot be written, the reading stops and nothing more is
  // written.
  auto print = [&](const std::string& text) {
    if (!reported || print_report(text)) return;
    reported = false;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop[1], &b, 1);
  };
  ScanOptions scan = scan_options(o, histogram);
  scan.keep = false;
  scan.on_file = [&](TapeFile& f) {
    if (!reported) return;
    const FileVerdict verdict = judge(f, write_rule(o));
    std::optional<FileOutcome> outcome;
    if (out_dir != nullptr) outcome = write_out(*out_dir, f, verdict, write_failed);
    print(report.file(f, verdict, outcome ? &*outcome : nullptr));
  };
  scan.steps.on_stray = [&](const TapeBlock& b) { print(report.stray(b)); };
  scan.steps.on_echo = [&](const Echo& e) { print(report.echo(e)); };
  print(report.start());
  ScanResult result;
  try {
    result = every_channel
                 ? follow_channels(*source, scan, [&](unsigned c) { print(report.follow(c)); })
                 : scan_samples(*source, scan);
  } catch (const ScanError& e) {
    throw ScanError(recording + ": " + e.what());
  }
  print(report.end(result.frames, interrupted != 0, result.header));
  return finished(o, histogram, reported, write_failed, report.all_intact());
}

// A recording opened; an error names it.
std::unique_ptr<AudioFile> open_recording(const std::string& recording) {
  try {
    return AudioFile::open(recording);
  } catch (const ScanError& e) {
    throw ScanError(recording + ": " + e.what());
  }
}

// SOURCE, the recording RECORDING, read whole; an error names it.
ScanResult scan_recording(const std::string& recording, SampleSource& source,
                          const ScanOptions& options) {
  try {
    return scan_samples(source, options);
  } catch (const ScanError& e) {
    throw ScanError(recording + ": " + e.what());
  }
}

// The readings of recording R (opened as SOURCE) that SCAN asks for, its
// histogram into HISTOGRAM, appended to READINGS. With --channel, or a
// recording of one channel, that channel. Otherwise the channels kept, and
// their mix where they fall short (scan_channels).
void read_channels(const Options& o, std::size_t r, std::unique_ptr<AudioFile> source,
                   ScanOptions scan, PeriodHistogram& histogram,
                   std::vector<RecordingReading>& readings) {
  const std::string& recording = o.recordings[r];
  const SourceFormat format = source->format();
  if (!o.every_channel || format.channels < 2) {
    scan.channel = o.channel;
    readings.push_back({r, {o.channel, {}, scan_recording(recording, *source, scan), {}}});
    return;
  }
  std::vector<ChannelReading> channels;
  try {
    channels = scan_channels(
        *source, [&] { return std::unique_ptr<SampleSource>(AudioFile::open(recording)); }, scan);
  } catch (const ScanError& e) {
    throw ScanError(recording + ": " + e.what());
  }
  if (scan.histogram != nullptr) add_histograms(histogram, channels);
  for (ChannelReading& reading : channels)
    readings.push_back({r, std::move(reading)});
}

// With --each and -o, a recording's files go into a folder of DIR named
// after it ("a" for a.wav, made safe, "-2" where two share a name), made
// where it is not there yet.
CasDirectory folder_for(const Options& o, const std::string& recording, CasNames& folders) {
  const std::string name = folders.candidates(std::filesystem::path(recording).stem().string())();
  folders.give(name);
  const std::filesystem::path dir =
      std::filesystem::path(*o.out_dir) / name.substr(0, name.size() - 4);
  // Never through a symbolic link: the files stay inside DIR.
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec || !std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)))
    throw ScanError("cannot make the folder " + dir.string() +
                    (ec ? ": " + ec.message() : ": something else has its name"));
  return CasDirectory(dir, o.overwrite);
}

// Where the files of each tape go: into OUT_DIR, or with --each, where
// recordings make several tapes, into a folder of OUT_DIR for each tape,
// named after its first recording. Each folder is made as its tape comes,
// after the files of the tapes before it are written.
class TapeFolders {
 public:
  TapeFolders(const Options& o, CasDirectory* out_dir,
              const std::vector<RecordingReading>& readings,
              const std::vector<std::vector<std::size_t>>& tapes)
      : o_(o), out_dir_(out_dir), readings_(readings), tapes_(tapes) {}

  // Where the files of tape TAPE go; nullptr where files are not written.
  CasDirectory* of(std::size_t tape) {
    if (out_dir_ == nullptr || !o_.each || tapes_.size() < 2) return out_dir_;
    while (folders_.size() <= tape) {
      const RecordingReading& first = readings_[tapes_[folders_.size()].front()];
      folders_.push_back(folder_for(o_, o_.recordings[first.recording], names_));
    }
    return &folders_[tape];
  }

 private:
  const Options& o_;
  CasDirectory* out_dir_;
  const std::vector<RecordingReading>& readings_;
  const std::vector<std::vector<std::size_t>>& tapes_;
  CasNames names_;
  std::vector<CasDirectory> folders_;
};

// The readings of the recordings as TAPES (scan/out/tapes.h), reported and
// their files written.
int finish_tapes(const Options& o, std::vector<RecordingReading>& readings,
                 const std::vector<std::vector<std::size_t>>& tapes, CasDirectory* out_dir,
                 const PeriodHistogram& histogram) {
  TapeFolders folders(o, out_dir, readings, tapes);
  bool write_failed = false;
  auto write = [&](std::size_t tape, const TapeFile& f, const FileVerdict& verdict) {
    std::optional<FileOutcome> outcome;
    if (CasDirectory* dir = folders.of(tape)) outcome = write_out(*dir, f, verdict, write_failed);
    return outcome;
  };
  const TapesReport all = report_tapes(readings, tapes, o.recordings, write_rule(o), write);
  folders.of(tapes.size() - 1);  // a folder for every tape, files or none
  const bool reported = std::visit(
      [&](const auto& report) {
        return print_report(o.json ? json_report(report) : text_report(report));
      },
      all.report);
  const bool intact = std::visit([](const auto& report) { return all_intact(report); }, all.report);
  return finished(o, histogram, reported, write_failed, intact);
}

// Several recordings, each read whole, on every channel as a recording
// alone is. Those that share a file are takes of one tape, merged as such,
// the channels of one among them; where that makes more than one tape,
// each tape is reported and judged on its own, and the exit status covers
// them all. --takes merges them all, --each makes each recording a tape of
// its own, its channels merged as takes.
int run_several(const Options& o, CasDirectory* out_dir, PeriodHistogram& histogram) {
  std::vector<RecordingReading> readings;
  for (std::size_t r = 0; r < o.recordings.size(); ++r)
    read_channels(o, r, open_recording(o.recordings[r]), scan_options(o, histogram), histogram,
                  readings);
  const Grouping grouping = o.each    ? Grouping::kEach
                            : o.takes ? Grouping::kTakes
                                      : Grouping::kByFiles;
  const std::vector<std::vector<std::size_t>> tapes = group_tapes(readings, grouping);
  return finish_tapes(o, readings, tapes, out_dir, histogram);
}

int run(const std::vector<std::string_view>& args) {
  const Options o = parse(args);
  if (o.help) {
    std::cout << kUsage;
    return kStatusIntact;
  }
  if (o.version) {
    std::cout << "tapescan " << TAPESCAN_VERSION << "\n";
    return kStatusIntact;
  }
  std::optional<CasDirectory> out_dir;
  if (o.out_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*o.out_dir, ec))
      throw ScanError("-o " + *o.out_dir + ": no such directory");
    out_dir.emplace(*o.out_dir, o.overwrite);
  }

  PeriodHistogram histogram;
  CasDirectory* dir = out_dir ? &*out_dir : nullptr;
  if (o.recordings.size() > 1) return run_several(o, dir, histogram);
  const std::string& recording = o.recordings.front();
  if (streamed(recording)) return run_streaming(o, recording, dir, histogram);
  std::unique_ptr<AudioFile> source = open_recording(recording);
  if (o.every_channel && source->format().channels > 1) {
    // The channels kept: takes of one tape.
    std::vector<RecordingReading> readings;
    read_channels(o, 0, std::move(source), scan_options(o, histogram), histogram, readings);
    return finish_tapes(o, readings, group_tapes(readings, Grouping::kTakes), dir, histogram);
  }
  bool write_failed = false;
  std::vector<FileOutcome> outcomes;
  std::vector<FileVerdict> verdicts;
  ScanOptions scan = scan_options(o, histogram);
  scan.on_file = [&](TapeFile& f) {
    verdicts.push_back(judge(f, write_rule(o)));
    if (dir != nullptr) outcomes.push_back(write_out(*dir, f, verdicts.back(), write_failed));
    f.drop_data();  // written: the report reads no data
  };

  ScanResult result = scan_recording(recording, *source, scan);

  ScanReport report{recording, o.channel, &result, std::move(outcomes), {}, std::move(verdicts)};
  bool reported = print_report(o.json ? json_report(report) : text_report(report));
  return finished(o, histogram, reported, write_failed, all_intact(report));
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
    action.sa_handler = end_by_signal;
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
    return run(args);
  } catch (const ScanError& e) {
    fail(e.what());
    return kStatusFailed;
  }
}
