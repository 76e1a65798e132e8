#include "scan/tape/tape_parser.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "format/crc.h"
#include "format/tape_layout.h"

namespace tapescan {

namespace {

// Bits a glitch may have lost that are put back, at most: one or two where
// a lossy codec's burst or a click swallowed a pulse.
constexpr std::size_t kMaxMendedBits = 2;

// A glitch reported again within this many bits of the one before is taken
// for the same burst where bits are put back: noise that a codec or a click
// spreads over a pulse or two may be reported at both ends.
constexpr std::size_t kOneBurstBits = 8;

std::uint16_t word_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The data block head the layout gives a file of SECTORS sectors.
std::vector<std::uint8_t> data_head(unsigned sectors) {
  return {START_BYTE,   SYNC_BYTE,     DATA_BLOCK,
          NON_BUFFERED, NOT_PROTECTED, static_cast<std::uint8_t>(sectors)};
}

// Where the frame of sector NUMBER of a file of LENGTH bytes ends in its data
// block's bytes, by the layout.
std::size_t frame_end(std::uint16_t length, unsigned number) {
  std::size_t end = BLOCK_HEAD;
  for (unsigned k = 1; k <= number; ++k)
    end += SECTOR_DATA_BYTES(length, k) + SECTOR_FRAME;
  return end;
}

// Bits more than the layout puts between a glitch and the end of the last
// sector the search looks for: what the glitch itself may add.
constexpr std::size_t kSearchSlackBits = 256;

// After a sector whose CRC failed with no glitch seen, the next sector is
// looked for from this many bits before the end of the bad one: as many as
// pulses missing in it may have let the reading run on into the next.
constexpr std::size_t kSlipSeedBits = 32;

// Where the sixteen bits of WORD (low byte first) start in BITS nearest to
// DUE, no further from it than REACH.
std::optional<std::size_t> nearest_word(const std::vector<bool>& bits, std::uint16_t word,
                                        std::ptrdiff_t due, std::size_t reach) {
  std::optional<std::size_t> nearest;
  std::ptrdiff_t best = static_cast<std::ptrdiff_t>(reach) + 1;
  for (std::size_t at = 0; at + 16 <= bits.size(); ++at) {
    std::ptrdiff_t off = std::abs(static_cast<std::ptrdiff_t>(at) - due);
    if (off >= best) continue;
    unsigned v = 0;
    for (unsigned k = 0; k < 16; ++k)
      v |= (bits[at + k] ? 1u : 0u) << k;
    if (v == word) {
      nearest = at;
      best = off;
    }
  }
  return nearest;
}

}  // namespace

bool TapeBlock::ok() const {
  return complete && layout_ok && first_bad() == nullptr;
}

const SectorInfo* TapeBlock::first_bad() const {
  for (const SectorInfo& s : sectors) {
    if (!s.complete || !s.crc_ok) return &s;
  }
  return nullptr;
}

bool TapeFile::complete() const {
  if (!head || !head->complete) return false;
  if (length == 0) return !data;
  if (!data || !data->complete || data_read() != length) return false;
  return std::all_of(data->sectors.begin(), data->sectors.end(),
                     [](const SectorInfo& s) { return s.complete; });
}

BlockKind Violation::block() const {
  switch (kind) {
    case ViolationKind::kNoHead:
    case ViolationKind::kNoData:
      return BlockKind::kUnknown;
    case ViolationKind::kHeadCut:
    case ViolationKind::kHeadCrc:
    case ViolationKind::kHeadLayout:
      return BlockKind::kHead;
    default:
      return BlockKind::kData;
  }
}

bool TapeFile::intact() const {
  return violations().empty();
}

namespace {

// The order, count and end flags of a data block's sectors against its head
// and the file's length.
void sector_violations(const TapeBlock& d, std::uint16_t length, std::vector<Violation>& out) {
  const std::vector<SectorInfo>& s = d.sectors;
  std::size_t needed = SECTORS_FOR(length);
  if (d.announced != needed) {
    out.push_back({ViolationKind::kSectorCount, 0, d.start.lead_start, d.announced, needed});
  }
  std::size_t numbers = std::max<std::size_t>(d.announced, needed);
  std::vector<bool> seen(numbers + 1, false);
  std::vector<bool> repeated(s.size(), false);
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned n = s[i].number;
    if (n == 0 || n > numbers) {
      out.push_back({ViolationKind::kSectorNumber, n, s[i].pos, n, d.announced});
      continue;
    }
    repeated[i] = seen[n];
    seen[n] = true;
    if (repeated[i]) out.push_back({ViolationKind::kSectorRepeated, n, s[i].pos});
  }
  // Out of order: either side of a pair read in the wrong order (a repeat
  // aside, which is named as such). A sector is, where a higher number came
  // before it or a lower one after it; the report asks this of a file
  // several times, so once through each way, not for every pair.
  const auto counted = [&](std::size_t i) {
    return !repeated[i] && s[i].number != 0 && s[i].number <= numbers;
  };
  std::vector<unsigned> lowest_after(s.size() + 1, std::numeric_limits<unsigned>::max());
  for (std::size_t i = s.size(); i-- > 0;)
    lowest_after[i] =
        counted(i) ? std::min(lowest_after[i + 1], unsigned{s[i].number}) : lowest_after[i + 1];
  unsigned highest_before = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!counted(i)) continue;
    if (highest_before > s[i].number || lowest_after[i + 1] < s[i].number)
      out.push_back({ViolationKind::kSectorOrder, s[i].number, s[i].pos});
    highest_before = std::max(highest_before, unsigned{s[i].number});
  }
  for (unsigned n = 1; n <= numbers; ++n) {
    if (seen[n]) continue;
    // Due where the first sector with a higher number was read, or at the end.
    SamplePos due = d.end;
    for (const SectorInfo& x : s) {
      if (x.number > n) {
        due = x.pos;
        break;
      }
    }
    out.push_back({ViolationKind::kSectorMissing, n, due});
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i].complete) {
      out.push_back({ViolationKind::kSectorCut, s[i].number, s[i].pos, s[i].length,
                     SECTOR_LENGTH(s[i].size_byte)});
      continue;
    }
    if (!s[i].crc_ok) out.push_back({ViolationKind::kSectorCrc, s[i].number, s[i].pos});
    std::size_t due = s[i].number >= 1 ? SECTOR_DATA_BYTES(length, s[i].number) : 0;
    if (s[i].number >= 1 && s[i].number <= numbers && s[i].length != due) {
      out.push_back({ViolationKind::kSectorLength, s[i].number, s[i].pos, s[i].length, due});
    }
    bool last = i + 1 == s.size();
    bool flag = s[i].end_flag == END_FLAG_LAST;
    if (flag && !last) out.push_back({ViolationKind::kEndFlagEarly, s[i].number, s[i].pos});
    if (!flag && last) out.push_back({ViolationKind::kEndFlagMissing, s[i].number, s[i].pos});
  }
}

}  // namespace

