#include "scan/tape/tape_parser.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "format/crc.h"
#include "format/tape_layout.h"

namespace {

// Bits a glitch may have lost that are put back, at most: one or two where
// a lossy codec's burst or a click swallowed a pulse.
constexpr std::size_t MAX_MENDED_BITS = 2;

// A glitch reported again within this many bits of the one before is taken
// for the same burst where bits are put back: noise that a codec or a click
// spreads over a pulse or two may be reported at both ends.
constexpr std::size_t ONE_BURST_BITS = 8;

std::uint16_t WORD_AT(const std::vector<std::uint8_t>& B, std::size_t AT) {
  return static_cast<std::uint16_t>(B[AT] | B[AT + 1] << 8);
}

// The data block head the layout gives a file of SECTORS sectors.
std::vector<std::uint8_t> DATA_HEAD(unsigned SECTORS) {
  return {START_BYTE,   SYNC_BYTE,     DATA_BLOCK,
          NON_BUFFERED, NOT_PROTECTED, static_cast<std::uint8_t>(SECTORS)};
}

// Where the frame of sector NUMBER of a file of LENGTH bytes ends in its data
// block's bytes, by the layout.
std::size_t FRAME_END(std::uint16_t LENGTH, unsigned NUMBER) {
  std::size_t end = BLOCK_HEAD;
  for (unsigned k = 1; k <= NUMBER; ++k)
    end += SECTOR_DATA_BYTES(LENGTH, k) + SECTOR_FRAME;
  return end;
}

// Bits more than the layout puts between a glitch and the end of the last
// sector the search looks for: what the glitch itself may add.
constexpr std::size_t SEARCH_SLACK_BITS = 256;

// After a sector whose CRC failed with no glitch seen, the next sector is
// looked for from this many bits before the end of the bad one: as many as
// pulses missing in it may have let the reading run on into the next.
constexpr std::size_t SLIP_SEED_BITS = 32;

// Where the sixteen bits of WORD (low byte first) start in BITS nearest to
// DUE, no further from it than REACH.
std::optional<std::size_t> NEAREST_WORD(const std::vector<bool>& BITS, std::uint16_t WORD,
                                        std::ptrdiff_t DUE, std::size_t REACH) {
  std::optional<std::size_t> nearest;
  std::ptrdiff_t best = static_cast<std::ptrdiff_t>(REACH) + 1;
  for (std::size_t at = 0; at + 16 <= BITS.size(); ++at) {
    std::ptrdiff_t off = std::abs(static_cast<std::ptrdiff_t>(at) - DUE);
    if (off >= best) continue;
    unsigned v = 0;
    for (unsigned k = 0; k < 16; ++k)
      v |= (BITS[at + k] ? 1u : 0u) << k;
    if (v == WORD) {
      nearest = at;
      best = off;
    }
  }
  return nearest;
}

}  // namespace

bool TapeBlock::OK() const {
  return COMPLETE && LAYOUT_OK && FIRST_BAD() == nullptr;
}

const SectorInfo* TapeBlock::FIRST_BAD() const {
  for (const SectorInfo& s : SECTORS) {
    if (!s.COMPLETE || !s.CRC_OK) return &s;
  }
  return nullptr;
}

bool TapeFile::COMPLETE() const {
  if (!HEAD || !HEAD->COMPLETE) return false;
  if (LENGTH == 0) return !DATA;
  if (!DATA || !DATA->COMPLETE || DATA_READ() != LENGTH) return false;
  return std::all_of(DATA->SECTORS.begin(), DATA->SECTORS.end(),
                     [](const SectorInfo& s) { return s.COMPLETE; });
}

BlockKind Violation::BLOCK() const {
  switch (KIND) {
    case ViolationKind::NO_HEAD:
    case ViolationKind::NO_DATA:
      return BlockKind::UNKNOWN;
    case ViolationKind::HEAD_CUT:
    case ViolationKind::HEAD_CRC:
    case ViolationKind::HEAD_LAYOUT:
      return BlockKind::HEAD;
    default:
      return BlockKind::DATA;
  }
}

bool TapeFile::INTACT() const {
  return VIOLATIONS().empty();
}

