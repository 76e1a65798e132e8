/*
 * Keeps every bit offered, with its position, and compares the latest sixteen at each bit offset
 * with the number and size byte of each target. A match opens a candidate, and several may
 * overlap. A candidate is judged by CRC once its last bit arrives; a failure drops only that
 * candidate.
 */
#include "scan/tape/sector_search.h"

#include <algorithm>

#include "format/crc.h"
#include "format/tape_layout.h"

namespace tapescan {

SectorSearch::SectorSearch(std::vector<SectorTarget> targets, std::size_t max_bits)
    : targets_(std::move(targets)), max_bits_(max_bits) {}

std::uint8_t SectorSearch::byte_at(std::size_t bit) const {
  unsigned v = 0;
  for (unsigned i = 0; i < 8; ++i)
    v |= (bits_[bit + i] ? 1u : 0u) << i;
  return static_cast<std::uint8_t>(v);
}

SectorFound SectorSearch::taken(const Candidate& c) const {
  SectorFound f;
  f.target = c.target;
  f.last_glitch = since_glitch_;
  std::size_t first = std::min(c.start, since_glitch_);
  // Steps in whole bytes counted back from the sector, skipping the odd bits after the glitch:
  // glitch at 2 and start at 21 give bytes at 5 and 13. A glitch inside the candidate leaves this
  // empty.
  for (std::size_t at = first + (c.start - first) % 8; at + 8 <= c.start; at += 8)
    f.before.push_back(byte_at(at));
  f.bits_before.assign(bits_.begin(), bits_.begin() + static_cast<std::ptrdiff_t>(c.start));
  for (std::size_t at = c.start; at < c.end; at += 8) {
    f.bytes.push_back(byte_at(at));
    f.byte_pos.push_back(pos_[at]);
  }
  return f;
}

std::optional<SectorFound> SectorSearch::add(bool one, SamplePos pos) {
  // Tested before the bit is stored, so bit max_bits_ + 1 can still complete a sector.
  if (gave_up()) return std::nullopt;
  bits_.push_back(one);
  pos_.push_back(pos);
  last16_ = static_cast<std::uint16_t>(last16_ >> 1 | (one ? 0x8000u : 0u));
  std::size_t n = bits_.size();
  if (n >= 16) {
    // Bits go onto tape bit 0 first: the older byte is the low one.
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      const SectorTarget& target = targets_[t];
      if (last16_ == (target.number | target.size_byte << 8)) {
        std::size_t bytes = SECTOR_LENGTH(target.size_byte) + SECTOR_FRAME;
        // The match ends at the size byte, so the sector began sixteen bits back.
        open_.push_back({t, n - 16, n - 16 + 8 * bytes});
      }
    }
  }
  for (auto c = open_.begin(); c != open_.end();) {
    if (c->end != n) {
      ++c;
      continue;
    }
    SectorFound f = taken(*c);
    if (CRC_MATCHES(f.bytes, targets_[c->target].crc_start)) return f;
    c = open_.erase(c);
  }
  return std::nullopt;
}

}  // namespace tapescan
