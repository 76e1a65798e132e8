/*
 * Turns the results of a scan into JSON values, and those into text. The builders work from the
 * inside out: sectors go into blocks, blocks into files, files into recordings, and recordings
 * with their merged files into a set of takes. Positions are held in samples and leave as seconds,
 * so the sample rate is handed down to the builders that write them. Takes and channels count from
 * 0 inside and from 1 in the output. The text comes from a writer of its own, which picks a
 * number's decimals by its key.
 */
#include "scan/out/json_report.h"

#include <cmath>

#include <array>
#include <cstdio>
#include <string_view>

#include "format/tape_layout.h"

namespace tapescan {

namespace {

// The decimals a number is written with: speeds in percent two, a bit's
// margin three, every other (positions in seconds) six.
int decimals_of(std::string_view key) {
  // Only the key decides, so a new field gets six decimals unless it is named here. That holds for
  // whole values kept as floating point too: a db_below of 12 is written 12.000000.
  if (key == "weakest_margin") return 3;
  return key == "speed_percent" || key == "end_speed_percent" ? 2 : 6;
}

void quote(const std::string& s, std::string& out) {
  out += '"';
  for (char c : s) {
    // Where char is signed, 0xE9 would be negative, pass for a control character and print as
    // ffffffe9, too long for BUF. With the cast an escape takes six characters and the closing
    // null.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\u%04x", u);  // bytes read as Latin-1
      out += buf.data();
    } else {
      out += c;
    }
  }
  out += '"';
}

void write(const Json& j, int decimals, std::string& out) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it != j.begin()) out += ", ";
        quote(it.key(), out);
        out += ": ";
        // Each key sets the decimals for its value afresh. An array hands them on unchanged, so
        // the positions in unreadable_blocks follow that key, while an object inside an array
        // follows its own keys.
        write(it.value(), decimals_of(it.key()), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it != j.begin()) out += ", ";
        write(*it, decimals, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      quote(j.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      std::array<char, 64> buf{};
      std::snprintf(buf.data(), buf.size(), "%.*f", decimals, j.get<double>());
      out += buf.data();
      return;
    }
    // Null itself ends here, with any type that JSON text has no form for.
    default:
      out += "null";
      return;
  }
}

double seconds(double rate, SamplePos p) {
  return static_cast<double>(p) / rate;
}

Json seconds_or_null(double rate, const std::optional<SamplePos>& p) {
  return p ? Json(seconds(rate, *p)) : Json(nullptr);
}

// There is no default, so a compiler that checks enum switches can point out a kind added without
// a name. The strings are part of the report's format: changing one changes what its readers see.
const char* violation_name(ViolationKind k) {
  switch (k) {
    case ViolationKind::kNoHead:
      return "no_head_block";
    case ViolationKind::kHeadCut:
      return "head_block_cut_short";
    case ViolationKind::kHeadCrc:
      return "head_block_crc";
    case ViolationKind::kHeadLayout:
      return "head_block_layout";
    case ViolationKind::kNoData:
      return "no_data_block";
    case ViolationKind::kDataUnexpected:
      return "unexpected_data_block";
    case ViolationKind::kDataHeadCut:
      return "data_block_head_cut_short";
    case ViolationKind::kDataHead:
      return "data_block_head";
    case ViolationKind::kSectorCount:
      return "sector_count";
    case ViolationKind::kSectorNumber:
      return "sector_number";
    case ViolationKind::kSectorOrder:
      return "sector_out_of_order";
    case ViolationKind::kSectorRepeated:
      return "sector_repeated";
    case ViolationKind::kSectorMissing:
      return "sector_missing";
    case ViolationKind::kSectorCut:
      return "sector_cut_short";
    case ViolationKind::kSectorCrc:
      return "sector_crc";
    case ViolationKind::kSectorLength:
      return "sector_length";
    case ViolationKind::kEndFlagEarly:
      return "end_flag_early";
    case ViolationKind::kEndFlagMissing:
      return "end_flag_missing";
    case ViolationKind::kLength:
      return "data_length";
  }
  return "unknown";
}

