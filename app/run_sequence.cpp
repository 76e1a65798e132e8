#include "app/run_sequence.h"

#include <array>
#include <string>

#include "base/platform.h"
#include "base/run_state.h"
#include "base/runtime_error.h"
#include "format/tape_layout.h"
#include "signal/wav_stream.h"
#include "tape/tape_writer.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;

constexpr std::size_t TYPED_NAME_MAX = 16;
constexpr std::size_t EXTENSION_LENGTH = 4;  // ".wav", not examined
constexpr std::uint8_t CTRL_Z = 0x1A;

// Sites that collect TVC software, shown in the closing banner.
constexpr std::string_view SOFTWARE_SITE_1 = "https://tvc-software.example.org/";
constexpr std::string_view SOFTWARE_SITE_2 = "https://tvc-archive.example.net/";

void PRINT_USAGE() {
  PRINT_LINE("TVC CAS file to WAV converter.");
  PRINT_LINE("USE: tapetone CAS-file WAV-file [-n]");
  PRINT_LINE();
  PRINT_LINE("     CAS-file: TVC emulator file");
  PRINT_LINE("     Wav-file: destination file");
  PRINT_LINE("     -n : you can specify the filename stored in WAV");
  PRINT_LINE();
}

void PRINT_BANNER() {
  PRINT_LINE();
  PRINT_LINE(SOFTWARE_SITE_1);
  PRINT_LINE(SOFTWARE_SITE_2);
  PRINT_LINE();
  PRINT_LINE("Ne felejtsd elkuldeni nekunk, ha olyan");
  PRINT_LINE("programod van, ami nincs a weboldalon.");
  PRINT_LINE();
  PRINT_LINE("Don't forget to send us, if you have a");
  PRINT_LINE("software that we have not on the website.");
}

// One line of standard input, up to the first CR, LF or Ctrl-Z; its end of
// input gives an empty line. Nothing else reads standard input, so the rest
// of the line is left unread.
std::string READ_NAME_LINE() {
  std::string line;
  std::uint8_t b = 0;
  while (CONSOLE_READ_BYTE(b) && b != '\r' && b != '\n' && b != CTRL_Z) {
    if (line.size() < TEXT_MAX) line.push_back(static_cast<char>(b));
  }
  return line;
}

std::string TYPED_TAPE_NAME() {
  PRINT("Please give the file name stored in the Wav file>");
  return READ_NAME_LINE().substr(0, TYPED_NAME_MAX);
}

// The WAV file name without its last four characters, cut to what the
// bytes-in-head field can hold.
std::string TAPE_NAME_FROM(std::string_view WAV_PATH) {
  std::string name = TEXT(WAV_PATH);
  name.resize(name.size() > EXTENSION_LENGTH ? name.size() - EXTENSION_LENGTH : 0);
  if (name.size() > MAX_TAPE_NAME) name.resize(MAX_TAPE_NAME);
  return name;
}

std::array<std::uint8_t, 4> LITTLE_ENDIAN_32(std::int32_t V) {
  auto u = static_cast<std::uint32_t>(V);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

void COMPLETE_WAV_HEADER() {
  FILE_SEEK(OUTFILE, DATA_SIZE_OFFSET);
  FILE_WRITE(OUTFILE, LITTLE_ENDIAN_32(WRTCNT));
  FILE_SEEK(OUTFILE, RIFF_SIZE_OFFSET);
  ADD_TO_WRTCNT(RIFF_SIZE_EXTRA);
  FILE_WRITE(OUTFILE, LITTLE_ENDIAN_32(WRTCNT));
}

}  // namespace

int RUN(std::span<const std::string_view> ARGS) {
  auto arg = [&](std::size_t i) { return i < ARGS.size() ? ARGS[i] : std::string_view{}; };

  // A write to a pipe whose reader has gone, or past the file size limit,
  // must fail and stop the run with its report (101, as a full disk does),
  // not end the process silently by a signal.
  WRITE_FAILURES_AS_ERRORS();
  INSTALL_HEAP_STOP();
  CONSOLE_OPEN();
  WRTCNT = 0;
  if (ARGS.size() < 2) {
    PRINT_USAGE();
    CONSOLE_CLOSE();
    return STATUS_OK;
  }
  FILE_ASSIGN(INFILE, arg(0));
  FILE_ASSIGN(OUTFILE, arg(1));
  TVCNAME = arg(2) == "-n" ? TYPED_TAPE_NAME() : TAPE_NAME_FROM(arg(1));

  PERR = 0;
  // A CAS file that cannot be read ends the run before the WAV file is
  // touched, so an existing recording is not lost to a mistyped name.
  if (!FILE_OPEN_READ(INFILE)) {
    MSG("Input file open error");
    return STATUS_FAILED;
  }
  if (!FILE_CREATE(OUTFILE, INFILE)) {
    MSG("Output file creation error");
    return STATUS_FAILED;
  }

  WHD = WAVHEADER.data();
  FILE_WRITE(OUTFILE, std::span(WHD, WAV_HEADER_SIZE));
  WRTCNT = 0;
  WRITE_TVC_FILE();

  PRINT_LINE("Writed pulses:" + std::to_string(WRTCNT));
  PRINT_LINE("WAV file size should be:" +
             std::to_string(std::int64_t{WRTCNT} + std::int64_t{WAV_HEADER_SIZE}));
  COMPLETE_WAV_HEADER();
  FILE_CLOSE(INFILE);
  FILE_CLOSE(OUTFILE);
  PRINT_BANNER();
  CONSOLE_CLOSE();
  return PERR != 0 ? STATUS_FAILED : STATUS_OK;
}
