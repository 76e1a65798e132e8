#include "scan/tape/echoes.h"

#include <algorithm>
#include <cmath>

#include "scan/tape/tape_parser.h"

namespace tapescan {

namespace {

SamplePos reach(const BlockStart& s) {
  return static_cast<SamplePos>(kEchoReachSeconds * s.rate);
}

// Of the bytes both read, no more than a quarter differ: an echo read 40 dB
// down has a byte wrong here and there, another block's bytes differ
// nearly everywhere past the few fields blocks share.
bool agree(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) ++differing;
  return 4 * differing <= n;
}

}  // namespace

bool well_below(const TapeBlock& quiet, const TapeBlock& loud) {
  return quiet.start.level * std::pow(10.0, kEchoBelowDb / 20) <= loud.start.level;
}

std::optional<Echo> echo_of(const TapeBlock& copy, const TapeBlock& original) {
  if (std::abs(copy.start.sync - original.start.sync) > reach(original.start)) return std::nullopt;
  if (original.kind == BlockKind::kUnknown) return std::nullopt;
  if (copy.kind != BlockKind::kUnknown && copy.kind != original.kind) return std::nullopt;
  if (!well_below(copy, original)) return std::nullopt;
  // A block whose start was not read has no bytes that mean anything: its
  // level and its place alone tell.
  if (copy.kind != BlockKind::kUnknown && !agree(copy.bytes, original.bytes)) return std::nullopt;
  // A lead-in read as quiet as silence is 0: counted as far down as the
  // level's float can say.
  const double db = 20 * std::log10(original.start.level / std::max(copy.start.level, 1e-30f));
  return Echo{original.kind, copy.start.lead_start, original.start.lead_start, db};
}

void EchoWatch::heard(const TapeBlock& b) {
  std::erase_if(recent_,
                [&](const TapeBlock& h) { return b.start.sync - h.start.sync > reach(b.start); });
  TapeBlock& kept = recent_.emplace_back();
  kept.kind = b.kind;
  kept.start = b.start;
  kept.bytes = b.bytes;
}

std::optional<Echo> EchoWatch::echo_of(const TapeBlock& b) const {
  for (auto h = recent_.rbegin(); h != recent_.rend(); ++h) {
    if (b.start.sync - h->start.sync > reach(b.start)) break;
    if (const auto echo = tapescan::echo_of(b, *h)) return echo;
  }
  return std::nullopt;
}

}  // namespace tapescan