std::vector<Violation> TapeFile::violations() const {
  std::vector<Violation> v;
  if (!head) {
    v.push_back({ViolationKind::kNoHead, 0, data ? data->start.lead_start : 0});
  } else if (!head->complete) {
    v.push_back({ViolationKind::kHeadCut, 0, head->end, head->bytes.size()});
  } else {
    const TapeBlock& h = *head;
    if (h.sectors.empty() || !h.sectors.front().crc_ok) {
      v.push_back({ViolationKind::kHeadCrc, 0, h.start.lead_start});
    }
    if (!h.layout_ok) v.push_back({ViolationKind::kHeadLayout, 0, h.start.lead_start});
    if (length > 0 && !data) v.push_back({ViolationKind::kNoData, 0, h.end});
    if (length == 0 && data) {
      v.push_back({ViolationKind::kDataUnexpected, 0, data->start.lead_start});
    }
  }
  if (data) {
    const TapeBlock& d = *data;
    if (d.bytes.size() < BLOCK_HEAD) {
      v.push_back({ViolationKind::kDataHeadCut, 0, d.end, d.bytes.size(), BLOCK_HEAD});
    } else {
      if (d.bytes[AT_BUFFERING] != NON_BUFFERED) {
        v.push_back(
            {ViolationKind::kDataHead, 0, d.start.lead_start, d.bytes[AT_BUFFERING], NON_BUFFERED});
      }
      sector_violations(d, length, v);
    }
  }
  if (head && head->complete && (data || length == 0) && data_read() != length) {
    v.push_back({ViolationKind::kLength, 0, data ? data->end : head->end, data_read(), length});
  }
  return v;
}

bool TapeFile::repaired() const {
  return intact() && altered();
}

bool TapeFile::altered() const {
  for (const auto* block : {head ? &*head : nullptr, data ? &*data : nullptr}) {
    if (block == nullptr) continue;
    for (const SectorInfo& s : block->sectors) {
      if (s.altered()) return true;
    }
  }
  return false;
}

std::size_t TapeFile::data_read() const {
  std::size_t n = 0;
  if (data) {
    for (const SectorInfo& s : data->sectors)
      n += s.length;
  }
  return n;
}

