#include "tests/support/tape_decoder.h"

#include <algorithm>

#include "scan/cli/audio_file.h"
#include "signal/wav_stream.h"

namespace {

constexpr std::size_t ONE_SILENCE = 2 * SILENCE_HALF;
constexpr std::size_t TWO_SILENCES = 2 * ONE_SILENCE;

// Walks the samples from one piece of the layout to the next, checking each
// against what the converter writes.
struct LayoutCheck {
  std::span<const std::uint8_t> S;
  std::size_t AT = 0;
  std::string ERROR;

  bool FAIL(const std::string& WHAT) {
    if (ERROR.empty()) ERROR = "expected " + WHAT + " at sample " + std::to_string(AT);
    return false;
  }
  bool TABLE(std::span<const std::uint8_t> T, std::size_t COUNT, const std::string& WHAT) {
    for (std::size_t i = 0; i < COUNT; ++i, AT += T.size()) {
      if (AT + T.size() > S.size() ||
          !std::equal(T.begin(), T.end(), S.begin() + static_cast<std::ptrdiff_t>(AT))) {
        return FAIL(WHAT);
      }
    }
    return true;
  }
  bool SILENCE_RUN(std::size_t N, const std::string& WHAT) {
    if (AT + N > S.size() || !std::all_of(S.begin() + static_cast<std::ptrdiff_t>(AT),
                                          S.begin() + static_cast<std::ptrdiff_t>(AT + N),
                                          [](std::uint8_t x) { return x == SILENCE; })) {
      return FAIL(WHAT);
    }
    AT += N;
    return true;
  }
  bool AT_POS(SamplePos P, const std::string& WHAT) {
    return static_cast<std::size_t>(P) == AT || FAIL(WHAT);
  }
  bool BYTES(const std::vector<std::uint8_t>& B, const std::string& WHAT) {
    for (std::uint8_t b : B) {
      for (int i = 0; i < 8; ++i) {
        if (!TABLE((b >> i) & 1 ? std::span<const std::uint8_t>(BT1) : BT0, 1, WHAT + " bits"))
          return false;
      }
    }
    return true;
  }
  // Lead-in, sync, the block's bytes, lead-out.
  bool BLOCK(const TapeBlock& B, std::size_t LEAD, const std::string& WHAT) {
    return AT_POS(B.START.LEAD_START, WHAT + " lead-in") &&
           (B.START.LEAD_PULSES == LEAD ||
            FAIL(std::to_string(LEAD) + " " + WHAT + " lead pulses")) &&
           TABLE(PRE, LEAD, WHAT + " lead-in") && TABLE(SYN, 1, WHAT + " sync") &&
           BYTES(B.BYTES, WHAT) && AT_POS(B.END, WHAT + " end") &&
           TABLE(PRE, AFTER_PULSES, WHAT + " lead-out");
  }
};

std::string CHECK_LAYOUT(std::span<const std::uint8_t> SAMPLES, const TapeFile& F) {
  LayoutCheck c{SAMPLES};
  if (c.SILENCE_RUN(TWO_SILENCES, "two opening silences") &&
      c.BLOCK(*F.HEAD, static_cast<std::size_t>(HEAD_PRE_PULSES), "head block") &&
      (!F.DATA || (c.SILENCE_RUN(ONE_SILENCE, "silence before the data block") &&
                   c.BLOCK(*F.DATA, static_cast<std::size_t>(DATA_PRE_PULSES), "data block"))) &&
      c.SILENCE_RUN(TWO_SILENCES, "two closing silences") && c.AT != SAMPLES.size()) {
    c.FAIL("the end of the recording");
  }
  return c.ERROR;
}

}  // namespace

ScanResult SCAN_FILE_BYTES(std::span<const std::uint8_t> BYTES, const ScanOptions& OPTIONS) {
  std::unique_ptr<AudioFile> source = AudioFile::FROM_MEMORY(BYTES);
  return SCAN_SAMPLES(*source, OPTIONS);
}

DecodedFile DECODE_TVC_FILE(std::span<const std::uint8_t> WAV) {
  DecodedFile f;
  ScanResult scan;
  try {
    scan = SCAN_FILE_BYTES(WAV);
  } catch (const ScanError& e) {
    f.ERROR = e.what();
    return f;
  }
  const SourceFormat& fmt = scan.FORMAT;
  if (fmt.RATE != SAMPLE_RATE || fmt.CHANNELS != 1 || fmt.DESCRIPTION != "8-bit PCM" ||
      WAV.size() != WAV_HEADER_SIZE + scan.FRAMES) {
    f.ERROR = "not the converter's WAV format";
    return f;
  }
  if (scan.FILES.size() != 1 || !scan.STRAY.empty()) {
    f.ERROR = std::to_string(scan.FILES.size()) + " tape files and " +
              std::to_string(scan.STRAY.size()) + " unreadable blocks, not one tape file";
    return f;
  }
  const TapeFile& t = scan.FILES.front();
  if (!t.HEAD) {
    f.ERROR = "no head block";
    return f;
  }
  f.HEAD = t.HEAD->BYTES;
  f.HEAD_CRC_OK = !t.HEAD->SECTORS.empty() && t.HEAD->SECTORS.front().CRC_OK;
  f.NAME = t.NAME;
  f.TYPE = t.TYPE;
  f.LENGTH = t.LENGTH;
  if (!t.HEAD->COMPLETE || !t.HEAD->LAYOUT_OK) {
    f.ERROR = "head block cut short or its length does not match its name";
    return f;
  }
  if (t.DATA) {
    const TapeBlock& d = *t.DATA;
    f.DATA_HEAD.assign(d.BYTES.begin(),
                       d.BYTES.begin() + std::min<std::ptrdiff_t>(BLOCK_HEAD, std::ssize(d.BYTES)));
    for (const SectorInfo& s : d.SECTORS) {
      DecodedSector ds;
      ds.NUMBER = s.NUMBER;
      ds.SIZE_BYTE = s.SIZE_BYTE;
      auto from = d.BYTES.begin() + static_cast<std::ptrdiff_t>(s.OFFSET + 2);  // number, size
      ds.DATA.assign(from, from + static_cast<std::ptrdiff_t>(s.LENGTH));
      ds.END_FLAG = s.END_FLAG;
      ds.CRC_OK = s.COMPLETE && s.CRC_OK;
      std::size_t after = s.OFFSET + SECTOR_FRAME + s.LENGTH;  // the byte after its CRC
      ds.END = WAV_HEADER_SIZE +
               static_cast<std::size_t>(after < d.BYTE_POS.size() ? d.BYTE_POS[after] : d.END);
      f.SECTORS.push_back(std::move(ds));
    }
    f.DATA = t.CONTENT;
    if (!d.COMPLETE) {
      f.ERROR = "data block cut short";
      return f;
    }
  }
  f.ERROR = CHECK_LAYOUT(WAV.subspan(WAV_HEADER_SIZE), t);
  return f;
}
