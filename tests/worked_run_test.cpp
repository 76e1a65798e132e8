// The reference conversion: 300 data bytes of file type $01, tape name DEMO.
#include <gtest/gtest.h>

#include "format/crc.h"
#include "signal/wav_stream.h"

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_decoder.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

std::vector<std::string> worked_run_log() {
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

TEST(WorkedRun, LogRecordingAndHeaderAreExact) {
  TempDir dir;
  // 300 bytes make one full sector of 256 and a short one of 44, so both sector forms occur in a
  // single run.
  auto cas = make_cas({.data = index_bytes(300)});
  // The CAS header takes $90 = 144 bytes, and 144 + 300 = 444.
  ASSERT_EQ(cas.size(), 444u);
  write_file(dir / "game.cas", cas);

  // The program runs inside the temporary directory, so bare file names are enough. The input is
  // called game.cas, and DEMO appears only in the output's name.
  RunResult r = run_program(tapetone_exe(), {"game.cas", "DEMO.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, crlf_lines(worked_run_log()));

  auto wav = read_file(dir / "DEMO.wav");
  // The 44 header bytes plus 440892 samples. Five silences of 22052, 15370 lead pulses of 18 and
  // two sync pulses of 34 make 386988 samples; the 348 bytes on tape hold 1560 zero bits of 22
  // samples and 1224 one bits of 16, which make the other 53904.
  ASSERT_EQ(wav.size(), 440936u);
  EXPECT_EQ(l_e32(wav, DATA_SIZE_OFFSET), 440892u);
  // The RIFF size leaves out the first 8 bytes of the file, so it is the data size plus the
  // remaining 36 header bytes.
  EXPECT_EQ(l_e32(wav, RIFF_SIZE_OFFSET), 440892u + 36);

  DecodedFile f = decode_tvc_file(wav);
  ASSERT_EQ(f.error, "");
  // The byte 0x15 counts the 21 bytes from the name length 0x04 up to and including the version
  // byte. The file length 300 = 0x012C is stored low byte first, as 2C 01.
  std::vector<std::uint8_t> head = {0x00, 0x6A, 0xFF, 0x11, 0x00, 0x01, 0x00, 0x15, 0x04,
                                    'D',  'E',  'M',  'O',  0x00, 0x01, 0x2C, 0x01, 0xFF};
  head.insert(head.end(), 10, 0x00);
  // The version byte, the sector's end flag, then the head's CRC, low byte first.
  head.insert(head.end(), {0x00, 0x00, 0x04, 0x8F});
  EXPECT_EQ(f.head, head);
  EXPECT_EQ(f.data_head, (std::vector<std::uint8_t>{0x00, 0x6A, 0x00, 0x11, 0x00, 0x02}));
  // This has to be an ASSERT, since the lines below index both sectors.
  ASSERT_EQ(f.sectors.size(), 2u);
  EXPECT_EQ(f.sectors[0].number, 1);
  // One byte cannot hold 256, so a full sector carries 0x00 here; the short one carries its real
  // length, 0x2C = 44.
  EXPECT_EQ(f.sectors[0].size_byte, 0x00);
  EXPECT_EQ(f.sectors[0].end_flag, 0x00);
  EXPECT_EQ(f.sectors[1].number, 2);
  EXPECT_EQ(f.sectors[1].size_byte, 0x2C);
  EXPECT_EQ(f.sectors[1].end_flag, 0xFF);
  EXPECT_TRUE(f.head_crc_ok);
  EXPECT_TRUE(f.sectors[0].crc_ok);
  EXPECT_TRUE(f.sectors[1].crc_ok);
  EXPECT_EQ(f.data, index_bytes(300));

  // The sector CRCs on tape are $2D $2E and $E8 $74 (low byte first): sector
  // 1's runs on from the data block head's $6A, sector 2's starts afresh.
  auto sector_bytes = [](const DecodedSector& s) {
    std::vector<std::uint8_t> b;
    // The 3 extra bytes are the number, the size byte and the end flag. The CRC covers all of them
    // but not its own two bytes.
    b.reserve(s.data.size() + 3);
    b.push_back(s.number);
    b.push_back(s.size_byte);
    b.insert(b.end(), s.data.begin(), s.data.end());
    b.push_back(s.end_flag);
    return b;
  };
  // Skipping the first byte drops the leading 0x00, so the sum starts at $6A.
  std::vector<std::uint8_t> first(f.data_head.begin() + 1, f.data_head.end());
  auto sector1 = sector_bytes(f.sectors[0]);
  first.insert(first.end(), sector1.begin(), sector1.end());
  EXPECT_EQ(BYTES_CRC(first), 0x2E2D);
  EXPECT_EQ(BYTES_CRC(sector_bytes(f.sectors[1])), 0x74E8);
}

}  // namespace
