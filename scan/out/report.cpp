#include "scan/out/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format/hex.h"
#include "format/tape_layout.h"

namespace {

std::string FIXED(double V, int DECIMALS) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%.*f", DECIMALS, V);
  return buf.data();
}

// A byte as the converter's log shows it: "$" and two upper-case digits.
std::string HEX2(unsigned V) {
  std::string s = "$";  // appended, not "$" + ...: g++ 12 warns wrongly on that
  return s.append(HEX(static_cast<std::uint8_t>(V & 0xFFu)));
}

std::string PLURAL(std::uint64_t N, const char* ONE, const char* MANY) {
  return std::to_string(N) + " " + (N == 1 ? ONE : MANY);
}

struct Clock {
  double RATE;
  double SECONDS(SamplePos P) const { return static_cast<double>(P) / RATE; }
  std::string AT(SamplePos P) const { return FIXED(SECONDS(P), 3) + " s"; }
};

// A tape name as it can be shown: printable ASCII as it is, others as \xNN.
std::string SHOWN_NAME(const std::string& NAME) {
  std::string s;
  for (char c : NAME) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      s.push_back(c);
    } else {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\x%02X", u);
      s += buf.data();
    }
  }
  return s;
}

bool BLOCK_IN_ERROR(const FileVerdict& V, const TapeBlock& B) {
  return std::any_of(V.VIOLATIONS.begin(), V.VIOLATIONS.end(),
                     [&](const Violation& x) { return x.BLOCK() == B.KIND; });
}

std::size_t BLOCKS_IN_ERROR(const TapeFile& F, const FileVerdict& V) {
  return (F.HEAD && BLOCK_IN_ERROR(V, *F.HEAD) ? 1u : 0u) +
         (F.DATA && BLOCK_IN_ERROR(V, *F.DATA) ? 1u : 0u);
}

// Drift through a block below this (percent of nominal) is not worth a word.
constexpr double SHOWN_DRIFT = 0.5;

std::string SPEED_TEXT(const TapeBlock& B) {
  std::string s = "speed " + FIXED(B.START.SPEED, 1) + " %";
  if (std::abs(B.END_SPEED - B.START.SPEED) >= SHOWN_DRIFT) {
    s += " drifting to " + FIXED(B.END_SPEED, 1) + " %";
  }
  return s + ", " + (B.START.INVERTED ? "inverted" : "normal") + " polarity";
}

// What a violation of a sector's own place adds to its line.
const char* SECTOR_NOTE(ViolationKind K) {
  switch (K) {
    case ViolationKind::SECTOR_NUMBER:
      return "numbered outside the count announced";
    case ViolationKind::SECTOR_ORDER:
      return "out of order";
    case ViolationKind::SECTOR_REPEATED:
      return "read before";
    case ViolationKind::END_FLAG_EARLY:
      return "end flag before the last sector";
    case ViolationKind::END_FLAG_MISSING:
      return "no end flag on the last sector";
    case ViolationKind::SECTOR_LENGTH:
      return "not the length the file's length gives it";
    default:
      return nullptr;
  }
}

// What recovery did to a sector: bits repaired, a glitch inside it.
std::string RECOVERY_NOTES(const Clock& C, const SectorInfo& S) {
  std::string notes;
  if (!S.REPAIRED.empty()) {
    notes += ", repaired (" + PLURAL(S.REPAIRED.size(), "bit", "bits") + " at ";
    for (std::size_t i = 0; i < S.REPAIRED.size(); ++i)
      notes += (i > 0 ? " and " : "") + C.AT(S.REPAIRED[i].POS);
    notes += ")";
  }
  if (S.GLITCH) notes += ", glitch at " + C.AT(*S.GLITCH);
  if (S.MENDED > 0) notes += " mended (" + PLURAL(S.MENDED, "bit", "bits") + " put back)";
  return notes;
}

std::string SECTOR_LINE(const Clock& C, const SectorInfo& S,
                        const std::vector<Violation>& VIOLATIONS, bool SHOW_END_FLAG) {
  std::string line = "    sector " + std::to_string(S.NUMBER) + " at " + C.AT(S.POS) + ": ";
  std::size_t full = SECTOR_LENGTH(S.SIZE_BYTE);
  if (!S.COMPLETE)
    return line + "cut short after " + std::to_string(S.LENGTH) + " of " +
           PLURAL(full, "byte", "bytes") + RECOVERY_NOTES(C, S);
  line += PLURAL(S.LENGTH, "byte", "bytes") + ", CRC " + (S.CRC_OK ? "good" : "BAD") +
          RECOVERY_NOTES(C, S);
  for (const Violation& v : VIOLATIONS) {
    const char* note = SECTOR_NOTE(v.KIND);
    if (note == nullptr || v.POS != S.POS || v.SECTOR != S.NUMBER) continue;
    if (v.KIND == ViolationKind::END_FLAG_MISSING && !SHOW_END_FLAG) continue;
    line += std::string(", ") + note;
  }
  return line;
}

// A missing sector is worth a line of its own unless the block was cut
// short before it could come.
bool SHOWN_MISSING(const TapeBlock& D, const Violation& V) {
  if (V.KIND != ViolationKind::SECTOR_MISSING) return false;
  if (D.COMPLETE) return true;
  return std::any_of(D.SECTORS.begin(), D.SECTORS.end(),
                     [&](const SectorInfo& s) { return s.NUMBER > V.SECTOR; });
}

