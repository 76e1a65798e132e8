#include "render/converter_tape.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "base/file_io.h"
#include "base/run_state.h"
#include "render/run_feed.h"
#include "render/tape.h"
#include "signal/wav_stream.h"
#include "tape/tape_writer.h"

namespace render {

namespace {

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The path under which the converter's own file routines open it.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

int memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no memory file for the converter");
  return fd;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("cannot hand the CAS file to the converter");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Standard output sent to /dev/null while the converter prints its log, and
// put back (or closed again, if it was closed) afterwards.
class LogSilenced {
 public:
  LogSilenced() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("cannot open /dev/null");
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~LogSilenced() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    } else {
      ::close(STDOUT_FILENO);
    }
  }
  LogSilenced(const LogSilenced&) = delete;
  LogSilenced& operator=(const LogSilenced&) = delete;

 private:
  int saved_;
};

// Every global of the converter's run state as a run begins.
void fresh_run_state() {
  FILE_ASSIGN(INFILE, "");
  FILE_ASSIGN(OUTFILE, "");
  WRTCNT = 0;
  PFIND = 0;
  PERR = 0;
  WHD = WAVHEADER.data();
  CCRC = 0;
  ZCRC = 0;
  DFSIZE = 0;
  LOF = 0;
  LOFNAME = 0;
  BIHS = 0;
  TVCNAME.clear();
  VNUM = 0;
  SECNUM = 0;
  TYPECAS = 0;
  CASAUTO = 0;
  SIZECAS = 0;
  INBUFF.reset();
}

// Samples read from the converter at a time.
constexpr std::size_t kCutBuffer = 256 * 1024;

// The samples of FD, read to its end, cut into runs appended to RUNS.
std::uint64_t cut_into_runs(int fd, std::vector<Run>& runs, RunFeed* feed) {
  std::vector<std::uint8_t> buffer(kCutBuffer);
  RunCutter cutter(runs, feed);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read the converter's samples");
    if (n == 0) break;
    cutter.cut(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
  return cutter.finish();
}

}  // namespace

std::uint64_t append_converter_runs(std::span<const std::uint8_t> cas, std::string_view tape_name,
                                    std::vector<Run>& runs, RunFeed* feed) {
  Fd in(memory_file("cas"));
  write_all(in.get(), cas);
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe for the converter");
  Fd from_converter(pipe_ends[0]);
  // Fewer wake-ups for the reader; only an aid where the system allows it.
  ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20);
  std::uint64_t samples = 0;
  std::exception_ptr failure;
  // Declared before the write end, so that the end is closed first and the
  // reader sees the end of the samples however this routine is left.
  std::jthread reader([&] {
    try {
      samples = cut_into_runs(from_converter.get(), runs, feed);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  {
    Fd to_reader(pipe_ends[1]);
    fresh_run_state();
    LogSilenced quiet;
    FILE_ASSIGN(INFILE, in.path());
    FILE_ASSIGN(OUTFILE, to_reader.path());
    if (!FILE_OPEN_READ(INFILE) || !FILE_CREATE(OUTFILE, INFILE)) {
      throw std::runtime_error("the converter cannot open its files");
    }
    TVCNAME = TEXT(tape_name);
    WRITE_TVC_FILE();
    FILE_CLOSE(INFILE);
    FILE_CLOSE(OUTFILE);
  }
  reader.join();
  if (failure) std::rethrow_exception(failure);
  return samples;
}

void add_file(Tape& tape, std::span<const std::uint8_t> cas, const std::string& name,
              RunFeed* feed) {
  // Room for every run ahead; where they are fed to a reader, the caller
  // has made it, and they must not move.
  if (feed == nullptr) tape.runs.reserve(tape.runs.size() + runs_bound(cas));
  add_file_runs(tape, cas, name, [&](std::vector<Run>& runs) {
    return append_converter_runs(cas, name, runs, feed);
  });
}

}  // namespace render