namespace {

// The order, count and end flags of a data block's sectors against its head
// and the file's length.
void SECTOR_VIOLATIONS(const TapeBlock& D, std::uint16_t LENGTH, std::vector<Violation>& OUT) {
  const std::vector<SectorInfo>& s = D.SECTORS;
  std::size_t needed = SECTORS_FOR(LENGTH);
  if (D.ANNOUNCED != needed) {
    OUT.push_back({ViolationKind::SECTOR_COUNT, 0, D.START.LEAD_START, D.ANNOUNCED, needed});
  }
  std::size_t numbers = std::max<std::size_t>(D.ANNOUNCED, needed);
  std::vector<bool> seen(numbers + 1, false);
  std::vector<bool> repeated(s.size(), false);
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned n = s[i].NUMBER;
    if (n == 0 || n > numbers) {
      OUT.push_back({ViolationKind::SECTOR_NUMBER, n, s[i].POS, n, D.ANNOUNCED});
      continue;
    }
    repeated[i] = seen[n];
    seen[n] = true;
    if (repeated[i]) OUT.push_back({ViolationKind::SECTOR_REPEATED, n, s[i].POS});
  }
  // Out of order: either side of a pair read in the wrong order (a repeat
  // aside, which is named as such). A sector is, where a higher number came
  // before it or a lower one after it; the report asks this of a file
  // several times, so once through each way, not for every pair.
  const auto counted = [&](std::size_t I) {
    return !repeated[I] && s[I].NUMBER != 0 && s[I].NUMBER <= numbers;
  };
  std::vector<unsigned> lowest_after(s.size() + 1, std::numeric_limits<unsigned>::max());
  for (std::size_t i = s.size(); i-- > 0;)
    lowest_after[i] =
        counted(i) ? std::min(lowest_after[i + 1], unsigned{s[i].NUMBER}) : lowest_after[i + 1];
  unsigned highest_before = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!counted(i)) continue;
    if (highest_before > s[i].NUMBER || lowest_after[i + 1] < s[i].NUMBER)
      OUT.push_back({ViolationKind::SECTOR_ORDER, s[i].NUMBER, s[i].POS});
    highest_before = std::max(highest_before, unsigned{s[i].NUMBER});
  }
  for (unsigned n = 1; n <= numbers; ++n) {
    if (seen[n]) continue;
    // Due where the first sector with a higher number was read, or at the end.
    SamplePos due = D.END;
    for (const SectorInfo& x : s) {
      if (x.NUMBER > n) {
        due = x.POS;
        break;
      }
    }
    OUT.push_back({ViolationKind::SECTOR_MISSING, n, due});
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i].COMPLETE) {
      OUT.push_back({ViolationKind::SECTOR_CUT, s[i].NUMBER, s[i].POS, s[i].LENGTH,
                     SECTOR_LENGTH(s[i].SIZE_BYTE)});
      continue;
    }
    if (!s[i].CRC_OK) OUT.push_back({ViolationKind::SECTOR_CRC, s[i].NUMBER, s[i].POS});
    std::size_t due = s[i].NUMBER >= 1 ? SECTOR_DATA_BYTES(LENGTH, s[i].NUMBER) : 0;
    if (s[i].NUMBER >= 1 && s[i].NUMBER <= numbers && s[i].LENGTH != due) {
      OUT.push_back({ViolationKind::SECTOR_LENGTH, s[i].NUMBER, s[i].POS, s[i].LENGTH, due});
    }
    bool last = i + 1 == s.size();
    bool flag = s[i].END_FLAG == END_FLAG_LAST;
    if (flag && !last) OUT.push_back({ViolationKind::END_FLAG_EARLY, s[i].NUMBER, s[i].POS});
    if (!flag && last) OUT.push_back({ViolationKind::END_FLAG_MISSING, s[i].NUMBER, s[i].POS});
  }
}

}  // namespace

std::vector<Violation> TapeFile::VIOLATIONS() const {
  std::vector<Violation> v;
  if (!HEAD) {
    v.push_back({ViolationKind::NO_HEAD, 0, DATA ? DATA->START.LEAD_START : 0});
  } else if (!HEAD->COMPLETE) {
    v.push_back({ViolationKind::HEAD_CUT, 0, HEAD->END, HEAD->BYTES.size()});
  } else {
    const TapeBlock& h = *HEAD;
    if (h.SECTORS.empty() || !h.SECTORS.front().CRC_OK) {
      v.push_back({ViolationKind::HEAD_CRC, 0, h.START.LEAD_START});
    }
    if (!h.LAYOUT_OK) v.push_back({ViolationKind::HEAD_LAYOUT, 0, h.START.LEAD_START});
    if (LENGTH > 0 && !DATA) v.push_back({ViolationKind::NO_DATA, 0, h.END});
    if (LENGTH == 0 && DATA) {
      v.push_back({ViolationKind::DATA_UNEXPECTED, 0, DATA->START.LEAD_START});
    }
  }
  if (DATA) {
    const TapeBlock& d = *DATA;
    if (d.BYTES.size() < BLOCK_HEAD) {
      v.push_back({ViolationKind::DATA_HEAD_CUT, 0, d.END, d.BYTES.size(), BLOCK_HEAD});
    } else {
      if (d.BYTES[AT_BUFFERING] != NON_BUFFERED) {
        v.push_back(
            {ViolationKind::DATA_HEAD, 0, d.START.LEAD_START, d.BYTES[AT_BUFFERING], NON_BUFFERED});
      }
      SECTOR_VIOLATIONS(d, LENGTH, v);
    }
  }
  if (HEAD && HEAD->COMPLETE && (DATA || LENGTH == 0) && DATA_READ() != LENGTH) {
    v.push_back({ViolationKind::LENGTH, 0, DATA ? DATA->END : HEAD->END, DATA_READ(), LENGTH});
  }
  return v;
}

