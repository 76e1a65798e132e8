// Failing devices, closed streams and unusable paths through the real
// program, one row each: the exit status, standard output, the form of the
// stop report on standard error, and what is left on disk. A row that needs
// what the machine does not allow (mounting a small file system) is skipped
// with the reason.
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_checks.h"
#include "tests/support/stop_report.h"

using namespace tapescan;
using namespace tapescan::test;

namespace fs = std::filesystem;

namespace {

const std::string PROMPT = "Please give the file name stored in the Wav file>";
const std::string OPEN_ERROR = "Input file open error\r\n";
const std::string CREATE_ERROR = "Output file creation error\r\n";
// The room a disk that fills in the data leaves, and its file size limit.
constexpr std::size_t DEVICE_BYTES = 1024 * 1024;

// A tmpfs of a given size mounted on a fresh directory, unmounted when the
// object goes. ERROR holds why it could not be mounted.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& AT, const std::string& SIZE) : at_(AT) {
    fs::create_directory(at_);
    if (::mount("tapetone-test", at_.c_str(), "tmpfs", 0, ("size=" + SIZE).c_str()) == 0) {
      mounted_ = true;
    } else {
      ERROR = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool MAKE_READ_ONLY() {
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
    ERROR = std::string("cannot remount the tmpfs read-only: ") + std::strerror(errno);
    return false;
  }

  std::string ERROR;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// What a row's setup prepares in the test directory.
struct Scene {
  std::vector<std::string> ARGS;
  RunOptions OPTIONS;
  std::string WAV = "tape.wav";  // the recording, relative to the directory
  std::string SKIP;              // non-empty: the machine does not allow the row
  std::unique_ptr<SmallFileSystem> MOUNT;
};

enum class WavAfter {
  DIRECTORY_UNCHANGED,  // nothing created, emptied or replaced anywhere
  BARE_HEADER,          // the 44-byte header with zero sizes
  COMPLETE,             // sizes match, decodes back to the CAS data
  FULL_DISK_PREFIX,     // a prefix of the complete recording, sizes zero
};

struct FaultRow {
  const char* NAME;
  std::function<void(const TempDir&, Scene&)> SETUP;
  int STATUS;
  std::string OUT;  // standard output, exactly or (OUT_EXACT false) its start
  bool OUT_EXACT = true;
  WavAfter WAV = WavAfter::DIRECTORY_UNCHANGED;
  std::string TAPE_NAME = "tape";
  std::size_t DATA_SIZE = 300;
};

// Test names and failure messages show the row by its name.
void PrintTo(const FaultRow& ROW, std::ostream* OS) {
  *OS << ROW.NAME;
}

void ARGS(Scene& S, std::vector<std::string> A) {
  S.ARGS = std::move(A);
}

// Every file and directory below DIR with its contents, to show that a run
// touched nothing.
std::map<std::string, std::vector<unsigned char>> SNAPSHOT(const fs::path& DIR) {
  std::map<std::string, std::vector<unsigned char>> tree;
  for (const auto& e : fs::recursive_directory_iterator(DIR)) {
    std::string name = fs::relative(e.path(), DIR).string();
    if (e.is_symlink()) {
      tree[name + " -> " + fs::read_symlink(e.path()).string()];
    } else if (e.is_directory()) {
      tree[name + "/"];
    } else if (e.is_regular_file()) {
      tree[name] = read_file(e.path());
    } else {
      tree[name + " (special)"];
    }
  }
  return tree;
}

// Where each data sector's samples end in the complete recording (the file
// offset after its CRC), as the scanner reads them back.
std::vector<std::size_t> SECTOR_ENDS(const std::vector<unsigned char>& WAV) {
  DecodedFile f = decode_tvc_file(WAV);
  std::vector<std::size_t> ends;
  for (const DecodedSector& s : f.sectors)
    ends.push_back(s.end);
  return ends;
}

// The highest sector number named in the log.
int LAST_SECTOR_LINE(const std::string& OUT) {
  int last = 0;
  for (std::size_t at = OUT.find("\r\n- $"); at != std::string::npos;
       at = OUT.find("\r\n- $", at + 1)) {
    if (OUT.compare(at + 7, 13, " data sector ") == 0 || OUT.compare(at + 7, 7, " last, ") == 0)
      last = std::stoi(OUT.substr(at + 5, 2), nullptr, 16);
  }
  return last;
}

// A disk that fills in the data (or a file that reaches its size limit
// there): the stop comes with the device full, the
// log is the complete run's log cut at a line end, and the WAV file is the
// complete recording cut short, with its sizes never filled in. Every line
// printed had its samples written out first, so the log names the sector
// the samples reached.
void CHECK_FULL_DISK_PREFIX(const TempDir& DIR, const Scene& S, const RunResult& R,
                            std::size_t DEVICE) {
  fs::create_directory(DIR / "full");
  RunResult full = run_program(tapetone_exe(), S.ARGS, {.cwd = DIR / "full"});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  auto complete = read_file(DIR / "full" / S.WAV);
  auto wav = read_file(S.OPTIONS.cwd / S.WAV);

  EXPECT_TRUE(full.out.starts_with(R.out) && R.out.ends_with("\r\n")) << R.out;
  EXPECT_NE(R.out.find("= data sectors =\r\n"), std::string::npos) << "not in the data:\n" << R.out;
  ASSERT_LT(wav.size(), complete.size());
  EXPECT_GT(wav.size() + 4096, DEVICE) << "stopped before the device was full";
  EXPECT_TRUE(has_uncompleted_header(wav));
  std::vector<unsigned char> cut(complete.begin(),
                                 complete.begin() + static_cast<std::ptrdiff_t>(wav.size()));
  for (std::size_t i : {RIFF_SIZE_OFFSET, DATA_SIZE_OFFSET})
    std::fill_n(cut.begin() + static_cast<std::ptrdiff_t>(i), 4, 0);
  EXPECT_TRUE(wav == cut) << "not a byte prefix of the complete recording";

  // A middle sector's line comes before its samples: the ones before it are
  // all on disk, and the next sector's line was not reached.
  auto ends = SECTOR_ENDS(complete);
  int k = LAST_SECTOR_LINE(R.out);
  ASSERT_GE(k, 2) << R.out;
  ASSERT_LE(static_cast<std::size_t>(k), ends.size());
  EXPECT_GE(wav.size(), ends[static_cast<std::size_t>(k) - 2])
      << "sector " << k - 1 << " logged, not on disk";
  EXPECT_LE(wav.size(), ends[static_cast<std::size_t>(k) - 1])
      << "sector " << k + 1 << " on disk, not logged";
}

const std::vector<FaultRow> ROWS = {
    // The CAS file cannot be opened: reported at once, the WAV file not touched.
    {"CasMissing",
     [](auto&, Scene& S) {
       ARGS(S, {"missing.cas", "tape.wav"});
     },
     1, OPEN_ERROR},
    {"CasMissingExistingWavKept",
     [](const TempDir& D, Scene& S) {
       write_file(D / "tape.wav", {'k', 'e', 'e', 'p'});
       ARGS(S, {"missing.cas", "tape.wav"});
     },
     1, OPEN_ERROR},
    {"CasIsADirectoryExistingWavKept",
     [](const TempDir& D, Scene& S) {
       fs::create_directory(D / "folder.cas");
       write_file(D / "tape.wav", {'k', 'e', 'e', 'p'});
       ARGS(S, {"folder.cas", "tape.wav"});
     },
     1, OPEN_ERROR},
    {"CasInAMissingDirectory",
     [](auto&, Scene& S) {
       ARGS(S, {"nowhere/game.cas", "tape.wav"});
     },
     1, OPEN_ERROR},
    {"CasPathEmpty",
     [](auto&, Scene& S) {
       ARGS(S, {"", "tape.wav"});
     },
     1, OPEN_ERROR},
    {"CasMissingAfterTypedName",
     [](auto&, Scene& S) {
       ARGS(S, {"missing.cas", "tape.wav", "-n"});
       S.OPTIONS.stdin_text = "NAME\r\n";
     },
     1, PROMPT + OPEN_ERROR},

    // The WAV file cannot be created: reported, nothing created or emptied.
    {"WavIsADirectory",
     [](const TempDir& D, Scene& S) {
       fs::create_directory(D / "out.wav");
       ARGS(S, {"game.cas", "out.wav"});
     },
     1, CREATE_ERROR},
    {"WavInAMissingDirectory",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "nowhere/tape.wav"});
     },
     1, CREATE_ERROR},
    {"WavPathEmpty",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", ""});
     },
     1, CREATE_ERROR},
    {"WavIsTheCasByName",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "game.cas"});
     },
     1, CREATE_ERROR},
    {"WavIsTheCasByAnotherSpelling",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "./game.cas"});
     },
     1, CREATE_ERROR},
    {"WavIsAHardLinkToTheCas",
     [](const TempDir& D, Scene& S) {
       fs::create_hard_link(D / "game.cas", D / "link.wav");
       ARGS(S, {"game.cas", "link.wav"});
     },
     1, CREATE_ERROR},
    {"WavIsASymbolicLinkToTheCas",
     [](const TempDir& D, Scene& S) {
       fs::create_symlink("game.cas", D / "link.wav");
       ARGS(S, {"game.cas", "link.wav"});
     },
     1, CREATE_ERROR},
    {"CasIsASymbolicLinkToTheWav",
     [](const TempDir& D, Scene& S) {
       fs::create_symlink("game.cas", D / "alias.cas");
       ARGS(S, {"alias.cas", "game.cas"});
     },
     1, CREATE_ERROR},

    // A CAS file that may not be written to is read all the same: it is
    // opened for reading only. As root the mode alone proves nothing, so it
    // is also read from a file system mounted read-only.
    {"CasReadOnly",
     [](const TempDir& D, Scene& S) {
       fs::permissions(D / "game.cas",
                       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       ARGS(S, {"game.cas", "tape.wav"});
     },
     0, "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::COMPLETE},
    {"CasOnAReadOnlyFileSystem",
     [](const TempDir& D, Scene& S) {
       S.MOUNT = std::make_unique<SmallFileSystem>(D / "ro", "64k");
       if (!S.MOUNT->ERROR.empty()) return void(S.SKIP = S.MOUNT->ERROR);
       fs::copy_file(D / "game.cas", D / "ro" / "game.cas");
       if (!S.MOUNT->MAKE_READ_ONLY()) return void(S.SKIP = S.MOUNT->ERROR);
       ARGS(S, {"ro/game.cas", "tape.wav"});
     },
     0, "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::COMPLETE},

    // The WAV file's device fills up.
    {"WavOnAFullDevice",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "/dev/full"});
     },
     101, ""},
    {"WavOnADiskThatFillsInTheData",
     [](const TempDir& D, Scene& S) {
       S.MOUNT = std::make_unique<SmallFileSystem>(D / "small", std::to_string(DEVICE_BYTES));
       if (!S.MOUNT->ERROR.empty()) return void(S.SKIP = S.MOUNT->ERROR);
       ARGS(S, {"../game.cas", "tape.wav"});
       S.OPTIONS.cwd = D / "small";
     },
     101, "", false, WavAfter::FULL_DISK_PREFIX, "tape", 8000},
    // The same with a file size limit, set in the program alone, in place of
    // the full disk; no privilege needed.
    {"WavBeyondTheFileSizeLimit",
     [](const TempDir& D, Scene& S) {
       rlimit limit{};
       if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
           limit.rlim_max < DEVICE_BYTES)
         return void(S.SKIP = "the hard file size limit is below " + std::to_string(DEVICE_BYTES));
       S.OPTIONS.file_size_limit = DEVICE_BYTES;
       fs::create_directory(D / "limited");
       ARGS(S, {"../game.cas", "tape.wav"});
       S.OPTIONS.cwd = D / "limited";
     },
     101, "", false, WavAfter::FULL_DISK_PREFIX, "tape", 8000},
    // A pipe cannot be positioned: the recording goes out, the header cannot
    // be completed.
    {"WavIsAPipe",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "/dev/stdout"});
     },
     ESPIPE, "RIFF", false},

    // Standard output and input.
    {"StdoutClosed",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "tape.wav"});
       S.OPTIONS.close_stdout = true;
     },
     103, ""},
    {"StdoutOnAFullDevice",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "tape.wav"});
       S.OPTIONS.stdout_path = "/dev/full";
     },
     101, "", true, WavAfter::BARE_HEADER},
    {"StdoutReaderGone",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "tape.wav"});
       S.OPTIONS.stdout_reader_gone = true;
     },
     101, "", true, WavAfter::BARE_HEADER},
    {"StdinClosedWithTypedName",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "tape.wav", "-n"});
       S.OPTIONS.close_stdin = true;
     },
     103, PROMPT},
    {"StdinAtItsEndWithTypedName",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "tape.wav", "-n"});
       S.OPTIONS.stdin_text = "";
     },
     0, PROMPT + "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::COMPLETE, ""},
    // The files must not take the free descriptor 0.
    {"StdinClosedWithoutTypedName",
     [](auto&, Scene& S) {
       ARGS(S, {"game.cas", "tape.wav"});
       S.OPTIONS.close_stdin = true;
     },
     0, "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::COMPLETE},
};

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, StopsAsDocumentedAndKeepsTheFiles) {
  const FaultRow& row = GetParam();
  TempDir dir;
  auto cas = make_cas({.data = index_bytes(row.DATA_SIZE)});
  write_file(dir / "game.cas", cas);
  Scene scene;
  scene.OPTIONS.cwd = dir.path();
  row.SETUP(dir, scene);
  if (!scene.SKIP.empty()) GTEST_SKIP() << scene.SKIP;
  auto before = SNAPSHOT(dir.path());

  RunResult r = run_program(tapetone_exe(), scene.ARGS, scene.OPTIONS);

  ASSERT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_TRUE(no_sanitizer_report(r.err));
  EXPECT_EQ(r.status, row.STATUS) << r.out << r.err;
  if (row.STATUS == 0 || row.STATUS == 1) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_TRUE(is_stop_report(r.err, row.STATUS));
  }
  if (row.OUT_EXACT) {
    EXPECT_EQ(r.out, row.OUT);
  } else {
    EXPECT_TRUE(r.out.starts_with(row.OUT)) << r.out;
  }
  EXPECT_EQ(read_file(dir / "game.cas"), cas) << "the CAS file was changed";

  auto wav_path = scene.OPTIONS.cwd / scene.WAV;
  // Space reserved ahead while writing is given back however the run ends.
  if (row.WAV != WavAfter::DIRECTORY_UNCHANGED && fs::is_regular_file(wav_path)) {
    EXPECT_TRUE(holds_no_space_past_end(wav_path));
  }
  switch (row.WAV) {
    case WavAfter::DIRECTORY_UNCHANGED:
      EXPECT_TRUE(SNAPSHOT(dir.path()) == before) << "files were created or changed";
      break;
    case WavAfter::BARE_HEADER:
      EXPECT_TRUE(is_bare_header(read_file(wav_path)));
      break;
    case WavAfter::COMPLETE: {
      auto wav = read_file(wav_path);
      EXPECT_TRUE(sizes_match_length(wav));
      EXPECT_TRUE(decodes_to(wav, row.TAPE_NAME, 0x01, index_bytes(row.DATA_SIZE)));
      break;
    }
    case WavAfter::FULL_DISK_PREFIX:
      CHECK_FULL_DISK_PREFIX(dir, scene, r, DEVICE_BYTES);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(ROWS),
                         [](const auto& INFO) { return std::string(INFO.param.NAME); });

}  // namespace