void HEAD_SECTION(std::string& OUT, const Clock& C, const TapeFile& F) {
  if (!F.HEAD) {
    OUT += "  head block: not found\n";
    return;
  }
  const TapeBlock& h = *F.HEAD;
  OUT += "  head block at " + C.AT(h.START.LEAD_START) + ": " + SPEED_TEXT(h) + "\n";
  if (!h.COMPLETE) {
    OUT += (h.GLITCH ? "    cut short by a glitch at " + C.AT(*h.GLITCH)
                     : "    cut short at " + C.AT(h.END)) +
           " after " + PLURAL(h.BYTES.size(), "byte", "bytes") + "\n";
    return;
  }
  OUT += "    type " + HEX2(F.TYPE) + ", length " + PLURAL(F.LENGTH, "byte", "bytes") +
         (F.AUTOSTART == AUTOSTART ? ", autostart" : "") +
         (F.PROTECTION != NOT_PROTECTED ? ", write-protected" : "") + ", version " +
         std::to_string(F.VERSION) + "\n";
  OUT += std::string("    CRC ") + (h.SECTORS.front().CRC_OK ? "good" : "BAD") +
         RECOVERY_NOTES(C, h.SECTORS.front()) +
         (h.LAYOUT_OK ? "" : ", bytes in head do not match the name length") + "\n";
}

void DATA_SECTION(std::string& OUT, const Clock& C, const TapeFile& F, const FileVerdict& V) {
  if (!F.DATA) {
    if (F.HEAD && F.HEAD->COMPLETE && F.LENGTH == 0) {
      OUT += "  data block: none (no data bytes)\n";
    } else {
      OUT += "  data block: not found\n";
    }
    return;
  }
  const TapeBlock& d = *F.DATA;
  std::size_t found = static_cast<std::size_t>(std::count_if(
      d.SECTORS.begin(), d.SECTORS.end(), [](const SectorInfo& s) { return s.COMPLETE; }));
  OUT += "  data block at " + C.AT(d.START.LEAD_START) + ": " + SPEED_TEXT(d) + "\n";
  OUT += "    " + PLURAL(d.ANNOUNCED, "sector", "sectors") + " announced, " +
         std::to_string(found) + " found";
  if (const SectorInfo* bad = d.FIRST_BAD()) {
    OUT += ", first bad sector " + std::to_string(bad->NUMBER) + " at " + C.AT(bad->POS);
  }
  if (!d.COMPLETE) OUT += ", cut short at " + C.AT(d.END);
  OUT += "\n";
  if (d.GLITCH) OUT += "    glitch in the data block head at " + C.AT(*d.GLITCH) + "\n";
  const std::vector<Violation>& violations = V.VIOLATIONS;
  for (const Violation& v : violations) {
    if (v.KIND == ViolationKind::DATA_HEAD) {
      OUT += "    buffering byte " + HEX2(static_cast<unsigned>(v.FOUND)) +
             " where the layout has " + HEX2(static_cast<unsigned>(v.WANTED)) + "\n";
    } else if (v.KIND == ViolationKind::DATA_UNEXPECTED) {
      OUT += "    not expected: the head block announces no data\n";
    } else if (v.KIND == ViolationKind::SECTOR_COUNT) {
      OUT += "    " + PLURAL(v.FOUND, "sector", "sectors") + " announced where the length needs " +
             std::to_string(v.WANTED) + "\n";
    }
  }
  for (const SectorInfo& s : d.SECTORS)
    OUT += SECTOR_LINE(C, s, violations, d.COMPLETE) + "\n";
  for (const Violation& v : violations) {
    if (SHOWN_MISSING(d, v)) {
      OUT += "    sector " + std::to_string(v.SECTOR) + " missing, due at " + C.AT(v.POS) + "\n";
    }
  }
}

std::string NUMBERS(const std::vector<unsigned>& N) {
  std::string s = N.size() > 1 ? "sectors " : "sector ";
  for (std::size_t i = 0; i < N.size(); ++i)
    s += (i > 0 ? ", " : "") + std::to_string(N[i]);
  return s;
}

std::string VERDICT_TEXT(const TapeFile& F, const FileVerdict& V) {
  std::string v = VERDICT_WORD(V.VERDICT);
  if (V.INTACT()) return v;
  std::vector<unsigned> suspect = F.SUSPECT_SECTORS();
  if (!suspect.empty()) v += ": suspect " + NUMBERS(suspect);
  // Sectors out of place, named in the order read.
  std::vector<unsigned> order, repeated, missing;
  for (const Violation& x : V.VIOLATIONS) {
    if (x.KIND == ViolationKind::SECTOR_ORDER) order.push_back(x.SECTOR);
    if (x.KIND == ViolationKind::SECTOR_REPEATED) repeated.push_back(x.SECTOR);
    if (F.DATA && SHOWN_MISSING(*F.DATA, x)) missing.push_back(x.SECTOR);
  }
  std::string sep = suspect.empty() ? ": " : "; ";
  for (auto [numbers, what] :
       {std::pair{&order, " out of order"}, std::pair{&repeated, " read twice"},
        std::pair{&missing, " missing"}}) {
    if (numbers->empty()) continue;
    v += sep + NUMBERS(*numbers) + what;
    sep = "; ";
  }
  if (F.HEAD && F.HEAD->COMPLETE && F.DATA && F.DATA->COMPLETE && F.DATA_READ() != F.LENGTH) {
    v += "; " + PLURAL(F.DATA_READ(), "data byte", "data bytes") +
         " where the head block announces " + std::to_string(F.LENGTH);
  }
  return v;
}

