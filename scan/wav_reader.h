// A streaming reader of RIFF WAVE files: PCM of 8 to 32 bits, 32-bit float,
// WAVE_FORMAT_EXTENSIBLE, any number of channels. Only a fixed buffer is held,
// whatever the length of the recording.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan/sample_source.h"

// A malformed or unsupported file.
using WavError = InputError;

// Where the bytes come from: a file, or memory already holding them.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to DST.size() bytes; fewer only at the end.
  virtual std::size_t READ(std::span<std::uint8_t> DST) = 0;
  // Total length in bytes.
  virtual std::uint64_t SIZE() const = 0;
};

class FileSource : public ByteSource {
 public:
  // Throws WavError when the file cannot be opened.
  explicit FileSource(const std::string& PATH);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t READ(std::span<std::uint8_t> DST) override;
  std::uint64_t SIZE() const override { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> BYTES) : bytes_(BYTES) {}
  std::size_t READ(std::span<std::uint8_t> DST) override;
  std::uint64_t SIZE() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

enum class SampleEncoding { PCM, FLOAT };

struct WavFormat {
  SampleEncoding ENCODING = SampleEncoding::PCM;
  unsigned CHANNELS = 0;
  std::uint32_t RATE = 0;
  unsigned BITS = 0;
  bool EXTENSIBLE = false;
  std::uint64_t FRAMES = 0;  // sample frames in the data chunk
  // "8-bit PCM", "32-bit float", ...
  std::string DESCRIPTION() const;
};

inline constexpr std::uint32_t MIN_RATE = 8000;
inline constexpr std::uint32_t MAX_RATE = 192000;

class WavReader : public SampleSource {
 public:
  // Reads the header up to the data chunk. Throws WavError for anything but
  // a well-formed, supported file.
  explicit WavReader(ByteSource& SOURCE);
  const SourceFormat& FORMAT() const override { return source_format_; }
  const WavFormat& WAV_FORMAT() const { return format_; }
  std::size_t READ(std::span<float> OUT) override;

 private:
  ByteSource& source_;
  WavFormat format_;
  SourceFormat source_format_;
  std::uint64_t frames_left_ = 0;
  std::vector<std::uint8_t> buffer_;
};
