/*
 * Reads a RIFF WAVE header from a ByteSource, then delivers the samples as floats, block by block.
 * The WavReader constructor walks the chunks in file order, checks the format and stops at the
 * first byte of the data, where each READ carries on. Sources only move forward, so the source
 * must outlive the reader and must not be read by anyone else in between. A malformed or
 * unsupported header ends in a WavError.
 */
#include "scan/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
constexpr std::size_t FRAMES_PER_READ = 8192;

// Little-endian number of up to 4 bytes; B must reach at least to AT + BYTES. The bytes 44 AC 00
// 00 give 0xAC44, which is 44100.
std::uint32_t LE(std::span<const std::uint8_t> B, std::size_t AT, std::size_t BYTES) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < BYTES; ++i)
    v |= static_cast<std::uint32_t>(B[AT + i]) << (8 * i);
  return v;
}

// Exactly N bytes, or a WavError naming WHAT was cut short.
void READ_EXACT(ByteSource& S, std::span<std::uint8_t> DST, const char* WHAT) {
  if (S.READ(DST) != DST.size()) throw WavError(std::string("truncated WAV header: ") + WHAT);
}

// A ByteSource cannot seek, so the bytes are read and dropped in pieces: 10000 bytes go as 4096,
// 4096 and 1808.
void SKIP(ByteSource& S, std::uint64_t N, const char* WHAT) {
  std::array<std::uint8_t, 4096> scratch{};
  while (N > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(N, scratch.size()));
    READ_EXACT(S, std::span(scratch.data(), n), WHAT);
    N -= n;
  }
}

bool TAG_IS(std::span<const std::uint8_t> B, std::size_t AT, const char (&TAG)[5]) {
  return std::memcmp(B.data() + AT, TAG, 4) == 0;
}

}  // namespace

