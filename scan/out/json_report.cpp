#include "scan/out/json_report.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "format/tape_layout.h"

namespace {

// The decimals a number is written with: speeds in percent two, every other
// (positions in seconds) six.
int DECIMALS_OF(std::string_view KEY) {
  return KEY == "speed_percent" || KEY == "end_speed_percent" ? 2 : 6;
}

void QUOTE(const std::string& S, std::string& OUT) {
  OUT += '"';
  for (char c : S) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      OUT += '\\';
      OUT += c;
    } else if (u < 0x20 || u >= 0x7F) {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\u%04x", u);  // bytes read as Latin-1
      OUT += buf.data();
    } else {
      OUT += c;
    }
  }
  OUT += '"';
}

void WRITE(const Json& J, int DECIMALS, std::string& OUT) {
  switch (J.type()) {
    case Json::value_t::object: {
      OUT += '{';
      for (auto it = J.begin(); it != J.end(); ++it) {
        if (it != J.begin()) OUT += ", ";
        QUOTE(it.key(), OUT);
        OUT += ": ";
        WRITE(it.value(), DECIMALS_OF(it.key()), OUT);
      }
      OUT += '}';
      return;
    }
    case Json::value_t::array: {
      OUT += '[';
      for (auto it = J.begin(); it != J.end(); ++it) {
        if (it != J.begin()) OUT += ", ";
        WRITE(*it, DECIMALS, OUT);
      }
      OUT += ']';
      return;
    }
    case Json::value_t::string:
      QUOTE(J.get_ref<const std::string&>(), OUT);
      return;
    case Json::value_t::boolean:
      OUT += J.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      OUT += std::to_string(J.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      OUT += std::to_string(J.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      std::array<char, 64> buf{};
      std::snprintf(buf.data(), buf.size(), "%.*f", DECIMALS, J.get<double>());
      OUT += buf.data();
      return;
    }
    default:
      OUT += "null";
      return;
  }
}

double SECONDS(double RATE, SamplePos P) {
  return static_cast<double>(P) / RATE;
}

Json SECONDS_OR_NULL(double RATE, const std::optional<SamplePos>& P) {
  return P ? Json(SECONDS(RATE, *P)) : Json(nullptr);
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

// The bits a repair flipped.
Json REPAIRED_JSON(double RATE, const SectorInfo& S) {
  Json bits = Json::array();
  for (const RepairedBit& r : S.REPAIRED)
    bits.push_back({{"position", SECONDS(RATE, r.POS)}, {"byte_in_block", r.BYTE}, {"bit", r.BIT}});
  return bits;
}

Json BLOCK_JSON(double RATE, const TapeBlock& B) {
  Json j = {{"position", SECONDS(RATE, B.START.LEAD_START)},
            {"lead_pulses", B.START.LEAD_PULSES},
            {"speed_percent", B.START.SPEED},
            {"end_speed_percent", B.END_SPEED},
            {"inverted", B.START.INVERTED},
            {"complete", B.COMPLETE},
            {"end", SECONDS(RATE, B.END)},
            {"glitch", SECONDS_OR_NULL(RATE, B.GLITCH)}};
  if (B.KIND == BlockKind::HEAD) {
    j["crc_ok"] = !B.SECTORS.empty() && B.SECTORS.front().CRC_OK;
    j["layout_ok"] = B.LAYOUT_OK;
    if (!B.SECTORS.empty()) j["repaired_bits"] = REPAIRED_JSON(RATE, B.SECTORS.front());
    return j;
  }
  const SectorInfo* bad = B.FIRST_BAD();
  j["sectors_announced"] = B.ANNOUNCED;
  j["first_bad_sector"] = bad != nullptr ? Json(bad->NUMBER) : Json(nullptr);
  Json sectors = Json::array();
  for (const SectorInfo& s : B.SECTORS) {
    sectors.push_back({{"number", s.NUMBER},
                       {"position", SECONDS(RATE, s.POS)},
                       {"bytes", s.LENGTH},
                       {"complete", s.COMPLETE},
                       {"crc_ok", s.COMPLETE && s.CRC_OK},
                       {"repaired_bits", REPAIRED_JSON(RATE, s)},
                       {"glitch", SECONDS_OR_NULL(RATE, s.GLITCH)},
                       {"bits_put_back", s.MENDED}});
  }
  j["sectors"] = std::move(sectors);
  return j;
}

// The name (null when not read) and what a head block read to its end says.
void NAME_JSON(const TapeFile& F, const FileVerdict& V, Json& J) {
  J["name"] = V.NAME_READ ? Json(F.NAME) : Json(nullptr);
  if (!F.HEAD || !F.HEAD->COMPLETE) return;
  J["type"] = F.TYPE;
  J["length"] = F.LENGTH;
  J["autostart"] = F.AUTOSTART == AUTOSTART;
  J["write_protected"] = F.PROTECTION != NOT_PROTECTED;
  J["version"] = F.VERSION;
}

void OUTCOME_JSON(const std::optional<FileOutcome>& OUTCOME, Json& J) {
  if (!OUTCOME) return;
  J["written"] = OUTCOME->WRITTEN ? Json(*OUTCOME->WRITTEN) : Json(nullptr);
  if (!OUTCOME->WRITTEN) J["not_written"] = OUTCOME->NOTE;
}

// The recording's own fields, before its files.
Json SOURCE_JSON(const RecordingEntry& R) {
  const HeaderCheck& h = R.HEADER;
  return {{"recording", R.NAME},
          {"sample_rate", R.FORMAT.RATE},
          {"format", R.FORMAT.DESCRIPTION},
          {"lossy", R.FORMAT.LOSSY},
          {"channels", R.FORMAT.CHANNELS},
          {"channel", R.CHANNEL + 1},
          {"samples", R.FRAMES},
          {"ends_before_header", h.ENDS_EARLY},
          {"samples_announced", h.ANNOUNCED > 0 ? Json(h.ANNOUNCED) : Json(nullptr)},
          {"read_error", h.READ_ERROR.empty() ? Json(nullptr) : Json(h.READ_ERROR)}};
}

void TOTALS_JSON(const Totals& T, Json& J) {
  J["files_found"] = T.FILES;
  J["files_intact"] = T.INTACT;
  J["files_repaired"] = T.REPAIRED;
  J["blocks_with_errors"] = T.BLOCKS_WITH_ERRORS;
}

Json TAKES_LIST(const std::vector<std::size_t>& TAKES) {
  Json j = Json::array();
  for (std::size_t t : TAKES)
    j.push_back(t + 1);
  return j;
}

Json PART_JSON(const MergedPart& P, Json J = Json::object()) {
  J["take"] = P.TAKE ? Json(*P.TAKE + 1) : Json(nullptr);
  J["state"] = STATE_NAME(P.STATE);
  Json copies = Json::array();
  for (CopyState c : P.COPIES)
    copies.push_back(STATE_NAME(c));
  J["copies"] = std::move(copies);
  J["disagreeing"] = TAKES_LIST(P.DISAGREEING);
  return J;
}

Json MERGED_JSON(const MergedEntry& M) {
  const MergedFile& f = *M.FILE;
  Json j = Json::object();
  NAME_JSON(f.TAPE, M.VERDICT, j);
  j["found_in_takes"] = TAKES_LIST(M.FOUND_IN);
  j["head"] = PART_JSON(f.HEAD);
  j["data_head_agrees"] = f.DATA_HEAD_AGREES;
  Json sectors = Json::array();
  for (const MergedSector& s : f.SECTORS)
    sectors.push_back(PART_JSON(s, {{"number", s.NUMBER}, {"bytes", s.LENGTH}}));
  j["sectors"] = std::move(sectors);
  j["disagreeing_takes"] = TAKES_LIST(f.DISAGREEING());
  j["told_apart_from"] = TAKES_LIST(f.TOLD_APART);
  j["telling_sectors"] = f.TELLING_SECTORS;
  j["intact"] = M.VERDICT.INTACT();
  j["repaired"] = M.VERDICT.REPAIRED();
  OUTCOME_JSON(M.OUTCOME, j);
  return j;
}

}  // namespace

std::string JSON_WRITTEN(const Json& J) {
  std::string out;
  WRITE(J, 6, out);
  return out;
}

Json FILE_JSON(double RATE, const FileEntry& F) {
  const TapeFile& f = *F.FILE;
  const FileVerdict& v = F.VERDICT;
  Json j = Json::object();
  NAME_JSON(f, v, j);
  j["head"] = f.HEAD ? BLOCK_JSON(RATE, *f.HEAD) : Json(nullptr);
  j["data"] = f.DATA ? BLOCK_JSON(RATE, *f.DATA) : Json(nullptr);
  Json violations = Json::array();
  for (const Violation& x : v.VIOLATIONS) {
    Json one = {{"kind", VIOLATION_NAME(x.KIND)},
                {"sector", HAS_SECTOR(x.KIND) ? Json(x.SECTOR) : Json(nullptr)},
                {"position", SECONDS(RATE, x.POS)}};
    if (x.FOUND != 0 || x.WANTED != 0) {
      one["found"] = x.FOUND;
      one["wanted"] = x.WANTED;
    }
    violations.push_back(std::move(one));
  }
  j["violations"] = std::move(violations);
  j["complete"] = v.COMPLETE;
  j["intact"] = v.INTACT();
  j["repaired"] = v.REPAIRED();
  j["second_reading"] = f.SECOND_READING;
  j["suspect_sectors"] = F.SUSPECT_SECTORS;
  OUTCOME_JSON(F.OUTCOME, j);
  return j;
}

Json UNREADABLE_JSON(double RATE, SamplePos AT) {
  return {{"unreadable_block", SECONDS(RATE, AT)}};
}

Json RECORDING_JSON(const RecordingEntry& R) {
  const double rate = R.FORMAT.RATE;
  Json j = SOURCE_JSON(R);
  Json files = Json::array();
  for (const FileEntry& f : R.FILES)
    files.push_back(FILE_JSON(rate, f));
  j["files"] = std::move(files);
  Json unreadable = Json::array();
  for (SamplePos p : R.UNREADABLE)
    unreadable.push_back(SECONDS(rate, p));
  j["unreadable_blocks"] = std::move(unreadable);
  TOTALS_JSON(R.TOTALS, j);
  return j;
}

Json STREAM_END_JSON(const RecordingEntry& R, bool INTERRUPTED) {
  Json j = SOURCE_JSON(R);
  j["interrupted"] = INTERRUPTED;
  j["unreadable_blocks_found"] = R.TOTALS.UNREADABLE;
  TOTALS_JSON(R.TOTALS, j);
  return j;
}

Json TAKES_JSON(const TakesEntry& T) {
  Json takes = Json::array();
  for (const RecordingEntry& r : T.TAKES)
    takes.push_back(RECORDING_JSON(r));
  Json merged = Json::array();
  for (const MergedEntry& m : T.MERGED)
    merged.push_back(MERGED_JSON(m));
  return {{"takes", std::move(takes)},
          {"merged", std::move(merged)},
          {"files_merged", T.MERGED.size()},
          {"files_intact", T.INTACT},
          {"files_repaired", T.REPAIRED}};
}
