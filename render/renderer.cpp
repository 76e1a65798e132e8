#include "render/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "format/tape_layout.h"
#include "signal/wav_stream.h"

namespace render {

namespace {

constexpr double kMinSoftEdge = 40e-6;

float sign(Level level) {
  return static_cast<float>(static_cast<int>(level));
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// Of a soft edge at distance D (converter samples, negative before it),
// PER_WIDTH the inverse of its width: how far the step has gone, 0 to 1, a
// straight ramp centred on the edge.
double ramp(double d, double per_width) {
  return std::clamp(0.5 + d * per_width, 0.0, 1.0);
}

// To the nearest whole value, halves away from zero.
long nearest(float v) {
  return static_cast<long>(v >= 0 ? v + 0.5f : v - 0.5f);
}

void put_sample(std::uint8_t* at, SampleType type, float v) {
  switch (type) {
    case SampleType::kU8:
      *at = static_cast<std::uint8_t>(std::clamp(128L + nearest(128.0f * v), 0L, 255L));
      return;
    case SampleType::kS16: {
      long s = std::clamp(nearest(32768.0f * v), -32768L, 32767L);
      auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
      at[0] = static_cast<std::uint8_t>(u);
      at[1] = static_cast<std::uint8_t>(u >> 8);
      return;
    }
    case SampleType::kFloat:
      std::memcpy(at, &v, sizeof v);
      return;
  }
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
      frame_bytes_(render::frame_bytes(format)),
      half_edge_(soft_edge_seconds(format.rate) * SAMPLE_RATE / 2),
      per_edge_(1 / (2 * half_edge_)),
      wide_run_(static_cast<std::uint32_t>(std::ceil(2 * half_edge_))),
      samples_per_frame_(static_cast<double>(SAMPLE_RATE) / format.rate),
      gain_(static_cast<float>(format.invert ? -peak(format) : peak(format))) {
  for (const Run& r : runs)
    samples_ += r.samples();
  frames_ = frame_at(samples_);
  renderable_ = frames_;
  for (Level level : {Level::kLow, Level::kSilent, Level::kHigh})
    encode(sign(level),
           level_frames_[static_cast<std::size_t>(static_cast<int>(level) + 1)].data());
  if (format_.shape == Shape::kSoft) build_soft_edges();
  fast_soft_ = !soft_edges_.empty() && frame_bytes_ == 1;
}

namespace {

constexpr std::uint64_t kMaxPhases = 2048;
constexpr std::array<Level, 3> kLevels = {Level::kLow, Level::kSilent, Level::kHigh};

std::size_t level_index(Level level) {
  return static_cast<std::size_t>(static_cast<int>(level) + 1);
}

}  // namespace

void Renderer::build_soft_edges() {
  const std::uint64_t rate = format_.rate;
  phase_step_ = std::gcd(rate, std::uint64_t{SAMPLE_RATE});
  phase_inverse_ = ((std::uint64_t{1} << kPhaseShift) + phase_step_ - 1) / phase_step_;
  const std::uint64_t phases = SAMPLE_RATE / phase_step_;
  if (phases > kMaxPhases) return;
  const double reach = half_edge_ * static_cast<double>(rate);  // h, in units of 1/rate
  const std::size_t block = 2 * kMaxEdgeFrames * frame_bytes_;
  edge_frames_before_.assign(static_cast<std::size_t>(phases), 0);
  edge_frames_after_.assign(static_cast<std::size_t>(phases), 0);
  soft_edges_.assign(static_cast<std::size_t>(phases) * 9 * block, 0);
  for (std::uint64_t p = 0; p < phases; ++p) {
    // The frame at or after the edge lies Q / rate converter samples after it.
    const std::uint64_t q = p * phase_step_;
    std::size_t before = 0;
    while (before < kMaxEdgeFrames && static_cast<double>((before + 1) * SAMPLE_RATE - q) < reach)
      ++before;
    std::size_t after = 0;
    while (after < kMaxEdgeFrames && static_cast<double>(q + after * SAMPLE_RATE) < reach)
      ++after;
    if (before == kMaxEdgeFrames || after == kMaxEdgeFrames) {
      soft_edges_.clear();  // an edge this wide is rendered frame by frame
      return;
    }
    edge_frames_before_[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(before);
    edge_frames_after_[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(after);
    for (Level from : kLevels) {
      for (Level to : kLevels) {
        std::uint8_t* out =
            soft_edges_.data() + (p * 9 + level_index(from) * 3 + level_index(to)) * block;
        const float a = sign(from);
        const float b = sign(to);
        for (std::size_t j = 1; j <= before; ++j) {
          double d = (static_cast<double>(q) - static_cast<double>(j * SAMPLE_RATE)) /
                     static_cast<double>(rate);
          encode(a + (b - a) * static_cast<float>(ramp(d, per_edge_)),
                 out + (kMaxEdgeFrames - j) * frame_bytes_);
        }
        for (std::size_t i = 0; i < after; ++i) {
          double d = static_cast<double>(q + i * SAMPLE_RATE) / static_cast<double>(rate);
          encode(a + (b - a) * static_cast<float>(ramp(d, per_edge_)),
                 out + (kMaxEdgeFrames + i) * frame_bytes_);
        }
      }
    }
  }
}

const std::uint8_t* Renderer::soft_edge(std::uint64_t phase, Level before, Level after) const {
  const std::size_t block = 2 * kMaxEdgeFrames * frame_bytes_;
  return soft_edges_.data() + (phase * 9 + level_index(before) * 3 + level_index(after)) * block +
         kMaxEdgeFrames * frame_bytes_;  // the first frame at or after the edge
}

// A run at least a soft edge wide between two others as wide: each of its
// frames sees one edge at most.
bool Renderer::meets_edges_alone(std::size_t run) const {
  auto wide = [&](std::size_t r) { return runs_[r].samples() >= wide_run_; };
  return run > 0 && run + 1 < runs_.size() && wide(run - 1) && wide(run) && wide(run + 1);
}

// Frames FROM to TO of the current run from the encoded edges: those after
// its start edge, its level, those before its end edge.
void Renderer::render_soft_edges(std::uint8_t* at, std::uint64_t from, std::uint64_t to,
                                 std::uint64_t past, std::uint64_t end_q) const {
  const std::uint64_t first = run_first_;
  const std::uint64_t start_phase = phase_of(start_q_);
  const std::uint64_t end_phase = phase_of(end_q);
  const std::uint64_t head_end = first + edge_frames_after_[static_cast<std::size_t>(start_phase)];
  const std::uint64_t tail_from = past - edge_frames_before_[static_cast<std::size_t>(end_phase)];
  const Level level = runs_[run_].level();
  std::uint64_t f = from;
  if (f < head_end) {
    std::uint64_t n = std::min(to, head_end) - f;
    const std::uint8_t* edge = soft_edge(start_phase, runs_[run_ - 1].level(), level);
    std::memcpy(at, edge + (f - first) * frame_bytes_, static_cast<std::size_t>(n) * frame_bytes_);
    at += n * frame_bytes_;
    f += n;
  }
  if (f < to && f < tail_from) {
    std::uint64_t n = std::min(to, tail_from) - f;
    fill(at, n, level);
    at += n * frame_bytes_;
    f += n;
  }
  if (f < to) {
    const std::uint8_t* edge = soft_edge(end_phase, level, runs_[run_ + 1].level());
    // Frame PAST - 1 is the last before the edge, just before EDGE.
    std::memcpy(at, edge - (past - f) * frame_bytes_,
                static_cast<std::size_t>(to - f) * frame_bytes_);
  }
}

void Renderer::extend(std::span<const Run> runs, bool complete) {
  for (std::size_t i = runs_.size(); i < runs.size(); ++i)
    samples_ += runs[i].samples();
  runs_ = runs;
  frames_ = frame_at(samples_);
  renderable_ = frames_;
  if (!complete) {
    const std::uint64_t last_start = runs.empty() ? 0 : samples_ - runs.back().samples();
    renderable_ = std::min(frames_, first_frame(last_start));
  }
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
  // The first run that ends after it, counted from here or, going back,
  // from the tape's start: no table of starts is kept for a seek.
  if (next_ < run_first_) {
    run_ = 0;
    run_start_ = 0;
  }
  // Run ends compared by products alone, no division for each run: the
  // first frame of the run after converter sample E is past frame F when
  // 2ER + F' >= 2F'(F + 1) (square, the nearest frame, F' = SAMPLE_RATE) or
  // ER > FF' (the others, the first frame at or after E).
  const std::uint64_t rate = format_.rate;
  const bool square = format_.shape == Shape::kSquare;
  const std::uint64_t square_limit = 2 * std::uint64_t{SAMPLE_RATE} * (next_ + 1);
  const std::uint64_t limit = next_ * SAMPLE_RATE;
  auto ends_after = [&](std::uint64_t e) {
    return square ? 2 * e * rate + SAMPLE_RATE >= square_limit : e * rate > limit;
  };
  while (run_ < runs_.size() && !ends_after(run_end())) {
    run_start_ += runs_[run_].samples();
    ++run_;
  }
  run_first_ =
      format_.shape == Shape::kSquare ? frame_at(run_start_) : frame_from(run_start_, start_q_);
}

std::uint64_t Renderer::frame_from(std::uint64_t at, std::uint64_t& q) const {
  const std::uint64_t scaled = at * format_.rate;
  const std::uint64_t below = scaled / SAMPLE_RATE;
  const std::uint64_t rest = scaled % SAMPLE_RATE;
  q = rest == 0 ? 0 : SAMPLE_RATE - rest;
  return rest == 0 ? below : below + 1;
}

std::uint64_t Renderer::phase_of(std::uint64_t q) const {
  return (q * phase_inverse_) >> kPhaseShift;
}

std::uint64_t Renderer::run_end() const {
  return run_start_ + runs_[run_].samples();
}

std::uint64_t Renderer::first_frame(std::uint64_t at) const {
  // Square: run I covers the frames from its start's nearest frame to its
  // end's, so every edge is on the frame nearest its time. The others: the
  // frames whose time falls within the run.
  if (format_.shape == Shape::kSquare) return frame_at(at);
  return ceil_div(at * format_.rate, SAMPLE_RATE);
}

void Renderer::encode(float value, std::uint8_t* at) const {
  const float v = gain_ * value;
  const std::size_t size = sample_bytes(format_.type);
  switch (format_.stereo) {
    case Stereo::kMono:
      put_sample(at, format_.type, v);
      return;
    case Stereo::kBoth:
      put_sample(at, format_.type, v);
      put_sample(at + size, format_.type, v);
      return;
    case Stereo::kLeft:
      put_sample(at, format_.type, v);
      put_sample(at + size, format_.type, 0);
      return;
    case Stereo::kRight:
      put_sample(at, format_.type, 0);
      put_sample(at + size, format_.type, v);
      return;
    case Stereo::kOpposite:
      put_sample(at, format_.type, v);
      put_sample(at + size, format_.type, -v);
      return;
  }
}

void Renderer::fill(std::uint8_t* at, std::uint64_t frames, Level level) const {
  const auto& frame = level_frames_[static_cast<std::size_t>(static_cast<int>(level) + 1)];
  if (frame_bytes_ == 1) {
    std::memset(at, frame[0], static_cast<std::size_t>(frames));
    return;
  }
  for (std::uint64_t i = 0; i < frames; ++i, at += frame_bytes_)
    std::memcpy(at, frame.data(), frame_bytes_);
}

double Renderer::time_of(std::uint64_t frame) const {
  return static_cast<double>(frame) * samples_per_frame_;
}

// Soft: the run's level, with the part of every edge within half a soft
// edge either side that is still to come, or not yet complete, added.
float Renderer::soft_at(double at) const {
  double v = sign(runs_[run_].level());
  const double h = half_edge_;
  double edge = static_cast<double>(run_start_);
  for (std::size_t j = run_; j > 0 && at - edge < h; --j) {
    double step = sign(runs_[j].level()) - sign(runs_[j - 1].level());
    v -= step * (1 - ramp(at - edge, per_edge_));
    edge -= runs_[j - 1].samples();
  }
  edge = static_cast<double>(run_end());
  for (std::size_t j = run_ + 1; j < runs_.size() && edge - at < h; ++j) {
    double step = sign(runs_[j].level()) - sign(runs_[j - 1].level());
    v += step * ramp(at - edge, per_edge_);
    edge += runs_[j].samples();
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
  const double start = static_cast<double>(run_start_);
  const double end = static_cast<double>(run_end());
  const float level = sign(runs_[run_].level());
  if (level == 0) return 0;
  const double sample = static_cast<double>(SAMPLE_RATE) / format_.rate;
  const bool near_start = at - start <= end - at;
  const std::size_t edge = near_start ? run_ : run_ + 1;
  const double distance = at - (near_start ? start : end);
  if (std::abs(distance) < sample && edge > 0 && edge < runs_.size() &&
      runs_[edge - 1].level() != Level::kSilent && runs_[edge].level() != Level::kSilent) {
    double before = static_cast<double>(runs_[edge - 1].samples());
    double after = static_cast<double>(runs_[edge].samples());
    double slope = std::min(std::numbers::pi * (1 / before + 1 / after) / 2, 1 / sample);
    return static_cast<float>(sign(runs_[edge].level()) * slope * distance);
  }
  return static_cast<float>(level * std::sin(std::numbers::pi * (at - start) / (end - start)));
}

// Frames FROM to TO of the current run, which hold its level but within
// half a soft edge of either end.
void Renderer::render_soft(std::uint8_t* at, std::uint64_t from, std::uint64_t to,
                           std::uint64_t past, std::uint64_t end_q) const {
  if (!soft_edges_.empty() && meets_edges_alone(run_)) {
    render_soft_edges(at, from, to, past, end_q);
    return;
  }
  const double start = static_cast<double>(run_start_);
  const double end = static_cast<double>(run_end());
  const double per_sample = 1 / samples_per_frame_;
  auto steady_from = static_cast<std::uint64_t>(std::ceil((start + half_edge_) * per_sample));
  auto steady_to =
      static_cast<std::uint64_t>(std::max(0.0, std::floor((end - half_edge_) * per_sample) + 1));
  steady_from = std::clamp(steady_from, from, to);
  steady_to = std::clamp(steady_to, steady_from, to);
  // Where this run and the one before (after) are each longer than a soft
  // edge, the frames near its start (end) see that one edge alone.
  const float level = sign(runs_[run_].level());
  const bool wide = static_cast<double>(runs_[run_].samples()) >= 2 * half_edge_;
  const bool alone_first =
      wide && run_ > 0 && static_cast<double>(runs_[run_ - 1].samples()) >= 2 * half_edge_;
  const bool alone_last = wide && run_ + 1 < runs_.size() &&
                          static_cast<double>(runs_[run_ + 1].samples()) >= 2 * half_edge_;
  for (std::uint64_t f = from; f < steady_from; ++f, at += frame_bytes_) {
    double t = time_of(f);
    if (alone_first) {
      float before = sign(runs_[run_ - 1].level());
      encode(before + (level - before) * static_cast<float>(ramp(t - start, per_edge_)), at);
    } else {
      encode(soft_at(t), at);
    }
  }
  fill(at, steady_to - steady_from, runs_[run_].level());
  at += (steady_to - steady_from) * frame_bytes_;
  for (std::uint64_t f = steady_to; f < to; ++f, at += frame_bytes_) {
    double t = time_of(f);
    if (alone_last) {
      float after = sign(runs_[run_ + 1].level());
      encode(level + (after - level) * static_cast<float>(ramp(t - end, per_edge_)), at);
    } else {
      encode(soft_at(t), at);
    }
  }
}

// The half sine of the current run, its samples by rotation from the first
// (no sine computed for each), the frames near an edge by sine_at.
void Renderer::render_sine(std::uint8_t* at, std::uint64_t from, std::uint64_t to) const {
  const Level level = runs_[run_].level();
  if (level == Level::kSilent) {
    fill(at, to - from, level);
    return;
  }
  const double start = static_cast<double>(run_start_);
  const double end = static_cast<double>(run_end());
  const double sample = static_cast<double>(SAMPLE_RATE) / format_.rate;
  const double step = std::numbers::pi * sample / (end - start);
  const double first = std::numbers::pi * (time_of(from) - start) / (end - start);
  double s = std::sin(first);
  double c = std::cos(first);
  const double ds = std::sin(step);
  const double dc = std::cos(step);
  for (std::uint64_t f = from; f < to; ++f, at += frame_bytes_) {
    double t = time_of(f);
    if (t - start < sample || end - t < sample) {
      encode(sine_at(t), at);
    } else {
      encode(static_cast<float>(sign(level) * s), at);
    }
    double next_s = s * dc + c * ds;
    c = c * dc - s * ds;
    s = next_s;
  }
}

// Whole runs of 8-bit mono soft edges, each from the start of its first
// frame, as long as each meets its edges apart and there is room: the
// frames after its start edge, its level, the frames before its end edge,
// each stored as one block of fixed size and written over by the next.
// Leaves the rest to the frame-exact way.
std::uint8_t* Renderer::render_soft_runs(std::uint8_t* at, std::uint64_t end) {
  while (run_ + 1 < runs_.size() && next_ == run_first_ && meets_edges_alone(run_)) {
    std::uint64_t end_q = 0;
    const std::uint64_t past = frame_from(run_end(), end_q);
    if (end - next_ < past - next_ + kFastSlack) break;
    const Level level = runs_[run_].level();
    const std::uint64_t start_phase = phase_of(start_q_);
    const std::uint64_t end_phase = phase_of(end_q);
    const std::size_t head = edge_frames_after_[static_cast<std::size_t>(start_phase)];
    const std::size_t tail = edge_frames_before_[static_cast<std::size_t>(end_phase)];
    const std::size_t steady = static_cast<std::size_t>(past - next_) - head - tail;
    std::memcpy(at, soft_edge(start_phase, runs_[run_ - 1].level(), level), kMaxEdgeFrames);
    at += head;
    const std::uint8_t byte =
        level_frames_[static_cast<std::size_t>(static_cast<int>(level) + 1)][0];
    if (steady <= kFastSlack) {
      std::memset(at, byte, kFastSlack);
    } else {
      std::memset(at, byte, steady);
    }
    at += steady;
    std::memcpy(at, soft_edge(end_phase, level, runs_[run_ + 1].level()) - tail, kMaxEdgeFrames);
    at += tail;
    next_ = past;
    run_start_ += runs_[run_].samples();
    ++run_;
    run_first_ = past;
    start_q_ = end_q;
  }
  return at;
}

std::size_t Renderer::render(std::span<std::uint8_t> out) {
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(
      out.size() / frame_bytes_, renderable_ > next_ ? renderable_ - next_ : 0));
  std::uint8_t* at = out.data();
  const std::uint64_t end = next_ + count;
  while (next_ < end) {
    if (fast_soft_) {
      at = render_soft_runs(at, end);
      if (next_ >= end) break;
    }
    if (run_ >= runs_.size()) {
      // Past the last run's frames (the nearest frame of the tape's end may
      // lie after them): silence.
      fill(at, end - next_, Level::kSilent);
      at += (end - next_) * frame_bytes_;
      next_ = end;
      break;
    }
    std::uint64_t end_q = 0;
    const std::uint64_t last =
        format_.shape == Shape::kSquare ? frame_at(run_end()) : frame_from(run_end(), end_q);
    std::uint64_t to = std::min(end, last);
    if (to > next_) {
      switch (format_.shape) {
        case Shape::kSquare:
          fill(at, to - next_, runs_[run_].level());
          break;
        case Shape::kSoft:
          render_soft(at, next_, to, last, end_q);
          break;
        case Shape::kSine:
          render_sine(at, next_, to);
          break;
      }
      at += (to - next_) * frame_bytes_;
      next_ = to;
    }
    if (next_ >= last) {
      run_start_ += runs_[run_].samples();
      ++run_;
      run_first_ = last;
      start_q_ = end_q;
    }
  }
  return count;
}

}  // namespace render
