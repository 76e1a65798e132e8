/*
 * Reads a recording with the scanner, copies the findings into a DecodedFile, then walks the raw
 * samples again against the converter's tables. The second pass moves one cursor through silences,
 * lead-in, sync, bits and lead-out, and also compares it with the positions the scanner reported.
 * Decoding stops at the first thing amiss and puts the reason in error; fields filled before that
 * keep their values.
 */
#include "tests/support/tape_decoder.h"

#include <algorithm>

#include "scan/cli/audio_file.h"
#include "signal/wav_stream.h"

namespace tapescan::test {

namespace {

constexpr std::size_t kOneSilence = 2 * SILENCE_HALF;
constexpr std::size_t kTwoSilences = 2 * kOneSilence;

// Walks the samples from one piece of the layout to the next, checking each
// against what the converter writes.
struct LayoutCheck {
  std::span<const std::uint8_t> s;
  std::size_t at = 0;
  std::string error;

  bool fail(const std::string& what) {
    // Only the first mismatch is kept. The result is false so that checks can be chained with &&
    // and ||.
    if (error.empty()) error = "expected " + what + " at sample " + std::to_string(at);
    return false;
  }
  bool table(std::span<const std::uint8_t> t, std::size_t count, const std::string& what) {
    for (std::size_t i = 0; i < count; ++i, at += t.size()) {
      // The length is tested before the comparison reads. The cursor moves only past whole
      // matching tables, so an error names the start of the repetition that failed.
      if (at + t.size() > s.size() ||
          !std::equal(t.begin(), t.end(), s.begin() + static_cast<std::ptrdiff_t>(at))) {
        return fail(what);
      }
    }
    return true;
  }
  bool silence_run(std::size_t n, const std::string& what) {
    if (at + n > s.size() || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                                          s.begin() + static_cast<std::ptrdiff_t>(at + n),
                                          [](std::uint8_t x) { return x == SILENCE; })) {
      return fail(what);
    }
    at += n;
    return true;
  }
  bool at_pos(SamplePos p, const std::string& what) {
    // Compares the scanner's position with the cursor and moves nothing.
    return static_cast<std::size_t>(p) == at || fail(what);
  }
  bool bytes(const std::vector<std::uint8_t>& b_in, const std::string& what) {
    for (std::uint8_t b : b_in) {
      for (int i = 0; i < 8; ++i) {
        if (!table((b >> i) & 1 ? std::span<const std::uint8_t>(BT1) : BT0, 1, what + " bits"))
          return false;
      }
    }
    return true;
  }
  // Lead-in, sync, the block's bytes, lead-out.
  bool block(const TapeBlock& b, std::size_t lead, const std::string& what) {
    // The order follows the tape, since each check starts where the last one stopped. The block's
    // end is compared before the lead-out, right after the last bit pulse.
    return at_pos(b.start.lead_start, what + " lead-in") &&
           (b.start.lead_pulses == lead ||
            fail(std::to_string(lead) + " " + what + " lead pulses")) &&
           table(PRE, lead, what + " lead-in") && table(SYN, 1, what + " sync") &&
           bytes(b.bytes, what) && at_pos(b.end, what + " end") &&
           table(PRE, AFTER_PULSES, what + " lead-out");
  }
};

std::string check_layout(std::span<const std::uint8_t> samples, const TapeFile& f) {
  LayoutCheck c{samples};
  // The chain stops at the first piece that fails, so the last comparison is reached only when all
  // pieces match; samples left over are then the error. The head must be present, while a file
  // without a data block goes straight to the closing silences.
  if (c.silence_run(kTwoSilences, "two opening silences") &&
      c.block(*f.head, static_cast<std::size_t>(HEAD_PRE_PULSES), "head block") &&
      (!f.data || (c.silence_run(kOneSilence, "silence before the data block") &&
                   c.block(*f.data, static_cast<std::size_t>(DATA_PRE_PULSES), "data block"))) &&
      c.silence_run(kTwoSilences, "two closing silences") && c.at != samples.size()) {
    c.fail("the end of the recording");
  }
  return c.error;
}

}  // namespace

ScanResult scan_file_bytes(std::span<const std::uint8_t> bytes, const ScanOptions& options) {
  std::unique_ptr<AudioFile> source = AudioFile::from_memory(bytes);
  return scan_samples(*source, options);
}

DecodedFile decode_tvc_file(std::span<const std::uint8_t> wav) {
  DecodedFile f;
  ScanResult scan;
  try {
    scan = scan_file_bytes(wav);
  } catch (const ScanError& e) {
    f.error = e.what();
    return f;
  }
  const SourceFormat& fmt = scan.format;
  // One byte per frame makes the size exact: 1,000 frames need WAV_HEADER_SIZE + 1,000 bytes.
  // Anything extra in the file fails here, and sample positions can serve as byte offsets below.
  if (fmt.rate != SAMPLE_RATE || fmt.channels != 1 || fmt.description != "8-bit PCM" ||
      wav.size() != WAV_HEADER_SIZE + scan.frames) {
    f.error = "not the converter's WAV format";
    return f;
  }
  if (scan.files.size() != 1 || !scan.stray.empty()) {
    f.error = std::to_string(scan.files.size()) + " tape files and " +
              std::to_string(scan.stray.size()) + " unreadable blocks, not one tape file";
    return f;
  }
  const TapeFile& t = scan.files.front();
  if (!t.head) {
    f.error = "no head block";
    return f;
  }
  f.head = t.head->bytes;
  f.head_crc_ok = !t.head->sectors.empty() && t.head->sectors.front().crc_ok;
  f.name = t.name;
  f.type = t.type;
  f.length = t.length;
  if (!t.head->complete || !t.head->layout_ok) {
    f.error = "head block cut short or its length does not match its name";
    return f;
  }
  if (t.data) {
    const TapeBlock& d = *t.data;
    // A block cut short may hold fewer than BLOCK_HEAD bytes; then those present are copied.
    f.data_head.assign(d.bytes.begin(),
                       d.bytes.begin() + std::min<std::ptrdiff_t>(BLOCK_HEAD, std::ssize(d.bytes)));
    for (const SectorInfo& s : d.sectors) {
      DecodedSector ds;
      ds.number = s.number;
      ds.size_byte = s.size_byte;
      auto from = d.bytes.begin() + static_cast<std::ptrdiff_t>(s.offset + 2);  // number, size
      ds.data.assign(from, from + static_cast<std::ptrdiff_t>(s.length));
      ds.end_flag = s.end_flag;
      ds.crc_ok = s.complete && s.crc_ok;
      std::size_t after = s.offset + SECTOR_FRAME + s.length;  // the byte after its CRC
      // The sector ends where the next byte starts. The last one may have no byte after it, and
      // the block's end is used.
      ds.end = WAV_HEADER_SIZE +
               static_cast<std::size_t>(after < d.byte_pos.size() ? d.byte_pos[after] : d.end);
      f.sectors.push_back(std::move(ds));
    }
    f.data = t.content;
    // Tested after the copying, so that a test can still look at the sectors of a block cut short.
    if (!d.complete) {
      f.error = "data block cut short";
      return f;
    }
  }
  // The header is cut off so that the cursor counts from the first sample, as the scanner's
  // positions do.
  f.error = check_layout(wav.subspan(WAV_HEADER_SIZE), t);
  return f;
}

}  // namespace tapescan::test