bool TapeFile::REPAIRED() const {
  return INTACT() && ALTERED();
}

bool TapeFile::ALTERED() const {
  for (const auto* block : {HEAD ? &*HEAD : nullptr, DATA ? &*DATA : nullptr}) {
    if (block == nullptr) continue;
    for (const SectorInfo& s : block->SECTORS) {
      if (s.ALTERED()) return true;
    }
  }
  return false;
}

std::size_t TapeFile::DATA_READ() const {
  std::size_t n = 0;
  if (DATA) {
    for (const SectorInfo& s : DATA->SECTORS)
      n += s.LENGTH;
  }
  return n;
}

void TapeFile::DROP_READING() {
  for (auto* block : {HEAD ? &*HEAD : nullptr, DATA ? &*DATA : nullptr}) {
    if (block == nullptr) continue;
    std::vector<SamplePos>().swap(block->BYTE_POS);
    block->SECTORS.shrink_to_fit();
  }
  if (DATA && DATA->BYTES.size() > BLOCK_HEAD) {
    DATA->BYTES.resize(BLOCK_HEAD);
    DATA->BYTES.shrink_to_fit();
  }
}

std::vector<unsigned> TapeFile::SUSPECT_SECTORS() const {
  std::vector<unsigned> suspect;
  for (const auto* block : {HEAD ? &*HEAD : nullptr, DATA ? &*DATA : nullptr}) {
    if (block == nullptr) continue;
    for (const SectorInfo& s : block->SECTORS) {
      if (!s.COMPLETE || !s.CRC_OK) suspect.push_back(s.NUMBER);
    }
  }
  return suspect;
}

void TapeParser::BLOCK_START(const BlockStart& START) {
  block_.emplace();
  block_->START = START;
  expected_ = AT_KIND + 1;
  sector_at_ = 0;
  bits_ = value_ = 0;
  weak_.CLEAR();
  search_.reset();
  slip_ = false;
  slip_bits_.clear();
  broken_ = 0;
  if (steps_.ON_BLOCK) steps_.ON_BLOCK(START);
}

void TapeParser::BLOCK_SPEED(double SPEED) {
  end_speed_ = SPEED;
}

bool TapeParser::BYTE(std::uint8_t B, SamplePos POS, SamplePos END) {
  for (unsigned i = 0; i < 8; ++i) {
    BitRead bit{((B >> i) & 1) != 0, 1.0f, POS + (END - POS) * i / 8,
                POS + (END - POS) * (i + 1) / 8};
    if (!BIT(bit)) return false;
  }
  return true;
}

bool TapeParser::BIT(const BitRead& B) {
  if (!block_) return false;
  if (search_) return slip_ ? SLIP_BIT(B) : SEARCH_BIT(B);
  if (bits_ == 0) byte_start_ = B.START;
  // The $00 before the sync byte is under no CRC. Tested here first: nearly
  // every bit is sure, and this runs for each.
  std::size_t byte = block_->BYTES.size();
  if (B.MARGIN < WEAK_MARGIN && byte >= AT_SYNC)
    weak_.OFFER({8 * byte + bits_, B.MARGIN, B.START, B.TIED});
  value_ |= (B.ONE ? 1u : 0u) << bits_;
  if (++bits_ < 8) return true;
  auto b = static_cast<std::uint8_t>(value_);
  bits_ = value_ = 0;
  return BYTE_READ(b, byte_start_, B.END);
}

bool TapeParser::BYTE_READ(std::uint8_t B, SamplePos POS, SamplePos END) {
  // The head block's one sector and the data block's first start after the
  // block's head.
  if (block_->BYTES.size() == std::max(sector_at_, BLOCK_HEAD)) sector_pos_ = POS;
  block_->BYTES.push_back(B);
  // Kept while the block is read, whatever DETAIL: the search after a bad
  // sector starts from the last bytes' places.
  block_->BYTE_POS.push_back(POS);
  block_->END = END;
  if (block_->BYTES.size() < expected_) return true;
  if (NEXT_FIELD()) return true;
  block_->COMPLETE = block_->KIND != BlockKind::UNKNOWN;
  BLOCK_DONE();
  return false;
}

