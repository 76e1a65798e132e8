#include "scan/cli/audio_file.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t MIN_RATE = 8000;
// The highest rate read: the filters' windows grow with the rate, and past
// it a scan would hold more memory than any capture needs; a tape's pulses
// are a few kHz.
constexpr std::uint32_t MAX_RATE = 384000;
// How far into a pipe its header is looked for.
constexpr std::size_t HEADER_WINDOW = 64 * 1024;
// Chunks of a WAVE header looked through for its data chunk.
constexpr std::size_t MAX_CHUNKS = 4096;
// Bytes after a pipe's header shown to libsndfile with it, for it to tell
// how the samples are stored: a codec decodes its first block as it opens.
constexpr std::size_t PROBE_BYTES = 4096;
// Bytes moved at a time when a pipe is copied or spooled.
constexpr std::size_t COPY_BYTES = 64 * 1024;
constexpr std::uint32_t SIZE_UNSET = 0xFFFFFFFF;
// A length this large is libsndfile's "not known" (a pipe, an Ogg file whose
// end it could not find): in frames, or in bytes (an AU stream's size left
// unset is the whole of a pipe's endless length in frames of its width).
constexpr sf_count_t FRAMES_UNKNOWN = sf_count_t{1} << 62;

std::string SYSTEM_ERROR(const std::string& WHAT) {
  return WHAT + ": " + std::strerror(errno);
}