const char* VIOLATION_NAME(ViolationKind K) {
  switch (K) {
    case ViolationKind::NO_HEAD:
      return "no_head_block";
    case ViolationKind::HEAD_CUT:
      return "head_block_cut_short";
    case ViolationKind::HEAD_CRC:
      return "head_block_crc";
    case ViolationKind::HEAD_LAYOUT:
      return "head_block_layout";
    case ViolationKind::NO_DATA:
      return "no_data_block";
    case ViolationKind::DATA_UNEXPECTED:
      return "unexpected_data_block";
    case ViolationKind::DATA_HEAD_CUT:
      return "data_block_head_cut_short";
    case ViolationKind::DATA_HEAD:
      return "data_block_head";
    case ViolationKind::SECTOR_COUNT:
      return "sector_count";
    case ViolationKind::SECTOR_NUMBER:
      return "sector_number";
    case ViolationKind::SECTOR_ORDER:
      return "sector_out_of_order";
    case ViolationKind::SECTOR_REPEATED:
      return "sector_repeated";
    case ViolationKind::SECTOR_MISSING:
      return "sector_missing";
    case ViolationKind::SECTOR_CUT:
      return "sector_cut_short";
    case ViolationKind::SECTOR_CRC:
      return "sector_crc";
    case ViolationKind::SECTOR_LENGTH:
      return "sector_length";
    case ViolationKind::END_FLAG_EARLY:
      return "end_flag_early";
    case ViolationKind::END_FLAG_MISSING:
      return "end_flag_missing";
    case ViolationKind::LENGTH:
      return "data_length";
  }
  return "unknown";
}

bool HAS_SECTOR(ViolationKind K) {
  switch (K) {
    case ViolationKind::SECTOR_NUMBER:
    case ViolationKind::SECTOR_ORDER:
    case ViolationKind::SECTOR_REPEATED:
    case ViolationKind::SECTOR_MISSING:
    case ViolationKind::SECTOR_CUT:
    case ViolationKind::SECTOR_CRC:
    case ViolationKind::SECTOR_LENGTH:
    case ViolationKind::END_FLAG_EARLY:
    case ViolationKind::END_FLAG_MISSING:
      return true;
    default:
      return false;
  }
}

// JSON text.
std::string QUOTED(const std::string& S) {
  std::string q = "\"";
  for (char c : S) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (u < 0x20 || u >= 0x7F) {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\u%04x", u);  // bytes read as Latin-1
      q += buf.data();
    } else {
      q += c;
    }
  }
  return q + "\"";
}

std::string BOOL(bool B) {
  return B ? "true" : "false";
}

// The bits a repair flipped, in JSON.
std::string JSON_REPAIRED(const Clock& C, const SectorInfo& S) {
  std::string j = ", \"repaired_bits\": [";
  for (std::size_t i = 0; i < S.REPAIRED.size(); ++i) {
    const RepairedBit& r = S.REPAIRED[i];
    j += std::string(i > 0 ? ", " : "") + "{\"position\": " + FIXED(C.SECONDS(r.POS), 6) +
         ", \"byte_in_block\": " + std::to_string(r.BYTE) + ", \"bit\": " + std::to_string(r.BIT) +
         "}";
  }
  return j + "]";
}

std::string JSON_GLITCH(const Clock& C, const std::optional<SamplePos>& GLITCH) {
  return ", \"glitch\": " + (GLITCH ? FIXED(C.SECONDS(*GLITCH), 6) : "null");
}

std::string JSON_BLOCK(const Clock& C, const TapeBlock& B) {
  std::string j = "{\"position\": " + FIXED(C.SECONDS(B.START.LEAD_START), 6) +
                  ", \"lead_pulses\": " + std::to_string(B.START.LEAD_PULSES) +
                  ", \"speed_percent\": " + FIXED(B.START.SPEED, 2) +
                  ", \"end_speed_percent\": " + FIXED(B.END_SPEED, 2) +
                  ", \"inverted\": " + BOOL(B.START.INVERTED) +
                  ", \"complete\": " + BOOL(B.COMPLETE) +
                  ", \"end\": " + FIXED(C.SECONDS(B.END), 6) + JSON_GLITCH(C, B.GLITCH);
  if (B.KIND == BlockKind::HEAD) {
    bool crc = !B.SECTORS.empty() && B.SECTORS.front().CRC_OK;
    j += ", \"crc_ok\": " + BOOL(crc) + ", \"layout_ok\": " + BOOL(B.LAYOUT_OK);
    if (!B.SECTORS.empty()) j += JSON_REPAIRED(C, B.SECTORS.front());
  } else {
    const SectorInfo* bad = B.FIRST_BAD();
    j += ", \"sectors_announced\": " + std::to_string(B.ANNOUNCED) +
         ", \"first_bad_sector\": " + (bad != nullptr ? std::to_string(bad->NUMBER) : "null") +
         ", \"sectors\": [";
    for (std::size_t i = 0; i < B.SECTORS.size(); ++i) {
      const SectorInfo& s = B.SECTORS[i];
      j += std::string(i > 0 ? ", " : "") + "{\"number\": " + std::to_string(s.NUMBER) +
           ", \"position\": " + FIXED(C.SECONDS(s.POS), 6) +
           ", \"bytes\": " + std::to_string(s.LENGTH) + ", \"complete\": " + BOOL(s.COMPLETE) +
           ", \"crc_ok\": " + BOOL(s.COMPLETE && s.CRC_OK) + JSON_REPAIRED(C, s) +
           JSON_GLITCH(C, s.GLITCH) + ", \"bits_put_back\": " + std::to_string(s.MENDED) + "}";
    }
    j += "]";
  }
  return j + "}";
}

