#include "scan/out/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format/hex.h"
#include "format/tape_layout.h"
#include "scan/out/json_report.h"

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

std::string VERDICT_TEXT(const FileEntry& E) {
  const TapeFile& F = *E.FILE;
  const FileVerdict& V = E.VERDICT;
  std::string v = VERDICT_WORD(V.VERDICT);
  if (V.INTACT()) return v;
  const std::vector<unsigned>& suspect = E.SUSPECT_SECTORS;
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

std::string OUTCOME_TEXT(const std::optional<FileOutcome>& OUTCOME) {
  if (!OUTCOME) return "";
  return OUTCOME->WRITTEN ? "  written to " + *OUTCOME->WRITTEN + "\n"
                          : "  not written: " + OUTCOME->NOTE + "\n";
}

std::string FILE_TEXT(const Clock& C, const FileEntry& E) {
  const TapeFile& f = *E.FILE;
  std::string out = FILE_TITLE(E.NUMBER, f, E.VERDICT);
  if (f.SECOND_READING)
    out += "  read a second time, through a steeper low-pass: the first reading was not intact\n";
  HEAD_SECTION(out, C, f);
  DATA_SECTION(out, C, f, E.VERDICT);
  return out + "  " + VERDICT_TEXT(E) + "\n" + OUTCOME_TEXT(E.OUTCOME);
}

std::string UNREADABLE_TEXT(const Clock& C, SamplePos AT) {
  return "Unreadable block at " + C.AT(AT) + ": a sync pulse, but no block start\n";
}

std::string SUMMARY_TEXT(const Totals& T) {
  return PLURAL(T.FILES, "file", "files") + " found, " + std::to_string(T.INTACT) + " intact" +
         (T.REPAIRED > 0 ? " (" + std::to_string(T.REPAIRED) + " after repair)" : "") + ", " +
         PLURAL(T.BLOCKS_WITH_ERRORS, "block", "blocks") + " with errors\n";
}

// Several takes merged.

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

std::string RECORDING_TEXT(const RecordingEntry& R) {
  const Clock c{static_cast<double>(R.FORMAT.RATE)};
  std::string out = RECORDING_TEXT(R.NAME, R.FORMAT, R.CHANNEL, R.TAKE) + ", " +
                    SAMPLES_TEXT(R.FRAMES, R.FORMAT.RATE) + "\n";
  out += HEADER_LINE(R.HEADER);
  out += LOSSY_LINE(R.FORMAT);
  for (const FileEntry& f : R.FILES)
    out += FILE_TEXT(c, f);
  if (!R.UNREADABLE.empty()) out += "\n";
  for (SamplePos p : R.UNREADABLE)
    out += UNREADABLE_TEXT(c, p);
  return out + "\n" + SUMMARY_TEXT(R.TOTALS);
}

std::string TAKES_TEXT(const TakesEntry& T) {
  std::string out;
  for (const RecordingEntry& take : T.TAKES)
    out += RECORDING_TEXT(take) + "\n";
  const std::size_t takes = T.TAKES.size();
  out += "Merged from " + PLURAL(takes, "take", "takes") + "\n";
  for (std::size_t i = 0; i < T.MERGED.size(); ++i) {
    const MergedEntry& m = T.MERGED[i];
    const MergedFile& f = *m.FILE;
    out += FILE_TITLE(i + 1, f.TAPE, m.VERDICT);
    std::string missing;
    for (std::size_t t : m.MISSING_FROM)
      missing += (missing.empty() ? "" : ", ") + std::to_string(t + 1);
    if (!missing.empty()) out += "  not in take " + missing + "\n";
    out += TOLD_APART_TEXT(f);
    out += "  head block: " + PART_TEXT(f.HEAD, f) + "\n";
    for (const MergedSector& s : f.SECTORS)
      out += "    sector " + std::to_string(s.NUMBER) + ": " + PART_TEXT(s, f) + "\n";
    out += "  " + MERGED_VERDICT_TEXT(f, m.VERDICT) + "\n" + OUTCOME_TEXT(m.OUTCOME);
  }
  out += "\n" + PLURAL(T.MERGED.size(), "file", "files") + " merged from " +
         PLURAL(takes, "take", "takes") + ", " + std::to_string(T.INTACT) + " intact" +
         (T.REPAIRED > 0 ? " (" + std::to_string(T.REPAIRED) + " after repair)" : "") + "\n";
  return out;
}

}  // namespace