// A descriptor, closed when it goes where it is this program's to close
// (standard input is not).
class Descriptor {
 public:
  Descriptor(int FD, bool OWN) : fd_(FD), own_(OWN) {}
  ~Descriptor() {
    if (own_) ::close(fd_);
  }
  Descriptor(Descriptor&& OTHER) noexcept
      : fd_(OTHER.fd_), own_(std::exchange(OTHER.own_, false)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int FD() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

// Bytes that can be read at any offset: what libsndfile's virtual I/O reads.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual std::uint64_t LENGTH() const = 0;
  // Up to DST.size() bytes from AT; fewer only at the end or on an error,
  // which ERROR() then names.
  virtual std::size_t READ_AT(std::uint64_t AT, std::span<std::uint8_t> DST) = 0;
  // The same bytes for another thread to read, with errors of its own; null
  // where they cannot be read again.
  virtual std::unique_ptr<Bytes> AGAIN() const { return nullptr; }
  // A pipe's, read once, in order, as they come.
  virtual bool STREAM() const { return false; }
  // Of a stream: how many from AT have come, to be read without waiting.
  virtual std::uint64_t READY(std::uint64_t /*AT*/) { return 0; }
  const std::string& ERROR() const { return error_; }

 protected:
  std::string error_;
};

class MemoryBytes : public Bytes {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> B) : bytes_(B) {}
  std::uint64_t LENGTH() const override { return bytes_.size(); }
  std::size_t READ_AT(std::uint64_t AT, std::span<std::uint8_t> DST) override {
    if (AT >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(DST.size(), bytes_.size() - static_cast<std::size_t>(AT));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(AT), n, DST.begin());
    return n;
  }
  std::unique_ptr<Bytes> AGAIN() const override { return std::make_unique<MemoryBytes>(bytes_); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A regular file, or the temporary file a pipe was spooled to.
class FileBytes : public Bytes {
 public:
  explicit FileBytes(Descriptor FD) : fd_(std::move(FD)) {
    struct stat st {};
    if (::fstat(fd_.FD(), &st) == 0) length_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t LENGTH() const override { return length_; }
  std::size_t READ_AT(std::uint64_t AT, std::span<std::uint8_t> DST) override {
    std::size_t done = 0;
    while (done < DST.size()) {
      ssize_t n =
          ::pread(fd_.FD(), DST.data() + done, DST.size() - done, static_cast<off_t>(AT + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = SYSTEM_ERROR("cannot read it");
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  // Read at offsets, never through the descriptor's position: a duplicate
  // serves another thread as well as the file itself.
  std::unique_ptr<Bytes> AGAIN() const override {
    const int fd = ::fcntl(fd_.FD(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<FileBytes>(Descriptor(fd, true));
  }

 private:
  Descriptor fd_;
  std::uint64_t length_ = 0;
};

// Whether FD is to be read on: false once STOP (when given) can be read, even
// while the pipe's first bytes are still to come. A failed wait is left for
// the read to report.
bool NOT_STOPPED(int FD, int STOP) {
  if (STOP < 0) return true;
  std::array<pollfd, 2> fds{{{FD, POLLIN, 0}, {STOP, POLLIN, 0}}};
  while (::poll(fds.data(), fds.size(), -1) < 0) {
    if (errno != EINTR) return true;
  }
  return fds[1].revents == 0;
}

// The first bytes of a pipe, read as they are asked for (up to a limit) and
// kept, so the container can be told before libsndfile sees it; they end
// early once STOP (when given) can be read.
class PipeStart : public Bytes {
 public:
  PipeStart(int FD, int STOP) : fd_(FD), stop_(STOP) {}
  std::uint64_t LENGTH() const override { return bytes_.size(); }
  std::size_t READ_AT(std::uint64_t AT, std::span<std::uint8_t> DST) override {
    std::uint64_t want = std::min<std::uint64_t>(AT + DST.size(), HEADER_WINDOW);
    while (!at_end_ && bytes_.size() < want) {
      if (!NOT_STOPPED(fd_, stop_)) {
        at_end_ = true;
        break;
      }
      std::size_t old = bytes_.size();
      bytes_.resize(static_cast<std::size_t>(want));
      ssize_t n = ::read(fd_, bytes_.data() + old, bytes_.size() - old);
      bool interrupted = n < 0 && errno == EINTR;
      if (n < 0 && !interrupted) error_ = SYSTEM_ERROR("cannot read it");
      bytes_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0 || (n < 0 && !interrupted)) at_end_ = true;
    }
    if (AT >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(DST.size(), bytes_.size() - static_cast<std::size_t>(AT));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(AT), n, DST.begin());
    return n;
  }
  std::span<const std::uint8_t> READ_SO_FAR() const { return bytes_; }
  std::vector<std::uint8_t> TAKE() { return std::move(bytes_); }

 private:
  int fd_;
  int stop_;
  std::vector<std::uint8_t> bytes_;
  bool at_end_ = false;
};

// A pipe's bytes from a point on: those already read from it (HEAD), then
// the pipe's own, each read once, in order, as it comes. They end with the
// pipe, or once STOP (when given) can be read: what had come by then is
// still read.
class PipeBytes : public Bytes {
 public:
  PipeBytes(Descriptor FD, std::vector<std::uint8_t> HEAD, int STOP)
      : fd_(std::move(FD)), stop_(STOP), head_(std::move(HEAD)) {}
  // Not known: a length libsndfile takes for one it cannot reach.
  std::uint64_t LENGTH() const override { return static_cast<std::uint64_t>(FRAMES_UNKNOWN); }
  bool STREAM() const override { return true; }
  std::uint64_t READY(std::uint64_t AT) override {
    std::uint64_t ready = AT < head_.size() ? head_.size() - AT : 0;
    int in_pipe = 0;
    if (stopped_)
      ready += left_;
    else if (!ended_ && ::ioctl(fd_.FD(), FIONREAD, &in_pipe) == 0 && in_pipe > 0)
      ready += static_cast<std::uint64_t>(in_pipe);
    return ready;
  }
  std::size_t READ_AT(std::uint64_t AT, std::span<std::uint8_t> DST) override {
    if (AT < at_ && at_ > head_.size()) {
      error_ = "cannot read a pipe backwards";
      return 0;
    }
    at_ = std::min(at_, AT);
    std::array<std::uint8_t, 4096> passed{};
    while (at_ < AT) {
      if (NEXT(std::span(passed).first(std::min<std::uint64_t>(passed.size(), AT - at_))) == 0)
        return 0;
    }
    return NEXT(DST);
  }

 private:
  // Up to DST.size() bytes from at_ on: the head's, then the pipe's.
  std::size_t NEXT(std::span<std::uint8_t> DST) {
    std::size_t done = 0;
    if (at_ < head_.size()) {
      done = std::min<std::size_t>(DST.size(), head_.size() - static_cast<std::size_t>(at_));
      std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at_), done, DST.begin());
      at_ += done;
    }
    while (done < DST.size()) {
      const std::size_t n = FROM_PIPE(DST.subspan(done));
      if (n == 0) break;
      done += n;
      at_ += n;
    }
    return done;
  }

  // Some of the pipe's next bytes, waited for; 0 at its end.
  std::size_t FROM_PIPE(std::span<std::uint8_t> DST) {
    while (!ended_) {
      std::size_t want = DST.size();
      if (!stopped_) {
        std::array<pollfd, 2> fds{{{fd_.FD(), POLLIN, 0}, {stop_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
          if (errno == EINTR) continue;
          error_ = SYSTEM_ERROR("cannot read it");
          ended_ = true;
          break;
        }
        stopped_ = fds[1].revents != 0;
        if (!stopped_ && fds[0].revents == 0) continue;
        if (stopped_) {
          // What had come by then, and not what a writer goes on sending.
          int in_pipe = 0;
          if (::ioctl(fd_.FD(), FIONREAD, &in_pipe) == 0 && in_pipe > 0)
            left_ = static_cast<std::size_t>(in_pipe);
        }
      }
      if (stopped_) {
        if (left_ == 0) {
          ended_ = true;
          break;
        }
        want = std::min(want, left_);
      }
      const ssize_t n = ::read(fd_.FD(), DST.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = SYSTEM_ERROR("cannot read it");
      if (n <= 0) {
        ended_ = true;
        break;
      }
      if (stopped_) left_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    return 0;
  }

  Descriptor fd_;
  int stop_;
  std::vector<std::uint8_t> head_;
  std::uint64_t at_ = 0;  // the next byte's offset
  bool stopped_ = false, ended_ = false;
  std::size_t left_ = 0;  // once stopped: bytes still to read of what had come
};

bool STARTS_WITH(Bytes& B, std::uint64_t AT, std::string_view TAG) {
  std::array<std::uint8_t, 16> got{};
  std::span<std::uint8_t> dst(got.data(), TAG.size());
  return B.READ_AT(AT, dst) == TAG.size() && std::equal(TAG.begin(), TAG.end(), dst.begin());
}

// The containers libsndfile reads from a pipe without seeking back.
bool STREAMABLE(Bytes& B) {
  for (std::string_view magic : {"RIFF", "RIFX", "RF64", "riff", "FORM", ".snd", "dns."}) {
    if (STARTS_WITH(B, 0, magic)) return true;
  }
  return false;
}

// Where the samples of a RIFF, RIFX or RF64 WAVE file or an AU file lie,
// and how many bytes of them its header announces.
struct DataChunk {
  std::uint64_t OFFSET = 0;              // of the first sample
  std::optional<std::uint64_t> SIZE;     // none: not filled in, or not known (AU)
  std::optional<std::uint64_t> SIZE_AT;  // offset of a 32-bit RIFF size field left at 0
  bool UNSET = false;                    // RIFF sizes left at 0 or $FFFFFFFF
};

std::uint64_t NUMBER_AT(Bytes& B, std::uint64_t AT, std::size_t BYTES, bool BIG) {
  std::array<std::uint8_t, 8> b{};
  if (B.READ_AT(AT, std::span(b.data(), BYTES)) != BYTES) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < BYTES; ++i)
    v |= std::uint64_t{b[BIG ? BYTES - 1 - i : i]} << (8 * i);
  return v;
}

// The data chunk of a WAVE file, when its header lies within the first
// REACH bytes (RF64 keeps the size in its ds64 chunk), or an AU file's
// samples.
std::optional<DataChunk> DATA_CHUNK(Bytes& B, std::uint64_t REACH) {
  const bool au_big = STARTS_WITH(B, 0, ".snd");
  if (au_big || STARTS_WITH(B, 0, "dns.")) {
    DataChunk d{NUMBER_AT(B, 4, 4, au_big)};
    const std::uint64_t size = NUMBER_AT(B, 8, 4, au_big);
    if (size != SIZE_UNSET) d.SIZE = size;
    return d;
  }
  bool big = STARTS_WITH(B, 0, "RIFX");
  bool rf64 = STARTS_WITH(B, 0, "RF64");
  if (!(big || rf64 || STARTS_WITH(B, 0, "RIFF")) || !STARTS_WITH(B, 8, "WAVE")) {
    return std::nullopt;
  }
  if (rf64 && !STARTS_WITH(B, 12, "ds64")) return std::nullopt;
  // A real header has a few chunks; a damaged one may have a chunk every 8
  // bytes, which no file is walked through to its end for.
  std::size_t chunks = 0;
  for (std::uint64_t at = 12; at + 8 <= REACH && chunks++ < MAX_CHUNKS;) {
    std::array<std::uint8_t, 8> h{};
    if (B.READ_AT(at, h) != h.size()) return std::nullopt;
    std::uint64_t size = NUMBER_AT(B, at + 4, 4, big);
    if (std::equal(h.begin(), h.begin() + 4, "data")) {
      DataChunk d{at + 8};
      if (rf64) {
        d.SIZE = NUMBER_AT(B, 28, 8, false);
      } else if (size == 0 || size == SIZE_UNSET) {
        d.UNSET = true;
        if (size == 0) d.SIZE_AT = at + 4;
      } else {
        d.SIZE = size;
      }
      return d;
    }
    at += 8 + size + size % 2;
  }
  return std::nullopt;
}

// Bytes per sample of the encodings whose data is a fixed width.
unsigned SAMPLE_BYTES(int SUBTYPE) {
  switch (SUBTYPE) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

std::string ENCODING_TEXT(int SUBTYPE) {
  switch (SUBTYPE) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return "8-bit PCM";
    case SF_FORMAT_PCM_16:
      return "16-bit PCM";
    case SF_FORMAT_PCM_24:
      return "24-bit PCM";
    case SF_FORMAT_PCM_32:
      return "32-bit PCM";
    case SF_FORMAT_FLOAT:
      return "32-bit float";
    case SF_FORMAT_DOUBLE:
      return "64-bit float";
    case SF_FORMAT_ULAW:
      return "u-law";
    case SF_FORMAT_ALAW:
      return "A-law";
    case SF_FORMAT_VORBIS:
      return "Vorbis";
    case SF_FORMAT_OPUS:
      return "Opus";
    case SF_FORMAT_MPEG_LAYER_I:
      return "MPEG layer I";
    case SF_FORMAT_MPEG_LAYER_II:
      return "MPEG layer II";
    case SF_FORMAT_MPEG_LAYER_III:
      return "MPEG layer III";
    default: {
      SF_FORMAT_INFO info{};
      info.format = SUBTYPE;
      if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
      return "unknown encoding";
    }
  }
}

// "16-bit PCM" for WAV files, as ever; the container named for the others.
std::string DESCRIPTION(int FORMAT) {
  int major = FORMAT & SF_FORMAT_TYPEMASK;
  int sub = FORMAT & SF_FORMAT_SUBMASK;
  std::string encoding = ENCODING_TEXT(sub);
  switch (major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
      return encoding;
    case SF_FORMAT_MPEG:
      return encoding;
    case SF_FORMAT_OGG:
      return "Ogg " + encoding;
    case SF_FORMAT_FLAC:
      return "FLAC, " + encoding.substr(0, encoding.find(" PCM"));
    case SF_FORMAT_RF64:
      return "RF64, " + encoding;
    case SF_FORMAT_W64:
      return "W64, " + encoding;
    case SF_FORMAT_AIFF:
      return "AIFF, " + encoding;
    default: {
      SF_FORMAT_INFO info{};
      info.format = major;
      std::string name = "audio";
      if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        name = info.name;
      return name + ", " + encoding;
    }
  }
}

// libsndfile's message as a reason within a line.
std::string REASON(std::string S) {
  if (S.starts_with("Error : ")) S.erase(0, 8);
  while (!S.empty() && (S.back() == '.' || S.back() == '\n' || S.back() == ' '))
    S.pop_back();
  return S;
}

// Whether samples of FORMAT (libsndfile's) are stored big-endian.
bool BIG_ENDIAN_SAMPLES(int FORMAT) {
  const int major = FORMAT & SF_FORMAT_TYPEMASK;
  return (FORMAT & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG ||
         ((FORMAT & SF_FORMAT_ENDMASK) == SF_ENDIAN_FILE &&
          (major == SF_FORMAT_AIFF || major == SF_FORMAT_AU));
}

}  // namespace

struct AudioFile::Input {
  // Read through virtual I/O from byte BASE on, with a size of 0 at PATCH_AT
  // shown as $FFFFFFFF.
  std::unique_ptr<Bytes> BYTES;
  std::optional<std::uint64_t> PATCH_AT;
  std::uint64_t BASE = 0;
  sf_count_t POS = 0;  // from BASE
  // Or a pipe that libsndfile reads itself, fed by COPIER from SOURCE.
  int PIPE = -1;
  std::optional<Descriptor> SOURCE;
  std::thread COPIER;
  std::optional<DataChunk> DATA;  // of a WAVE or AU file, as its header has it
  // The samples read raw from DATA's offset on, in the encoding libsndfile
  // found in the header (this): a WAVE or AU pipe, whose container
  // libsndfile misreads from a pipe (it takes RF64's first 8 bytes of
  // samples for a chunk), and a RIFF file whose sizes were never filled in,
  // which it would stop reading at 4 GiB.
  std::optional<SF_INFO> RAW;
  SNDFILE* SF = nullptr;

  ~Input() {
    if (SF != nullptr) sf_close(SF);
    if (PIPE >= 0) ::close(PIPE);
    if (COPIER.joinable()) COPIER.join();
  }

  // libsndfile opened on it; throws ScanError where it cannot be.
  SF_INFO OPEN() {
    SF_INFO info{};
    if (PIPE >= 0) {
      SF = sf_open_fd(PIPE, SFM_READ, &info, SF_FALSE);
    } else {
      if (RAW) {
        BASE = DATA->OFFSET;
        POS = 0;
        info.samplerate = RAW->samplerate;
        info.channels = RAW->channels;
        info.format = SF_FORMAT_RAW | (RAW->format & SF_FORMAT_SUBMASK) |
                      (BIG_ENDIAN_SAMPLES(RAW->format) ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
      }
      SF_VIRTUAL_IO io{LENGTH, SEEK, READ, WRITE, TELL};
      SF = sf_open_virtual(&io, SFM_READ, &info, this);
    }
    if (SF == nullptr) {
      throw ScanError(BYTES && !BYTES->ERROR().empty() ? BYTES->ERROR()
                                                        : "not a recording libsndfile can read (" +
                                                              REASON(sf_strerror(nullptr)) + ")");
    }
    return info;
  }

  static sf_count_t LENGTH(void* SELF) {
    auto* in = static_cast<Input*>(SELF);
    const std::uint64_t length = in->BYTES->LENGTH();
    return static_cast<sf_count_t>(length > in->BASE ? length - in->BASE : 0);
  }
  static sf_count_t SEEK(sf_count_t OFFSET, int WHENCE, void* SELF) {
    auto* in = static_cast<Input*>(SELF);
    sf_count_t base = WHENCE == SEEK_CUR ? in->POS : WHENCE == SEEK_END ? LENGTH(SELF) : 0;
    if (OFFSET > 0 && base > std::numeric_limits<sf_count_t>::max() - OFFSET) return -1;
    if (base + OFFSET < 0) return -1;
    in->POS = base + OFFSET;
    return in->POS;
  }
  static sf_count_t READ(void* PTR, sf_count_t COUNT, void* SELF) {
    auto* in = static_cast<Input*>(SELF);
    if (COUNT <= 0) return 0;
    auto at = in->BASE + static_cast<std::uint64_t>(in->POS);
    std::span<std::uint8_t> dst(static_cast<std::uint8_t*>(PTR), static_cast<std::size_t>(COUNT));
    std::size_t n = in->BYTES->READ_AT(at, dst);
    if (in->PATCH_AT) {
      for (std::uint64_t i = *in->PATCH_AT; i < *in->PATCH_AT + 4; ++i) {
        if (i >= at && i < at + n) dst[static_cast<std::size_t>(i - at)] = 0xFF;
      }
    }
    in->POS += static_cast<sf_count_t>(n);
    return static_cast<sf_count_t>(n);
  }
  static sf_count_t WRITE(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t TELL(void* SELF) { return static_cast<Input*>(SELF)->POS; }
};

namespace {

std::unique_ptr<AudioFile::Input> SEEKABLE(std::unique_ptr<Bytes> B) {
  auto in = std::make_unique<AudioFile::Input>();
  in->DATA = DATA_CHUNK(*B, B->LENGTH());
  if (in->DATA) in->PATCH_AT = in->DATA->SIZE_AT;
  in->BYTES = std::move(B);
  return in;
}

// How libsndfile reads a header from the first bytes of a recording; none
// where these are not enough for it.
std::optional<SF_INFO> PROBED(std::span<const std::uint8_t> HEAD) {
  const std::unique_ptr<AudioFile::Input> in = SEEKABLE(std::make_unique<MemoryBytes>(HEAD));
  try {
    return in->OPEN();
  } catch (const ScanError&) {
    return std::nullopt;
  }
}

// Copies a pipe on into another, its first bytes (patched) ahead: libsndfile
// reads the other end as the pipe it is, streaming. Stops at the end of the
// input, when the reader has gone, or when STOP (if any) can be read.
void COPY_PIPE(int FROM, int TO, const std::vector<std::uint8_t>& START, int STOP) {
  // Signals go to the reading thread, whose handlers may wake STOP; a reader
  // gone is EPIPE here.
  sigset_t signals;
  sigfillset(&signals);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto write_all = [&](const std::uint8_t* P, std::size_t N) {
    while (N > 0) {
      ssize_t n = ::write(TO, P, N);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      P += n;
      N -= static_cast<std::size_t>(n);
    }
    return true;
  };
  std::vector<std::uint8_t> buffer(COPY_BYTES);
  if (write_all(START.data(), START.size())) {
    while (true) {
      std::array<pollfd, 3> fds{{{FROM, POLLIN, 0}, {TO, 0, 0}, {STOP, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0 || fds[2].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(FROM, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(buffer.data(), static_cast<std::size_t>(n))) break;
    }
  }
  ::close(TO);
}

// All of a pipe, its first bytes (HEAD) already read, in an unlinked
// temporary file: to its end, or what had come when STOP could be read.
std::unique_ptr<AudioFile::Input> SPOOLED(Descriptor FD, std::vector<std::uint8_t> HEAD, int STOP) {
  const std::string why = "cannot spool it to a temporary file";
  std::error_code no_directory;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(no_directory);
  if (no_directory) throw ScanError(why + ": " + no_directory.message());
  std::string path = (directory / "tapescan-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw ScanError(SYSTEM_ERROR(why));
  Descriptor tmp(fd, true);
  ::unlink(path.c_str());
  PipeBytes pipe(std::move(FD), std::move(HEAD), STOP);
  std::vector<std::uint8_t> buffer(COPY_BYTES);
  for (std::uint64_t at = 0;;) {
    const std::size_t got = pipe.READ_AT(at, buffer);
    if (!pipe.ERROR().empty()) throw ScanError(pipe.ERROR());
    if (got == 0) break;
    at += got;
    for (std::size_t done = 0; done < got;) {
      const ssize_t n = ::write(tmp.FD(), buffer.data() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        throw ScanError(SYSTEM_ERROR(why));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return SEEKABLE(std::make_unique<FileBytes>(std::move(tmp)));
}

std::unique_ptr<AudioFile::Input> FROM_PIPE(Descriptor FD, int STOP) {
  PipeStart start(FD.FD(), STOP);
  const bool streamable = STREAMABLE(start);
  const std::optional<DataChunk> data = DATA_CHUNK(start, HEADER_WINDOW);
  // Only what libsndfile can open from its start is worth spooling: a
  // stream of anything else (/dev/zero, say) would fill the disk.
  const std::uint64_t shown =
      streamable ? std::min<std::uint64_t>((data ? data->OFFSET : 0) + PROBE_BYTES, HEADER_WINDOW)
                 : HEADER_WINDOW;
  std::array<std::uint8_t, 1> last{};
  start.READ_AT(shown - 1, last);
  if (!start.ERROR().empty()) throw ScanError(start.ERROR());
  if (!streamable) {
    // Throws as a file would.
    AudioFile probe(SEEKABLE(std::make_unique<MemoryBytes>(start.READ_SO_FAR())));
    return SPOOLED(std::move(FD), start.TAKE(), STOP);
  }
  const std::optional<SF_INFO> probed = PROBED(start.READ_SO_FAR());
  if (probed && SAMPLE_BYTES(probed->format & SF_FORMAT_SUBMASK) == 0) {
    // A codec (ADPCM, G721, GSM 6.10): libsndfile reads some of them from a
    // pipe wrongly, or not at all.
    return SPOOLED(std::move(FD), start.TAKE(), STOP);
  }
  std::vector<std::uint8_t> bytes = start.TAKE();
  auto in = std::make_unique<AudioFile::Input>();
  in->DATA = data;
  if (probed && data) {
    in->RAW = probed;
    in->BYTES = std::make_unique<PipeBytes>(std::move(FD), std::move(bytes), STOP);
    return in;
  }
  // AIFF, W64, a header longer than libsndfile was shown: it reads the pipe
  // itself, as it comes.
  if (data && data->SIZE_AT)
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(*data->SIZE_AT), 4, 0xFF);
  std::array<int, 2> p{-1, -1};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) throw ScanError(SYSTEM_ERROR("cannot read it"));
  try {
    in->COPIER =
        std::thread([from = FD.FD(), to = p[1], bytes, STOP] { COPY_PIPE(from, to, bytes, STOP); });
  } catch (const std::system_error&) {
    // No thread to copy it: all of it in a file first, read on this one.
    ::close(p[0]);
    ::close(p[1]);
    return SPOOLED(std::move(FD), std::move(bytes), STOP);
  }
  in->PIPE = p[0];
  in->SOURCE.emplace(std::move(FD));
  return in;
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::OPEN(const std::string& PATH, int STOP_FD) {
  bool standard_input = PATH == "-";
  int fd = standard_input ? STDIN_FILENO : ::open(PATH.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ScanError(SYSTEM_ERROR("cannot open it"));
  Descriptor file(fd, !standard_input);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ScanError(SYSTEM_ERROR("cannot read it"));
  if (S_ISDIR(st.st_mode)) throw ScanError("a directory, not a recording");
  if (S_ISREG(st.st_mode))
    return std::make_unique<AudioFile>(SEEKABLE(std::make_unique<FileBytes>(std::move(file))));
  return std::make_unique<AudioFile>(FROM_PIPE(std::move(file), STOP_FD));
}

std::unique_ptr<AudioFile> AudioFile::FROM_MEMORY(std::span<const std::uint8_t> BYTES) {
  return std::make_unique<AudioFile>(SEEKABLE(std::make_unique<MemoryBytes>(BYTES)));
}

AudioFile::AudioFile(std::unique_ptr<Input> IN) : in_(std::move(IN)) {
  SF_INFO info = in_->OPEN();
  // What the header says, where the samples are read raw.
  const SF_INFO header = in_->RAW ? *in_->RAW : info;
  if (header.samplerate < static_cast<int>(MIN_RATE) ||
      header.samplerate > static_cast<int>(MAX_RATE)) {
    throw ScanError("unsupported sample rate " + std::to_string(header.samplerate) + " Hz (" +
                     std::to_string(MIN_RATE) + " to " + std::to_string(MAX_RATE) + " Hz)");
  }
  int major = header.format & SF_FORMAT_TYPEMASK;
  int sub = header.format & SF_FORMAT_SUBMASK;
  format_ = {static_cast<std::uint32_t>(header.samplerate), static_cast<unsigned>(header.channels),
             DESCRIPTION(header.format),
             major == SF_FORMAT_MPEG || sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS};
  // Raw bytes are the samples only where the container stores PCM as it is.
  bool plain = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
               major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
               major == SF_FORMAT_RAW;
  bool big = BIG_ENDIAN_SAMPLES(header.format);
  if (plain && sub == SF_FORMAT_PCM_U8) raw_ = Raw::U8;
  if (plain && sub == SF_FORMAT_PCM_S8) raw_ = Raw::S8;
  if (plain && sub == SF_FORMAT_PCM_16) raw_ = big ? Raw::S16_BE : Raw::S16_LE;
  float_samples_ = sub != SF_FORMAT_PCM_S8 && sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_16 &&
                   sub != SF_FORMAT_PCM_24 && sub != SF_FORMAT_PCM_32;
  std::uint64_t frame_bytes = std::uint64_t{SAMPLE_BYTES(sub)} * format_.CHANNELS;
  frame_bytes_ = frame_bytes;
  SF_CHUNK_INFO sound{};
  std::strcpy(sound.id, "SSND");
  sound.id_size = 4;
  SF_CHUNK_ITERATOR* aiff_data =
      major == SF_FORMAT_AIFF ? sf_get_chunk_iterator(in_->SF, &sound) : nullptr;
  if (in_->DATA && in_->DATA->UNSET) {
    sizes_unset_ = true;
  } else if (in_->DATA && in_->DATA->SIZE && frame_bytes > 0) {
    announced_ = *in_->DATA->SIZE / frame_bytes;
  } else if (aiff_data != nullptr && frame_bytes > 0 &&
             sf_get_chunk_size(aiff_data, &sound) == SF_ERR_NO_ERROR && sound.datalen >= 8) {
    // The sound data chunk starts with its offset and block size.
    announced_ = (sound.datalen - 8) / frame_bytes;
  } else if (!in_->RAW && major != SF_FORMAT_MPEG && info.frames > 0 &&
             info.frames < FRAMES_UNKNOWN /
                               static_cast<sf_count_t>(std::max<std::uint64_t>(frame_bytes, 1))) {
    // MP3 frame counts are estimates; the others are what the header says.
    announced_ = static_cast<std::uint64_t>(info.frames);
  }
  if (!in_->RAW && in_->PIPE < 0 && sizes_unset_ && frame_bytes > 0) {
    // A file whose sizes were never filled in, read raw to its end: the
    // 32-bit size libsndfile takes for it would stop it at 4 GiB.
    sf_close(in_->SF);
    in_->SF = nullptr;
    in_->RAW = info;
    info = in_->OPEN();
  }
  if (!format_.LOSSY && !STREAMED() && info.frames > 0 &&
      info.frames <
          FRAMES_UNKNOWN / static_cast<sf_count_t>(std::max<std::uint64_t>(frame_bytes, 1)))
    frames_ = static_cast<std::uint64_t>(info.frames);
}

AudioFile::~AudioFile() = default;

bool AudioFile::STREAMED() const {
  return in_->PIPE >= 0 || (in_->BYTES && in_->BYTES->STREAM());
}

std::uint64_t AudioFile::READY() const {
  if (in_->PIPE < 0) return in_->BYTES->READY(in_->BASE + static_cast<std::uint64_t>(in_->POS));
  int ready = 0;
  return ::ioctl(in_->PIPE, FIONREAD, &ready) == 0 && ready > 0 ? static_cast<std::uint64_t>(ready)
                                                                : 0;
}

std::size_t AudioFile::READ(std::span<float> OUT) {
  std::size_t frames = OUT.size() / format_.CHANNELS;
  // Samples read raw end where the header says, whatever may follow them.
  if (in_->RAW && announced_ > 0)
    frames = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames, announced_ - std::min(announced_, frames_read_)));
  if (ended_ || frames == 0) return 0;
  if (STREAMED() && frame_bytes_ > 0) {
    // What has come, at least a frame: libsndfile waits until it has all it
    // is asked for, and a live input should reach the scanner as it comes.
    frames = static_cast<std::size_t>(std::clamp<std::uint64_t>(READY() / frame_bytes_, 1, frames));
  }
  std::size_t got = 0;
  if (raw_ != Raw::NONE) {
    std::size_t width = raw_ == Raw::S16_LE || raw_ == Raw::S16_BE ? 2 : 1;
    std::size_t frame_bytes = width * format_.CHANNELS;
    raw_bytes_.resize(frames * frame_bytes);
    sf_count_t n =
        sf_read_raw(in_->SF, raw_bytes_.data(), static_cast<sf_count_t>(raw_bytes_.size()));
    got = static_cast<std::size_t>(std::max<sf_count_t>(n, 0)) / frame_bytes;
    SCALE(std::span(raw_bytes_.data(), got * frame_bytes), OUT.first(got * format_.CHANNELS));
  } else {
    sf_count_t n = sf_readf_float(in_->SF, OUT.data(), static_cast<sf_count_t>(frames));
    got = static_cast<std::size_t>(std::max<sf_count_t>(n, 0));
  }
  if (got < frames) {
    ended_ = true;
    if (sf_error(in_->SF) != SF_ERR_NO_ERROR || (in_->BYTES && !in_->BYTES->ERROR().empty())) {
      read_error_ = in_->BYTES && !in_->BYTES->ERROR().empty() ? in_->BYTES->ERROR()
                                                               : REASON(sf_strerror(in_->SF));
    }
  }
  if (float_samples_) {
    // A NaN would poison every filter after it.
    for (float& x : OUT.first(got * format_.CHANNELS))
      if (!std::isfinite(x)) x = 0.0f;
  }
  frames_read_ += got;
  return got;
}

// Plain loops the compiler vectorises.
void AudioFile::SCALE(std::span<const std::uint8_t> RAW, std::span<float> OUT) const {
  const std::uint8_t* p = RAW.data();
  float* out = OUT.data();
  std::size_t n = OUT.size();
  switch (raw_) {
    case Raw::U8:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = (static_cast<float>(p[i]) - 128.0f) * (1.0f / 128.0f);
      break;
    case Raw::S8:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int8_t>(p[i])) * (1.0f / 128.0f);
      break;
    case Raw::S16_LE:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(p[2 * i] | p[2 * i + 1] << 8)) *
                 (1.0f / 32768.0f);
      break;
    case Raw::S16_BE:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(p[2 * i] << 8 | p[2 * i + 1])) *
                 (1.0f / 32768.0f);
      break;
    case Raw::NONE:
      break;
  }
}

bool AudioFile::REREADABLE() const {
  return !STREAMED();
}

// What the header announced stays; what was read is counted anew.
bool AudioFile::REWIND() {
  if (!REREADABLE() || sf_seek(in_->SF, 0, SEEK_SET) != 0) return false;
  frames_read_ = 0;
  ended_ = false;
  read_error_.clear();
  return true;
}

// A file's reader parses its header anew: libsndfile keeps its place in
// the SNDFILE, which one thread at a time may use.
std::unique_ptr<SampleSource> AudioFile::READER_AT(std::uint64_t FRAME) const {
  if (format_.LOSSY || !REREADABLE() || !in_->BYTES) return nullptr;
  std::unique_ptr<Bytes> bytes = in_->BYTES->AGAIN();
  if (!bytes) return nullptr;
  auto reader = std::make_unique<AudioFile>(SEEKABLE(std::move(bytes)));
  if (FRAME > 0 && sf_seek(reader->in_->SF, static_cast<sf_count_t>(FRAME), SEEK_SET) < 0)
    return nullptr;
  reader->frames_read_ = FRAME;
  return reader;
}

HeaderCheck AudioFile::HEADER_CHECK() const {
  HeaderCheck c;
  c.ENDS_EARLY = sizes_unset_ || (announced_ > 0 && frames_read_ < announced_);
  c.ANNOUNCED = sizes_unset_ ? 0 : announced_;
  c.READ_ERROR = read_error_;
  return c;
}