// One line when the container's header promises more than the recording has.
std::string HEADER_LINE(const HeaderCheck& H) {
  if (!H.ENDS_EARLY) return "";
  std::string line = "Recording ends before its header says: ";
  line += H.ANNOUNCED > 0 ? PLURAL(H.ANNOUNCED, "sample", "samples") + " announced"
                          : std::string("its sizes were never filled in");
  if (!H.READ_ERROR.empty()) line += "; reading stopped: " + H.READ_ERROR;
  return line + "\n";
}

// Said once, for MP3, Vorbis and Opus: a codec keeps how a recording sounds,
// not its waveform, and at low bit rates the pulse timing goes in bursts.
std::string LOSSY_LINE(const SourceFormat& FMT) {
  return FMT.LOSSY ? "A lossy copy: the codec has blurred the pulses, and low bit rates lose them "
                     "in bursts; a WAV or FLAC capture reads more surely\n"
                   : "";
}

// The parts of the report for one file, one unreadable block, the totals:
// the whole report is made of them, and so is the streaming one.

// TAKE: one of several takes, counted from 0.
std::string RECORDING_TEXT(const std::string& NAME, const SourceFormat& FMT, unsigned CHANNEL,
                           std::optional<std::size_t> TAKE = std::nullopt) {
  std::string title = TAKE ? "Take " + std::to_string(*TAKE + 1) + ", " : std::string("Recording ");
  std::string s = title + NAME + ": " + std::to_string(FMT.RATE) + " Hz, " + FMT.DESCRIPTION +
                  ", " + PLURAL(FMT.CHANNELS, "channel", "channels");
  if (FMT.CHANNELS > 1) s += " (reading channel " + std::to_string(CHANNEL + 1) + ")";
  return s;
}

std::string SAMPLES_TEXT(std::uint64_t FRAMES, std::uint32_t RATE) {
  return PLURAL(FRAMES, "sample", "samples") + " (" + FIXED(static_cast<double>(FRAMES) / RATE, 3) +
         " s)";
}

// "File N: "NAME"" and its line's end.
std::string FILE_TITLE(std::size_t NUMBER, const TapeFile& F, const FileVerdict& V) {
  return "\nFile " + std::to_string(NUMBER) + ": " +
         (V.NAME_READ ? "\"" + SHOWN_NAME(F.NAME) + "\"" : "(name unknown)") + "\n";
}

std::string OUTCOME_TEXT(const FileOutcome* OUTCOME) {
  if (OUTCOME == nullptr) return "";
  return OUTCOME->WRITTEN ? "  written to " + *OUTCOME->WRITTEN + "\n"
                          : "  not written: " + OUTCOME->NOTE + "\n";
}

std::string OUTCOME_JSON(const FileOutcome* OUTCOME) {
  if (OUTCOME == nullptr) return "";
  std::string j = ", \"written\": " + (OUTCOME->WRITTEN ? QUOTED(*OUTCOME->WRITTEN) : "null");
  if (!OUTCOME->WRITTEN) j += ", \"not_written\": " + QUOTED(OUTCOME->NOTE);
  return j;
}

// The name (null when not read) and what a head block read to its end says,
// in JSON.
std::string NAME_JSON(const TapeFile& F, const FileVerdict& V) {
  std::string j = "\"name\": " + (V.NAME_READ ? QUOTED(F.NAME) : "null");
  if (!F.HEAD || !F.HEAD->COMPLETE) return j;
  return j + ", \"type\": " + std::to_string(F.TYPE) + ", \"length\": " + std::to_string(F.LENGTH) +
         ", \"autostart\": " + BOOL(F.AUTOSTART == AUTOSTART) +
         ", \"write_protected\": " + BOOL(F.PROTECTION != NOT_PROTECTED) +
         ", \"version\": " + std::to_string(F.VERSION);
}

std::string FILE_TEXT(const Clock& C, std::size_t NUMBER, const TapeFile& F, const FileVerdict& V,
                      const FileOutcome* OUTCOME) {
  std::string out = FILE_TITLE(NUMBER, F, V);
  if (F.SECOND_READING)
    out += "  read a second time, through a steeper low-pass: the first reading was not intact\n";
  HEAD_SECTION(out, C, F);
  DATA_SECTION(out, C, F, V);
  return out + "  " + VERDICT_TEXT(F, V) + "\n" + OUTCOME_TEXT(OUTCOME);
}

