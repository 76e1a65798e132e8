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

namespace tapescan {

namespace {

constexpr std::uint32_t kMinRate = 8000;
// The highest rate read: the filters' windows grow with the rate, and past
// it a scan would hold more memory than any capture needs; a tape's pulses
// are a few kHz.
constexpr std::uint32_t kMaxRate = 384000;
// How far into a pipe its header is looked for.
constexpr std::size_t kHeaderWindow = 64 * 1024;
// Chunks of a WAVE header looked through for its data chunk.
constexpr std::size_t kMaxChunks = 4096;
// Bytes after a pipe's header shown to libsndfile with it, for it to tell
// how the samples are stored: a codec decodes its first block as it opens.
constexpr std::size_t kProbeBytes = 4096;
// Bytes moved at a time when a pipe is copied or spooled.
constexpr std::size_t kCopyBytes = 64 * 1024;
constexpr std::uint32_t kSizeUnset = 0xFFFFFFFF;
// A length this large is libsndfile's "not known" (a pipe, an Ogg file whose
// end it could not find): in frames, or in bytes (an AU stream's size left
// unset is the whole of a pipe's endless length in frames of its width).
constexpr sf_count_t kFramesUnknown = sf_count_t{1} << 62;

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A descriptor, closed when it goes where it is this program's to close
// (standard input is not).
class Descriptor {
 public:
  Descriptor(int fd, bool own) : fd_(fd), own_(own) {}
  ~Descriptor() {
    if (own_) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept
      : fd_(other.fd_), own_(std::exchange(other.own_, false)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
};

// Bytes that can be read at any offset: what libsndfile's virtual I/O reads.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual std::uint64_t length() const = 0;
  // Up to DST.size() bytes from AT; fewer only at the end or on an error,
  // which ERROR() then names.
  virtual std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> dst) = 0;
  // The same bytes for another thread to read, with errors of its own; null
  // where they cannot be read again.
  virtual std::unique_ptr<Bytes> again() const { return nullptr; }
  // A pipe's, read once, in order, as they come.
  virtual bool stream() const { return false; }
  // Of a stream: how many from AT have come, to be read without waiting.
  virtual std::uint64_t ready(std::uint64_t /*AT*/) { return 0; }
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

class MemoryBytes : public Bytes {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::uint64_t length() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> dst) override {
    if (at >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(dst.size(), bytes_.size() - static_cast<std::size_t>(at));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), n, dst.begin());
    return n;
  }
  std::unique_ptr<Bytes> again() const override { return std::make_unique<MemoryBytes>(bytes_); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A regular file, or the temporary file a pipe was spooled to.
class FileBytes : public Bytes {
 public:
  explicit FileBytes(Descriptor fd) : fd_(std::move(fd)) {
    struct stat st {};
    if (::fstat(fd_.fd(), &st) == 0) length_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t length() const override { return length_; }
  std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> dst) override {
    std::size_t done = 0;
    while (done < dst.size()) {
      ssize_t n =
          ::pread(fd_.fd(), dst.data() + done, dst.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = system_error("cannot read it");
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  // Read at offsets, never through the descriptor's position: a duplicate
  // serves another thread as well as the file itself.
  std::unique_ptr<Bytes> again() const override {
    const int fd = ::fcntl(fd_.fd(), F_DUPFD_CLOEXEC, 0);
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
bool not_stopped(int fd, int stop) {
  if (stop < 0) return true;
  std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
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
  PipeStart(int fd, int stop) : fd_(fd), stop_(stop) {}
  std::uint64_t length() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> dst) override {
    std::uint64_t want = std::min<std::uint64_t>(at + dst.size(), kHeaderWindow);
    while (!at_end_ && bytes_.size() < want) {
      if (!not_stopped(fd_, stop_)) {
        at_end_ = true;
        break;
      }
      std::size_t old = bytes_.size();
      bytes_.resize(static_cast<std::size_t>(want));
      ssize_t n = ::read(fd_, bytes_.data() + old, bytes_.size() - old);
      bool interrupted = n < 0 && errno == EINTR;
      if (n < 0 && !interrupted) error_ = system_error("cannot read it");
      bytes_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0 || (n < 0 && !interrupted)) at_end_ = true;
    }
    if (at >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(dst.size(), bytes_.size() - static_cast<std::size_t>(at));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), n, dst.begin());
    return n;
  }
  std::span<const std::uint8_t> read_so_far() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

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
  PipeBytes(Descriptor fd, std::vector<std::uint8_t> head, int stop)
      : fd_(std::move(fd)), stop_(stop), head_(std::move(head)) {}
  // Not known: a length libsndfile takes for one it cannot reach.
  std::uint64_t length() const override { return static_cast<std::uint64_t>(kFramesUnknown); }
  bool stream() const override { return true; }
  std::uint64_t ready(std::uint64_t at) override {
    std::uint64_t ready = at < head_.size() ? head_.size() - at : 0;
    int in_pipe = 0;
    if (stopped_)
      ready += left_;
    else if (!ended_ && ::ioctl(fd_.fd(), FIONREAD, &in_pipe) == 0 && in_pipe > 0)
      ready += static_cast<std::uint64_t>(in_pipe);
    return ready;
  }
  std::size_t read_at(std::uint64_t at, std::span<std::uint8_t> dst) override {
    if (at < at_ && at_ > head_.size()) {
      error_ = "cannot read a pipe backwards";
      return 0;
    }
    at_ = std::min(at_, at);
    std::array<std::uint8_t, 4096> passed{};
    while (at_ < at) {
      if (next(std::span(passed).first(std::min<std::uint64_t>(passed.size(), at - at_))) == 0)
        return 0;
    }
    return next(dst);
  }

 private:
  // Up to DST.size() bytes from at_ on: the head's, then the pipe's.
  std::size_t next(std::span<std::uint8_t> dst) {
    std::size_t done = 0;
    if (at_ < head_.size()) {
      done = std::min<std::size_t>(dst.size(), head_.size() - static_cast<std::size_t>(at_));
      std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at_), done, dst.begin());
      at_ += done;
    }
    while (done < dst.size()) {
      const std::size_t n = from_pipe(dst.subspan(done));
      if (n == 0) break;
      done += n;
      at_ += n;
    }
    return done;
  }

  // Some of the pipe's next bytes, waited for; 0 at its end.
  std::size_t from_pipe(std::span<std::uint8_t> dst) {
    while (!ended_) {
      std::size_t want = dst.size();
      if (!stopped_) {
        std::array<pollfd, 2> fds{{{fd_.fd(), POLLIN, 0}, {stop_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
          if (errno == EINTR) continue;
          error_ = system_error("cannot read it");
          ended_ = true;
          break;
        }
        stopped_ = fds[1].revents != 0;
        if (!stopped_ && fds[0].revents == 0) continue;
        if (stopped_) {
          // What had come by then, and not what a writer goes on sending.
          int in_pipe = 0;
          if (::ioctl(fd_.fd(), FIONREAD, &in_pipe) == 0 && in_pipe > 0)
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
      const ssize_t n = ::read(fd_.fd(), dst.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = system_error("cannot read it");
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

bool starts_with(Bytes& b, std::uint64_t at, std::string_view tag) {
  std::array<std::uint8_t, 16> got{};
  std::span<std::uint8_t> dst(got.data(), tag.size());
  return b.read_at(at, dst) == tag.size() && std::equal(tag.begin(), tag.end(), dst.begin());
}

// The containers libsndfile reads from a pipe without seeking back.
bool streamable(Bytes& b) {
  for (std::string_view magic : {"RIFF", "RIFX", "RF64", "riff", "FORM", ".snd", "dns."}) {
    if (starts_with(b, 0, magic)) return true;
  }
  return false;
}

// Where the samples of a RIFF, RIFX or RF64 WAVE file or an AU file lie,
// and how many bytes of them its header announces.
struct DataChunk {
  std::uint64_t offset = 0;              // of the first sample
  std::optional<std::uint64_t> size;     // none: not filled in, or not known (AU)
  std::optional<std::uint64_t> size_at;  // offset of a 32-bit RIFF size field left at 0
  bool unset = false;  // RIFF sizes left at 0 or $FFFFFFFF, RF64 ds64 sizes at 0
};

std::uint64_t number_at(Bytes& b_in, std::uint64_t at, std::size_t bytes, bool big) {
  std::array<std::uint8_t, 8> b{};
  if (b_in.read_at(at, std::span(b.data(), bytes)) != bytes) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    v |= std::uint64_t{b[big ? bytes - 1 - i : i]} << (8 * i);
  return v;
}

// The data chunk of a WAVE file, when its header lies within the first
// REACH bytes (RF64 keeps the size in its ds64 chunk), or an AU file's
// samples.
std::optional<DataChunk> data_chunk(Bytes& b, std::uint64_t reach) {
  const bool au_big = starts_with(b, 0, ".snd");
  if (au_big || starts_with(b, 0, "dns.")) {
    DataChunk d{number_at(b, 4, 4, au_big)};
    const std::uint64_t size = number_at(b, 8, 4, au_big);
    if (size != kSizeUnset) d.size = size;
    return d;
  }
  bool big = starts_with(b, 0, "RIFX");
  bool rf64 = starts_with(b, 0, "RF64");
  if (!(big || rf64 || starts_with(b, 0, "RIFF")) || !starts_with(b, 8, "WAVE")) {
    return std::nullopt;
  }
  if (rf64 && !starts_with(b, 12, "ds64")) return std::nullopt;
  // A real header has a few chunks; a damaged one may have a chunk every 8
  // bytes, which no file is walked through to its end for.
  std::size_t chunks = 0;
  for (std::uint64_t at = 12; at + 8 <= reach && chunks++ < kMaxChunks;) {
    std::array<std::uint8_t, 8> h{};
    if (b.read_at(at, h) != h.size()) return std::nullopt;
    std::uint64_t size = number_at(b, at + 4, 4, big);
    if (std::equal(h.begin(), h.begin() + 4, "data")) {
      DataChunk d{at + 8};
      const std::uint64_t ds64_size = rf64 ? number_at(b, 28, 8, false) : 0;
      if (rf64 && ds64_size != 0) {
        d.size = ds64_size;
      } else if (rf64) {
        d.unset = true;  // its ds64 sizes never filled in
      } else if (size == 0 || size == kSizeUnset) {
        d.unset = true;
        if (size == 0) d.size_at = at + 4;
      } else {
        d.size = size;
      }
      return d;
    }
    at += 8 + size + size % 2;
  }
  return std::nullopt;
}

// Bytes per sample of the encodings whose data is a fixed width.
unsigned sample_bytes(int subtype) {
  switch (subtype) {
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

std::string encoding_text(int subtype) {
  switch (subtype) {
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
      info.format = subtype;
      if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
      return "unknown encoding";
    }
  }
}

// "16-bit PCM" for WAV files, as ever; the container named for the others.
std::string description(int format) {
  int major = format & SF_FORMAT_TYPEMASK;
  int sub = format & SF_FORMAT_SUBMASK;
  std::string encoding = encoding_text(sub);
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
std::string reason(std::string s) {
  if (s.starts_with("Error : ")) s.erase(0, 8);
  while (!s.empty() && (s.back() == '.' || s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// Whether samples of FORMAT (libsndfile's) are stored big-endian.
bool big_endian_samples(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return (format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG ||
         ((format & SF_FORMAT_ENDMASK) == SF_ENDIAN_FILE &&
          (major == SF_FORMAT_AIFF || major == SF_FORMAT_AU));
}

}  // namespace

struct AudioFile::Input {
  // Read through virtual I/O from byte BASE on, with a size of 0 at patch_at
  // shown as $FFFFFFFF.
  std::unique_ptr<Bytes> bytes;
  std::optional<std::uint64_t> patch_at;
  std::uint64_t base = 0;
  sf_count_t pos = 0;  // from BASE
  // Or a pipe that libsndfile reads itself, fed by COPIER from SOURCE.
  int pipe = -1;
  std::optional<Descriptor> source;
  std::thread copier;
  std::optional<DataChunk> data;  // of a WAVE or AU file, as its header has it
  // The samples read raw from DATA's offset on, in the encoding libsndfile
  // found in the header (this): a WAVE or AU pipe, whose container
  // libsndfile misreads from a pipe (it takes RF64's first 8 bytes of
  // samples for a chunk), and a RIFF file whose sizes were never filled in,
  // which it would stop reading at 4 GiB.
  std::optional<SF_INFO> raw;
  SNDFILE* sf = nullptr;

  ~Input() {
    if (sf != nullptr) sf_close(sf);
    if (pipe >= 0) ::close(pipe);
    if (copier.joinable()) copier.join();
  }

  // libsndfile opened on it; throws ScanError where it cannot be.
  SF_INFO open() {
    SF_INFO info{};
    if (pipe >= 0) {
      sf = sf_open_fd(pipe, SFM_READ, &info, SF_FALSE);
    } else {
      if (raw) {
        base = data->offset;
        pos = 0;
        info.samplerate = raw->samplerate;
        info.channels = raw->channels;
        info.format = SF_FORMAT_RAW | (raw->format & SF_FORMAT_SUBMASK) |
                      (big_endian_samples(raw->format) ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
      }
      SF_VIRTUAL_IO io{length, seek, read, write, tell};
      sf = sf_open_virtual(&io, SFM_READ, &info, this);
    }
    if (sf == nullptr) {
      throw ScanError(bytes && !bytes->error().empty() ? bytes->error()
                                                       : "not a recording libsndfile can read (" +
                                                             reason(sf_strerror(nullptr)) + ")");
    }
    return info;
  }

  static sf_count_t length(void* self) {
    auto* in = static_cast<Input*>(self);
    const std::uint64_t length = in->bytes->length();
    return static_cast<sf_count_t>(length > in->base ? length - in->base : 0);
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* in = static_cast<Input*>(self);
    sf_count_t base = whence == SEEK_CUR ? in->pos : whence == SEEK_END ? length(self) : 0;
    if (offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset) return -1;
    if (base + offset < 0) return -1;
    in->pos = base + offset;
    return in->pos;
  }
  static sf_count_t read(void* ptr, sf_count_t count, void* self) {
    auto* in = static_cast<Input*>(self);
    if (count <= 0) return 0;
    auto at = in->base + static_cast<std::uint64_t>(in->pos);
    std::span<std::uint8_t> dst(static_cast<std::uint8_t*>(ptr), static_cast<std::size_t>(count));
    std::size_t n = in->bytes->read_at(at, dst);
    if (in->patch_at) {
      for (std::uint64_t i = *in->patch_at; i < *in->patch_at + 4; ++i) {
        if (i >= at && i < at + n) dst[static_cast<std::size_t>(i - at)] = 0xFF;
      }
    }
    in->pos += static_cast<sf_count_t>(n);
    return static_cast<sf_count_t>(n);
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<Input*>(self)->pos; }
};

namespace {

std::unique_ptr<AudioFile::Input> seekable(std::unique_ptr<Bytes> b) {
  auto in = std::make_unique<AudioFile::Input>();
  in->data = data_chunk(*b, b->length());
  if (in->data) in->patch_at = in->data->size_at;
  in->bytes = std::move(b);
  return in;
}

// How libsndfile reads a header from the first bytes of a recording; none
// where these are not enough for it.
std::optional<SF_INFO> probed(std::span<const std::uint8_t> head) {
  const std::unique_ptr<AudioFile::Input> in = seekable(std::make_unique<MemoryBytes>(head));
  try {
    return in->open();
  } catch (const ScanError&) {
    return std::nullopt;
  }
}

// Copies a pipe on into another, its first bytes (patched) ahead: libsndfile
// reads the other end as the pipe it is, streaming. Stops at the end of the
// input, when the reader has gone, or when STOP (if any) can be read.
void copy_pipe(int from, int to, const std::vector<std::uint8_t>& start, int stop) {
  // Signals go to the reading thread, whose handlers may wake STOP; a reader
  // gone is EPIPE here.
  sigset_t signals;
  sigfillset(&signals);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto write_all = [&](const std::uint8_t* p, std::size_t n_in) {
    while (n_in > 0) {
      ssize_t n = ::write(to, p, n_in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      n_in -= static_cast<std::size_t>(n);
    }
    return true;
  };
  std::vector<std::uint8_t> buffer(kCopyBytes);
  if (write_all(start.data(), start.size())) {
    while (true) {
      std::array<pollfd, 3> fds{{{from, POLLIN, 0}, {to, 0, 0}, {stop, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0 || fds[2].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(buffer.data(), static_cast<std::size_t>(n))) break;
    }
  }
  ::close(to);
}

// All of a pipe, its first bytes (HEAD) already read, in an unlinked
// temporary file: to its end, or what had come when STOP could be read.
std::unique_ptr<AudioFile::Input> spooled(Descriptor fd_in, std::vector<std::uint8_t> head,
                                          int stop) {
  const std::string why = "cannot spool it to a temporary file";
  std::error_code no_directory;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(no_directory);
  if (no_directory) throw ScanError(why + ": " + no_directory.message());
  std::string path = (directory / "tapescan-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw ScanError(system_error(why));
  Descriptor tmp(fd, true);
  ::unlink(path.c_str());
  PipeBytes pipe(std::move(fd_in), std::move(head), stop);
  std::vector<std::uint8_t> buffer(kCopyBytes);
  for (std::uint64_t at = 0;;) {
    const std::size_t got = pipe.read_at(at, buffer);
    if (!pipe.error().empty()) throw ScanError(pipe.error());
    if (got == 0) break;
    at += got;
    for (std::size_t done = 0; done < got;) {
      const ssize_t n = ::write(tmp.fd(), buffer.data() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        throw ScanError(system_error(why));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return seekable(std::make_unique<FileBytes>(std::move(tmp)));
}

std::unique_ptr<AudioFile::Input> from_pipe(Descriptor fd, int stop) {
  PipeStart start(fd.fd(), stop);
  const bool can_stream = streamable(start);
  const std::optional<DataChunk> data = data_chunk(start, kHeaderWindow);
  // Only what libsndfile can open from its start is worth spooling: a
  // stream of anything else (/dev/zero, say) would fill the disk.
  const std::uint64_t shown =
      can_stream ? std::min<std::uint64_t>((data ? data->offset : 0) + kProbeBytes, kHeaderWindow)
                 : kHeaderWindow;
  std::array<std::uint8_t, 1> last{};
  start.read_at(shown - 1, last);
  if (!start.error().empty()) throw ScanError(start.error());
  if (!can_stream) {
    // Throws as a file would.
    AudioFile probe(seekable(std::make_unique<MemoryBytes>(start.read_so_far())));
    return spooled(std::move(fd), start.take(), stop);
  }
  const std::optional<SF_INFO> info = probed(start.read_so_far());
  if (info && sample_bytes(info->format & SF_FORMAT_SUBMASK) == 0) {
    // A codec (ADPCM, G721, GSM 6.10): libsndfile reads some of them from a
    // pipe wrongly, or not at all.
    return spooled(std::move(fd), start.take(), stop);
  }
  std::vector<std::uint8_t> bytes = start.take();
  auto in = std::make_unique<AudioFile::Input>();
  in->data = data;
  if (info && data) {
    in->raw = info;
    in->bytes = std::make_unique<PipeBytes>(std::move(fd), std::move(bytes), stop);
    return in;
  }
  // AIFF, W64, a header longer than libsndfile was shown: it reads the pipe
  // itself, as it comes.
  // A RIFF size left at 0; an RF64 file keeps its sizes in its ds64 chunk.
  if (data && data->size_at)
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(*data->size_at), 4, 0xFF);
  std::array<int, 2> p{-1, -1};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) throw ScanError(system_error("cannot read it"));
  try {
    in->copier =
        std::thread([from = fd.fd(), to = p[1], bytes, stop] { copy_pipe(from, to, bytes, stop); });
  } catch (const std::system_error&) {
    // No thread to copy it: all of it in a file first, read on this one.
    ::close(p[0]);
    ::close(p[1]);
    return spooled(std::move(fd), std::move(bytes), stop);
  }
  in->pipe = p[0];
  in->source.emplace(std::move(fd));
  return in;
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::open(const std::string& path, int stop_fd) {
  bool standard_input = path == "-";
  int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ScanError(system_error("cannot open it"));
  Descriptor file(fd, !standard_input);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ScanError(system_error("cannot read it"));
  if (S_ISDIR(st.st_mode)) throw ScanError("a directory, not a recording");
  if (S_ISREG(st.st_mode))
    return std::make_unique<AudioFile>(seekable(std::make_unique<FileBytes>(std::move(file))));
  return std::make_unique<AudioFile>(from_pipe(std::move(file), stop_fd));
}

std::unique_ptr<AudioFile> AudioFile::from_memory(std::span<const std::uint8_t> bytes) {
  return std::make_unique<AudioFile>(seekable(std::make_unique<MemoryBytes>(bytes)));
}

AudioFile::AudioFile(std::unique_ptr<Input> in) : in_(std::move(in)) {
  SF_INFO info = in_->open();
  // What the header says, where the samples are read raw.
  const SF_INFO header = in_->raw ? *in_->raw : info;
  if (header.samplerate < static_cast<int>(kMinRate) ||
      header.samplerate > static_cast<int>(kMaxRate)) {
    throw ScanError("unsupported sample rate " + std::to_string(header.samplerate) + " Hz (" +
                    std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz)");
  }
  int major = header.format & SF_FORMAT_TYPEMASK;
  int sub = header.format & SF_FORMAT_SUBMASK;
  format_ = {static_cast<std::uint32_t>(header.samplerate), static_cast<unsigned>(header.channels),
             description(header.format),
             major == SF_FORMAT_MPEG || sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS};
  // Raw bytes are the samples only where the container stores PCM as it is.
  bool plain = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
               major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
               major == SF_FORMAT_RAW;
  bool big = big_endian_samples(header.format);
  if (plain && sub == SF_FORMAT_PCM_U8) raw_ = Raw::kU8;
  if (plain && sub == SF_FORMAT_PCM_S8) raw_ = Raw::kS8;
  if (plain && sub == SF_FORMAT_PCM_16) raw_ = big ? Raw::kS16Be : Raw::kS16Le;
  float_samples_ = sub != SF_FORMAT_PCM_S8 && sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_16 &&
                   sub != SF_FORMAT_PCM_24 && sub != SF_FORMAT_PCM_32;
  std::uint64_t frame_bytes = std::uint64_t{sample_bytes(sub)} * format_.channels;
  frame_bytes_ = frame_bytes;
  SF_CHUNK_INFO sound{};
  std::strcpy(sound.id, "SSND");
  sound.id_size = 4;
  SF_CHUNK_ITERATOR* aiff_data =
      major == SF_FORMAT_AIFF ? sf_get_chunk_iterator(in_->sf, &sound) : nullptr;
  if (in_->data && in_->data->unset) {
    sizes_unset_ = true;
  } else if (in_->data && in_->data->size && frame_bytes > 0) {
    announced_ = *in_->data->size / frame_bytes;
  } else if (aiff_data != nullptr && frame_bytes > 0 &&
             sf_get_chunk_size(aiff_data, &sound) == SF_ERR_NO_ERROR && sound.datalen >= 8) {
    // The sound data chunk starts with its offset and block size.
    announced_ = (sound.datalen - 8) / frame_bytes;
  } else if (!in_->raw && major != SF_FORMAT_MPEG && info.frames > 0 &&
             info.frames < kFramesUnknown /
                               static_cast<sf_count_t>(std::max<std::uint64_t>(frame_bytes, 1))) {
    // MP3 frame counts are estimates; the others are what the header says.
    announced_ = static_cast<std::uint64_t>(info.frames);
  }
  if (!in_->raw && in_->pipe < 0 && sizes_unset_ && frame_bytes > 0) {
    // A file whose sizes were never filled in, read raw to its end: the
    // 32-bit size libsndfile takes for it would stop it at 4 GiB.
    sf_close(in_->sf);
    in_->sf = nullptr;
    in_->raw = info;
    info = in_->open();
  }
  if (!format_.lossy && !streamed() && info.frames > 0 &&
      info.frames <
          kFramesUnknown / static_cast<sf_count_t>(std::max<std::uint64_t>(frame_bytes, 1)))
    frames_ = static_cast<std::uint64_t>(info.frames);
}

AudioFile::~AudioFile() = default;

bool AudioFile::streamed() const {
  return in_->pipe >= 0 || (in_->bytes && in_->bytes->stream());
}

std::uint64_t AudioFile::ready() const {
  if (in_->pipe < 0) return in_->bytes->ready(in_->base + static_cast<std::uint64_t>(in_->pos));
  int ready = 0;
  return ::ioctl(in_->pipe, FIONREAD, &ready) == 0 && ready > 0 ? static_cast<std::uint64_t>(ready)
                                                                : 0;
}

std::size_t AudioFile::read(std::span<float> out) {
  std::size_t frames = out.size() / format_.channels;
  // Samples read raw end where the header says, whatever may follow them.
  if (in_->raw && announced_ > 0)
    frames = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames, announced_ - std::min(announced_, frames_read_)));
  if (ended_ || frames == 0) return 0;
  if (streamed() && frame_bytes_ > 0) {
    // What has come, at least a frame: libsndfile waits until it has all it
    // is asked for, and a live input should reach the scanner as it comes.
    frames = static_cast<std::size_t>(std::clamp<std::uint64_t>(ready() / frame_bytes_, 1, frames));
  }
  std::size_t got = 0;
  if (raw_ != Raw::kNone) {
    std::size_t width = raw_ == Raw::kS16Le || raw_ == Raw::kS16Be ? 2 : 1;
    std::size_t frame_bytes = width * format_.channels;
    raw_bytes_.resize(frames * frame_bytes);
    sf_count_t n =
        sf_read_raw(in_->sf, raw_bytes_.data(), static_cast<sf_count_t>(raw_bytes_.size()));
    got = static_cast<std::size_t>(std::max<sf_count_t>(n, 0)) / frame_bytes;
    scale(std::span(raw_bytes_.data(), got * frame_bytes), out.first(got * format_.channels));
  } else {
    sf_count_t n = sf_readf_float(in_->sf, out.data(), static_cast<sf_count_t>(frames));
    got = static_cast<std::size_t>(std::max<sf_count_t>(n, 0));
  }
  if (got < frames) {
    ended_ = true;
    if (sf_error(in_->sf) != SF_ERR_NO_ERROR || (in_->bytes && !in_->bytes->error().empty())) {
      read_error_ = in_->bytes && !in_->bytes->error().empty() ? in_->bytes->error()
                                                               : reason(sf_strerror(in_->sf));
    }
  }
  if (float_samples_) {
    for (float& x : out.first(got * format_.channels))
      x = bounded_sample(x);
  }
  frames_read_ += got;
  return got;
}

// Plain loops the compiler vectorises.
void AudioFile::scale(std::span<const std::uint8_t> raw, std::span<float> out_in) const {
  const std::uint8_t* p = raw.data();
  float* out = out_in.data();
  std::size_t n = out_in.size();
  switch (raw_) {
    case Raw::kU8:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = (static_cast<float>(p[i]) - 128.0f) * (1.0f / 128.0f);
      break;
    case Raw::kS8:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int8_t>(p[i])) * (1.0f / 128.0f);
      break;
    case Raw::kS16Le:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(p[2 * i] | p[2 * i + 1] << 8)) *
                 (1.0f / 32768.0f);
      break;
    case Raw::kS16Be:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(p[2 * i] << 8 | p[2 * i + 1])) *
                 (1.0f / 32768.0f);
      break;
    case Raw::kNone:
      break;
  }
}

bool AudioFile::rereadable() const {
  return !streamed();
}

// What the header announced stays; what was read is counted anew.
bool AudioFile::rewind() {
  if (!rereadable() || sf_seek(in_->sf, 0, SEEK_SET) != 0) return false;
  frames_read_ = 0;
  ended_ = false;
  read_error_.clear();
  return true;
}

// A file's reader parses its header anew: libsndfile keeps its place in
// the SNDFILE, which one thread at a time may use.
std::unique_ptr<SampleSource> AudioFile::reader_at(std::uint64_t frame) const {
  if (format_.lossy || !rereadable() || !in_->bytes) return nullptr;
  std::unique_ptr<Bytes> bytes = in_->bytes->again();
  if (!bytes) return nullptr;
  auto reader = std::make_unique<AudioFile>(seekable(std::move(bytes)));
  if (frame > 0 && sf_seek(reader->in_->sf, static_cast<sf_count_t>(frame), SEEK_SET) < 0)
    return nullptr;
  reader->frames_read_ = frame;
  return reader;
}

HeaderCheck AudioFile::header_check() const {
  HeaderCheck c;
  c.ends_early = sizes_unset_ || (announced_ > 0 && frames_read_ < announced_);
  c.announced = sizes_unset_ ? 0 : announced_;
  c.read_error = read_error_;
  return c;
}

}  // namespace tapescan