// The bytes so far hold the next field: work out how many more the block
// needs. False when the block is complete (or cannot be read on).
bool TapeParser::NEXT_FIELD() {
  TapeBlock& b = *block_;
  const auto& bytes = b.BYTES;
  std::size_t n = bytes.size();
  if (n == AT_KIND + 1) {
    if (bytes[AT_SYNC] != SYNC_BYTE ||
        (bytes[AT_KIND] != HEAD_BLOCK && bytes[AT_KIND] != DATA_BLOCK)) {
      b.LAYOUT_OK = false;
      return false;
    }
    b.KIND = bytes[AT_KIND] == HEAD_BLOCK ? BlockKind::HEAD : BlockKind::DATA;
    expected_ = b.KIND == BlockKind::HEAD ? AT_NAME_LENGTH : BLOCK_HEAD;
    return true;
  }
  if (b.KIND == BlockKind::HEAD) {
    if (n == AT_NAME_LENGTH) {
      // Bytes in head, then the end flag and the CRC.
      expected_ = AT_NAME_LENGTH + bytes[AT_BIHS] + 3;
      return true;
    }
    SectorInfo s;
    s.NUMBER = bytes[BLOCK_HEAD];
    s.SIZE_BYTE = bytes[AT_BIHS];
    s.OFFSET = BLOCK_HEAD;
    s.LENGTH = bytes[AT_BIHS];
    s.COMPLETE = true;
    s.POS = sector_pos_;
    CHECK_CRC(s, AT_SYNC);
    s.END_FLAG = bytes[n - 3];
    b.SECTORS.push_back(s);
    b.LAYOUT_OK = bytes[AT_BIHS] == bytes[AT_NAME_LENGTH] + HEAD_BYTES_BEYOND_NAME;
    return false;
  }
  if (n == BLOCK_HEAD) {
    b.ANNOUNCED = bytes[AT_SECTORS];
    if (b.ANNOUNCED == 0) return false;
    sector_at_ = BLOCK_HEAD;
    expected_ = sector_at_ + 2;
    return true;
  }
  if (n == sector_at_ + 2) {
    expected_ = sector_at_ + SECTOR_LENGTH(bytes[sector_at_ + 1]) + SECTOR_FRAME;
    return true;
  }
  SECTOR_DONE();
  const SectorInfo& s = b.SECTORS.back();
  if (s.END_FLAG == END_FLAG_LAST || b.SECTORS.size() >= b.ANNOUNCED) return false;
  sector_at_ = n;
  expected_ = sector_at_ + 2;
  weak_.CLEAR();
  if (s.COMPLETE && !s.CRC_OK && !s.GLITCH) SLIP_SEARCH();
  return true;
}

// A sector whose CRC failed with no glitch seen may have lost or gained a
// bit cleanly (a pulse missing, or one played twice), and every sector after
// it then lies off the layout's place. The next two are looked for as after
// a glitch, from a few bits back; the bits are held meanwhile, and read on
// from the place a sector found gives the one after the bad sector, else
// (none found, a glitch, the block's end) from the layout's place, as they
// would have been read without the search.
void TapeParser::SLIP_SEARCH() {
  std::optional<std::uint16_t> length = FILE_LENGTH();
  if (!length) return;
  const TapeBlock& b = *block_;
  auto done = static_cast<unsigned>(b.SECTORS.size());
  std::vector<SectorTarget> targets;
  targets_.clear();
  for (unsigned k = done + 1; k <= std::min(SECTORS_FOR(*length), done + 2); ++k) {
    targets.push_back({static_cast<std::uint8_t>(k),
                       static_cast<std::uint8_t>(SECTOR_DATA_BYTES(*length, k)), 0});
    targets_.push_back(k);
  }
  if (targets.empty()) return;
  std::size_t window = SLIP_SEED_BITS +
                       8 * (FRAME_END(*length, targets_.back()) - FRAME_END(*length, done)) +
                       SEARCH_SLACK_BITS;
  search_.emplace(std::move(targets), window);
  slip_ = true;
  slip_bits_.clear();
  // The seed: the bad sector's last bytes as bits, each sure.
  const std::size_t n = b.BYTES.size();
  for (std::size_t i = n - SLIP_SEED_BITS / 8; i < n; ++i) {
    SamplePos from = b.BYTE_POS[i], to = i + 1 < n ? b.BYTE_POS[i + 1] : b.END;
    for (unsigned k = 0; k < 8; ++k) {
      BitRead bit{((b.BYTES[i] >> k) & 1) != 0, 1.0f, from + (to - from) * k / 8,
                  from + (to - from) * (k + 1) / 8};
      search_->ADD(bit.ONE, bit.START);
      slip_bits_.push_back(bit);
    }
  }
}

