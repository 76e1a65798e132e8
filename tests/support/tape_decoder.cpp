#include "tests/support/tape_decoder.h"

#include "signal/byte_encoder.h"
#include "signal/wav_stream.h"

namespace {

void ADD_PIECE(std::vector<Piece>& PIECES, PieceKind KIND, std::size_t COUNT) {
  if (!PIECES.empty() && PIECES.back().KIND == KIND && KIND != PieceKind::SYNC &&
      KIND != PieceKind::BYTES) {
    PIECES.back().COUNT += COUNT;
    return;
  }
  PIECES.push_back({KIND, COUNT, {}});
}

struct BitCollector {
  std::vector<Piece>& PIECES;
  unsigned BITS = 0;
  unsigned VALUE = 0;

  void BIT(unsigned B) {
    if (PIECES.empty() || PIECES.back().KIND != PieceKind::BYTES)
      PIECES.push_back({PieceKind::BYTES});
    VALUE |= B << BITS;
    if (++BITS == 8) {
      PIECES.back().BYTES.push_back(static_cast<std::uint8_t>(VALUE));
      PIECES.back().COUNT++;
      BITS = VALUE = 0;
    }
  }
  // A run of bits must end on a byte boundary.
  void END() {
    if (BITS != 0) ADD_PIECE(PIECES, PieceKind::ODD, BITS);
    BITS = VALUE = 0;
  }
};

std::size_t RUN_OF(std::span<const std::uint8_t> S, std::size_t AT, std::uint8_t LEVEL) {
  std::size_t end = AT;
  while (end < S.size() && S[end] == LEVEL)
    ++end;
  return end - AT;
}

struct Reader {
  const std::vector<Piece>& PIECES;
  std::size_t AT = 0;
  std::string ERROR;

  const Piece* TAKE(PieceKind KIND, std::size_t COUNT, const char* WHAT) {
    if (!ERROR.empty()) return nullptr;
    if (AT >= PIECES.size() || PIECES[AT].KIND != KIND ||
        (KIND != PieceKind::BYTES && PIECES[AT].COUNT != COUNT)) {
      ERROR = std::string("expected ") + WHAT + " at piece " + std::to_string(AT);
      return nullptr;
    }
    return &PIECES[AT++];
  }
};

constexpr std::size_t TWO_SILENCES = 4 * SILENCE_BUFFER;
constexpr std::size_t ONE_SILENCE = 2 * SILENCE_BUFFER;

void PARSE_HEAD(const std::vector<std::uint8_t>& H, DecodedFile& F) {
  F.HEAD = H;
  if (H.size() < 28 || H[0] != 0x00 || H[1] != 0x6A || H[2] != 0xFF) {
    F.ERROR = "head block too short or wrong start";
    return;
  }
  std::size_t name_length = H[8];
  if (H.size() != name_length + 28 || H[7] != static_cast<std::uint8_t>(name_length + 17)) {
    F.ERROR = "head block length does not match its name";
    return;
  }
  F.NAME.assign(H.begin() + 9, H.begin() + 9 + static_cast<std::ptrdiff_t>(name_length));
  std::size_t at = 9 + name_length;
  F.TYPE = H[at + 1];
  F.LENGTH = static_cast<std::uint16_t>(H[at + 2] | H[at + 3] << 8);
  std::uint16_t crc = static_cast<std::uint16_t>(H[H.size() - 2] | H[H.size() - 1] << 8);
  F.HEAD_CRC_OK = TAPE_CRC(std::span(H).subspan(1, H.size() - 3)) == crc;
}

void PARSE_DATA(const std::vector<std::uint8_t>& D, DecodedFile& F) {
  if (D.size() < 6) {
    F.ERROR = "data block head too short";
    return;
  }
  F.DATA_HEAD.assign(D.begin(), D.begin() + 6);
  std::size_t at = 6;
  std::size_t crc_from = 1;  // the first sector's CRC runs on from the block head
  while (at < D.size()) {
    DecodedSector s;
    if (at + 2 > D.size()) break;
    s.NUMBER = D[at];
    s.SIZE_BYTE = D[at + 1];
    std::size_t count = s.SIZE_BYTE == 0 ? 256 : s.SIZE_BYTE;
    if (at + 2 + count + 3 > D.size()) {
      F.ERROR = "sector " + std::to_string(s.NUMBER) + " cut short";
      return;
    }
    auto data = D.begin() + static_cast<std::ptrdiff_t>(at + 2);
    s.DATA.assign(data, data + static_cast<std::ptrdiff_t>(count));
    std::size_t end = at + 2 + count;
    s.END_FLAG = D[end];
    std::uint16_t crc = static_cast<std::uint16_t>(D[end + 1] | D[end + 2] << 8);
    s.CRC_OK = TAPE_CRC(std::span(D).subspan(crc_from, end + 1 - crc_from)) == crc;
    F.DATA.insert(F.DATA.end(), s.DATA.begin(), s.DATA.end());
    F.SECTORS.push_back(std::move(s));
    at = end + 3;
    crc_from = at;
  }
  if (at != D.size()) F.ERROR = "data block ends inside a sector";
}

}  // namespace