void TapeFile::drop_reading() {
  for (auto* block : {head ? &*head : nullptr, data ? &*data : nullptr}) {
    if (block == nullptr) continue;
    std::vector<SamplePos>().swap(block->byte_pos);
    block->sectors.shrink_to_fit();
  }
  if (data && data->bytes.size() > BLOCK_HEAD) {
    data->bytes.resize(BLOCK_HEAD);
    data->bytes.shrink_to_fit();
  }
}

std::vector<unsigned> TapeFile::suspect_sectors() const {
  std::vector<unsigned> suspect;
  for (const auto* block : {head ? &*head : nullptr, data ? &*data : nullptr}) {
    if (block == nullptr) continue;
    for (const SectorInfo& s : block->sectors) {
      if (!s.complete || !s.crc_ok) suspect.push_back(s.number);
    }
  }
  return suspect;
}

std::vector<const SectorInfo*> TapeFile::weak_sectors() const {
  std::vector<const SectorInfo*> weak;
  for (const auto* block : {head ? &*head : nullptr, data ? &*data : nullptr}) {
    if (block == nullptr) continue;
    for (const SectorInfo& s : block->sectors)
      if (s.weak()) weak.push_back(&s);
  }
  return weak;
}

void TapeParser::block_start(const BlockStart& start) {
  if (stray_waiting_) {
    // A lead-in that starts again within a byte's length of the stray
    // block's end is the one it was found on: a click in it passed for a
    // sync, and the lead-in had not ended.
    const TapeBlock& stray = *stray_waiting_;
    const auto bytes = static_cast<SamplePos>(std::max<std::size_t>(1, stray.bytes.size()));
    const SamplePos byte_length = (stray.end - stray.start.sync) / bytes;
    if (start.lead_start - stray.end <= byte_length) stray_waiting_.reset();
    hold_stray();
  }
  block_.emplace();
  block_->start = start;
  expected_ = AT_KIND + 1;
  sector_at_ = 0;
  bits_ = value_ = 0;
  weak_.clear();
  weakest_margin_ = 1;
  weak_bits_ = 0;
  search_.reset();
  slip_ = false;
  slip_bits_.clear();
  broken_ = 0;
  if (steps_.on_block) steps_.on_block(start);
}

void TapeParser::block_speed(double speed) {
  end_speed_ = speed;
}

bool TapeParser::byte(std::uint8_t b, SamplePos pos, SamplePos end) {
  for (unsigned i = 0; i < 8; ++i) {
    BitRead read{((b >> i) & 1) != 0, 1.0f, pos + (end - pos) * i / 8,
                 pos + (end - pos) * (i + 1) / 8};
    if (!bit(read)) return false;
  }
  return true;
}

bool TapeParser::bit(const BitRead& b_in) {
  if (!block_) return false;
  if (search_) return slip_ ? slip_bit(b_in) : search_bit(b_in);
  if (bits_ == 0) byte_start_ = b_in.start;
  // The $00 before the sync byte is under no CRC. Tested here first: nearly
  // every bit is sure, and this runs for each.
  std::size_t byte = block_->bytes.size();
  if (b_in.margin < weakest_margin_ && byte >= AT_SYNC) weakest_margin_ = b_in.margin;
  if (b_in.margin < kWeakMargin && byte >= AT_SYNC) {
    weak_.offer({8 * byte + bits_, b_in.margin, b_in.start, b_in.tied});
    ++weak_bits_;
  }
  value_ |= (b_in.one ? 1u : 0u) << bits_;
  if (++bits_ < 8) return true;
  auto b = static_cast<std::uint8_t>(value_);
  bits_ = value_ = 0;
  return byte_read(b, byte_start_, b_in.end);
}

bool TapeParser::byte_read(std::uint8_t b, SamplePos pos, SamplePos end) {
  // The head block's one sector and the data block's first start after the
  // block's head.
  if (block_->bytes.size() == std::max(sector_at_, BLOCK_HEAD)) sector_pos_ = pos;
  block_->bytes.push_back(b);
  // Kept while the block is read, whatever DETAIL: the search after a bad
  // sector starts from the last bytes' places.
  block_->byte_pos.push_back(pos);
  block_->end = end;
  if (block_->bytes.size() < expected_) return true;
  if (next_field()) return true;
  block_->complete = block_->kind != BlockKind::kUnknown;
  block_done();
  return false;
}