bool TapeParser::SLIP_BIT(const BitRead& B) {
  slip_bits_.push_back(B);
  if (std::optional<SectorFound> found = search_->ADD(B.ONE, B.START)) {
    std::size_t start = found->BITS_BEFORE.size();
    if (found->TARGET == 0) return READ_ON(start);
    // The sector after the bad one, itself bad, begins about its frame
    // before the one found (either may have lost or gained bits): at its
    // number and size byte nearest there.
    std::uint16_t length = *FILE_LENGTH();
    unsigned next = targets_.front();
    std::size_t frame = 8 * (FRAME_END(length, next) - FRAME_END(length, next - 1));
    auto due = static_cast<std::ptrdiff_t>(start) - static_cast<std::ptrdiff_t>(frame);
    auto head = static_cast<std::uint16_t>(next | SECTOR_DATA_BYTES(length, next) % 256 << 8);
    std::optional<std::size_t> at = NEAREST_WORD(found->BITS_BEFORE, head, due, SLIP_SEED_BITS);
    return READ_ON(at ? *at : due > 0 ? static_cast<std::size_t>(due) : SLIP_SEED_BITS);
  }
  if (!search_->GAVE_UP()) return true;
  return READ_ON(SLIP_SEED_BITS);
}

// The bits a slip search held, read on from bit FROM of them (the layout's
// place is SLIP_SEED_BITS). False when the block ended in them.
bool TapeParser::READ_ON(std::size_t FROM) {
  std::vector<BitRead> bits = std::exchange(slip_bits_, {});
  search_.reset();
  slip_ = false;
  for (std::size_t i = FROM; i < bits.size(); ++i)
    if (!BIT(bits[i])) return false;
  return true;
}

// A slip search ended where the bits stop or a glitch comes: the bits held
// read on from the layout's place. False when the block ended in them.
bool TapeParser::SLIP_ENDED() {
  while (slip_) {
    if (!READ_ON(SLIP_SEED_BITS)) return false;
  }
  return block_.has_value();
}