FileSource::FileSource(const std::string& PATH) : path_(PATH) {
  fd_ = ::open(PATH.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    throw WavError("cannot open " + PATH + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw WavError("cannot read " + PATH + ": it is a directory");
  size_ = static_cast<std::uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// One read may return less than asked, so only a return of 0 counts as the end of the file. This
// keeps the promise that a short result means the end, which READ_EXACT relies on.
std::size_t FileSource::READ(std::span<std::uint8_t> DST) {
  std::size_t done = 0;
  while (done < DST.size()) {
    ssize_t n = ::read(fd_, DST.data() + done, DST.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WavError("cannot read " + path_ + ": " + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t MemorySource::READ(std::span<std::uint8_t> DST) {
  // at_ never passes the end, so the subtraction cannot wrap; once everything is read, n is 0.
  std::size_t n = std::min(DST.size(), bytes_.size() - at_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, DST.begin());
  at_ += n;
  return n;
}

std::string WavFormat::DESCRIPTION() const {
  return std::to_string(BITS) + "-bit " + (ENCODING == SampleEncoding::FLOAT ? "float" : "PCM");
}

WavReader::WavReader(ByteSource& SOURCE) : source_(SOURCE) {
  std::array<std::uint8_t, 12> riff{};
  if (source_.READ(riff) != riff.size() || !TAG_IS(riff, 0, "RIFF") || !TAG_IS(riff, 8, "WAVE")) {
    throw WavError("not a WAV file (no RIFF WAVE header)");
  }
  // Bytes consumed so far, kept in step with the reads and skips below, since a ByteSource does
  // not report its position.
  std::uint64_t at = riff.size();
  bool have_format = false;
  while (true) {
    std::array<std::uint8_t, 8> chunk{};
    std::size_t got = source_.READ(chunk);
    if (got != chunk.size()) {
      throw WavError(have_format ? "no data chunk in the WAV file"
                                 : "no format chunk in the WAV file");
    }
    at += chunk.size();
    std::uint64_t size = LE(chunk, 4, 4);
    if (TAG_IS(chunk, 0, "fmt ")) {
      // The fields read below reach offset 15, hence at least 16 bytes; the upper limit bounds the
      // allocation that follows.
      if (size < 16 || size > 1024) throw WavError("bad WAV format chunk");
      std::vector<std::uint8_t> f(size);
      READ_EXACT(source_, f, "format chunk");
      // Chunks are padded to an even length and the size leaves the pad byte out: 17 bytes take up
      // 18.
      if (size % 2 != 0) SKIP(source_, 1, "format chunk");
      at += size + size % 2;
      std::uint16_t tag = static_cast<std::uint16_t>(LE(f, 0, 2));
      format_.CHANNELS = LE(f, 2, 2);
      format_.RATE = LE(f, 4, 4);
      std::uint32_t block_align = LE(f, 12, 2);
      format_.BITS = LE(f, 14, 2);
      if (tag == FORMAT_EXTENSIBLE) {
        if (size < 40) throw WavError("bad WAVE_FORMAT_EXTENSIBLE format chunk");
        format_.EXTENSIBLE = true;
        std::uint32_t valid_bits = LE(f, 18, 2);
        tag = static_cast<std::uint16_t>(LE(f, 24, 2));  // first two bytes of the sub-format GUID
        if (valid_bits != 0 && valid_bits > format_.BITS) throw WavError("bad WAV valid bits");
      }
      if (tag == FORMAT_PCM) {
        format_.ENCODING = SampleEncoding::PCM;
        if (format_.BITS != 8 && format_.BITS != 16 && format_.BITS != 24 && format_.BITS != 32) {
          throw WavError("unsupported PCM sample size: " + std::to_string(format_.BITS) + " bits");
        }
      } else if (tag == FORMAT_FLOAT) {
        format_.ENCODING = SampleEncoding::FLOAT;
        if (format_.BITS != 32) {
          throw WavError("unsupported float sample size: " + std::to_string(format_.BITS) +
                         " bits");
        }
      } else {
        throw WavError("unsupported WAV encoding (format tag " + std::to_string(tag) +
                       "): only PCM and float can be read");
      }
      if (format_.CHANNELS == 0) throw WavError("WAV file with no channels");
      if (format_.RATE < MIN_RATE || format_.RATE > MAX_RATE) {
        throw WavError("unsupported sample rate " + std::to_string(format_.RATE) + " Hz (" +
                       std::to_string(MIN_RATE) + " to " + std::to_string(MAX_RATE) + " Hz)");
      }
      // READ assumes frames without gaps between the samples: 2 channels of 16 bits must give 4
      // bytes.
      if (block_align != format_.CHANNELS * (format_.BITS / 8)) {
        throw WavError("bad WAV block alignment");
      }
      have_format = true;
    } else if (TAG_IS(chunk, 0, "data")) {
      if (!have_format) throw WavError("WAV data chunk before the format chunk");
      if (size > source_.SIZE() - std::min(at, source_.SIZE())) {
        throw WavError("WAV data chunk longer than the file (" + std::to_string(size) +
                       " bytes announced, " + std::to_string(source_.SIZE() - at) + " present)");
      }
      std::uint64_t frame_bytes = format_.CHANNELS * (format_.BITS / 8);
      // A partial frame at the end is dropped: 1001 bytes at 4 per frame give 250 frames. The
      // divisor is not zero, because the format has passed its checks by now.
      format_.FRAMES = size / frame_bytes;
      frames_left_ = format_.FRAMES;
      break;
    } else {
      if (size + size % 2 > source_.SIZE() - std::min(at, source_.SIZE()) && size > 0) {
        throw WavError("truncated WAV file: a chunk runs past its end");
      }
      SKIP(source_, size + size % 2, "chunk");
      at += size + size % 2;
    }
  }
  source_format_ = {format_.RATE, format_.CHANNELS, format_.DESCRIPTION()};
  buffer_.resize(FRAMES_PER_READ * format_.CHANNELS * (format_.BITS / 8));
}

// Returns frames, not samples, interleaved by channel in OUT. One call gives at most
// FRAMES_PER_READ frames, so a caller loops until 0, which also comes back when OUT cannot hold
// one whole frame.
std::size_t WavReader::READ(std::span<float> OUT) {
  std::size_t frame_bytes = format_.CHANNELS * (format_.BITS / 8);
  std::size_t frames =
      std::min<std::uint64_t>({OUT.size() / format_.CHANNELS, FRAMES_PER_READ, frames_left_});
  if (frames == 0) return 0;
  std::size_t got = source_.READ(std::span(buffer_.data(), frames * frame_bytes)) / frame_bytes;
  // A short read means the source has ended, so nothing is left, whatever the header announced.
  frames_left_ = got < frames ? 0 : frames_left_ - got;
  std::size_t samples = got * format_.CHANNELS;
  const std::uint8_t* p = buffer_.data();
  float* out = OUT.data();
  if (format_.ENCODING == SampleEncoding::FLOAT) {
    for (std::size_t i = 0; i < samples; ++i, p += 4) {
      float v = 0;
      std::memcpy(&v, p, 4);
      out[i] = std::isfinite(v) ? v : 0.0f;  // a NaN would poison every filter after it
    }
    return got;
  }
  // The constructor lets only 8, 16, 24 and 32 through, so the default case is 32 bits.
  switch (format_.BITS) {
    case 8:  // the common case, kept simple enough to vectorise
      // 8-bit samples are unsigned around 128: 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
      for (std::size_t i = 0; i < samples; ++i)
        out[i] = (static_cast<float>(p[i]) - 128.0f) * (1.0f / 128.0f);
      break;
    case 16:
      // The cast to int16_t restores the sign: bytes 00 80 make 0x8000, read as -32768, which
      // gives -1.0.
      for (std::size_t i = 0; i < samples; ++i, p += 2)
        out[i] =
            static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) * (1.0f / 32768.0f);
      break;
    case 24:
      for (std::size_t i = 0; i < samples; ++i, p += 3) {
        // The three bytes fill the top of the word, so the sign bit lands in bit 31 and the 32-bit
        // scale fits: bytes 00 00 80 give -1.0.
        auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] << 8 | p[1] << 16) |
                                           static_cast<std::uint32_t>(p[2]) << 24);
        out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
      }
      break;
    default:
      for (std::size_t i = 0; i < samples; ++i, p += 4) {
        auto v = static_cast<std::int32_t>(LE(std::span(p, 4), 0, 4));
        out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
      }
      break;
  }
  return got;
}