// Tells file_json whether to write a violation's sector number or null. A new kind falls under the
// default and loses its sector unless it is added here.
bool has_sector(ViolationKind k) {
  switch (k) {
    case ViolationKind::kSectorNumber:
    case ViolationKind::kSectorOrder:
    case ViolationKind::kSectorRepeated:
    case ViolationKind::kSectorMissing:
    case ViolationKind::kSectorCut:
    case ViolationKind::kSectorCrc:
    case ViolationKind::kSectorLength:
    case ViolationKind::kEndFlagEarly:
    case ViolationKind::kEndFlagMissing:
      return true;
    default:
      return false;
  }
}

// The bits a repair flipped.
Json repaired_json(double rate, const SectorInfo& s) {
  // Made an array from the start: a Json left empty is null, and a sector without repairs would
  // then show null instead of [].
  Json bits = Json::array();
  for (const RepairedBit& r : s.repaired)
    bits.push_back({{"position", seconds(rate, r.pos)}, {"byte_in_block", r.byte}, {"bit", r.bit}});
  return bits;
}

// How near the sector's bits came to the threshold, as the decoder read them.
void margins_json(const SectorInfo& s, Json& j) {
  j["weakest_margin"] = static_cast<double>(s.weakest_margin);
  j["weak_bits"] = s.weak_bits;
}

Json block_json(double rate, const TapeBlock& b) {
  Json j = {{"position", seconds(rate, b.start.lead_start)},
            {"lead_pulses", b.start.lead_pulses},
            {"speed_percent", b.start.speed},
            {"end_speed_percent", b.end_speed},
            {"inverted", b.start.inverted},
            {"complete", b.complete},
            {"end", seconds(rate, b.end)},
            {"glitch", seconds_or_null(rate, b.glitch)}};
  if (b.kind == BlockKind::kHead) {
    // A head block's check result is that of its first sector entry. With no entry crc_ok is
    // false, and the margins and repaired_bits are left out, not null.
    j["crc_ok"] = !b.sectors.empty() && b.sectors.front().crc_ok;
    if (!b.sectors.empty()) margins_json(b.sectors.front(), j);
    j["layout_ok"] = b.layout_ok;
    if (!b.sectors.empty()) j["repaired_bits"] = repaired_json(rate, b.sectors.front());
    return j;
  }
  const SectorInfo* bad = b.first_bad();
  j["sectors_announced"] = b.announced;
  j["first_bad_sector"] = bad != nullptr ? Json(bad->number) : Json(nullptr);
  Json sectors = Json::array();
  for (const SectorInfo& s : b.sectors) {
    // A sector cut short counts as failing its CRC here, whatever its own flag says.
    Json one = {{"number", s.number},
                {"position", seconds(rate, s.pos)},
                {"bytes", s.length},
                {"complete", s.complete},
                {"crc_ok", s.complete && s.crc_ok}};
    margins_json(s, one);
    one["repaired_bits"] = repaired_json(rate, s);
    one["glitch"] = seconds_or_null(rate, s.glitch);
    one["bits_put_back"] = s.mended;
    sectors.push_back(std::move(one));
  }
  j["sectors"] = std::move(sectors);
  return j;
}

// The name (null when not read) and what a head block read to its end says.
void name_json(const TapeFile& f, const FileVerdict& v, Json& j) {
  j["name"] = v.name_read ? Json(f.name) : Json(nullptr);
  // Without a whole head block the keys below are absent, not null, though the name above may
  // still have been read.
  if (!f.head || !f.head->complete) return;
  j["type"] = f.type;
  j["length"] = f.length;
  j["autostart"] = f.autostart == AUTOSTART;
  j["write_protected"] = f.protection != NOT_PROTECTED;
  j["version"] = f.version;
}

void outcome_json(const std::optional<FileOutcome>& outcome, Json& j) {
  // No outcome adds no key, a file written gives its name, and one not written gives null with the
  // reason under not_written.
  if (!outcome) return;
  j["written"] = outcome->written ? Json(*outcome->written) : Json(nullptr);
  if (!outcome->written) j["not_written"] = outcome->note;
}