std::string STRAY_TEXT(const Clock& C, const TapeBlock& B) {
  return "Unreadable block at " + C.AT(B.START.LEAD_START) + ": a sync pulse, but no block start\n";
}

std::string SUMMARY_TEXT(std::size_t FILES, std::size_t INTACT, std::size_t REPAIRED,
                         std::size_t BLOCKS_IN_ERROR) {
  return PLURAL(FILES, "file", "files") + " found, " + std::to_string(INTACT) + " intact" +
         (REPAIRED > 0 ? " (" + std::to_string(REPAIRED) + " after repair)" : "") + ", " +
         PLURAL(BLOCKS_IN_ERROR, "block", "blocks") + " with errors\n";
}

std::string RECORDING_JSON(const std::string& NAME, const SourceFormat& FMT, unsigned CHANNEL,
                           std::uint64_t FRAMES, const HeaderCheck& H) {
  return "\"recording\": " + QUOTED(NAME) + ", \"sample_rate\": " + std::to_string(FMT.RATE) +
         ", \"format\": " + QUOTED(FMT.DESCRIPTION) + ", \"lossy\": " + BOOL(FMT.LOSSY) +
         ", \"channels\": " + std::to_string(FMT.CHANNELS) +
         ", \"channel\": " + std::to_string(CHANNEL + 1) +
         ", \"samples\": " + std::to_string(FRAMES) +
         ", \"ends_before_header\": " + BOOL(H.ENDS_EARLY) +
         ", \"samples_announced\": " + (H.ANNOUNCED > 0 ? std::to_string(H.ANNOUNCED) : "null") +
         ", \"read_error\": " + (H.READ_ERROR.empty() ? "null" : QUOTED(H.READ_ERROR));
}

std::string FILE_JSON(const Clock& C, const TapeFile& F, const FileVerdict& V,
                      const FileOutcome* OUTCOME) {
  std::string j = "{" + NAME_JSON(F, V);
  j += ", \"head\": " + (F.HEAD ? JSON_BLOCK(C, *F.HEAD) : "null");
  j += ", \"data\": " + (F.DATA ? JSON_BLOCK(C, *F.DATA) : "null");
  j += ", \"violations\": [";
  const std::vector<Violation>& violations = V.VIOLATIONS;
  for (std::size_t k = 0; k < violations.size(); ++k) {
    const Violation& v = violations[k];
    j += std::string(k > 0 ? ", " : "") + "{\"kind\": \"" + VIOLATION_NAME(v.KIND) + "\"" +
         ", \"sector\": " + (HAS_SECTOR(v.KIND) ? std::to_string(v.SECTOR) : "null") +
         ", \"position\": " + FIXED(C.SECONDS(v.POS), 6);
    if (v.FOUND != 0 || v.WANTED != 0) {
      j += ", \"found\": " + std::to_string(v.FOUND) + ", \"wanted\": " + std::to_string(v.WANTED);
    }
    j += "}";
  }
  j += "], \"complete\": " + BOOL(V.COMPLETE) + ", \"intact\": " + BOOL(V.INTACT()) +
       ", \"repaired\": " + BOOL(V.REPAIRED()) + ", \"second_reading\": " + BOOL(F.SECOND_READING);
  j += ", \"suspect_sectors\": [";
  std::vector<unsigned> suspect = F.SUSPECT_SECTORS();
  for (std::size_t k = 0; k < suspect.size(); ++k) {
    j += (k > 0 ? ", " : "") + std::to_string(suspect[k]);
  }
  return j + "]" + OUTCOME_JSON(OUTCOME) + "}";
}

// Several takes merged.

const char* STATE_NAME(CopyState S) {
  switch (S) {
    case CopyState::GOOD:
      return "good";
    case CopyState::REPAIRED:
      return "repaired";
    case CopyState::DAMAGED:
      return "damaged";
    case CopyState::CUT:
      return "cut short";
    case CopyState::MISSING:
      return "missing";
  }
  return "missing";
}

std::string TAKE_NAME(std::size_t T) {
  return "take " + std::to_string(T + 1);
}

bool IN_DISAGREEMENT(const MergedPart& P, std::size_t T) {
  return std::find(P.DISAGREEING.begin(), P.DISAGREEING.end(), T) != P.DISAGREEING.end();
}

// "take 2", "takes 1, 3".
std::string TAKES_TEXT(const std::vector<std::size_t>& TAKES) {
  std::string s = TAKES.size() > 1 ? "takes " : "take ";
  for (std::size_t i = 0; i < TAKES.size(); ++i)
    s += (i > 0 ? ", " : "") + std::to_string(TAKES[i] + 1);
  return s;
}