bool ALL_INTACT(const ScanReport& REPORT) {
  return RECORDING_ENTRY(REPORT).TOTALS.ALL_INTACT();
}

bool ALL_INTACT(const TakesReport& REPORT) {
  return TAKES_ENTRY(REPORT).ALL_INTACT();
}

std::string TEXT_REPORT(const ScanReport& REPORT) {
  return RECORDING_TEXT(RECORDING_ENTRY(REPORT));
}

std::string JSON_REPORT(const ScanReport& REPORT) {
  return JSON_WRITTEN(RECORDING_JSON(RECORDING_ENTRY(REPORT))) + "\n";
}

std::string TEXT_REPORT(const TakesReport& REPORT) {
  return TAKES_TEXT(TAKES_ENTRY(REPORT));
}

std::string JSON_REPORT(const TakesReport& REPORT) {
  return JSON_WRITTEN(TAKES_JSON(TAKES_ENTRY(REPORT))) + "\n";
}

StreamReport::StreamReport(std::string RECORDING, SourceFormat FORMAT, unsigned CHANNEL, bool JSON)
    : json_(JSON) {
  so_far_.NAME = std::move(RECORDING);
  so_far_.FORMAT = std::move(FORMAT);
  so_far_.CHANNEL = CHANNEL;
}

std::string StreamReport::START() const {
  return json_ ? ""
               : RECORDING_TEXT(so_far_.NAME, so_far_.FORMAT, so_far_.CHANNEL) +
                     ", read as it comes\n" + LOSSY_LINE(so_far_.FORMAT);
}

std::string StreamReport::FILE(const TapeFile& F, const FileVerdict& V,
                               const FileOutcome* OUTCOME) {
  std::optional<FileOutcome> outcome;
  if (OUTCOME != nullptr) outcome = *OUTCOME;
  const FileEntry e = FILE_ENTRY(so_far_.TOTALS.FILES + 1, F, V, std::move(outcome));
  so_far_.TOTALS.ADD(e);
  const double rate = so_far_.FORMAT.RATE;
  return json_ ? JSON_WRITTEN(FILE_JSON(rate, e)) + "\n" : FILE_TEXT(Clock{rate}, e);
}

std::string StreamReport::STRAY(const TapeBlock& B) {
  so_far_.TOTALS.ADD_UNREADABLE();
  const double rate = so_far_.FORMAT.RATE;
  return json_ ? JSON_WRITTEN(UNREADABLE_JSON(rate, B.START.LEAD_START)) + "\n"
               : "\n" + UNREADABLE_TEXT(Clock{rate}, B.START.LEAD_START);
}

std::string StreamReport::END(std::uint64_t FRAMES, bool INTERRUPTED, const HeaderCheck& HEADER) {
  so_far_.FRAMES = FRAMES;
  so_far_.HEADER = HEADER;
  if (json_) return JSON_WRITTEN(STREAM_END_JSON(so_far_, INTERRUPTED)) + "\n";
  // Cut off by the user, a stream ends before any header's promise anyway.
  return "\n" + std::string(INTERRUPTED ? "Interrupted" : "Input ended") + " after " +
         SAMPLES_TEXT(FRAMES, so_far_.FORMAT.RATE) + "\n" +
         (INTERRUPTED ? "" : HEADER_LINE(HEADER)) + "\n" + SUMMARY_TEXT(so_far_.TOTALS);
}

bool StreamReport::ALL_INTACT() const {
  return so_far_.TOTALS.ALL_INTACT();
}