// The recording's own fields, before its files.
Json source_json(const RecordingEntry& r) {
  const HeaderCheck& h = r.header;
  // The channel is a number counted from 1, so index 0 shows as 1, or the string "mix" for a mix:
  // a reader has to take both types. An announced count of 0 becomes null.
  return {{"recording", r.name},
          {"sample_rate", r.format.rate},
          {"format", r.format.description},
          {"lossy", r.format.lossy},
          {"channels", r.format.channels},
          {"channel", r.mix.empty() ? Json(r.channel + 1) : Json("mix")},
          {"samples", r.frames},
          {"ends_before_header", h.ends_early},
          {"samples_announced", h.announced > 0 ? Json(h.announced) : Json(nullptr)},
          {"read_error", h.read_error.empty() ? Json(nullptr) : Json(h.read_error)}};
}

// A mix's channels, and those of them inverted: {"channels": [1, 2],
// "inverted": [2]}.
Json mix_json(const ChannelSigns& mix) {
  // Signs of 1, 0 and -1 give channels [1, 3] and inverted [3]: 0 leaves a channel out, and an
  // inverted one is in both lists.
  Json taken = Json::array(), inverted = Json::array();
  for (std::size_t c = 0; c < mix.size(); ++c) {
    if (mix[c] != 0) taken.push_back(c + 1);
    if (mix[c] < 0) inverted.push_back(c + 1);
  }
  return {{"channels", std::move(taken)}, {"inverted", std::move(inverted)}};
}

void totals_json(double rate, const Totals& t, Json& j) {
  j["files_found"] = t.files;
  j["files_intact"] = t.intact;
  j["files_repaired"] = t.repaired;
  j["blocks_with_errors"] = t.blocks_with_errors;
  Json weak = Json::array();
  for (const WeakSector& w : t.weak)
    weak.push_back({{"file", w.file},
                    {"sector", w.number},
                    {"position", seconds(rate, w.pos)},
                    {"weakest_margin", static_cast<double>(w.weakest_margin)}});
  j["weak_sectors"] = std::move(weak);
}

Json takes_list(const std::vector<std::size_t>& takes) {
  Json j = Json::array();
  for (std::size_t t : takes)
    j.push_back(t + 1);
  return j;
}

// CHANNELS: each take's channel as the JSON names it, where the takes are
// channels read; empty where each is a recording read on one channel.
Json part_json(const MergedPart& p, const std::vector<Json>& channels, Json j = Json::object()) {
  // CHANNELS, when not empty, is indexed by the take, so it needs one entry for each take, in the
  // same order. A part that no take gave has null for its take and channel.
  j["take"] = p.take ? Json(*p.take + 1) : Json(nullptr);
  if (!channels.empty()) j["channel"] = p.take ? channels[*p.take] : Json(nullptr);
  j["state"] = state_name(p.state);
  Json copies = Json::array();
  for (CopyState c : p.copies)
    copies.push_back(state_name(c));
  j["copies"] = std::move(copies);
  j["disagreeing"] = takes_list(p.disagreeing);
  return j;
}

Json merged_json(const MergedEntry& m, const std::vector<Json>& channels) {
  const MergedFile& f = *m.file;
  Json j = Json::object();
  name_json(f.tape, m.verdict, j);
  j["found_in_takes"] = takes_list(m.found_in);
  j["head"] = part_json(f.head, channels);
  j["data_head_agrees"] = f.data_head_agrees;
  Json sectors = Json::array();
  for (const MergedSector& s : f.sectors)
    sectors.push_back(part_json(s, channels, {{"number", s.number}, {"bytes", s.length}}));
  j["sectors"] = std::move(sectors);
  j["disagreeing_takes"] = takes_list(f.disagreeing());
  j["told_apart_from"] = takes_list(f.told_apart);
  // These are sector numbers, so unlike the takes above they are not shifted by one.
  j["telling_sectors"] = f.telling_sectors;
  j["intact"] = m.verdict.intact();
  j["repaired"] = m.verdict.repaired();
  outcome_json(m.outcome, j);
  return j;
}

}  // namespace

std::string json_written(const Json& j) {
  std::string out;
  write(j, 6, out);
  return out;
}

