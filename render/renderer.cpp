#include "render/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "format/tape_layout.h"
#include "signal/wav_stream.h"

namespace render {

namespace {

constexpr double kMinSoftEdge = 40e-6;

float sign(Level level) {
  return static_cast<float>(static_cast<int>(level));
}

std::uint8_t to_u8(float v) {
  long s = 128 + std::lround(128.0f * v);
  return static_cast<std::uint8_t>(std::clamp(s, 0L, 255L));
}

void put_s16(std::uint8_t* at, float v) {
  long s = std::clamp(std::lround(32768.0f * v), -32768L, 32767L);
  auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
  at[0] = static_cast<std::uint8_t>(u);
  at[1] = static_cast<std::uint8_t>(u >> 8);
}

void put_float(std::uint8_t* at, float v) {
  std::memcpy(at, &v, sizeof v);
}

void put(std::uint8_t* at, SampleType type, float v) {
  switch (type) {
    case SampleType::kU8:
      *at = to_u8(v);
      return;
    case SampleType::kS16:
      put_s16(at, v);
      return;
    case SampleType::kFloat:
      put_float(at, v);
      return;
  }
}

// Of a soft edge at distance D (converter samples, negative before it) with
// half width H: how far the step has gone, 0 to 1, a straight ramp centred
// on the edge.
double ramp(double d, double h) {
  return std::clamp(0.5 + d / (2 * h), 0.0, 1.0);
}

}  // namespace

unsigned channels(const RenderFormat& format) {
  return format.stereo == Stereo::kMono ? 1 : 2;
}

std::size_t sample_bytes(SampleType type) {
  switch (type) {
    case SampleType::kU8:
      return 1;
    case SampleType::kS16:
      return 2;
    case SampleType::kFloat:
      return 4;
  }
  return 1;
}

std::size_t frame_bytes(const RenderFormat& format) {
  return channels(format) * sample_bytes(format.type);
}

double converter_level_dbfs() {
  return 20 * std::log10(static_cast<double>(POS_PEAK - SILENCE) / 128.0);
}

double peak(const RenderFormat& format) {
  if (!format.level_dbfs) return static_cast<double>(POS_PEAK - SILENCE) / 128.0;
  return std::min(1.0, std::pow(10.0, *format.level_dbfs / 20));
}

double soft_edge_seconds(std::uint32_t rate) {
  return std::max(2.0 / rate, kMinSoftEdge);
}

Renderer::Renderer(std::span<const Run> runs, const RenderFormat& format)
    : runs_(runs),
      format_(format),
      half_edge_(soft_edge_seconds(format.rate) * SAMPLE_RATE / 2),
      peak_(static_cast<float>(peak(format))) {
  starts_.reserve(runs.size() + 1);
  std::uint64_t at = 0;
  for (const Run& r : runs) {
    starts_.push_back(at);
    at += r.samples;
  }
  starts_.push_back(at);
  frames_ = frame_at(at);
}

std::uint64_t Renderer::frame_at(std::uint64_t at) const {
  // The nearest frame; a tie goes to the later one, always.
  return (2 * at * format_.rate + SAMPLE_RATE) / (2 * std::uint64_t{SAMPLE_RATE});
}

std::uint64_t Renderer::converter_sample_at(std::uint64_t frame) const {
  return (2 * frame * SAMPLE_RATE + format_.rate) / (2 * std::uint64_t{format_.rate});
}

void Renderer::seek(std::uint64_t frame) {
  next_ = std::min(frame, frames_);
  run_ = 0;
}

// The run holding converter time AT, searched from the last one: frames
// come in order but for a seek.
void Renderer::find_run(double at) {
  if (run_ >= runs_.size() || static_cast<double>(starts_[run_]) > at) {
    auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, at,
                                  [](double t, std::uint64_t s) { return t < static_cast<double>(s); });
    run_ = after == starts_.begin() ? 0 : static_cast<std::size_t>(after - starts_.begin()) - 1;
  }
  while (run_ + 1 < runs_.size() && static_cast<double>(starts_[run_ + 1]) <= at)
    ++run_;
}