// Where a part came from and what the other takes that hold the file made of
// it: "take 2 (take 1 damaged; take 3 disagrees)", and "take 2 also read
// other bytes" where the take it came from read it again otherwise.
std::string PART_TEXT(const MergedPart& P, const MergedFile& F) {
  std::string s = P.TAKE ? TAKE_NAME(*P.TAKE) : "in no take";
  if (P.TAKE && P.STATE != CopyState::GOOD) s += std::string(" ") + STATE_NAME(P.STATE);
  std::string notes;
  for (std::size_t t = 0; t < P.COPIES.size(); ++t) {
    if (!F.FOUND[t]) continue;
    std::string note;
    if (t == P.TAKE) {
      if (IN_DISAGREEMENT(P, t)) note = "also read other bytes";
    } else {
      if (P.COPIES[t] != CopyState::GOOD) note = STATE_NAME(P.COPIES[t]);
      if (IN_DISAGREEMENT(P, t)) note += note.empty() ? "disagrees" : ", disagrees";
    }
    if (!note.empty()) notes += (notes.empty() ? "" : "; ") + TAKE_NAME(t) + " " + note;
  }
  return notes.empty() ? s : s + " (" + notes + ")";
}

// The takes told apart from a merged file as another file, and by what.
std::string TOLD_APART_TEXT(const MergedFile& F) {
  if (F.TOLD_APART.empty()) return "";
  return "  " + TAKES_TEXT(F.TOLD_APART) + (F.TOLD_APART.size() > 1 ? " hold" : " holds") +
         " another file of this name, type and length: its copies of " +
         NUMBERS(F.TELLING_SECTORS) + " disagree beyond their damage\n";
}

std::string MERGED_VERDICT_TEXT(const MergedFile& F, const FileVerdict& V) {
  std::string v = VERDICT_WORD(V.VERDICT);
  if (V.INTACT()) return v;
  // Suspect where no good or repaired copy was read; at odds where good
  // copies contradict each other.
  std::vector<unsigned> suspect, at_odds;
  for (const MergedSector& s : F.SECTORS) {
    if (s.SOUND()) continue;
    (s.STATE <= CopyState::REPAIRED ? at_odds : suspect).push_back(s.NUMBER);
  }
  std::string sep = ": ";
  if (!F.HEAD.SOUND()) {
    v += sep + "head block " +
         (F.HEAD.TAKE && F.HEAD.STATE <= CopyState::REPAIRED ? std::string("in doubt")
                                                             : STATE_NAME(F.HEAD.STATE));
    sep = "; ";
  }
  if (!suspect.empty()) {
    v += sep + "suspect " + NUMBERS(suspect);
    sep = "; ";
  }
  if (!at_odds.empty()) {
    v += sep + "good copies of " + NUMBERS(at_odds) + " disagree";
    sep = "; ";
  }
  if (!F.DATA_HEAD_AGREES) {
    v += sep + "the data block head is not the layout's";
    sep = "; ";
  }
  if (!F.TOLD_APART.empty()) v += sep + "another file in " + TAKES_TEXT(F.TOLD_APART);
  return v;
}

std::string JSON_TAKES(const std::vector<std::size_t>& TAKES) {
  std::string j = "[";
  for (std::size_t i = 0; i < TAKES.size(); ++i)
    j += (i > 0 ? ", " : "") + std::to_string(TAKES[i] + 1);
  return j + "]";
}

std::string JSON_PART(const MergedPart& P) {
  std::string j = "\"take\": " + (P.TAKE ? std::to_string(*P.TAKE + 1) : "null") +
                  ", \"state\": \"" + STATE_NAME(P.STATE) + "\", \"copies\": [";
  for (std::size_t t = 0; t < P.COPIES.size(); ++t)
    j += std::string(t > 0 ? ", " : "") + "\"" + STATE_NAME(P.COPIES[t]) + "\"";
  return j + "], \"disagreeing\": " + JSON_TAKES(P.DISAGREEING);
}

// The verdicts of a scan's files: as judged where they were written, or
// judged here where no one gave them.
std::vector<FileVerdict> VERDICTS_OF(const ScanReport& R) {
  if (R.VERDICTS.size() == R.RESULT->FILES.size()) return R.VERDICTS;
  std::vector<FileVerdict> v;
  for (const TapeFile& f : R.RESULT->FILES)
    v.push_back(JUDGE(f));
  return v;
}

std::vector<FileVerdict> VERDICTS_OF(const TakesReport& R) {
  if (R.VERDICTS.size() == R.MERGED->size()) return R.VERDICTS;
  std::vector<FileVerdict> v;
  for (const MergedFile& f : *R.MERGED)
    v.push_back(JUDGE(f));
  return v;
}

std::size_t BLOCKS_WITH_ERRORS(const ScanResult& RESULT, const std::vector<FileVerdict>& V) {
  std::size_t n = RESULT.STRAY.size();
  for (std::size_t i = 0; i < RESULT.FILES.size(); ++i)
    n += BLOCKS_IN_ERROR(RESULT.FILES[i], V[i]);
  return n;
}

bool ALL_INTACT(const std::vector<FileVerdict>& V) {
  return !V.empty() &&
         std::all_of(V.begin(), V.end(), [](const FileVerdict& v) { return v.INTACT(); });
}

}  // namespace

bool ALL_INTACT(const ScanReport& REPORT) {
  return REPORT.RESULT->STRAY.empty() && ALL_INTACT(VERDICTS_OF(REPORT));
}

std::string JSON_TEXT(const std::string& S) {
  return QUOTED(S);
}