Json file_json(double rate, const FileEntry& f_in) {
  const TapeFile& f = *f_in.file;
  const FileVerdict& v = f_in.verdict;
  Json j = Json::object();
  name_json(f, v, j);
  // A block that was not found keeps its key, with null for its value.
  j["head"] = f.head ? block_json(rate, *f.head) : Json(nullptr);
  j["data"] = f.data ? block_json(rate, *f.data) : Json(nullptr);
  Json violations = Json::array();
  for (const Violation& x : v.violations) {
    Json one = {{"kind", violation_name(x.kind)},
                {"sector", has_sector(x.kind) ? Json(x.sector) : Json(nullptr)},
                {"position", seconds(rate, x.pos)}};
    // The two are written as a pair or not at all: 0 found with 5 wanted gives both, 0 and 0 give
    // neither.
    if (x.found != 0 || x.wanted != 0) {
      one["found"] = x.found;
      one["wanted"] = x.wanted;
    }
    violations.push_back(std::move(one));
  }
  j["violations"] = std::move(violations);
  j["complete"] = v.complete;
  j["intact"] = v.intact();
  j["repaired"] = v.repaired();
  j["second_reading"] = f.second_reading;
  j["suspect_sectors"] = f_in.suspect_sectors;
  Json weak = Json::array();
  for (const SectorInfo* s : f_in.weak_sectors)
    weak.push_back(s->number);
  j["weak_sectors"] = std::move(weak);
  outcome_json(f_in.outcome, j);
  return j;
}

Json unreadable_json(double rate, SamplePos at) {
  // The doubled braces make an object with one key, as Json reads a list of pairs that each begin
  // with a string as keys and values.
  return {{"unreadable_block", seconds(rate, at)}};
}

Json echo_json(double rate, const Echo& e) {
  return {{"position", seconds(rate, e.pos)},
          {"of", block_name(e.kind)},
          {"original", seconds(rate, e.original)},
          {"db_below", std::round(e.db_below)}};
}

Json recording_json(const RecordingEntry& r) {
  const double rate = r.format.rate;
  Json j = source_json(r);
  // The channel field already says "mix"; this key, present only for a mix, tells which channels
  // went in.
  if (!r.mix.empty()) j["mix"] = mix_json(r.mix);
  Json files = Json::array();
  for (const FileEntry& f : r.files)
    files.push_back(file_json(rate, f));
  j["files"] = std::move(files);
  Json unreadable = Json::array();
  for (SamplePos p : r.unreadable)
    unreadable.push_back(seconds(rate, p));
  j["unreadable_blocks"] = std::move(unreadable);
  Json echoes = Json::array();
  for (const Echo& e : r.echoes)
    echoes.push_back(echo_json(rate, e));
  j["echoes"] = std::move(echoes);
  totals_json(rate, r.totals, j);
  return j;
}

// Gives the recording's own fields and its totals but no files or echoes, and of the unreadable
// blocks just their count. The counts come from the totals as they stand, so R.files is not read.
Json stream_end_json(const RecordingEntry& r, bool interrupted) {
  Json j = source_json(r);
  j["interrupted"] = interrupted;
  j["unreadable_blocks_found"] = r.totals.unreadable;
  totals_json(r.format.rate, r.totals, j);
  return j;
}

Json takes_json(const TakesEntry& t) {
  Json takes = Json::array();
  for (const RecordingEntry& r : t.takes)
    takes.push_back(recording_json(r));
  // Left empty for separate recordings, which makes part_json drop the channel key. Otherwise the
  // values come from source_json, so a merged part names its channel just as the take's own entry
  // does.
  std::vector<Json> channels;
  if (t.of != TakesOf::kRecordings)
    for (const RecordingEntry& r : t.takes)
      channels.push_back(source_json(r)["channel"]);
  Json merged = Json::array();
  for (const MergedEntry& m : t.merged)
    merged.push_back(merged_json(m, channels));
  return {{"takes", std::move(takes)},
          {"merged", std::move(merged)},
          {"files_merged", t.merged.size()},
          {"files_intact", t.intact},
          {"files_repaired", t.repaired}};
}

}  // namespace tapescan
