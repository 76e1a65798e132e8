/*
 * Turns scan results into reports for a single recording, for several takes merged and for a batch
 * of tapes. The public functions first have recording_entry or takes_entry build the report model,
 * then either join text from the small helpers here or pass the model to the JSON functions. The
 * text helpers share a Clock, which holds the sample rate, and hand back finished lines or
 * fragments that begin with their own separator. StreamReport writes the same pieces while a tape
 * is still being read, keeping the recording and its running totals in so_far_: start comes first,
 * then files, strays and echoes as they close, then end with the totals.
 */
#include "scan/out/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

#include "format/hex.h"
#include "format/tape_layout.h"
#include "scan/out/json_report.h"

namespace tapescan {

namespace {

// snprintf never writes past the size given, so a number too long for the buffer comes back cut at
// 63 characters instead of overrunning it.
std::string fixed(double v, int decimals) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
  return buf.data();
}

// A byte as the converter's log shows it: "$" and two upper-case digits.
std::string he_x2(unsigned v) {
  std::string s = "$";  // appended, not "$" + ...: g++ 12 warns wrongly on that
  // Callers pass violation values wider than a byte. The mask keeps the low eight bits, so 0x1A9
  // shows as $A9.
  return s.append(HEX(static_cast<std::uint8_t>(v & 0xFFu)));
}

// Only exactly one takes the singular; zero reads "0 files". The number is part of the result, so
// callers must not add it again.
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct Clock {
  double rate;
  double seconds(SamplePos p) const { return static_cast<double>(p) / rate; }
  std::string at(SamplePos p) const { return fixed(seconds(p), 3) + " s"; }
};

// A tape name as it can be shown: printable ASCII as it is, others as \xNN.
std::string shown_name(const std::string& name) {
  std::string s;
  for (char c : name) {
    // Where char is signed, a byte from 0x80 up is negative and would print as a run of F digits
    // before its own two; going through unsigned char keeps it to two.
    auto u = static_cast<unsigned char>(c);
    // The quote and the backslash are escaped too, since file_title sets the name between quotes
    // and the escapes themselves begin with a backslash. A quote in a name shows as \x22.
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
constexpr double kShownDrift = 0.5;

std::string speed_text(const TapeBlock& b) {
  std::string s = "speed " + fixed(b.start.speed, 1) + " %";
  // The difference counts in both directions. A block going from 100.0 to 100.4 shows just its
  // starting speed, while one going from 100.0 to 99.4 adds "drifting to 99.4 %".
  if (std::abs(b.end_speed - b.start.speed) >= kShownDrift) {
    s += " drifting to " + fixed(b.end_speed, 1) + " %";
  }
  return s + ", " + (b.start.inverted ? "inverted" : "normal") + " polarity";
}

// What a violation of a sector's own place adds to its line.
const char* sector_note(ViolationKind k) {
  switch (k) {
    case ViolationKind::kSectorNumber:
      return "numbered outside the count announced";
    case ViolationKind::kSectorOrder:
      return "out of order";
    case ViolationKind::kSectorRepeated:
      return "read before";
    case ViolationKind::kEndFlagEarly:
      return "end flag before the last sector";
    case ViolationKind::kEndFlagMissing:
      return "no end flag on the last sector";
    case ViolationKind::kSectorLength:
      return "not the length the file's length gives it";
    default:
      // Null tells sector_line that the violation does not belong on a sector's line. Block-wide
      // kinds and missing sectors end here and are written by data_section.
      return nullptr;
  }
}

// What recovery did to a sector: bits repaired, a glitch inside it.
std::string recovery_notes(const Clock& c, const SectorInfo& s) {
  // Every note starts with its own separator, so the result can be put straight after a line's
  // text, and a sector that needed no recovery adds nothing.
  std::string notes;
  if (!s.repaired.empty()) {
    notes += ", repaired (" + plural(s.repaired.size(), "bit", "bits") + " at ";
    for (std::size_t i = 0; i < s.repaired.size(); ++i)
      notes += (i > 0 ? " and " : "") + c.at(s.repaired[i].pos);
    notes += ")";
  }
  if (s.glitch) notes += ", glitch at " + c.at(*s.glitch);
  // There is no comma before "mended" because the words carry on from the glitch note: ", glitch
  // at 3.200 s mended (4 bits put back)".
  if (s.mended > 0) notes += " mended (" + plural(s.mended, "bit", "bits") + " put back)";
  return notes;
}

// A weak margin in two decimals, rounded down: one just under the weak
// bound never shows as the bound itself.
std::string margin_text(float margin) {
  // A margin of 0.298 becomes 29.8, is floored to 29 and shows as 0.29, where printing it directly
  // with two decimals would round it up to 0.30.
  return fixed(std::floor(static_cast<double>(margin) * 100) / 100, 2);
}

// What a weak sector adds to its line.
std::string weak_note(const SectorInfo& s) {
  if (!s.weak()) return "";
  return ", weak (" + plural(s.weak_bits, "bit", "bits") + " near the threshold, weakest margin " +
         margin_text(s.weakest_margin) + ")";
}

// One line for one reading of a sector, without its line end. A sector that came twice gets two
// lines, told apart by position.
std::string sector_line(const Clock& c, const SectorInfo& s,
                        const std::vector<Violation>& violations, bool show_end_flag) {
  std::string line = "    sector " + std::to_string(s.number) + " at " + c.at(s.pos) + ": ";
  std::size_t full = SECTOR_LENGTH(s.size_byte);
  // A sector cut short returns here, before the CRC, the weak bits and the violations, and shows
  // how far it got against the full length its size byte stands for.
  if (!s.complete)
    return line + "cut short after " + std::to_string(s.length) + " of " +
           plural(full, "byte", "bytes") + recovery_notes(c, s);
  line += plural(s.length, "byte", "bytes") + ", CRC " + (s.crc_ok ? "good" : "BAD") +
          recovery_notes(c, s) + weak_note(s);
  for (const Violation& v : violations) {
    const char* note = sector_note(v.kind);
    // The number alone is not enough to match a violation to this line: when a sector is read
    // twice, both readings carry the same number, and just the one at the violation's position
    // gets the note.
    if (note == nullptr || v.pos != s.pos || v.sector != s.number) continue;
    // data_section passes the block's complete flag here. In a block cut short, the last sector
    // read need not be the last one on the tape, so a missing end flag is not mentioned.
    if (v.kind == ViolationKind::kEndFlagMissing && !show_end_flag) continue;
    line += std::string(", ") + note;
  }
  return line;
}

// A missing sector is worth a line of its own unless the block was cut
// short before it could come.
bool shown_missing(const TapeBlock& d, const Violation& v) {
  if (v.kind != ViolationKind::kSectorMissing) return false;
  if (d.complete) return true;
  // In a cut block, a later sector proves that the tape had already passed the missing one. With
  // sectors 1, 2 and 4 read, 3 is reported as missing, but 5 is not, as the cut explains it.
  return std::any_of(d.sectors.begin(), d.sectors.end(),
                     [&](const SectorInfo& s) { return s.number > v.sector; });
}

// Appends the head block's lines to out. A block not found or cut short ends the section early, so
// type, length and the other fields are shown only from a complete head block.
void head_section(std::string& out, const Clock& c, const TapeFile& f) {
  if (!f.head) {
    out += "  head block: not found\n";
    return;
  }
  const TapeBlock& h = *f.head;
  out += "  head block at " + c.at(h.start.lead_start) + ": " + speed_text(h) + "\n";
  if (!h.complete) {
    out += (h.glitch ? "    cut short by a glitch at " + c.at(*h.glitch)
                     : "    cut short at " + c.at(h.end)) +
           " after " + plural(h.bytes.size(), "byte", "bytes") + "\n";
    return;
  }
  out += "    type " + he_x2(f.type) + ", length " + plural(f.length, "byte", "bytes") +
         (f.autostart == AUTOSTART ? ", autostart" : "") +
         (f.protection != NOT_PROTECTED ? ", write-protected" : "") + ", version " +
         std::to_string(f.version) + "\n";
  // front() needs at least one sector, so a head block marked complete must hold one. Its first
  // sector supplies the CRC, the recovery notes and the weak note.
  out += std::string("    CRC ") + (h.sectors.front().crc_ok ? "good" : "BAD") +
         recovery_notes(c, h.sectors.front()) + weak_note(h.sectors.front()) +
         (h.layout_ok ? "" : ", bytes in head do not match the name length") + "\n";
}

void data_section(std::string& out, const Clock& c, const TapeFile& f, const FileVerdict& verdict) {
  if (!f.data) {
    // The absence of data is explained only by a complete head block that gives a length of zero.
    // Without such a head block the length proves nothing, and the block counts as not found.
    if (f.head && f.head->complete && f.length == 0) {
      out += "  data block: none (no data bytes)\n";
    } else {
      out += "  data block: not found\n";
    }
    return;
  }
  const TapeBlock& d = *f.data;
  // Counts the readings that ran to their end, whatever their CRC says. A sector read twice counts
  // twice, so the number found can be higher than the number announced.
  std::size_t found = static_cast<std::size_t>(std::count_if(
      d.sectors.begin(), d.sectors.end(), [](const SectorInfo& s) { return s.complete; }));
  out += "  data block at " + c.at(d.start.lead_start) + ": " + speed_text(d) + "\n";
  out += "    " + plural(d.announced, "sector", "sectors") + " announced, " +
         std::to_string(found) + " found";
  if (const SectorInfo* bad = d.first_bad()) {
    out += ", first bad sector " + std::to_string(bad->number) + " at " + c.at(bad->pos);
  }
  if (!d.complete) out += ", cut short at " + c.at(d.end);
  out += "\n";
  if (d.glitch) out += "    glitch in the data block head at " + c.at(*d.glitch) + "\n";
  const std::vector<Violation>& violations = verdict.violations;
  // Violations are shown in three places: those of the block as a whole here, those of a sector on
  // its own line through sector_note, and missing sectors last, as they have no line to carry
  // them.
  for (const Violation& v : violations) {
    if (v.kind == ViolationKind::kDataHead) {
      // What found and wanted hold depends on the kind: byte values here, sector counts for
      // kSectorCount below. A new kind needs its own way of printing them.
      out += "    buffering byte " + he_x2(static_cast<unsigned>(v.found)) +
             " where the layout has " + he_x2(static_cast<unsigned>(v.wanted)) + "\n";
    } else if (v.kind == ViolationKind::kDataUnexpected) {
      out += "    not expected: the head block announces no data\n";
    } else if (v.kind == ViolationKind::kSectorCount) {
      out += "    " + plural(v.found, "sector", "sectors") + " announced where the length needs " +
             std::to_string(v.wanted) + "\n";
    }
  }
  for (const SectorInfo& s : d.sectors)
    out += sector_line(c, s, violations, d.complete) + "\n";
  for (const Violation& v : violations) {
    if (shown_missing(d, v)) {
      out += "    sector " + std::to_string(v.sector) + " missing, due at " + c.at(v.pos) + "\n";
    }
  }
}

std::string sector_numbers(const std::vector<unsigned>& n) {
  // An empty list would leave a bare "sector " with no number, so verdict_text tests its lists
  // before calling this.
  std::string s = n.size() > 1 ? "sectors " : "sector ";
  for (std::size_t i = 0; i < n.size(); ++i)
    s += (i > 0 ? ", " : "") + std::to_string(n[i]);
  return s;
}

// Gives the verdict word followed by its reasons, without a line end. An intact file returns
// early, with at most a count of its weak sectors.
std::string verdict_text(const FileEntry& e) {
  const TapeFile& f = *e.file;
  const FileVerdict& v_in = e.verdict;
  std::string v = verdict_word(v_in.verdict);
  if (v_in.intact())
    return e.weak_sectors.empty() ? v
                                  : v + ", " + plural(e.weak_sectors.size(), "weak sector",
                                                      "weak sectors");
  const std::vector<unsigned>& suspect = e.suspect_sectors;
  if (!suspect.empty()) v += ": suspect " + sector_numbers(suspect);
  // Sectors out of place, named in the order read.
  std::vector<unsigned> order, repeated, missing;
  for (const Violation& x : v_in.violations) {
    if (x.kind == ViolationKind::kSectorOrder) order.push_back(x.sector);
    if (x.kind == ViolationKind::kSectorRepeated) repeated.push_back(x.sector);
    // Uses the same test as data_section, so the verdict names exactly the missing sectors that
    // have a line of their own above it.
    if (f.data && shown_missing(*f.data, x)) missing.push_back(x.sector);
  }
  // The first reason follows a colon and later ones a semicolon, as in ": suspect sector 3; sector
  // 5 missing". If there are suspects, the colon is already used.
  std::string sep = suspect.empty() ? ": " : "; ";
  // The pairs hold pointers to the three local lists, so nothing is copied. Their order here is
  // the order in the sentence.
  for (auto [numbers, what] :
       {std::pair{&order, " out of order"}, std::pair{&repeated, " read twice"},
        std::pair{&missing, " missing"}}) {
    if (numbers->empty()) continue;
    v += sep + sector_numbers(*numbers) + what;
    sep = "; ";
  }
  // The byte counts are compared only when both blocks are complete. A cut data block falls short
  // anyway, and a cut head block gives no length to measure against.
  if (f.head && f.head->complete && f.data && f.data->complete && f.data_read() != f.length) {
    v += "; " + plural(f.data_read(), "data byte", "data bytes") +
         " where the head block announces " + std::to_string(f.length);
  }
  return v;
}

// One line when the container's header promises more than the recording has.
std::string header_line(const HeaderCheck& h) {
  // Empty when the recording does not end early, so callers add the result without testing. An
  // announced count of zero is worded as sizes never filled in, not as "0 samples".
  if (!h.ends_early) return "";
  std::string line = "Recording ends before its header says: ";
  line += h.announced > 0 ? plural(h.announced, "sample", "samples") + " announced"
                          : std::string("its sizes were never filled in");
  if (!h.read_error.empty()) line += "; reading stopped: " + h.read_error;
  return line + "\n";
}

// Said once, for MP3, Vorbis and Opus: a codec keeps how a recording sounds,
// not its waveform, and at low bit rates the pulse timing goes in bursts.
std::string lossy_line(const SourceFormat& fmt) {
  return fmt.lossy ? "A lossy copy: the codec has blurred the pulses, and low bit rates lose them "
                     "in bursts; a WAV or FLAC capture reads more surely\n"
                   : "";
}

// The parts of the report for one file, one unreadable block, the totals:
// the whole report is made of them, and so is the streaming one.

// "1", "1 and 2", "1, 2 and 3".
std::string numbers_text(const std::vector<unsigned>& n) {
  std::string s;
  for (std::size_t i = 0; i < n.size(); ++i)
    s += (i == 0 ? "" : i + 1 == n.size() ? " and " : ", ") + std::to_string(n[i]);
  return s;
}

// "the mix of channels 1 and 2, channel 2 inverted".
std::string mix_text(const ChannelSigns& mix) {
  std::vector<unsigned> taken, inverted;
  // Signs are indexed from zero while channels are named from one, and a zero sign leaves the
  // channel out. An inverted channel goes into both lists: signs 1, 0, -1 give "the mix of
  // channels 1 and 3, channel 3 inverted".
  for (std::size_t c = 0; c < mix.size(); ++c) {
    if (mix[c] != 0) taken.push_back(static_cast<unsigned>(c + 1));
    if (mix[c] < 0) inverted.push_back(static_cast<unsigned>(c + 1));
  }
  std::string s = "the mix of channels " + numbers_text(taken);
  if (!inverted.empty())
    s += std::string(inverted.size() > 1 ? ", channels " : ", channel ") + numbers_text(inverted) +
         " inverted";
  return s;
}

// "NAME: 44100 Hz, 16-bit PCM, 2 channels".
std::string format_text(const std::string& name, const SourceFormat& fmt) {
  return name + ": " + std::to_string(fmt.rate) + " Hz, " + fmt.description + ", " +
         plural(fmt.channels, "channel", "channels");
}

// TITLE: "Recording ", or one of several takes' name and a comma.
std::string recording_text(const std::string& title, const std::string& name,
                           const SourceFormat& fmt, unsigned channel, const ChannelSigns& mix) {
  std::string s = title + format_text(name, fmt);
  // A mix takes precedence over the channel number, which is then not shown. A recording with one
  // channel names none, as there was no choice.
  if (!mix.empty()) {
    s += " (reading " + mix_text(mix) + ")";
  } else if (fmt.channels > 1) {
    s += " (reading channel " + std::to_string(channel + 1) + ")";
  }
  return s;
}

std::string samples_text(std::uint64_t frames, std::uint32_t rate) {
  // frames is made a double before the division, which would otherwise drop the fraction: 66150
  // samples at 44100 Hz give 1.500 s, not 1.000 s.
  return plural(frames, "sample", "samples") + " (" + fixed(static_cast<double>(frames) / rate, 3) +
         " s)";
}

// "File N: "NAME"" and its line's end.
std::string file_title(std::size_t number, const TapeFile& f, const FileVerdict& v) {
  // The leading line end leaves a blank line before every file. The name is shown only if the
  // verdict says it was read.
  return "\nFile " + std::to_string(number) + ": " +
         (v.name_read ? "\"" + shown_name(f.name) + "\"" : "(name unknown)") + "\n";
}

std::string outcome_text(const std::optional<FileOutcome>& outcome) {
  // No outcome means no line at all, which differs from an outcome without a written path: that
  // one gives its note as the reason.
  if (!outcome) return "";
  return outcome->written ? "  written to " + *outcome->written + "\n"
                          : "  not written: " + outcome->note + "\n";
}

// Both recording_text and StreamReport::file call this, so a file reads the same in the live
// stream and in the whole report. A change to the layout here affects both.
std::string file_text(const Clock& c, const FileEntry& e) {
  const TapeFile& f = *e.file;
  std::string out = file_title(e.number, f, e.verdict);
  if (f.second_reading)
    out += "  read a second time, through a steeper low-pass: the first reading was not intact\n";
  head_section(out, c, f);
  data_section(out, c, f, e.verdict);
  return out + "  " + verdict_text(e) + "\n" + outcome_text(e.outcome);
}

std::string unreadable_text(const Clock& c, SamplePos at) {
  return "Unreadable block at " + c.at(at) + ": a sync pulse, but no block start\n";
}

// "Echo at 12.997 s: of the data block at 9.799 s, 20 dB below".
std::string echo_text(const Clock& c, const Echo& e) {
  return "Echo at " + c.at(e.pos) + ": of the " + block_name(e.kind) + " at " + c.at(e.original) +
         ", " + std::to_string(static_cast<long>(std::lround(e.db_below))) + " dB below\n";
}

// The sectors read good but weak, where there are any: where a second
// capture is worth aiming.
std::string weak_text(const Clock& c, const std::vector<WeakSector>& weak) {
  if (weak.empty()) return "";
  std::string out = "Read good but weak, worth capturing again:\n";
  for (const WeakSector& w : weak) {
    // Sector number zero stands for the head block in this list.
    out += "  file " + std::to_string(w.file) + ", " +
           (w.number == 0 ? std::string("head block") : "sector " + std::to_string(w.number)) +
           " at " + c.at(w.pos) + ", weakest margin " + margin_text(w.weakest_margin) + "\n";
  }
  return out;
}

std::string summary_text(const Clock& c, const Totals& t) {
  return weak_text(c, t.weak) + plural(t.files, "file", "files") + " found, " +
         std::to_string(t.intact) + " intact" +
         (t.repaired > 0 ? " (" + std::to_string(t.repaired) + " after repair)" : "") + ", " +
         plural(t.blocks_with_errors, "block", "blocks") + " with errors\n";
}

// Several takes merged. The takes of one recording's channels are named by
// them ("channel 2", "the mix"), any other by its number ("take 2").

std::vector<std::string> take_names(const TakesEntry& t_in) {
  // Entry t names take t. part_text and takes_text index this list with the take numbers held in
  // the merged parts, so its order must stay that of the takes.
  std::vector<std::string> names;
  for (std::size_t t = 0; t < t_in.takes.size(); ++t) {
    const RecordingEntry& r = t_in.takes[t];
    names.push_back(t_in.of != TakesOf::kChannels ? "take " + std::to_string(t + 1)
                    : r.mix.empty()               ? "channel " + std::to_string(r.channel + 1)
                                                  : std::string("the mix"));
  }
  return names;
}

std::string capitalized(std::string s) {
  // Changes plain ASCII letters only, independent of the locale, so that a name such as "channel
  // 2" can open a line.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool in_disagreement(const MergedPart& p, std::size_t t) {
  return std::find(p.disagreeing.begin(), p.disagreeing.end(), t) != p.disagreeing.end();
}

// "take 2", "takes 1, 3"; "channel 2", "channel 1 and the mix".
std::string takes_text(const std::vector<std::size_t>& takes, const std::vector<std::string>& names,
                       TakesOf of) {
  std::string s;
  if (of == TakesOf::kChannels) {
    for (std::size_t i = 0; i < takes.size(); ++i)
      s += (i == 0 ? "" : i + 1 == takes.size() ? " and " : ", ") + names[takes[i]];
    return s;
  }
  // The list holds indices counted from zero: 0 and 2 are written "takes 1, 3".
  s = takes.size() > 1 ? "takes " : "take ";
  for (std::size_t i = 0; i < takes.size(); ++i)
    s += (i > 0 ? ", " : "") + std::to_string(takes[i] + 1);
  return s;
}

// Where a part came from and what the other takes that hold the file made of
// it: "take 2 (take 1 damaged; take 3 disagrees)", and "take 2 also read
// other bytes" where the take it came from read it again otherwise.
std::string part_text(const MergedPart& p, const MergedFile& f,
                      const std::vector<std::string>& names) {
  std::string s = p.take ? names[*p.take] : "in no take";
  if (p.take && p.state != CopyState::kGood) s += std::string(" ") + state_name(p.state);
  std::string notes;
  // copies, found and names run in parallel, one entry for each take. A take that lacks the file
  // is skipped, so it is not reported as having a bad copy.
  for (std::size_t t = 0; t < p.copies.size(); ++t) {
    if (!f.found[t]) continue;
    std::string note;
    // p.take is optional, and an empty optional equals no number. When no take supplied the part,
    // every take that holds the file is therefore described by the other branch.
    if (t == p.take) {
      if (in_disagreement(p, t)) note = "also read other bytes";
    } else {
      if (p.copies[t] != CopyState::kGood) note = state_name(p.copies[t]);
      if (in_disagreement(p, t)) note += note.empty() ? "disagrees" : ", disagrees";
    }
    if (!note.empty()) notes += (notes.empty() ? "" : "; ") + names[t] + " " + note;
  }
  return notes.empty() ? s : s + " (" + notes + ")";
}

// The takes told apart from a merged file as another file, and by what.
std::string told_apart_text(const MergedFile& f, const std::vector<std::string>& names,
                            TakesOf of) {
  if (f.told_apart.empty()) return "";
  return "  " + takes_text(f.told_apart, names, of) +
         (f.told_apart.size() > 1 ? " hold" : " holds") +
         " another file of this name, type and length: its copies of " +
         sector_numbers(f.telling_sectors) + " disagree beyond their damage\n";
}

// Follows the pattern of verdict_text for a merged file: nothing beyond the word if intact,
// otherwise the reasons, with sep turning from a colon to a semicolon after the first.
std::string merged_verdict_text(const MergedFile& f, const FileVerdict& v_in,
                                const std::vector<std::string>& names, TakesOf of) {
  std::string v = verdict_word(v_in.verdict);
  if (v_in.intact()) return v;
  // Suspect where no good or repaired copy was read; at odds where good
  // copies contradict each other.
  std::vector<unsigned> suspect, at_odds;
  for (const MergedSector& s : f.sectors) {
    // The comparison relies on the order of CopyState, where the states up to kRepaired are the
    // readable ones. Reordering the enumerators would put sectors in the wrong list without any
    // compile error.
    if (s.sound()) continue;
    (s.state <= CopyState::kRepaired ? at_odds : suspect).push_back(s.number);
  }
  std::string sep = ": ";
  // A head block that was read well enough but is still not sound is "in doubt", as its copies
  // conflict; otherwise the state of its best copy is named.
  if (!f.head.sound()) {
    v += sep + "head block " +
         (f.head.take && f.head.state <= CopyState::kRepaired ? std::string("in doubt")
                                                              : state_name(f.head.state));
    sep = "; ";
  }
  if (!suspect.empty()) {
    v += sep + "suspect " + sector_numbers(suspect);
    sep = "; ";
  }
  if (!at_odds.empty()) {
    v += sep + "good copies of " + sector_numbers(at_odds) + " disagree";
    sep = "; ";
  }
  if (!f.data_head_agrees) {
    v += sep + "the data block head is not the layout's";
    sep = "; ";
  }
  if (!f.told_apart.empty()) v += sep + "another file in " + takes_text(f.told_apart, names, of);
  return v;
}

// TITLE: as recording_text above.
std::string recording_text(const RecordingEntry& r, const std::string& title = "Recording ") {
  // The clock is made anew for each recording, since takes of one tape may have been captured at
  // different rates.
  const Clock c{static_cast<double>(r.format.rate)};
  std::string out = recording_text(title, r.name, r.format, r.channel, r.mix) + ", " +
                    samples_text(r.frames, r.format.rate) + "\n";
  out += header_line(r.header);
  out += lossy_line(r.format);
  for (const FileEntry& f : r.files)
    out += file_text(c, f);
  // One blank line sets off the unreadable blocks and echoes together, and it is left out when
  // there are neither.
  if (!r.unreadable.empty() || !r.echoes.empty()) out += "\n";
  for (SamplePos p : r.unreadable)
    out += unreadable_text(c, p);
  for (const Echo& e : r.echoes)
    out += echo_text(c, e);
  return out + "\n" + summary_text(c, r.totals);
}

// "2 takes", "2 channels", "2 channels and their mix".
std::string takes_count(const TakesEntry& t_in) {
  const std::size_t takes = t_in.takes.size();
  if (t_in.of != TakesOf::kChannels) return plural(takes, "take", "takes");
  // The mix, if there is one, must be the last take, and the list must not be empty. Three takes
  // ending in a mix read "2 channels and their mix".
  const bool mix = !t_in.takes.back().mix.empty();
  return plural(takes - (mix ? 1 : 0), "channel", "channels") + (mix ? " and their mix" : "");
}

std::string takes_text(const TakesEntry& t_in) {
  const std::vector<std::string> names = take_names(t_in);
  std::string out;
  // The full report of each take comes first and the merged files after it, so a merged part can
  // be traced back to the reading it came from.
  for (std::size_t t = 0; t < t_in.takes.size(); ++t)
    out += recording_text(t_in.takes[t], capitalized(names[t]) + ", ") + "\n";
  out += "Merged from " + takes_count(t_in) + "\n";
  for (std::size_t i = 0; i < t_in.merged.size(); ++i) {
    const MergedEntry& m = t_in.merged[i];
    const MergedFile& f = *m.file;
    // Merged files are numbered afresh from one, so their numbers need not match those the same
    // files have in the takes' own reports above.
    out += file_title(i + 1, f.tape, m.verdict);
    std::string missing;
    for (std::size_t t : m.missing_from)
      missing += (missing.empty() ? "" : ", ") + std::to_string(t + 1);
    // Channels go by name, so the list of numbers just built is replaced here; for separate takes
    // it is kept and gets the word "take" in front.
    if (t_in.of == TakesOf::kChannels && !m.missing_from.empty())
      missing = takes_text(m.missing_from, names, t_in.of);
    else if (!missing.empty())
      missing = "take " + missing;
    if (!missing.empty()) out += "  not in " + missing + "\n";
    out += told_apart_text(f, names, t_in.of);
    out += "  head block: " + part_text(f.head, f, names) + "\n";
    for (const MergedSector& s : f.sectors)
      out += "    sector " + std::to_string(s.number) + ": " + part_text(s, f, names) + "\n";
    out +=
        "  " + merged_verdict_text(f, m.verdict, names, t_in.of) + "\n" + outcome_text(m.outcome);
  }
  out += "\n" + plural(t_in.merged.size(), "file", "files") + " merged from " + takes_count(t_in) +
         ", " + std::to_string(t_in.intact) + " intact" +
         (t_in.repaired > 0 ? " (" + std::to_string(t_in.repaired) + " after repair)" : "") + "\n";
  return out;
}

}  // namespace

bool all_intact(const ScanReport& report) {
  // The answer comes from the same totals the report prints, so the two cannot disagree.
  return recording_entry(report).totals.all_intact();
}

bool all_intact(const TakesReport& report) {
  return takes_entry(report).all_intact();
}

std::string text_report(const ScanReport& report) {
  return recording_text(recording_entry(report));
}

std::string json_report(const ScanReport& report) {
  return json_written(recording_json(recording_entry(report))) + "\n";
}

std::string text_report(const TakesReport& report) {
  return takes_text(takes_entry(report));
}

std::string json_report(const TakesReport& report) {
  Json j = takes_json(takes_entry(report));
  // Added here and not by takes_json because json_report for a batch nests the result of
  // takes_json and gives its own "merged_as" for the whole. The ordered JSON type keeps it as the
  // last member.
  j["merged_as"] = report.of == TakesOf::kChannels ? "channels" : "takes";
  return json_written(j) + "\n";
}

namespace {

// A single function that takes either kind of tape, so it can be handed to std::all_of by name,
// which the overloaded all_intact could not be.
bool tape_intact(const std::variant<ScanReport, TakesReport>& tape) {
  return std::visit([](const auto& r) { return all_intact(r); }, tape);
}

std::vector<std::string> recordings_of(const std::variant<ScanReport, TakesReport>& tape) {
  if (const auto* one = std::get_if<ScanReport>(&tape)) return {one->recording};
  // A recording read on several channels is named once.
  const TakesReport& takes = std::get<TakesReport>(tape);
  // Only neighbours are compared, so the channels of one recording must follow each other in the
  // list. Separate recordings are all named, even when two names are equal.
  std::vector<std::string> names;
  for (const ScanReport& take : takes.takes)
    if (takes.of == TakesOf::kRecordings || names.empty() || names.back() != take.recording)
      names.push_back(take.recording);
  return names;
}

}  // namespace

bool all_intact(const BatchReport& report) {
  // A batch without tapes counts as intact, since all_of is true for an empty range.
  return std::all_of(report.tapes.begin(), report.tapes.end(), tape_intact);
}

std::string text_report(const BatchReport& report) {
  std::string out;
  std::size_t intact = 0;
  for (std::size_t i = 0; i < report.tapes.size(); ++i) {
    const auto& tape = report.tapes[i];
    const std::vector<std::string> names = recordings_of(tape);
    std::string title =
        "Tape " + std::to_string(i + 1) + " of " + std::to_string(report.tapes.size()) + ": ";
    for (std::size_t n = 0; n < names.size(); ++n)
      title += (n == 0 ? "" : ", ") + names[n];
    if (names.size() > 1) title += " (takes of one tape)";
    out += title + "\n\n";
    // The generic lambda lets overload resolution pick text_report for a single scan or for merged
    // takes.
    out += std::visit([](const auto& r) { return text_report(r); }, tape);
    const bool good = tape_intact(tape);
    intact += good ? 1 : 0;
    out += "Tape " + std::to_string(i + 1) + ": " +
           (good ? "every file intact" : "not every file intact") + "\n\n";
  }
  return out + plural(report.tapes.size(), "tape", "tapes") + " with no file in common, " +
         std::to_string(intact) + " with every file intact\n";
}

std::string json_report(const BatchReport& report) {
  Json tapes = Json::array();
  std::size_t intact = 0;
  for (const auto& tape : report.tapes) {
    // The nested report is kept as a tree. Calling json_report here would return text, which would
    // end up as one quoted string inside the batch.
    Json part = std::holds_alternative<ScanReport>(tape)
                    ? recording_json(recording_entry(std::get<ScanReport>(tape)))
                    : takes_json(takes_entry(std::get<TakesReport>(tape)));
    const bool good = tape_intact(tape);
    intact += good ? 1 : 0;
    // Braces around pairs that begin with a string make a JSON object. "recordings" is an array
    // even when the tape has a single one.
    tapes.push_back({{"recordings", recordings_of(tape)}, {"intact", good}, {"report", part}});
  }
  Json j = {{"tapes", std::move(tapes)}, {"tapes_intact", intact}, {"merged_as", "separate"}};
  return json_written(j) + "\n";
}

// With no channel given and more than one in the recording, the stream starts out reading each of
// them, and channel 0 is a placeholder until follow sets the real one. The initializer reads
// format.channels before the body moves format away.
StreamReport::StreamReport(std::string recording, SourceFormat format,
                           std::optional<unsigned> channel, bool json)
    : json_(json), every_channel_(!channel && format.channels > 1) {
  so_far_.name = std::move(recording);
  so_far_.format = std::move(format);
  so_far_.channel = channel.value_or(0);
}

// JSON output has no opening line, as the details of the recording are written by end.
std::string StreamReport::start() const {
  if (json_) return "";
  const std::string line =
      every_channel_
          ? "Recording " + format_text(so_far_.name, so_far_.format) + " (reading each)"
          : recording_text("Recording ", so_far_.name, so_far_.format, so_far_.channel, {});
  return line + ", read as it comes\n" + lossy_line(so_far_.format);
}

std::string StreamReport::follow(unsigned channel) {
  // Stored in JSON mode too, though nothing is written then, because end hands so_far_ to
  // stream_end_json.
  so_far_.channel = channel;
  return json_ ? ""
               : "Following channel " + std::to_string(channel + 1) + ", which reads the tape\n";
}

std::string StreamReport::file(const TapeFile& f, const FileVerdict& v,
                               const FileOutcome* outcome_in) {
  std::optional<FileOutcome> outcome;
  if (outcome_in != nullptr) outcome = *outcome_in;
  // The file's number is taken from the totals before the file is added to them. Adding first
  // would number the first file 2.
  const FileEntry e = file_entry(so_far_.totals.files + 1, f, v, std::move(outcome));
  so_far_.totals.add(e);
  // Clock holds a double, and braces refuse to narrow an integer rate to it, so the conversion is
  // made here first.
  const double rate = so_far_.format.rate;
  return json_ ? json_written(file_json(rate, e)) + "\n" : file_text(Clock{rate}, e);
}

std::string StreamReport::stray(const TapeBlock& b) {
  // Counted at once, so that the totals written by end and the answer of all_intact include it.
  so_far_.totals.add_unreadable();
  const double rate = so_far_.format.rate;
  return json_ ? json_written(unreadable_json(rate, b.start.lead_start)) + "\n"
               : "\n" + unreadable_text(Clock{rate}, b.start.lead_start);
}

// Const because echoes leave the totals untouched. The JSON is wrapped in an "echo" member here,
// while file and stray write what their JSON functions return.
std::string StreamReport::echo(const Echo& e) const {
  const double rate = so_far_.format.rate;
  return json_ ? json_written({{"echo", echo_json(rate, e)}}) + "\n"
               : "\n" + echo_text(Clock{rate}, e);
}

std::string StreamReport::end(std::uint64_t frames, bool interrupted, const HeaderCheck& header) {
  // The length and the header check are known only now and must be stored before the JSON is made,
  // as stream_end_json reads them from so_far_.
  so_far_.frames = frames;
  so_far_.header = header;
  if (json_) return json_written(stream_end_json(so_far_, interrupted)) + "\n";
  // Cut off by the user, a stream ends before any header's promise anyway.
  return "\n" + std::string(interrupted ? "Interrupted" : "Input ended") + " after " +
         samples_text(frames, so_far_.format.rate) + "\n" +
         (interrupted ? "" : header_line(header)) + "\n" +
         summary_text(Clock{static_cast<double>(so_far_.format.rate)}, so_far_.totals);
}

bool StreamReport::all_intact() const {
  // Covers what has been added so far, so it speaks for the whole tape only after the last file or
  // stray block has been passed in.
  return so_far_.totals.all_intact();
}

}  // namespace tapescan