// The bytes so far hold the next field: work out how many more the block
// needs. False when the block is complete (or cannot be read on).
bool TapeParser::next_field() {
  TapeBlock& b = *block_;
  const auto& bytes = b.bytes;
  std::size_t n = bytes.size();
  if (n == AT_KIND + 1) {
    if (bytes[AT_SYNC] != SYNC_BYTE ||
        (bytes[AT_KIND] != HEAD_BLOCK && bytes[AT_KIND] != DATA_BLOCK)) {
      b.layout_ok = false;
      return false;
    }
    b.kind = bytes[AT_KIND] == HEAD_BLOCK ? BlockKind::kHead : BlockKind::kData;
    expected_ = b.kind == BlockKind::kHead ? AT_NAME_LENGTH : BLOCK_HEAD;
    return true;
  }
  if (b.kind == BlockKind::kHead) {
    if (n == AT_NAME_LENGTH) {
      // Bytes in head, then the end flag and the CRC.
      expected_ = AT_NAME_LENGTH + bytes[AT_BIHS] + 3;
      return true;
    }
    SectorInfo s;
    s.number = bytes[BLOCK_HEAD];
    s.size_byte = bytes[AT_BIHS];
    s.offset = BLOCK_HEAD;
    s.length = bytes[AT_BIHS];
    s.complete = true;
    s.pos = sector_pos_;
    margins_done(s);
    check_crc(s, AT_SYNC);
    s.end_flag = bytes[n - 3];
    b.sectors.push_back(s);
    b.layout_ok = bytes[AT_BIHS] == bytes[AT_NAME_LENGTH] + HEAD_BYTES_BEYOND_NAME;
    return false;
  }
  if (n == BLOCK_HEAD) {
    b.announced = bytes[AT_SECTORS];
    if (b.announced == 0) return false;
    sector_at_ = BLOCK_HEAD;
    expected_ = sector_at_ + 2;
    return true;
  }
  if (n == sector_at_ + 2) {
    expected_ = sector_at_ + SECTOR_LENGTH(bytes[sector_at_ + 1]) + SECTOR_FRAME;
    return true;
  }
  sector_done();
  const SectorInfo& s = b.sectors.back();
  if (s.end_flag == END_FLAG_LAST || b.sectors.size() >= b.announced) return false;
  sector_at_ = n;
  expected_ = sector_at_ + 2;
  weak_.clear();
  weakest_margin_ = 1;
  weak_bits_ = 0;
  if (s.complete && !s.crc_ok && !s.glitch) slip_search();
  return true;
}

// A sector whose CRC failed with no glitch seen may have lost or gained a
// bit cleanly (a pulse missing, or one played twice), and every sector after
// it then lies off the layout's place. The next two are looked for as after
// a glitch, from a few bits back; the bits are held meanwhile, and read on
// from the place a sector found gives the one after the bad sector, else
// (none found, a glitch, the block's end) from the layout's place, as they
// would have been read without the search.
void TapeParser::slip_search() {
  std::optional<std::uint16_t> length = file_length();
  if (!length) return;
  const TapeBlock& b = *block_;
  auto done = static_cast<unsigned>(b.sectors.size());
  std::vector<SectorTarget> targets;
  targets_.clear();
  for (unsigned k = done + 1; k <= std::min(SECTORS_FOR(*length), done + 2); ++k) {
    targets.push_back({static_cast<std::uint8_t>(k),
                       static_cast<std::uint8_t>(SECTOR_DATA_BYTES(*length, k)), 0});
    targets_.push_back(k);
  }
  if (targets.empty()) return;
  std::size_t window = kSlipSeedBits +
                       8 * (frame_end(*length, targets_.back()) - frame_end(*length, done)) +
                       kSearchSlackBits;
  search_.emplace(std::move(targets), window);
  slip_ = true;
  slip_bits_.clear();
  // The seed: the bad sector's last bytes as bits, each sure.
  const std::size_t n = b.bytes.size();
  for (std::size_t i = n - kSlipSeedBits / 8; i < n; ++i) {
    SamplePos from = b.byte_pos[i], to = i + 1 < n ? b.byte_pos[i + 1] : b.end;
    for (unsigned k = 0; k < 8; ++k) {
      BitRead bit{((b.bytes[i] >> k) & 1) != 0, 1.0f, from + (to - from) * k / 8,
                  from + (to - from) * (k + 1) / 8};
      search_->add(bit.one, bit.start);
      slip_bits_.push_back(bit);
    }
  }
}

