/*
 * Turns rendered tape frames into an audio file. A finished renderer goes through write_tape,
 * which lays out WAV bytes here or hands samples to libsndfile for FLAC and AIFF.
 * write_wav_while_made instead runs a writer thread beside the converter, linked to it by a
 * RunFeed, and writes the header twice: first with zero sizes, then with the true ones. Failures
 * come back as text, and an empty optional means success. The reasons built by os_reason depend on
 * errno as the failed system call left it.
 */
#include "play/tape_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "render/windowed_render.h"

namespace play {

namespace {

// The RIFF and WAVE tags with their size take 12 bytes, the fmt chunk 8 + 16, the data chunk's tag
// and size 8: 44 in all.
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::size_t kWindowBytes = 1 << 20;
constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kIeeeFloat = 3;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view s, std::string_view end) {
  // The size is compared first; otherwise the subtraction would wrap for a short S and substr
  // would throw.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Low byte first, as WAV requires, whatever the machine's own order; bits above the sixteenth are
// dropped. 44100 (0xAC44) is stored as 44 AC.
void put16(std::array<std::uint8_t, kWavHeaderBytes>& h, std::size_t at, std::uint32_t v) {
  h[at] = static_cast<std::uint8_t>(v);
  h[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::array<std::uint8_t, kWavHeaderBytes>& h, std::size_t at, std::uint32_t v) {
  put16(h, at, v & 0xFFFF);
  put16(h, at + 2, v >> 16);
}

// The array type admits just four characters and their terminator, so a literal tag of another
// length does not compile; the terminator is not copied.
void put_text(std::array<std::uint8_t, kWavHeaderBytes>& h, std::size_t at, const char (&s)[5]) {
  std::memcpy(h.data() + at, s, 4);
}

std::array<std::uint8_t, kWavHeaderBytes> wav_header(const render::RenderFormat& format,
                                                     std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  auto frame = static_cast<std::uint32_t>(render::frame_bytes(format));
  put_text(h, 0, "RIFF");
  // This size leaves out the tag and the size field themselves: 44 - 8 = 36 header bytes, plus the
  // samples.
  put32(h, 4, data_bytes + 36);
  put_text(h, 8, "WAVE");
  put_text(h, 12, "fmt ");
  put32(h, 16, 16);
  put16(h, 20, format.type == render::SampleType::kFloat ? kIeeeFloat : kPcm);
  put16(h, 22, render::channels(format));
  put32(h, 24, format.rate);
  // Bytes per second: 44100 frames of 16-bit stereo, 4 bytes each, give 176400.
  put32(h, 28, format.rate * frame);
  put16(h, 32, frame);
  put16(h, 34, static_cast<std::uint32_t>(8 * render::sample_bytes(format.type)));
  put_text(h, 36, "data");
  put32(h, 40, data_bytes);
  return h;
}

class Fd {
 public:
  explicit Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Fd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes it now, to see the close fail.
  bool close() {
    bool ok = !owned_ || ::close(fd_) == 0;
    // Forgotten even when the close fails, so that the destructor does not close the same number
    // again, which might by then belong to another file.
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
  bool owned_;
};

// A write may take only part of the data, so this goes on from where it stopped. A signal's
// interruption is retried; any other error leaves errno for the caller's message.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing sets no errno, so one is supplied for os_reason to print.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string os_reason(const std::string& path, const char* what) {
  return (path == "-" ? std::string("standard output") : path) + ": " + what + ": " +
         std::strerror(errno);
}

// Why a WAV file cannot hold FRAMES of FORMAT, if it cannot.
std::optional<std::string> too_long(const std::string& path, const render::RenderFormat& format,
                                    std::uint64_t frames) {
  std::uint64_t data = frames * render::frame_bytes(format);
  // The RIFF size field holds data + 36 in 32 bits, so at most 4294967259 bytes of samples fit.
  // The sum is made in 64 bits, where it can exceed the limit and be seen to.
  if (data + 36 > std::numeric_limits<std::uint32_t>::max()) {
    return path + ": the tape is too long for a WAV file (4 GiB) in this format";
  }
  return std::nullopt;
}

std::optional<std::string> write_wav(const std::string& path, const render::Renderer& renderer) {
  const render::RenderFormat& format = renderer.format();
  // Checked before the open, since O_TRUNC would already have emptied an existing file.
  if (auto why = too_long(path, format, renderer.frames())) return why;
  std::uint64_t data = renderer.frames() * render::frame_bytes(format);
  Fd fd(path == "-" ? STDOUT_FILENO
                    : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
        path != "-");
  if (fd.get() < 0) return os_reason(path, "cannot be created");
  auto header = wav_header(format, static_cast<std::uint32_t>(data));
  if (!write_all(fd.get(), header.data(), header.size())) {
    return os_reason(path, "cannot be written");
  }
  bool written = render::render_in_windows(renderer, [&](std::span<const std::uint8_t> bytes) {
    return write_all(fd.get(), bytes.data(), bytes.size());
  });
  if (!written || !fd.close()) return os_reason(path, "cannot be written");
  return std::nullopt;
}

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

std::optional<std::string> write_sndfile(const std::string& path, Container container,
                                         const render::Renderer& renderer) {
  const render::RenderFormat& format = renderer.format();
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.rate);
  info.channels = static_cast<int>(render::channels(format));
  int major = container == Container::kFlac ? SF_FORMAT_FLAC : SF_FORMAT_AIFF;
  int minor = format.type == render::SampleType::kFloat ? SF_FORMAT_FLOAT
              : format.type == render::SampleType::kS16 ? SF_FORMAT_PCM_16
                                                        : SF_FORMAT_PCM_S8;
  info.format = major | minor;
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
  // With no handle to ask, libsndfile gives the reason of the last failed open through a null one.
  if (!file) return path + ": cannot be created: " + sf_strerror(nullptr);
  const std::size_t bytes = render::frame_bytes(format);
  const unsigned ch = render::channels(format);
  std::vector<short> shorts;
  std::vector<float> floats;
  std::string failure;
  render::render_in_windows(renderer, [&](std::span<const std::uint8_t> chunk) {
    const std::size_t frames = chunk.size() / bytes;
    const auto count = static_cast<sf_count_t>(frames);
    sf_count_t written = 0;
    if (format.type == render::SampleType::kFloat) {
      floats.resize(frames * ch);
      // Copied rather than cast, because a span of bytes promises no alignment for floats.
      std::memcpy(floats.data(), chunk.data(), chunk.size());
      written = sf_writef_float(file.get(), floats.data(), count);
    } else {
      // Whole 8- and 16-bit values as 16-bit ones: libsndfile stores them unchanged.
      shorts.resize(frames * ch);
      for (std::size_t i = 0; i < frames * ch; ++i) {
        // An unsigned 8-bit value is centred and moved to the high byte: 0 becomes -32768, 128
        // becomes 0, 255 becomes 32512. A 16-bit one is joined low byte first: 34 12 becomes
        // 0x1234.
        shorts[i] = format.type == render::SampleType::kU8
                        ? static_cast<short>((chunk[i] - 128) * 256)
                        : static_cast<short>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
      }
      written = sf_writef_short(file.get(), shorts.data(), count);
    }
    if (written != count) failure = path + ": cannot be written: " + sf_strerror(file.get());
    return failure.empty();
  });
  if (!failure.empty()) return failure;
  // Closed by hand to see a failure of the last writes; release keeps the deleter from closing it
  // a second time.
  if (sf_close(file.release()) != 0) return path + ": cannot be written";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_wav_while_made(const std::string& path,
                                                const render::RenderFormat& format,
                                                render::Tape& tape,
                                                const std::function<void(render::RunFeed&)>& make) {
  render::RunFeed feed;
  std::optional<std::string> failure;
  std::uint64_t frames = 0;
  int opened = -1;
  // The runs never move (their room is reserved): the writer reads them
  // through this pointer, as far as the feed says they are final. It opens
  // the file itself, so that emptying an existing one (milliseconds for a
  // large file) goes on while the converter runs; a failure leaves it taking
  // the runs without writing them.
  const render::Run* runs = tape.runs.data();
  std::jthread writer([&] {
    opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened < 0) failure = os_reason(path, "cannot be created");
    // Zero sizes for now: it holds the first 44 bytes so that samples land at their final offset.
    auto placeholder = wav_header(format, 0);
    if (!failure && !write_all(opened, placeholder.data(), placeholder.size())) {
      failure = os_reason(path, "cannot be written");
    }
    render::Renderer renderer({runs, 0}, format);
    std::vector<std::uint8_t> chunk(kWindowBytes);
    std::size_t seen = 0;
    for (;;) {
      render::RunFeed::State state = feed.wait_beyond(seen);
      // Until the feed is finished, the renderer stops short of the last run's first frame, since
      // that run may still grow or gain a neighbour that shapes its end.
      renderer.extend({runs, state.count}, state.finished);
      seen = state.count;
      // Render returns frames, not bytes, and 0 once it has caught up. After a failure the loop
      // still drains the renderer but writes nothing.
      while (std::size_t n = renderer.render(chunk)) {
        if (!failure && !write_all(opened, chunk.data(), n * render::frame_bytes(format))) {
          failure = os_reason(path, "cannot be written");
        }
      }
      if (state.finished) break;
    }
    frames = renderer.frames();
  });
  // However MAKE ends, the writer is let go.
  struct Finish {
    render::RunFeed& feed;
    render::Tape& tape;
    ~Finish() { feed.finish(tape.runs.size()); }
  };
  {
    // The inner scope finishes the feed before the join below; without it the join would wait for
    // a writer that is itself waiting for more runs.
    Finish finish{feed, tape};
    make(feed);
  }
  writer.join();
  // The join makes the writer's results, OPENED, FAILURE and FRAMES, readable here without a lock.
  Fd fd(opened, true);
  if (failure) return failure;
  // The length is known only now, so a tape too long is refused after its samples have been
  // written.
  if (auto why = too_long(path, format, frames)) return why;
  auto header =
      wav_header(format, static_cast<std::uint32_t>(frames * render::frame_bytes(format)));
  // Written at offset 0 over the placeholder, which needs a file that can be positioned, not a
  // pipe. A short write counts as a failure.
  if (::pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
      !fd.close()) {
    return os_reason(path, "cannot be written");
  }
  return std::nullopt;
}

std::optional<Container> container_for(std::string_view path) {
  // Compared in lower case, so TAPE.WAV counts as .wav.
  std::string p = lower(path);
  if (p == "-" || ends_with(p, ".wav")) return Container::kWav;
  if (ends_with(p, ".flac")) return Container::kFlac;
  if (ends_with(p, ".aiff") || ends_with(p, ".aif")) return Container::kAiff;
  return std::nullopt;
}

std::optional<std::string> container_refusal(Container container,
                                             const render::RenderFormat& format) {
  if (container == Container::kFlac && format.type == render::SampleType::kFloat) {
    return "FLAC holds no float samples: use --bits 8 or 16";
  }
  return std::nullopt;
}

// Does not consult container_refusal; a caller wanting its message asks first.
std::optional<std::string> write_tape(const std::string& path, Container container,
                                      const render::Renderer& renderer) {
  if (container == Container::kWav) return write_wav(path, renderer);
  return write_sndfile(path, container, renderer);
}

}  // namespace play
