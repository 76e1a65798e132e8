#include "render/runs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <stdexcept>
#include <utility>

#include "format/cas_header.h"
#include "format/hex.h"
#include "format/tape_layout.h"
#include "render/run_feed.h"
#include "signal/wav_stream.h"

namespace render {

namespace {

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] + 256u * bytes[at + 1];
}

Level level_of(std::uint8_t sample) {
  if (sample == POS_PEAK) return Level::kHigh;
  if (sample == NEG_PEAK) return Level::kLow;
  return Level::kSilent;
}

// Calls EDGE_AT(I) for every I from 1 below SIZE where SAMPLES[I] differs
// from the sample before it, in order. Sixteen neighbours are compared at a
// time where the processor has SSE2 (every x86-64): the edges are the bits
// of the comparison's mask, found apart from each other rather than one run
// after the other.
template <class EdgeAt>
void for_each_edge(const std::uint8_t* samples, std::size_t size, EdgeAt&& edge_at) {
  std::size_t i = 1;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i - 1));
    auto edges = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before))) & 0xFFFFu;
    for (; edges != 0; edges &= edges - 1)
      edge_at(i + static_cast<std::size_t>(std::countr_zero(edges)));
  }
#endif
  for (; i < size; ++i)
    if (samples[i] != samples[i - 1]) edge_at(i);
}

}  // namespace

std::uint32_t cas_data_size(std::span<const std::uint8_t> cas) {
  // As the converter takes it: the stored total modulo 65,536, less the header.
  auto total = static_cast<std::uint16_t>(
      CAS_TOTAL(word_at(cas, CAS_AT_BLOCKS), word_at(cas, CAS_AT_LAST_BLOCK)));
  return static_cast<std::uint16_t>(total - CAS_HEADER_SIZE);
}

std::optional<std::string> cas_refusal(std::span<const std::uint8_t> cas) {
  if (cas.empty()) return "empty, not a CAS file";
  if (cas[CAS_AT_ID] != CAS_ID) {
    return "not a CAS file: its identification byte is $" + HEX(cas[CAS_AT_ID]) + ", not $" +
           HEX(CAS_ID);
  }
  if (cas.size() < CAS_HEADER_SIZE) {
    return "its CAS header is cut short: " + std::to_string(cas.size()) + " of " +
           std::to_string(CAS_HEADER_SIZE) + " bytes";
  }
  std::uint32_t announced = cas_data_size(cas);
  std::size_t held = cas.size() - CAS_HEADER_SIZE;
  if (announced > held) {
    return "its header announces " + std::to_string(announced) + " data bytes, the file holds " +
           std::to_string(held);
  }
  if (announced > MAX_TAPE_DATA) {
    return "too large: " + std::to_string(announced) + " data bytes, at most " +
           std::to_string(MAX_TAPE_DATA) + " fit on tape";
  }
  return std::nullopt;
}

std::size_t runs_bound(std::span<const std::uint8_t> cas) {
  // Two runs a pulse, eight pulses a byte: the data, every sector's frame,
  // both block heads and the head block's longest name and fields, the lead
  // pulses; and the silences.
  const std::size_t sectors = SECTORS_FOR(cas_data_size(cas));
  const std::size_t bytes = cas_data_size(cas) + (sectors + 1) * SECTOR_FRAME + 2 * BLOCK_HEAD +
                            TEXT_MAX + HEAD_BYTES_BEYOND_NAME + 8;
  const std::size_t pulses = 8 * bytes + HEAD_PRE_PULSES + DATA_PRE_PULSES + 3 * AFTER_PULSES;
  constexpr std::size_t kSilences = 8;
  return 2 * pulses + kSilences;
}

RunCutter::RunCutter(std::vector<Run>& runs, RunFeed* feed)
    : runs_(runs), feed_(feed), current_(SILENCE) {}

void RunCutter::flush() {
  // Runs a feed's reader is rendering must never move.
  if (feed_ != nullptr && runs_.size() + batched_ > runs_.capacity()) {
    throw std::logic_error("more runs than room was reserved for");
  }
  runs_.insert(runs_.end(), batch_.begin(), batch_.begin() + static_cast<long>(batched_));
  batched_ = 0;
  if (feed_ != nullptr && !runs_.empty()) feed_->publish(runs_.size() - 1);
}

void RunCutter::push() {
  Level level = level_of(current_);
  // Runs within the samples are whole by construction; only the first may
  // join a silence RUNS ends with.
  if (std::exchange(first_, false) && level == Level::kSilent && !runs_.empty() &&
      runs_.back().level() == level && runs_.back().has_room(length_)) {
    runs_.back().lengthen(length_);
    return;
  }
  batch_[batched_++] = Run(level, length_);
  if (batched_ == batch_.size()) flush();
}

void RunCutter::cut(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  total_ += piece.size();
  const std::uint8_t* samples = piece.data();
  std::size_t last = 0;  // where the run under way started in this piece
  auto edge_at = [&](std::size_t at) {
    length_ += static_cast<std::uint32_t>(at - last);
    if (length_ > 0) push();
    current_ = samples[at];
    length_ = 0;
    last = at;
  };
  if (samples[0] != current_) edge_at(0);
  for_each_edge(samples, piece.size(), edge_at);
  length_ += static_cast<std::uint32_t>(piece.size() - last);
}

std::uint64_t RunCutter::finish() {
  if (length_ > 0) push();
  length_ = 0;
  flush();
  return total_;
}

}  // namespace render