std::string TEXT_REPORT(const ScanReport& REPORT) {
  const ScanResult& r = *REPORT.RESULT;
  const SourceFormat& fmt = r.FORMAT;
  Clock c{static_cast<double>(fmt.RATE)};
  std::string out = RECORDING_TEXT(REPORT.RECORDING, fmt, REPORT.CHANNEL, REPORT.TAKE) + ", " +
                    SAMPLES_TEXT(r.FRAMES, fmt.RATE) + "\n";
  out += HEADER_LINE(r.HEADER);
  out += LOSSY_LINE(fmt);
  const std::vector<FileVerdict> verdicts = VERDICTS_OF(REPORT);
  std::size_t intact = 0, repaired = 0;
  for (std::size_t i = 0; i < r.FILES.size(); ++i) {
    const FileVerdict& v = verdicts[i];
    out += FILE_TEXT(c, i + 1, r.FILES[i], v,
                     i < REPORT.OUTCOMES.size() ? &REPORT.OUTCOMES[i] : nullptr);
    if (v.INTACT()) ++intact;
    if (v.REPAIRED()) ++repaired;
  }
  if (!r.STRAY.empty()) out += "\n";
  for (const TapeBlock& b : r.STRAY)
    out += STRAY_TEXT(c, b);
  out += "\n" + SUMMARY_TEXT(r.FILES.size(), intact, repaired, BLOCKS_WITH_ERRORS(r, verdicts));
  return out;
}

std::string JSON_REPORT(const ScanReport& REPORT) {
  const ScanResult& r = *REPORT.RESULT;
  const SourceFormat& fmt = r.FORMAT;
  Clock c{static_cast<double>(fmt.RATE)};
  std::string j = "{" + RECORDING_JSON(REPORT.RECORDING, fmt, REPORT.CHANNEL, r.FRAMES, r.HEADER) +
                  ", \"files\": [";
  const std::vector<FileVerdict> verdicts = VERDICTS_OF(REPORT);
  std::size_t intact = 0, repaired = 0;
  for (std::size_t i = 0; i < r.FILES.size(); ++i) {
    const FileVerdict& v = verdicts[i];
    if (v.REPAIRED()) ++repaired;
    j += std::string(i > 0 ? ", " : "") +
         FILE_JSON(c, r.FILES[i], v, i < REPORT.OUTCOMES.size() ? &REPORT.OUTCOMES[i] : nullptr);
    if (v.INTACT()) ++intact;
  }
  j += "], \"unreadable_blocks\": [";
  for (std::size_t i = 0; i < r.STRAY.size(); ++i) {
    j += (i > 0 ? ", " : "") + FIXED(c.SECONDS(r.STRAY[i].START.LEAD_START), 6);
  }
  j += "], \"files_found\": " + std::to_string(r.FILES.size()) +
       ", \"files_intact\": " + std::to_string(intact) +
       ", \"files_repaired\": " + std::to_string(repaired) +
       ", \"blocks_with_errors\": " + std::to_string(BLOCKS_WITH_ERRORS(r, verdicts)) + "}\n";
  return j;
}

bool ALL_INTACT(const TakesReport& REPORT) {
  return ALL_INTACT(VERDICTS_OF(REPORT));
}

std::string TEXT_REPORT(const TakesReport& REPORT) {
  std::string out;
  for (const ScanReport& take : REPORT.TAKES)
    out += TEXT_REPORT(take) + "\n";
  const std::vector<MergedFile>& merged = *REPORT.MERGED;
  std::size_t takes = REPORT.TAKES.size();
  out += "Merged from " + PLURAL(takes, "take", "takes") + "\n";
  const std::vector<FileVerdict> verdicts = VERDICTS_OF(REPORT);
  std::size_t intact = 0, repaired = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& f = merged[i];
    const FileVerdict& v = verdicts[i];
    if (v.INTACT()) ++intact;
    if (v.REPAIRED()) ++repaired;
    out += FILE_TITLE(i + 1, f.TAPE, v);
    std::string missing;
    for (std::size_t t = 0; t < takes; ++t) {
      if (!f.FOUND[t] &&
          std::find(f.TOLD_APART.begin(), f.TOLD_APART.end(), t) == f.TOLD_APART.end())
        missing += (missing.empty() ? "" : ", ") + std::to_string(t + 1);
    }
    if (!missing.empty()) out += "  not in take " + missing + "\n";
    out += TOLD_APART_TEXT(f);
    out += "  head block: " + PART_TEXT(f.HEAD, f) + "\n";
    for (const MergedSector& s : f.SECTORS)
      out += "    sector " + std::to_string(s.NUMBER) + ": " + PART_TEXT(s, f) + "\n";
    out += "  " + MERGED_VERDICT_TEXT(f, v) + "\n" +
           OUTCOME_TEXT(i < REPORT.OUTCOMES.size() ? &REPORT.OUTCOMES[i] : nullptr);
  }
  out += "\n" + PLURAL(merged.size(), "file", "files") + " merged from " +
         PLURAL(takes, "take", "takes") + ", " + std::to_string(intact) + " intact" +
         (repaired > 0 ? " (" + std::to_string(repaired) + " after repair)" : "") + "\n";
  return out;
}