// The CRC of S, which runs from FROM to the end of the bytes so far; where
// it fails, the weak bits tried. A repair may not change the byte that gives
// the sector's length, on which the CRC's span hangs.
void TapeParser::CHECK_CRC(SectorInfo& S, std::size_t FROM) {
  TapeBlock& b = *block_;
  auto checked = std::span(b.BYTES).subspan(FROM);
  S.CRC_OK = CRC_MATCHES(checked);
  if (S.CRC_OK || !repair_ || S.GLITCH) return;
  // The candidates' bits counted from FROM; a pair's first bit may lie
  // before it, under the CRC before this one.
  std::vector<WeakUnit> candidates;
  for (const WeakUnit& u : weak_.UNITS()) {
    WeakUnit here;
    for (const WeakBit& w : u.FLIPPED())
      if (w.BIT >= 8 * FROM) here.BITS[here.COUNT++] = {w.BIT - 8 * FROM, w.MARGIN, w.POS, w.TIED};
    here.MARGIN = u.MARGIN;
    if (here.COUNT > 0) candidates.push_back(here);
  }
  std::size_t length_byte = S.OFFSET + 1 - FROM;
  std::uint8_t length_before = checked[length_byte];
  std::optional<std::vector<std::size_t>> flipped = REPAIR_BY_CRC(checked, candidates);
  if (!flipped) return;
  if (checked[length_byte] != length_before) {
    for (std::size_t bit : *flipped)
      checked[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return;
  }
  S.CRC_OK = true;
  // Where each flipped bit starts, from the first candidate that has it (two
  // pairs may share one).
  const auto position = [&candidates](std::size_t BIT) {
    for (const WeakUnit& u : candidates)
      for (const WeakBit& w : u.FLIPPED())
        if (w.BIT == BIT) return w.POS;
    return std::int64_t{0};
  };
  for (std::size_t bit : *flipped)
    S.REPAIRED.push_back({FROM + bit / 8, static_cast<unsigned>(bit % 8), position(bit)});
  // What the repair may have changed.
  S.NUMBER = b.BYTES[S.OFFSET];
  if (b.KIND == BlockKind::DATA && FROM == AT_SYNC) b.ANNOUNCED = b.BYTES[AT_SECTORS];
}

// Where the CRC of the sector being read begins: at its number byte, or for
// the first sector at the data block head's sync byte.
std::size_t TapeParser::SECTOR_CRC_FROM() const {
  return block_->SECTORS.empty() ? AT_SYNC : sector_at_;
}

void TapeParser::SECTOR_DONE() {
  TapeBlock& b = *block_;
  const auto& bytes = b.BYTES;
  std::size_t n = bytes.size();
  SectorInfo s;
  s.OFFSET = sector_at_;
  s.NUMBER = bytes[sector_at_];
  s.POS = sector_pos_;
  if (n > sector_at_ + 1) s.SIZE_BYTE = bytes[sector_at_ + 1];
  std::size_t full = sector_at_ + SECTOR_LENGTH(s.SIZE_BYTE) + SECTOR_FRAME;
  s.COMPLETE = n > sector_at_ + 1 && n == full;
  s.LENGTH = std::min(SECTOR_LENGTH(s.SIZE_BYTE), n - std::min(n, sector_at_ + 2));
  if (broken_ > 0) {
    s.GLITCH = glitch_;
    s.READ_BEFORE_GLITCH = std::min(glitch_at_ - std::min(glitch_at_, sector_at_ + 2), s.LENGTH);
    s.MENDED = std::exchange(mended_, 0);
    --broken_;
  }
  if (s.COMPLETE) {
    CHECK_CRC(s, SECTOR_CRC_FROM());
    s.END_FLAG = bytes[n - 3];
  }
  b.SECTORS.push_back(s);
  if (steps_.ON_SECTOR) steps_.ON_SECTOR(b, b.SECTORS.back());
}

std::optional<std::uint16_t> TapeParser::FILE_LENGTH() const {
  if (!open_ || !open_->HEAD || !open_->HEAD->COMPLETE || open_->DATA) return std::nullopt;
  return open_->LENGTH;
}

bool TapeParser::GLITCH(SamplePos POS) {
  if (!block_) return false;
  if (slip_ && !SLIP_ENDED()) return false;
  if (search_) {
    if (!search_->GAVE_UP()) {
      search_->GLITCH();
      return true;
    }
    BLOCK_LOST(glitch_);
    return false;
  }
  TapeBlock& b = *block_;
  std::size_t n = b.BYTES.size();
  std::optional<std::uint16_t> length = FILE_LENGTH();
  unsigned sectors = length ? SECTORS_FOR(*length) : 0;
  // The sector the glitch broke, 0 for the data block head.
  auto broken = static_cast<unsigned>(n < BLOCK_HEAD ? 0 : b.SECTORS.size() + 1);
  if (b.KIND != BlockKind::DATA || sectors == 0 || broken > sectors) {
    // Nothing known to look for after it: the block ends here, and the
    // glitch is named where it broke in.
    if (b.KIND == BlockKind::DATA && broken > 0) {
      glitch_ = POS;
      glitch_at_ = n;
      broken_ = 1;
    } else {
      b.GLITCH = POS;
    }
    BLOCK_LOST(POS);
    return false;
  }
  if (broken == 0) b.GLITCH = POS;
  glitch_ = POS;
  glitch_at_ = n;
  glitch_bits_ = bits_;
  glitch_value_ = value_;
  bits_ = value_ = 0;  // the byte it broke is lost, unless mended
  first_broken_ = std::max(1u, broken);
  std::vector<SectorTarget> targets;
  targets_.clear();
  const std::vector<std::uint8_t> head = DATA_HEAD(sectors);
  for (unsigned k = broken + 1; k <= std::min(sectors, broken + 2); ++k) {
    // Sector 1's CRC runs on from the data block head the layout gives.
    std::uint16_t start = k == 1 ? BYTES_CRC(std::span(head).subspan(AT_SYNC)) : 0;
    targets.push_back({static_cast<std::uint8_t>(k),
                       static_cast<std::uint8_t>(SECTOR_DATA_BYTES(*length, k)), start});
    targets_.push_back(k);
  }
  if (targets.empty()) {
    // The last sector: kept as far as it came, at the length it should have.
    SectorFound none;
    RESUME(none);
    return false;
  }
  std::size_t window = 8 * (FRAME_END(*length, targets_.back()) - n) + SEARCH_SLACK_BITS;
  search_.emplace(std::move(targets), window);
  return true;
}

bool TapeParser::SEARCH_BIT(const BitRead& B) {
  if (std::optional<SectorFound> found = search_->ADD(B.ONE, B.START)) return RESUME(*found);
  if (!search_->GAVE_UP()) return true;
  BLOCK_LOST(glitch_);
  return false;
}

// After a glitch, the place found again at FOUND (none: the broken sector is
// the last): the bytes from the glitch up to it as the layout places them,
// zeros with the bytes counted back from the sector found laid over them,
// then the sector found. All of it goes through the parser as if read.
bool TapeParser::RESUME(const SectorFound& FOUND) {
  search_.reset();
  TapeBlock& b = *block_;
  std::uint16_t length = *FILE_LENGTH();
  unsigned sectors = SECTORS_FOR(length);
  unsigned found = FOUND.BYTES.empty() ? sectors + 1 : targets_[FOUND.TARGET];
  std::size_t n = b.BYTES.size();
  std::vector<std::uint8_t> gap;
  std::vector<std::uint8_t> head = DATA_HEAD(sectors);
  for (std::size_t i = n; i < BLOCK_HEAD; ++i)
    gap.push_back(head[i]);
  for (unsigned k = 1; k < found; ++k) {
    std::size_t from = FRAME_END(length, k - 1), to = FRAME_END(length, k);
    if (to > n) gap.resize(gap.size() + to - std::max(from, n), 0);
  }
  // The bytes read back from the sector found, over the sectors' part only:
  // a data block head found again is the layout's, which sector 1's CRC
  // confirmed.
  std::size_t sectors_part = gap.size() - (n < BLOCK_HEAD ? BLOCK_HEAD - n : 0);
  std::size_t back = std::min(FOUND.BEFORE.size(), sectors_part);
  std::copy(FOUND.BEFORE.end() - static_cast<std::ptrdiff_t>(back), FOUND.BEFORE.end(),
            gap.end() - static_cast<std::ptrdiff_t>(back));
  // Numbers and size bytes not read before the glitch are the layout's, so
  // that the sectors after stay in their places; so are end flags neither
  // read before it nor counted back.
  for (unsigned k = 1; k < found; ++k) {
    std::size_t from = FRAME_END(length, k - 1), flag = FRAME_END(length, k) - 3;
    if (from >= n) gap[from - n] = static_cast<std::uint8_t>(k);
    if (from + 1 >= n) gap[from + 1 - n] = static_cast<std::uint8_t>(SECTOR_DATA_BYTES(length, k));
    if (flag >= n && flag - n < gap.size() - back)
      gap[flag - n] = k == sectors ? END_FLAG_LAST : END_FLAG_MORE;
  }
  broken_ = found - first_broken_;
  // One sector broken, by a glitch that lost no more than a bit or two.
  const std::size_t read = glitch_bits_ + FOUND.BITS_BEFORE.size();
  if (broken_ == 1 && n >= BLOCK_HEAD && repair_ && FOUND.LAST_GLITCH < ONE_BURST_BITS &&
      8 * gap.size() > read && 8 * gap.size() - read <= MAX_MENDED_BITS) {
    const auto lost = static_cast<unsigned>(8 * gap.size() - read);
    if (std::optional<std::vector<std::uint8_t>> mended = MENDED(FOUND, gap.size(), lost)) {
      gap = std::move(*mended);
      mended_ = lost;
    }
  }
  bool more = true;
  for (std::uint8_t byte : gap) {
    if (!block_) return false;
    more = BYTE_READ(byte, glitch_, glitch_);
  }
  for (std::size_t i = 0; i < FOUND.BYTES.size() && more; ++i) {
    SamplePos end = i + 1 < FOUND.BYTE_POS.size() ? FOUND.BYTE_POS[i + 1] : FOUND.BYTE_POS[i];
    more = BYTE_READ(FOUND.BYTES[i], FOUND.BYTE_POS[i], end);
  }
  return more;
}

// The bits read before the glitch and after it, up to the sector found
// again, with LOST bits put back where it came, each value in turn: the
// bytes from the one it broke on to that sector, SPAN of them, where the
// broken sector's CRC then checks. Of the values, a wrong one leaves one or
// two bits wrong side by side, which the CRC always catches; only where
// the glitch did more than lose those bits can a try pass falsely, at most
// once in 32,431 as any error of four bits or more: four tries, 1 in 8,108.
std::optional<std::vector<std::uint8_t>> TapeParser::MENDED(const SectorFound& FOUND,
                                                            std::size_t SPAN, unsigned LOST) const {
  const TapeBlock& b = *block_;
  const std::size_t from = SECTOR_CRC_FROM();
  std::vector<std::uint8_t> bytes(b.BYTES.begin() + static_cast<std::ptrdiff_t>(from),
                                  b.BYTES.end());
  const std::size_t kept = bytes.size();
  bytes.resize(kept + SPAN, 0);
  const auto set = [&bytes](std::size_t BIT, bool ONE) {
    const auto mask = static_cast<std::uint8_t>(1u << (BIT % 8));
    bytes[BIT / 8] =
        static_cast<std::uint8_t>(ONE ? bytes[BIT / 8] | mask : bytes[BIT / 8] & ~mask);
  };
  // The bits read, with room left for the lost ones at the glitch.
  const std::size_t glitch = 8 * kept + glitch_bits_;
  for (unsigned i = 0; i < glitch_bits_; ++i)
    set(8 * kept + i, ((glitch_value_ >> i) & 1) != 0);
  for (std::size_t i = 0; i < FOUND.BITS_BEFORE.size(); ++i)
    set(glitch + LOST + i, FOUND.BITS_BEFORE[i]);
  for (unsigned value = 0; value < (1u << LOST); ++value) {
    for (unsigned i = 0; i < LOST; ++i)
      set(glitch + i, ((value >> i) & 1) != 0);
    if (CRC_MATCHES(bytes))
      return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(kept),
                                       bytes.end());
  }
  return std::nullopt;
}