float Renderer::value_at(std::uint64_t frame) {
  if (runs_.empty()) return 0;
  if (format_.shape == Shape::kSquare) {
    // Square: run I covers the frames from its start's nearest frame to its
    // end's, so every edge is on the frame nearest its time.
    while (run_ + 1 < runs_.size() && frame_at(starts_[run_ + 1]) <= frame)
      ++run_;
    while (run_ > 0 && frame_at(starts_[run_]) > frame)
      --run_;
    return sign(runs_[run_].level);
  }
  double at = static_cast<double>(frame) * SAMPLE_RATE / format_.rate;
  find_run(at);
  const double start = static_cast<double>(starts_[run_]);
  const double end = static_cast<double>(starts_[run_ + 1]);
  if (format_.shape == Shape::kSine) return sine_at(at);
  // Soft: the run's level, with the part of every edge within half a soft
  // edge either side that is still to come, or not yet complete, added.
  double v = sign(runs_[run_].level);
  const double h = half_edge_;
  if (at - start >= h && end - at >= h) return static_cast<float>(v);
  for (std::size_t j = run_; j > 0 && at - static_cast<double>(starts_[j]) < h; --j) {
    double step = sign(runs_[j].level) - sign(runs_[j - 1].level);
    v -= step * (1 - ramp(at - static_cast<double>(starts_[j]), h));
  }
  for (std::size_t j = run_ + 1; j < runs_.size() && static_cast<double>(starts_[j]) - at < h;
       ++j) {
    double step = sign(runs_[j].level) - sign(runs_[j - 1].level);
    v += step * ramp(at - static_cast<double>(starts_[j]), h);
  }
  return static_cast<float>(v);
}

// Each half period a half sine from one edge to the next. Within one output
// sample of an edge between a high and a low half, the two half sines (whose
// slopes differ as their lengths do) give way to one straight line through
// the edge: the samples either side then cross zero exactly at the edge's
// time, wherever it falls between them. The line is no steeper than one
// full swing per sample, so it never overshoots the peak.
float Renderer::sine_at(double at) const {
  const double start = static_cast<double>(starts_[run_]);
  const double end = static_cast<double>(starts_[run_ + 1]);
  const float level = sign(runs_[run_].level);
  if (level == 0) return 0;
  const double sample = static_cast<double>(SAMPLE_RATE) / format_.rate;
  const bool near_start = at - start <= end - at;
  const std::size_t edge = near_start ? run_ : run_ + 1;
  const double distance = at - static_cast<double>(starts_[edge]);
  if (std::abs(distance) < sample && edge > 0 && edge < runs_.size() &&
      runs_[edge - 1].level != Level::kSilent && runs_[edge].level != Level::kSilent) {
    double before = static_cast<double>(runs_[edge - 1].samples);
    double after = static_cast<double>(runs_[edge].samples);
    double slope = std::min(std::numbers::pi * (1 / before + 1 / after) / 2, 1 / sample);
    return static_cast<float>(sign(runs_[edge].level) * slope * distance);
  }
  return static_cast<float>(level * std::sin(std::numbers::pi * (at - start) / (end - start)));
}

std::size_t Renderer::render(std::span<std::uint8_t> out) {
  const std::size_t bytes = frame_bytes(format_);
  const std::size_t size = sample_bytes(format_.type);
  std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>(out.size() / bytes, frames_ - next_));
  const float gain = format_.invert ? -peak_ : peak_;
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < count; ++i, at += bytes) {
    float v = gain * value_at(next_ + i);
    switch (format_.stereo) {
      case Stereo::kMono:
        put(at, format_.type, v);
        break;
      case Stereo::kBoth:
        put(at, format_.type, v);
        put(at + size, format_.type, v);
        break;
      case Stereo::kLeft:
        put(at, format_.type, v);
        put(at + size, format_.type, 0);
        break;
      case Stereo::kRight:
        put(at, format_.type, 0);
        put(at + size, format_.type, v);
        break;
      case Stereo::kOpposite:
        put(at, format_.type, v);
        put(at + size, format_.type, -v);
        break;
    }
  }
  next_ += count;
  return count;
}

}  // namespace render