bool TapeParser::slip_bit(const BitRead& b) {
  slip_bits_.push_back(b);
  if (std::optional<SectorFound> found = search_->add(b.one, b.start)) {
    std::size_t start = found->bits_before.size();
    if (found->target == 0) return read_on(start);
    // The sector after the bad one, itself bad, begins about its frame
    // before the one found (either may have lost or gained bits): at its
    // number and size byte nearest there.
    std::uint16_t length = *file_length();
    unsigned next = targets_.front();
    std::size_t frame = 8 * (frame_end(length, next) - frame_end(length, next - 1));
    auto due = static_cast<std::ptrdiff_t>(start) - static_cast<std::ptrdiff_t>(frame);
    auto head = static_cast<std::uint16_t>(next | SECTOR_DATA_BYTES(length, next) % 256 << 8);
    std::optional<std::size_t> at = nearest_word(found->bits_before, head, due, kSlipSeedBits);
    return read_on(at ? *at : due > 0 ? static_cast<std::size_t>(due) : kSlipSeedBits);
  }
  if (!search_->gave_up()) return true;
  return read_on(kSlipSeedBits);
}

// The bits a slip search held, read on from bit FROM of them (the layout's
// place is kSlipSeedBits). False when the block ended in them.
bool TapeParser::read_on(std::size_t from) {
  std::vector<BitRead> bits = std::exchange(slip_bits_, {});
  search_.reset();
  slip_ = false;
  for (std::size_t i = from; i < bits.size(); ++i)
    if (!bit(bits[i])) return false;
  return true;
}

// A slip search ended where the bits stop or a glitch comes: the bits held
// read on from the layout's place. False when the block ended in them.
bool TapeParser::slip_ended() {
  while (slip_) {
    if (!read_on(kSlipSeedBits)) return false;
  }
  return block_.has_value();
}

// The CRC of S, which runs from FROM to the end of the bytes so far; where
// it fails, the weak bits tried. A repair may not change the byte that gives
// the sector's length, on which the CRC's span hangs.
void TapeParser::check_crc(SectorInfo& s, std::size_t from) {
  TapeBlock& b = *block_;
  auto checked = std::span(b.bytes).subspan(from);
  s.crc_ok = CRC_MATCHES(checked);
  if (s.crc_ok || !repair_ || s.glitch) return;
  // The candidates' bits counted from FROM; a pair's first bit may lie
  // before it, under the CRC before this one.
  std::vector<WeakUnit> candidates;
  for (const WeakUnit& u : weak_.units()) {
    WeakUnit here;
    for (const WeakBit& w : u.flipped())
      if (w.bit >= 8 * from) here.bits[here.count++] = {w.bit - 8 * from, w.margin, w.pos, w.tied};
    here.margin = u.margin;
    if (here.count > 0) candidates.push_back(here);
  }
  std::size_t length_byte = s.offset + 1 - from;
  std::uint8_t length_before = checked[length_byte];
  std::optional<std::vector<std::size_t>> flipped = repair_by_crc(checked, candidates);
  if (!flipped) return;
  if (checked[length_byte] != length_before) {
    for (std::size_t bit : *flipped)
      checked[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return;
  }
  s.crc_ok = true;
  // Where each flipped bit starts, from the first candidate that has it (two
  // pairs may share one).
  const auto position = [&candidates](std::size_t bit) {
    for (const WeakUnit& u : candidates)
      for (const WeakBit& w : u.flipped())
        if (w.bit == bit) return w.pos;
    return std::int64_t{0};
  };
  for (std::size_t bit : *flipped)
    s.repaired.push_back({from + bit / 8, static_cast<unsigned>(bit % 8), position(bit)});
  // What the repair may have changed.
  s.number = b.bytes[s.offset];
  if (b.kind == BlockKind::kData && from == AT_SYNC) b.announced = b.bytes[AT_SECTORS];
}

// What the decoder said of the bits of S, under its CRC.
void TapeParser::margins_done(SectorInfo& s) {
  s.weakest_margin = weakest_margin_;
  s.weak_bits = weak_bits_;
}

// Where the CRC of the sector being read begins: at its number byte, or for
// the first sector at the data block head's sync byte.
std::size_t TapeParser::sector_crc_from() const {
  return block_->sectors.empty() ? AT_SYNC : sector_at_;
}

void TapeParser::sector_done() {
  TapeBlock& b = *block_;
  const auto& bytes = b.bytes;
  std::size_t n = bytes.size();
  SectorInfo s;
  s.offset = sector_at_;
  s.number = bytes[sector_at_];
  s.pos = sector_pos_;
  if (n > sector_at_ + 1) s.size_byte = bytes[sector_at_ + 1];
  std::size_t full = sector_at_ + SECTOR_LENGTH(s.size_byte) + SECTOR_FRAME;
  s.complete = n > sector_at_ + 1 && n == full;
  s.length = std::min(SECTOR_LENGTH(s.size_byte), n - std::min(n, sector_at_ + 2));
  if (broken_ > 0) {
    s.glitch = glitch_;
    s.read_before_glitch = std::min(glitch_at_ - std::min(glitch_at_, sector_at_ + 2), s.length);
    s.mended = std::exchange(mended_, 0);
    --broken_;
  }
  margins_done(s);
  if (s.complete) {
    check_crc(s, sector_crc_from());
    s.end_flag = bytes[n - 3];
  }
  b.sectors.push_back(s);
  if (steps_.on_sector) steps_.on_sector(b, b.sectors.back());
}

std::optional<std::uint16_t> TapeParser::file_length() const {
  if (!open_ || !open_->head || !open_->head->complete || (open_->data && !data_held_))
    return std::nullopt;
  return open_->length;
}

bool TapeParser::glitch(SamplePos pos) {
  if (!block_) return false;
  if (slip_ && !slip_ended()) return false;
  if (search_) {
    if (!search_->gave_up()) {
      search_->glitch();
      return true;
    }
    block_lost(glitch_);
    return false;
  }
  TapeBlock& b = *block_;
  std::size_t n = b.bytes.size();
  std::optional<std::uint16_t> length = file_length();
  unsigned sectors = length ? SECTORS_FOR(*length) : 0;
  // The sector the glitch broke, 0 for the data block head.
  auto broken = static_cast<unsigned>(n < BLOCK_HEAD ? 0 : b.sectors.size() + 1);
  if (b.kind != BlockKind::kData || sectors == 0 || broken > sectors) {
    // Nothing known to look for after it: the block ends here, and the
    // glitch is named where it broke in.
    if (b.kind == BlockKind::kData && broken > 0) {
      glitch_ = pos;
      glitch_at_ = n;
      broken_ = 1;
    } else {
      b.glitch = pos;
    }
    block_lost(pos);
    return false;
  }
  if (broken == 0) b.glitch = pos;
  glitch_ = pos;
  glitch_at_ = n;
  glitch_bits_ = bits_;
  glitch_value_ = value_;
  bits_ = value_ = 0;  // the byte it broke is lost, unless mended
  first_broken_ = std::max(1u, broken);
  std::vector<SectorTarget> targets;
  targets_.clear();
  const std::vector<std::uint8_t> head = data_head(sectors);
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
    resume(none);
    return false;
  }
  std::size_t window = 8 * (frame_end(*length, targets_.back()) - n) + kSearchSlackBits;
  search_.emplace(std::move(targets), window);
  return true;
}