void TapeParser::BLOCK_LOST(SamplePos POS) {
  if (!block_) return;
  if (slip_ && !SLIP_ENDED()) return;
  if (search_) {
    // No sector found again: the block ends at the glitch.
    search_.reset();
    broken_ = 1;
  }
  if (block_->BYTES.empty()) block_->END = POS;
  // A data sector that had begun is kept, as far as it came.
  if (block_->KIND == BlockKind::DATA && block_->BYTES.size() > BLOCK_HEAD &&
      block_->BYTES.size() > sector_at_) {
    SECTOR_DONE();
  }
  BLOCK_DONE();
}

void TapeParser::CLOSE_FILE() {
  if (!open_) return;
  TapeFile& f = *open_;
  if (f.DATA && detail_ != FileDetail::REPORT) {
    f.CONTENT.reserve(f.DATA_READ());
    for (const SectorInfo& s : f.DATA->SECTORS) {
      auto from = f.DATA->BYTES.begin() + static_cast<std::ptrdiff_t>(s.OFFSET + 2);
      f.CONTENT.insert(f.CONTENT.end(), from, from + static_cast<std::ptrdiff_t>(s.LENGTH));
    }
  }
  if (detail_ != FileDetail::ALL) f.DROP_READING();
  TapeFile closed = std::move(f);
  open_.reset();
  if (on_file_) on_file_(closed);
  if (keep_) files_.push_back(std::move(closed));
}

