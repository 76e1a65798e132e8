// The reference conversion: 300 data bytes of file type $01, tape name DEMO.
#include <gtest/gtest.h>

#include "format/crc.h"
#include "signal/wav_stream.h"

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_decoder.h"

namespace {

// The expected console lines without their line ends, which the caller adds. The sizes hang
// together: 444 − 144 = 300 data bytes, and 440892 samples + 44 header bytes = 440936. Of those
// samples, the five silences take 5 × 22052 = 110260 and the 15370 intro/after pulses take 15370 ×
// 18 = 276660; the rest are sync pulses and data bits.
std::vector<std::string> WORKED_RUN_LOG() {
  return {
      "- Size stored at the start of CAS file: 444",
      "- File size stored at the head of the CAS file: $01BC (444)",
      "- Tape data bytes in CAS file, without header (-$90): $012C (300)",
      "",
      "- Casette type stored in CAS header: $01",
      "- Casette size stored in CAS header: $0000 (0)",
      "- Autostart byte stored in CAS header: $00",
      "- writing 1 sec silence",
      "- writing 1 sec silence",
      "",
      "= head block writing =",
      "- writing out 10240 intro/after pulses",
      "- $00 $6A - standard start bytes",
      "- $FF - head tmb",
      "- $11 - non puffered file",
      "- $00 - non writeprotected",
      "- $01 - one sector in the head",
      "- $00 - sectornumber",
      "- $15 - bytes in head",
      "- $04 - length of filename",
      "- \"DEMO\" - filename in wav",
      "- $00 - standard fill byte",
      "- $01 - file type",
      "- $012C- length of file",
      "- $00 - program file is autostarting",
      "- $00 .. $00 -standard filling bytes",
      "- tvc file version number: $00",
      "- $00 - this is not the last sector",
      "- writing out 5 intro/after pulses",
      "- writing 1 sec silence",
      "",
      "= data block head =",
      "- writing out 5120 intro/after pulses",
      "- $00 $6A - standard start bytes",
      "- $00 - data tmb",
      "- $11 - non puffered file",
      "- $00 - non write protected",
      "- $02 - number of sectors in this tmb",
      "",
      "",
      "= data sectors =",
      "- $01 data sector writing.",
      "- $02 last, not full length data sector writing.",
      "- writing out 5 intro/after pulses",
      "- writing 1 sec silence",
      "- writing 1 sec silence",
      "",
      "FILE write done. ($02 (2) sectors)",
      "Writed pulses:440892",
      "WAV file size should be:440936",
      "",
      "https://tvc-software.example.org/",
      "https://tvc-archive.example.net/",
      "",
      "Ne felejtsd elkuldeni nekunk, ha olyan",
      "programod van, ami nincs a weboldalon.",
      "",
      "Don't forget to send us, if you have a",
      "software that we have not on the website.",
  };
}

// Checks one run from the outside in: the console text, then the WAV header's sizes, then the
// bytes decoded from the pulses, and last the sector CRCs worked out afresh from those bytes.
TEST(WorkedRun, LogRecordingAndHeaderAreExact) {
  TempDir dir;
  auto cas = MAKE_CAS({.DATA = INDEX_BYTES(300)});
  ASSERT_EQ(cas.size(), 444u);
  WRITE_FILE(dir / "game.cas", cas);

  // The input is named differently from the output to show that the tape name DEMO comes from the
  // WAV file's name.
  RunResult r = RUN_PROGRAM(TAPETONE(), {"game.cas", "DEMO.wav"}, {.CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0);
  EXPECT_EQ(r.ERR, "");
  EXPECT_EQ(r.OUT, CRLF_LINES(WORKED_RUN_LOG()));

  auto wav = READ_FILE(dir / "DEMO.wav");
  ASSERT_EQ(wav.size(), 440936u);
  EXPECT_EQ(LE32(wav, DATA_SIZE_OFFSET), 440892u);
  // The RIFF size leaves out its own first 8 bytes, so it counts the other 36 header bytes and the
  // data.
  EXPECT_EQ(LE32(wav, RIFF_SIZE_OFFSET), 440892u + 36);

  DecodedFile f = DECODE_TVC_FILE(wav);
  // Fatal, because the comparisons below mean nothing if decoding stopped early.
  ASSERT_EQ(f.ERROR, "");
  // After the start bytes and block fields, $15 announces 21 bytes: the name length, the 4 letters
  // of DEMO, and 16 more from the fill byte onwards. The file length 300 is $012C, stored as $2C
  // $01.
  std::vector<std::uint8_t> head = {0x00, 0x6A, 0xFF, 0x11, 0x00, 0x01, 0x00, 0x15, 0x04,
                                    'D',  'E',  'M',  'O',  0x00, 0x01, 0x2C, 0x01, 0xFF};
  head.insert(head.end(), 10, 0x00);
  // The last of the 21 bytes, the version number, is followed by the end flag and the two CRC
  // bytes, which the announced size does not count.
  head.insert(head.end(), {0x00, 0x00, 0x04, 0x8F});
  EXPECT_EQ(f.HEAD, head);
  EXPECT_EQ(f.DATA_HEAD, (std::vector<std::uint8_t>{0x00, 0x6A, 0x00, 0x11, 0x00, 0x02}));
  // Fatal, since both sectors are indexed below.
  ASSERT_EQ(f.SECTORS.size(), 2u);
  EXPECT_EQ(f.SECTORS[0].NUMBER, 1);
  // 300 bytes split into 256 and 44. A full sector's 256 does not fit in one byte and is stored as
  // $00; the last sector stores 44 as $2C.
  EXPECT_EQ(f.SECTORS[0].SIZE_BYTE, 0x00);
  EXPECT_EQ(f.SECTORS[0].END_FLAG, 0x00);
  EXPECT_EQ(f.SECTORS[1].NUMBER, 2);
  EXPECT_EQ(f.SECTORS[1].SIZE_BYTE, 0x2C);
  // $FF marks the last sector, where the one before has $00.
  EXPECT_EQ(f.SECTORS[1].END_FLAG, 0xFF);
  EXPECT_TRUE(f.HEAD_CRC_OK);
  EXPECT_TRUE(f.SECTORS[0].CRC_OK);
  EXPECT_TRUE(f.SECTORS[1].CRC_OK);
  EXPECT_EQ(f.DATA, INDEX_BYTES(300));

  // The sector CRCs on tape are $2D $2E and $E8 $74 (low byte first): sector
  // 1's runs on from the data block head's $6A, sector 2's starts afresh.
  auto sector_bytes = [](const DecodedSector& S) {
    // Rebuilds a sector in tape order, which the CRC depends on: number, size byte, data, end
    // flag. The CRC bytes themselves stay out.
    std::vector<std::uint8_t> b;
    b.reserve(S.DATA.size() + 3);
    b.push_back(S.NUMBER);
    b.push_back(S.SIZE_BYTE);
    b.insert(b.end(), S.DATA.begin(), S.DATA.end());
    b.push_back(S.END_FLAG);
    return b;
  };
  // Skips the leading $00, so that the sum starts at $6A. The remaining 5 head bytes and sector
  // 1's 259 make 264 bytes in one unbroken CRC.
  std::vector<std::uint8_t> first(f.DATA_HEAD.begin() + 1, f.DATA_HEAD.end());
  auto sector1 = sector_bytes(f.SECTORS[0]);
  first.insert(first.end(), sector1.begin(), sector1.end());
  // Fixed values hold the CRC itself to a known result, where the CRC_OK flags only report the
  // decoder's own verdict.
  EXPECT_EQ(BYTES_CRC(first), 0x2E2D);
  EXPECT_EQ(BYTES_CRC(sector_bytes(f.SECTORS[1])), 0x74E8);
}

}  // namespace