bool TapeParser::search_bit(const BitRead& b) {
  if (std::optional<SectorFound> found = search_->add(b.one, b.start)) return resume(*found);
  if (!search_->gave_up()) return true;
  block_lost(glitch_);
  return false;
}

// After a glitch, the place found again at FOUND (none: the broken sector is
// the last): the bytes from the glitch up to it as the layout places them,
// zeros with the bytes counted back from the sector found laid over them,
// then the sector found. All of it goes through the parser as if read.
bool TapeParser::resume(const SectorFound& found_in) {
  search_.reset();
  TapeBlock& b = *block_;
  std::uint16_t length = *file_length();
  unsigned sectors = SECTORS_FOR(length);
  unsigned found = found_in.bytes.empty() ? sectors + 1 : targets_[found_in.target];
  std::size_t n = b.bytes.size();
  std::vector<std::uint8_t> gap;
  std::vector<std::uint8_t> head = data_head(sectors);
  for (std::size_t i = n; i < BLOCK_HEAD; ++i)
    gap.push_back(head[i]);
  for (unsigned k = 1; k < found; ++k) {
    std::size_t from = frame_end(length, k - 1), to = frame_end(length, k);
    if (to > n) gap.resize(gap.size() + to - std::max(from, n), 0);
  }
  // The bytes read back from the sector found, over the sectors' part only:
  // a data block head found again is the layout's, which sector 1's CRC
  // confirmed.
  std::size_t sectors_part = gap.size() - (n < BLOCK_HEAD ? BLOCK_HEAD - n : 0);
  std::size_t back = std::min(found_in.before.size(), sectors_part);
  std::copy(found_in.before.end() - static_cast<std::ptrdiff_t>(back), found_in.before.end(),
            gap.end() - static_cast<std::ptrdiff_t>(back));
  // Numbers and size bytes not read before the glitch are the layout's, so
  // that the sectors after stay in their places; so are end flags neither
  // read before it nor counted back.
  for (unsigned k = 1; k < found; ++k) {
    std::size_t from = frame_end(length, k - 1), flag = frame_end(length, k) - 3;
    if (from >= n) gap[from - n] = static_cast<std::uint8_t>(k);
    if (from + 1 >= n) gap[from + 1 - n] = static_cast<std::uint8_t>(SECTOR_DATA_BYTES(length, k));
    if (flag >= n && flag - n < gap.size() - back)
      gap[flag - n] = k == sectors ? END_FLAG_LAST : END_FLAG_MORE;
  }
  broken_ = found - first_broken_;
  // One sector broken, by a glitch that lost no more than a bit or two.
  const std::size_t read = glitch_bits_ + found_in.bits_before.size();
  if (broken_ == 1 && n >= BLOCK_HEAD && repair_ && found_in.last_glitch < kOneBurstBits &&
      8 * gap.size() > read && 8 * gap.size() - read <= kMaxMendedBits) {
    const auto lost = static_cast<unsigned>(8 * gap.size() - read);
    if (std::optional<std::vector<std::uint8_t>> put_back = mended(found_in, gap.size(), lost)) {
      gap = std::move(*put_back);
      mended_ = lost;
    }
  }
  bool more = true;
  for (std::uint8_t byte : gap) {
    if (!block_) return false;
    more = byte_read(byte, glitch_, glitch_);
  }
  for (std::size_t i = 0; i < found_in.bytes.size() && more; ++i) {
    SamplePos end =
        i + 1 < found_in.byte_pos.size() ? found_in.byte_pos[i + 1] : found_in.byte_pos[i];
    more = byte_read(found_in.bytes[i], found_in.byte_pos[i], end);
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
std::optional<std::vector<std::uint8_t>> TapeParser::mended(const SectorFound& found,
                                                            std::size_t span, unsigned lost) const {
  const TapeBlock& b = *block_;
  const std::size_t from = sector_crc_from();
  std::vector<std::uint8_t> bytes(b.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                  b.bytes.end());
  const std::size_t kept = bytes.size();
  bytes.resize(kept + span, 0);
  const auto set = [&bytes](std::size_t bit, bool one) {
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    bytes[bit / 8] =
        static_cast<std::uint8_t>(one ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
  };
  // The bits read, with room left for the lost ones at the glitch.
  const std::size_t glitch = 8 * kept + glitch_bits_;
  for (unsigned i = 0; i < glitch_bits_; ++i)
    set(8 * kept + i, ((glitch_value_ >> i) & 1) != 0);
  for (std::size_t i = 0; i < found.bits_before.size(); ++i)
    set(glitch + lost + i, found.bits_before[i]);
  for (unsigned value = 0; value < (1u << lost); ++value) {
    for (unsigned i = 0; i < lost; ++i)
      set(glitch + i, ((value >> i) & 1) != 0);
    if (CRC_MATCHES(bytes))
      return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(kept),
                                       bytes.end());
  }
  return std::nullopt;
}

void TapeParser::block_lost(SamplePos pos) {
  if (!block_) return;
  if (slip_ && !slip_ended()) return;
  if (search_) {
    // No sector found again: the block ends at the glitch.
    search_.reset();
    broken_ = 1;
  }
  if (block_->bytes.empty()) block_->end = pos;
  // A data sector that had begun is kept, as far as it came.
  if (block_->kind == BlockKind::kData && block_->bytes.size() > BLOCK_HEAD &&
      block_->bytes.size() > sector_at_) {
    sector_done();
  }
  block_done();
}

void TapeParser::close_file() {
  if (!open_) return;
  TapeFile& f = *open_;
  if (f.data && detail_ != FileDetail::kReport) {
    f.content.reserve(f.data_read());
    for (const SectorInfo& s : f.data->sectors) {
      auto from = f.data->bytes.begin() + static_cast<std::ptrdiff_t>(s.offset + 2);
      f.content.insert(f.content.end(), from, from + static_cast<std::ptrdiff_t>(s.length));
    }
  }
  if (detail_ != FileDetail::kAll) f.drop_reading();
  TapeFile closed = std::move(f);
  open_.reset();
  if (on_file_) on_file_(closed);
  if (keep_) files_.push_back(std::move(closed));
}

void TapeParser::block_done() {
  TapeBlock b = std::move(*block_);
  block_.reset();
  b.end_speed = end_speed_;
  if (b.kind == BlockKind::kUnknown) {
    if (detail_ != FileDetail::kAll) std::vector<SamplePos>().swap(b.byte_pos);
    stray_done();
    stray_waiting_ = std::move(b);
    return;
  }
  if (echoed(b)) return;
  release_strays(&b);
  watch_.heard(b);
  if (data_held_) {
    data_held_ = false;
    if (b.kind == BlockKind::kData && echo_before(*open_->data, b)) {
      open_->data = std::move(b);
      close_file();
      return;
    }
    close_file();
  }
  if (b.kind == BlockKind::kHead) {
    // A head block no data block has followed yet, well below this one and
    // agreeing with it: its echo, a turn of tape before it.
    if (open_ && open_->head && !open_->data && echo_before(*open_->head, b)) open_.reset();
    close_file();
    open_.emplace();
    TapeFile& f = *open_;
    const auto& h = b.bytes;
    std::size_t name_length = h.size() > AT_NAME_LENGTH ? h[AT_NAME_LENGTH] : 0;
    std::size_t after_name = AT_NAME_LENGTH + 1 + name_length;
    if (h.size() > AT_PROTECTION) f.protection = h[AT_PROTECTION];
    if (h.size() > AT_NAME_LENGTH) {
      std::size_t got = std::min(name_length, h.size() - AT_NAME_LENGTH - 1);
      f.name.assign(h.begin() + AT_NAME_LENGTH + 1,
                    h.begin() + static_cast<std::ptrdiff_t>(AT_NAME_LENGTH + 1 + got));
    }
    if (h.size() > after_name + AFTER_NAME_AUTOSTART) {
      f.type = h[after_name + AFTER_NAME_TYPE];
      f.length = word_at(h, after_name + AFTER_NAME_LENGTH);
      f.autostart = h[after_name + AFTER_NAME_AUTOSTART];
    }
    if (h.size() > after_name + AFTER_NAME_VERSION) f.version = h[after_name + AFTER_NAME_VERSION];
    bool no_data = b.complete && f.length == 0;
    f.head = std::move(b);
    if (steps_.on_head) steps_.on_head(f);
    if (no_data) close_file();
    return;
  }
  if (!open_ || open_->data) {
    close_file();
    open_.emplace();
  }
  data_held_ = open_->head && well_below(b, *open_->head);
  open_->data = std::move(b);
  if (!data_held_) close_file();
}

void TapeParser::stray_done() {
  if (!stray_waiting_) return;
  TapeBlock b = std::move(*stray_waiting_);
  stray_waiting_.reset();
  stray_out(std::move(b));
}

// The stray block waiting, once the next block has begun elsewhere: held on
// until a block ends, as it may be an echo of that block. Those held from
// further back than an echo can lie are let go.
void TapeParser::hold_stray() {
  if (!stray_waiting_) return;
  const SamplePos sync = stray_waiting_->start.sync;
  const auto reach = static_cast<SamplePos>(kEchoReachSeconds * stray_waiting_->start.rate);
  while (!strays_held_.empty() && sync - strays_held_.front().start.sync > reach) {
    TapeBlock b = std::move(strays_held_.front());
    strays_held_.erase(strays_held_.begin());
    stray_out(std::move(b));
  }
  strays_held_.push_back(std::move(*stray_waiting_));
  stray_waiting_.reset();
}

// The stray blocks held, now that NEXT (if any) has ended: each an echo of a
// block before it, or of NEXT, or a stray block.
void TapeParser::release_strays(const TapeBlock* next) {
  std::vector<TapeBlock> held = std::move(strays_held_);
  strays_held_.clear();
  for (TapeBlock& b : held) {
    if (next != nullptr && !watch_.echo_of(b) && echo_before(b, *next)) continue;
    stray_out(std::move(b));
  }
}

void TapeParser::stray_out(TapeBlock b) {
  if (echoed(b)) return;
  if (steps_.on_stray) steps_.on_stray(b);
  if (keep_) stray_.push_back(std::move(b));
}

// Whether B is an echo of a block read before it: then it is named, and
// goes into no file.
bool TapeParser::echoed(const TapeBlock& b) {
  const std::optional<Echo> echo = watch_.echo_of(b);
  if (echo) echo_found(*echo);
  return echo.has_value();
}

// Whether COPY, still open, is an echo of ORIGINAL, which came after it.
bool TapeParser::echo_before(const TapeBlock& copy, const TapeBlock& original) {
  const std::optional<Echo> echo = echo_of(copy, original);
  if (echo) echo_found(*echo);
  return echo.has_value();
}

void TapeParser::echo_found(const Echo& echo) {
  if (steps_.on_echo) steps_.on_echo(echo);
  if (keep_) echoes_.push_back(echo);
}

void TapeParser::finish() {
  if (block_) block_lost(block_->end);
  release_strays(nullptr);
  stray_done();
  data_held_ = false;
  close_file();
}

}  // namespace tapescan