std::vector<Piece> DECODE_PIECES(std::span<const std::uint8_t> S) {
  std::vector<Piece> pieces;
  BitCollector bits{pieces};
  std::size_t i = 0;
  while (i < S.size()) {
    if (S[i] == SILENCE) {
      bits.END();
      std::size_t n = RUN_OF(S, i, SILENCE);
      ADD_PIECE(pieces, PieceKind::SILENCE, n);
      i += n;
      continue;
    }
    std::size_t high = RUN_OF(S, i, POS_PEAK);
    std::size_t low = high > 0 ? RUN_OF(S, i + high, NEG_PEAK) : 0;
    std::size_t length = high + low;
    if (high == 0 || high != low) {
      bits.END();
      ADD_PIECE(pieces, PieceKind::ODD, std::max<std::size_t>(length, 1));
      i += std::max<std::size_t>(length, 1);
      continue;
    }
    i += length;
    if (length == BT1.size()) {
      bits.BIT(1);
    } else if (length == BT0.size()) {
      bits.BIT(0);
    } else {
      bits.END();
      ADD_PIECE(pieces,
                length == PRE.size()   ? PieceKind::LEAD
                : length == SYN.size() ? PieceKind::SYNC
                                       : PieceKind::ODD,
                1);
    }
  }
  bits.END();
  return pieces;
}

DecodedFile DECODE_TVC_FILE(std::span<const std::uint8_t> WAV) {
  DecodedFile f;
  if (WAV.size() < WAV_HEADER_SIZE) {
    f.ERROR = "no WAV header";
    return f;
  }
  std::vector<Piece> pieces = DECODE_PIECES(WAV.subspan(WAV_HEADER_SIZE));
  Reader r{pieces};
  r.TAKE(PieceKind::SILENCE, TWO_SILENCES, "two opening silences");
  r.TAKE(PieceKind::LEAD, HEAD_PRE_PULSES, "head lead-in");
  r.TAKE(PieceKind::SYNC, 1, "head sync");
  const Piece* head = r.TAKE(PieceKind::BYTES, 0, "head block bytes");
  r.TAKE(PieceKind::LEAD, AFTER_PULSES, "head lead-out");
  if (head != nullptr) PARSE_HEAD(head->BYTES, f);
  bool has_data = r.ERROR.empty() && r.AT < pieces.size() && pieces[r.AT].COUNT == ONE_SILENCE;
  if (has_data) {
    r.TAKE(PieceKind::SILENCE, ONE_SILENCE, "silence before the data block");
    r.TAKE(PieceKind::LEAD, DATA_PRE_PULSES, "data lead-in");
    r.TAKE(PieceKind::SYNC, 1, "data sync");
    const Piece* data = r.TAKE(PieceKind::BYTES, 0, "data block bytes");
    r.TAKE(PieceKind::LEAD, AFTER_PULSES, "data lead-out");
    if (data != nullptr && f.ERROR.empty()) PARSE_DATA(data->BYTES, f);
  }
  r.TAKE(PieceKind::SILENCE, TWO_SILENCES, "two closing silences");
  if (r.ERROR.empty() && r.AT != pieces.size()) r.ERROR = "pieces after the closing silences";
  if (f.ERROR.empty()) f.ERROR = r.ERROR;
  return f;
}

std::uint16_t TAPE_CRC(std::span<const std::uint8_t> BYTES, std::uint16_t START) {
  std::uint16_t crc = START;
  for (std::uint8_t b : BYTES) {
    for (int i = 0; i < 8; ++i)
      crc = CRCCALC(static_cast<std::uint8_t>((b >> i) & 1), crc);
  }
  return crc;
}
