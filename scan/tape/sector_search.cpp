#include "scan/tape/sector_search.h"

#include <algorithm>

#include "format/crc.h"
#include "format/tape_layout.h"

SectorSearch::SectorSearch(std::vector<SectorTarget> TARGETS, std::size_t MAX_BITS)
    : targets_(std::move(TARGETS)), max_bits_(MAX_BITS) {}

std::uint8_t SectorSearch::BYTE_AT(std::size_t BIT) const {
  unsigned v = 0;
  for (unsigned i = 0; i < 8; ++i)
    v |= (bits_[BIT + i] ? 1u : 0u) << i;
  return static_cast<std::uint8_t>(v);
}

SectorFound SectorSearch::TAKEN(const Candidate& C) const {
  SectorFound f;
  f.TARGET = C.TARGET;
  f.LAST_GLITCH = since_glitch_;
  std::size_t first = std::min(C.START, since_glitch_);
  for (std::size_t at = first + (C.START - first) % 8; at + 8 <= C.START; at += 8)
    f.BEFORE.push_back(BYTE_AT(at));
  f.BITS_BEFORE.assign(bits_.begin(), bits_.begin() + static_cast<std::ptrdiff_t>(C.START));
  for (std::size_t at = C.START; at < C.END; at += 8) {
    f.BYTES.push_back(BYTE_AT(at));
    f.BYTE_POS.push_back(pos_[at]);
  }
  return f;
}

std::optional<SectorFound> SectorSearch::ADD(bool ONE, SamplePos POS) {
  if (GAVE_UP()) return std::nullopt;
  bits_.push_back(ONE);
  pos_.push_back(POS);
  last16_ = static_cast<std::uint16_t>(last16_ >> 1 | (ONE ? 0x8000u : 0u));
  std::size_t n = bits_.size();
  if (n >= 16) {
    // Bits go onto tape bit 0 first: the older byte is the low one.
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      const SectorTarget& target = targets_[t];
      if (last16_ == (target.NUMBER | target.SIZE_BYTE << 8)) {
        std::size_t bytes = SECTOR_LENGTH(target.SIZE_BYTE) + SECTOR_FRAME;
        open_.push_back({t, n - 16, n - 16 + 8 * bytes});
      }
    }
  }
  for (auto c = open_.begin(); c != open_.end();) {
    if (c->END != n) {
      ++c;
      continue;
    }
    SectorFound f = TAKEN(*c);
    if (CRC_MATCHES(f.BYTES, targets_[c->TARGET].CRC_START)) return f;
    c = open_.erase(c);
  }
  return std::nullopt;
}
