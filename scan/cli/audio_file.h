// Recordings read through libsndfile: every container and encoding it knows
// (WAV, WAVE_FORMAT_EXTENSIBLE, RF64, W64, AIFF, FLAC, Ogg Vorbis and Opus,
// MP3, ...), from a file, from standard input or a pipe, or from bytes in
// memory. A pipe carrying a container that libsndfile reads as a stream (RIFF,
// RF64, W64, AIFF, AU) is streamed; any other, and any codec (ADPCM, G721,
// GSM 6.10), is first spooled to an unlinked temporary file, since libsndfile
// has to seek in it, or reads it from a pipe wrongly. Only a fixed buffer is
// held, whatever the length of the recording or its channel count, and rates
// the scanner has no use for are refused.
//
// Where libsndfile reads a container wrongly, its header is read here and
// the samples read raw from their offset: a WAVE or AU stream (libsndfile
// loses RF64's first frames from a pipe), and a RIFF file whose sizes a
// streaming writer never filled in (libsndfile would stop at the 4 GiB its
// 32-bit size reaches); such a stream is read to its end, however long. A
// data chunk's size left at 0 is shown to libsndfile as $FFFFFFFF, which it
// reads to the end. What the header announced is kept, so the report can say
// that a recording ends before its header says. A stream whose pipe
// libsndfile reads itself is fed by a thread of its own; where none can be
// started, it is spooled first.
//
// Kept apart from tapescan_core: the browser page feeds the same scanner
// from the browser's own decoder, without libsndfile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scan/source/sample_source.h"

namespace tapescan {

class AudioFile : public SampleSource {
 public:
  // The file at PATH, "-" for standard input. Throws ScanError, naming the
  // reason, when it cannot be opened or libsndfile cannot read it. A pipe is
  // read as its bytes come, and ends early once stop_fd (when given) can be
  // read, even while its header comes: what had come by then is still read.
  static std::unique_ptr<AudioFile> open(const std::string& path, int stop_fd = -1);
  // Container bytes already in memory (tests, fuzzing); BYTES must outlive it.
  static std::unique_ptr<AudioFile> from_memory(std::span<const std::uint8_t> bytes);

  struct Input;  // where libsndfile's bytes come from
  explicit AudioFile(std::unique_ptr<Input> in);
  ~AudioFile() override;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const SourceFormat& format() const override { return format_; }
  std::size_t read(std::span<float> out) override;
  HeaderCheck header_check() const override;
  // A regular file or bytes in memory, not a pipe.
  bool rereadable() const override;
  bool rewind() override;
  // Of a file whose samples are stored as they are (not MP3, Vorbis, Opus).
  std::uint64_t frames() const override { return frames_; }
  std::unique_ptr<SampleSource> reader_at(std::uint64_t frame) const override;

 private:
  void scale(std::span<const std::uint8_t> raw, std::span<float> out) const;
  // Read once, as it comes: a pipe.
  bool streamed() const;
  // Bytes of a stream that have come and not been read.
  std::uint64_t ready() const;
  std::unique_ptr<Input> in_;
  SourceFormat format_;
  // 8- and 16-bit PCM is read raw and scaled here, cheaper than libsndfile's
  // conversion to float: the bytes of a sample, 0 for any other encoding.
  enum class Raw { kNone, kU8, kS8, kS16Le, kS16Be };
  Raw raw_ = Raw::kNone;
  std::vector<std::uint8_t> raw_bytes_;
  bool float_samples_ = false;     // may hold NaN or infinity
  std::uint64_t frame_bytes_ = 0;  // of fixed-width encodings, else 0
  std::uint64_t announced_ = 0;    // frames the header announces, 0: not known
  bool sizes_unset_ = false;       // sizes left as a streaming writer leaves them
  std::uint64_t frames_ = 0;       // libsndfile's count, 0 where it has none
  std::uint64_t frames_read_ = 0;  // from the first frame
  bool ended_ = false;
  std::string read_error_;
};

}  // namespace tapescan