std::string JSON_REPORT(const TakesReport& REPORT) {
  std::string j = "{\"takes\": [";
  for (std::size_t i = 0; i < REPORT.TAKES.size(); ++i) {
    std::string take = JSON_REPORT(REPORT.TAKES[i]);
    take.pop_back();  // its newline
    j += (i > 0 ? ", " : "") + take;
  }
  j += "], \"merged\": [";
  const std::vector<MergedFile>& merged = *REPORT.MERGED;
  const std::vector<FileVerdict> verdicts = VERDICTS_OF(REPORT);
  std::size_t intact = 0, repaired = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& f = merged[i];
    const FileVerdict& v = verdicts[i];
    if (v.INTACT()) ++intact;
    if (v.REPAIRED()) ++repaired;
    std::vector<std::size_t> found;
    for (std::size_t t = 0; t < f.FOUND.size(); ++t) {
      if (f.FOUND[t]) found.push_back(t);
    }
    j += std::string(i > 0 ? ", " : "") + "{" + NAME_JSON(f.TAPE, v) +
         ", \"found_in_takes\": " + JSON_TAKES(found) + ", \"head\": {" + JSON_PART(f.HEAD) +
         "}, \"data_head_agrees\": " + BOOL(f.DATA_HEAD_AGREES) + ", \"sectors\": [";
    for (std::size_t k = 0; k < f.SECTORS.size(); ++k) {
      const MergedSector& s = f.SECTORS[k];
      j += std::string(k > 0 ? ", " : "") + "{\"number\": " + std::to_string(s.NUMBER) +
           ", \"bytes\": " + std::to_string(s.LENGTH) + ", " + JSON_PART(s) + "}";
    }
    std::string telling;
    for (std::size_t k = 0; k < f.TELLING_SECTORS.size(); ++k)
      telling += (k > 0 ? ", " : "") + std::to_string(f.TELLING_SECTORS[k]);
    j += "], \"disagreeing_takes\": " + JSON_TAKES(f.DISAGREEING()) +
         ", \"told_apart_from\": " + JSON_TAKES(f.TOLD_APART) + ", \"telling_sectors\": [" +
         telling + "]" + ", \"intact\": " + BOOL(v.INTACT()) +
         ", \"repaired\": " + BOOL(v.REPAIRED()) +
         OUTCOME_JSON(i < REPORT.OUTCOMES.size() ? &REPORT.OUTCOMES[i] : nullptr) + "}";
  }
  j += "], \"files_merged\": " + std::to_string(merged.size()) +
       ", \"files_intact\": " + std::to_string(intact) +
       ", \"files_repaired\": " + std::to_string(repaired) + "}\n";
  return j;
}

StreamReport::StreamReport(std::string RECORDING, SourceFormat FORMAT, unsigned CHANNEL, bool JSON)
    : recording_(std::move(RECORDING)),
      format_(std::move(FORMAT)),
      channel_(CHANNEL),
      json_(JSON) {}

std::string StreamReport::START() const {
  return json_ ? ""
               : RECORDING_TEXT(recording_, format_, channel_) + ", read as it comes\n" +
                     LOSSY_LINE(format_);
}

std::string StreamReport::FILE(const TapeFile& F, const FileVerdict& V,
                               const FileOutcome* OUTCOME) {
  ++files_;
  if (V.INTACT()) ++intact_;
  if (V.REPAIRED()) ++repaired_;
  blocks_in_error_ += BLOCKS_IN_ERROR(F, V);
  Clock c{static_cast<double>(format_.RATE)};
  return json_ ? FILE_JSON(c, F, V, OUTCOME) + "\n" : FILE_TEXT(c, files_, F, V, OUTCOME);
}

std::string StreamReport::STRAY(const TapeBlock& B) {
  ++stray_;
  ++blocks_in_error_;
  Clock c{static_cast<double>(format_.RATE)};
  return json_ ? "{\"unreadable_block\": " + FIXED(c.SECONDS(B.START.LEAD_START), 6) + "}\n"
               : "\n" + STRAY_TEXT(c, B);
}

std::string StreamReport::END(std::uint64_t FRAMES, bool INTERRUPTED,
                              const HeaderCheck& HEADER) const {
  if (json_) {
    return "{" + RECORDING_JSON(recording_, format_, channel_, FRAMES, HEADER) +
           ", \"interrupted\": " + BOOL(INTERRUPTED) +
           ", \"unreadable_blocks_found\": " + std::to_string(stray_) +
           ", \"files_found\": " + std::to_string(files_) +
           ", \"files_intact\": " + std::to_string(intact_) +
           ", \"files_repaired\": " + std::to_string(repaired_) +
           ", \"blocks_with_errors\": " + std::to_string(blocks_in_error_) + "}\n";
  }
  // Cut off by the user, a stream ends before any header's promise anyway.
  return "\n" + std::string(INTERRUPTED ? "Interrupted" : "Input ended") + " after " +
         SAMPLES_TEXT(FRAMES, format_.RATE) + "\n" + (INTERRUPTED ? "" : HEADER_LINE(HEADER)) +
         "\n" + SUMMARY_TEXT(files_, intact_, repaired_, blocks_in_error_);
}

bool StreamReport::ALL_INTACT() const {
  return files_ > 0 && intact_ == files_ && stray_ == 0;
}