void TapeParser::BLOCK_DONE() {
  TapeBlock b = std::move(*block_);
  block_.reset();
  b.END_SPEED = end_speed_;
  if (b.KIND == BlockKind::UNKNOWN) {
    if (detail_ != FileDetail::ALL) std::vector<SamplePos>().swap(b.BYTE_POS);
    if (steps_.ON_STRAY) steps_.ON_STRAY(b);
    if (keep_) stray_.push_back(std::move(b));
    return;
  }
  if (b.KIND == BlockKind::HEAD) {
    CLOSE_FILE();
    open_.emplace();
    TapeFile& f = *open_;
    const auto& h = b.BYTES;
    std::size_t name_length = h.size() > AT_NAME_LENGTH ? h[AT_NAME_LENGTH] : 0;
    std::size_t after_name = AT_NAME_LENGTH + 1 + name_length;
    if (h.size() > AT_PROTECTION) f.PROTECTION = h[AT_PROTECTION];
    if (h.size() > AT_NAME_LENGTH) {
      std::size_t got = std::min(name_length, h.size() - AT_NAME_LENGTH - 1);
      f.NAME.assign(h.begin() + AT_NAME_LENGTH + 1,
                    h.begin() + static_cast<std::ptrdiff_t>(AT_NAME_LENGTH + 1 + got));
    }
    if (h.size() > after_name + AFTER_NAME_AUTOSTART) {
      f.TYPE = h[after_name + AFTER_NAME_TYPE];
      f.LENGTH = WORD_AT(h, after_name + AFTER_NAME_LENGTH);
      f.AUTOSTART = h[after_name + AFTER_NAME_AUTOSTART];
    }
    if (h.size() > after_name + AFTER_NAME_VERSION) f.VERSION = h[after_name + AFTER_NAME_VERSION];
    bool no_data = b.COMPLETE && f.LENGTH == 0;
    f.HEAD = std::move(b);
    if (steps_.ON_HEAD) steps_.ON_HEAD(f);
    if (no_data) CLOSE_FILE();
    return;
  }
  if (!open_ || open_->DATA) {
    CLOSE_FILE();
    open_.emplace();
  }
  open_->DATA = std::move(b);
  CLOSE_FILE();
}

void TapeParser::FINISH() {
  if (block_) BLOCK_LOST(block_->END);
  CLOSE_FILE();
}
