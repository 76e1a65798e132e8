// The tape rendered in any output format: sample rate, sample type, channels,
// waveform, polarity and level. Edges keep the converter's times at every
// rate: edge N lies at the converter's sample count over SAMPLE_RATE, placed
// on the nearest output sample for the square wave and at its exact,
// fractional time for the others, so nothing drifts however long the tape.
// With the defaults the samples are the converter's own, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/converter_tape.h"

namespace render {

enum class Shape { kSquare, kSoft, kSine };
enum class SampleType { kU8, kS16, kFloat };
enum class Stereo { kMono, kBoth, kLeft, kRight, kOpposite };

inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 192000;

struct RenderFormat {
  std::uint32_t rate = 44100;
  SampleType type = SampleType::kU8;
  Shape shape = Shape::kSquare;
  bool invert = false;
  // Peak level in dBFS; none: the converter's own.
  std::optional<double> level_dbfs;
  Stereo stereo = Stereo::kMono;
};

unsigned channels(const RenderFormat& format);
std::size_t sample_bytes(SampleType type);
std::size_t frame_bytes(const RenderFormat& format);
// The peak as a fraction of full scale.
double peak(const RenderFormat& format);
// The converter's peak, in dBFS.
double converter_level_dbfs();
// Width of a soft edge, in seconds: two output samples, and no less than 40 us.
double soft_edge_seconds(std::uint32_t rate);

class Renderer {
 public:
  Renderer(std::span<const Run> runs, const RenderFormat& format);

  // Frames of the whole tape.
  std::uint64_t frames() const { return frames_; }

  // For a tape still being made: RUNS, which begin with the runs rendered
  // so far, are now known; COMPLETE when they are the whole tape. Until then
  // frames are rendered up to the first of the last run, whose end is not
  // known yet.
  void extend(std::span<const Run> runs, bool complete);
  const RenderFormat& format() const { return format_; }
  // The output frame at converter sample AT, and back.
  std::uint64_t frame_at(std::uint64_t at) const;
  std::uint64_t converter_sample_at(std::uint64_t frame) const;

  // Where the next frame comes from.
  void seek(std::uint64_t frame);
  std::uint64_t position() const { return next_; }
  // Renders frames into OUT, as many as fit whole; returns how many (0 at the end).
  std::size_t render(std::span<std::uint8_t> out);

 private:
  std::uint64_t first_frame(std::uint64_t at) const;
  std::uint64_t run_end() const;
  double time_of(std::uint64_t frame) const;
  void encode(float value, std::uint8_t* at) const;
  void fill(std::uint8_t* at, std::uint64_t frames, Level level) const;
  float soft_at(double at) const;
  float sine_at(double at) const;
  // The first frame at or after converter sample AT, and Q: how far after
  // AT it lies, in 1/rate of a converter sample.
  std::uint64_t frame_from(std::uint64_t at, std::uint64_t& q) const;
  std::uint64_t phase_of(std::uint64_t q) const;
  // Frames FROM to TO of the current run, which ends before frame PAST (END_Q
  // after its end).
  void render_soft(std::uint8_t* at, std::uint64_t from, std::uint64_t to, std::uint64_t past,
                   std::uint64_t end_q) const;
  bool meets_edges_alone(std::size_t run) const;
  void build_soft_edges();
  const std::uint8_t* soft_edge(std::uint64_t phase, Level before, Level after) const;
  std::uint8_t* render_soft_runs(std::uint8_t* at, std::uint64_t end);
  void render_soft_edges(std::uint8_t* at, std::uint64_t from, std::uint64_t to, std::uint64_t past,
                         std::uint64_t end_q) const;
  void render_sine(std::uint8_t* at, std::uint64_t from, std::uint64_t to) const;

  std::span<const Run> runs_;
  RenderFormat format_;
  std::size_t frame_bytes_;
  std::uint64_t frames_ = 0;
  std::uint64_t samples_ = 0;     // of all the runs
  std::uint64_t renderable_ = 0;  // frames that can be rendered now
  std::uint64_t next_ = 0;
  std::size_t run_ = 0;           // the run frame next_ falls in
  std::uint64_t run_start_ = 0;   // its first converter sample
  std::uint64_t run_first_ = 0;   // its first frame
  std::uint64_t start_q_ = 0;     // how far that frame lies after its start (frame_from)
  double half_edge_ = 0;          // half a soft edge, in converter samples
  double per_edge_ = 0;           // one over a whole soft edge
  std::uint32_t wide_run_ = 0;    // samples of a run that meets its edges apart
  double samples_per_frame_ = 0;  // converter samples
  float gain_ = 0;                // the peak, negative when inverted
  // A frame of each level (low, silent, high), as the output holds it.
  std::array<std::array<std::uint8_t, 8>, 3> level_frames_{};
  // Soft edges ready encoded. An edge's frames depend only on where it falls
  // between two frames (its phase: a multiple of the gcd of the two rates,
  // below SAMPLE_RATE) and on the levels either side, so where there are
  // not too many phases every edge that meets no other is copied from here:
  // for each phase and pair of levels, kMaxEdgeFrames frames before the edge
  // (the last of them next to it) and kMaxEdgeFrames after.
  static constexpr std::size_t kMaxEdgeFrames = 16;
  static constexpr int kPhaseShift = 40;  // q / phase_step_ as a product and a shift
  std::uint64_t phase_step_ = 0;
  std::uint64_t phase_inverse_ = 0;
  std::vector<std::uint8_t> edge_frames_before_;  // of each phase, how many come before
  std::vector<std::uint8_t> edge_frames_after_;   // and after
  std::vector<std::uint8_t> soft_edges_;
  // 8-bit mono: whole runs written in blocks of fixed size, which may reach
  // this far past their frames (written over next).
  static constexpr std::size_t kFastSlack = 32;
  bool fast_soft_ = false;
};

}  // namespace render
