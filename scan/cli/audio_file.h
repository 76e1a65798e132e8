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

class AudioFile : public SampleSource {
 public:
  // The file at PATH, "-" for standard input. Throws ScanError, naming the
  // reason, when it cannot be opened or libsndfile cannot read it. A pipe is
  // read as its bytes come, and ends early once STOP_FD (when given) can be
  // read, even while its header comes: what had come by then is still read.
  static std::unique_ptr<AudioFile> OPEN(const std::string& PATH, int STOP_FD = -1);
  // Container bytes already in memory (tests, fuzzing); BYTES must outlive it.
  static std::unique_ptr<AudioFile> FROM_MEMORY(std::span<const std::uint8_t> BYTES);

  struct Input;  // where libsndfile's bytes come from
  explicit AudioFile(std::unique_ptr<Input> IN);
  ~AudioFile() override;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const SourceFormat& FORMAT() const override { return format_; }
  std::size_t READ(std::span<float> OUT) override;
  HeaderCheck HEADER_CHECK() const override;
  // A regular file or bytes in memory, not a pipe.
  bool REREADABLE() const override;
  bool REWIND() override;
  // Of a file whose samples are stored as they are (not MP3, Vorbis, Opus).
  std::uint64_t FRAMES() const override { return frames_; }
  std::unique_ptr<SampleSource> READER_AT(std::uint64_t FRAME) const override;

 private:
  void SCALE(std::span<const std::uint8_t> RAW, std::span<float> OUT) const;
  // Read once, as it comes: a pipe.
  bool STREAMED() const;
  // Bytes of a stream that have come and not been read.
  std::uint64_t READY() const;
  std::unique_ptr<Input> in_;
  SourceFormat format_;
  // 8- and 16-bit PCM is read raw and scaled here, cheaper than libsndfile's
  // conversion to float: the bytes of a sample, 0 for any other encoding.
  enum class Raw { NONE, U8, S8, S16_LE, S16_BE };
  Raw raw_ = Raw::NONE;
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
