#include "render/converter_tape.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/run_state.h"
#include "format/cas_header.h"
#include "format/hex.h"
#include "format/tape_layout.h"
#include "render/run_feed.h"
#include "signal/wav_stream.h"
#include "tape/tape_writer.h"

namespace render {

namespace {

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] + 256u * bytes[at + 1];
}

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

Level level_of(std::uint8_t sample) {
  if (sample == POS_PEAK) return Level::kHigh;
  if (sample == NEG_PEAK) return Level::kLow;
  return Level::kSilent;
}

// Samples read from the converter at a time.
constexpr std::size_t kCutBuffer = 256 * 1024;

// Calls EDGE_AT(I) for every I from 1 below SIZE where SAMPLES[I] differs
// from the sample before it, in order. Sixteen neighbours are compared at a
// time where the processor has SSE2 (every x86-64): the edges are the bits
// of the comparison's mask, found apart from each other rather than one run
// after the other.
template <class EdgeAt>
void for_each_edge(const std::uint8_t* samples, std::size_t size, EdgeAt&& edge_at) {
  std::size_t i = 1;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i - 1));
    auto edges = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before))) & 0xFFFFu;
    for (; edges != 0; edges &= edges - 1)
      edge_at(i + static_cast<std::size_t>(std::countr_zero(edges)));
  }
#endif
  for (; i < size; ++i)
    if (samples[i] != samples[i - 1]) edge_at(i);
}

// The samples of FD, read to its end, cut into runs appended to RUNS.
std::uint64_t cut_into_runs(int fd, std::vector<Run>& runs, RunFeed* feed) {
  std::vector<std::uint8_t> buffer(kCutBuffer);
  std::uint64_t total = 0;
  std::uint8_t current = SILENCE;
  std::uint32_t length = 0;
  bool first = true;
  // Runs are gathered here and appended a batch at a time.
  std::array<Run, 4096> batch;
  std::size_t batched = 0;
  auto flush = [&] {
    // Runs a feed's reader is rendering must never move.
    if (feed != nullptr && runs.size() + batched > runs.capacity()) {
      throw std::logic_error("more runs than room was reserved for");
    }
    runs.insert(runs.end(), batch.begin(), batch.begin() + static_cast<long>(batched));
    batched = 0;
    if (feed != nullptr && !runs.empty()) feed->publish(runs.size() - 1);
  };
  auto push = [&] {
    Level level = level_of(current);
    // Runs within the samples are whole by construction; only the first may
    // join a silence RUNS ends with.
    if (std::exchange(first, false) && level == Level::kSilent && !runs.empty() &&
        runs.back().level() == level && runs.back().has_room(length)) {
      runs.back().lengthen(length);
      return;
    }
    batch[batched++] = Run(level, length);
    if (batched == batch.size()) flush();
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read the converter's samples");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    const std::uint8_t* samples = buffer.data();
    const auto size = static_cast<std::size_t>(n);
    std::size_t last = 0;  // where the run under way started in this buffer
    auto edge_at = [&](std::size_t at) {
      length += static_cast<std::uint32_t>(at - last);
      if (length > 0) push();
      current = samples[at];
      length = 0;
      last = at;
    };
    if (samples[0] != current) edge_at(0);
    for_each_edge(samples, size, edge_at);
    length += static_cast<std::uint32_t>(size - last);
  }
  if (length > 0) push();
  flush();
  return total;
}

}  // namespace

std::uint32_t cas_data_size(std::span<const std::uint8_t> cas) {
  // As the converter takes it: the stored total modulo 65,536, less the header.
  auto total = static_cast<std::uint16_t>(
      CAS_TOTAL(word_at(cas, CAS_AT_BLOCKS), word_at(cas, CAS_AT_LAST_BLOCK)));
  return static_cast<std::uint16_t>(total - CAS_HEADER_SIZE);
}

std::optional<std::string> cas_refusal(std::span<const std::uint8_t> cas) {
  if (cas.empty()) return "empty, not a CAS file";
  if (cas[CAS_AT_ID] != CAS_ID) {
    return "not a CAS file: its identification byte is $" + HEX(cas[CAS_AT_ID]) + ", not $" +
           HEX(CAS_ID);
  }
  if (cas.size() < CAS_HEADER_SIZE) {
    return "its CAS header is cut short: " + std::to_string(cas.size()) + " of " +
           std::to_string(CAS_HEADER_SIZE) + " bytes";
  }
  std::uint32_t announced = cas_data_size(cas);
  std::size_t held = cas.size() - CAS_HEADER_SIZE;
  if (announced > held) {
    return "its header announces " + std::to_string(announced) + " data bytes, the file holds " +
           std::to_string(held);
  }
  if (announced > MAX_TAPE_DATA) {
    return "too large: " + std::to_string(announced) + " data bytes, at most " +
           std::to_string(MAX_TAPE_DATA) + " fit on tape";
  }
  return std::nullopt;
}

std::size_t runs_bound(std::span<const std::uint8_t> cas) {
  // Two runs a pulse, eight pulses a byte: the data, every sector's frame,
  // both block heads and the head block's longest name and fields, the lead
  // pulses; and the silences.
  const std::size_t sectors = SECTORS_FOR(cas_data_size(cas));
  const std::size_t bytes = cas_data_size(cas) + (sectors + 1) * SECTOR_FRAME + 2 * BLOCK_HEAD +
                            TEXT_MAX + HEAD_BYTES_BEYOND_NAME + 8;
  const std::size_t pulses = 8 * bytes + HEAD_PRE_PULSES + DATA_PRE_PULSES + 3 * AFTER_PULSES;
  constexpr std::size_t kSilences = 8;
  return 2 * pulses + kSilences;
}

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

}  // namespace render
