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

const std::string kPrompt = "Please give the file name stored in the Wav file>";
const std::string kOpenError = "Input file open error\r\n";
const std::string kCreateError = "Output file creation error\r\n";
// The room a disk that fills in the data leaves, and its file size limit.
constexpr std::size_t kDeviceBytes = 1024 * 1024;

// A tmpfs of a given size mounted on a fresh directory, unmounted when the
// object goes. ERROR holds why it could not be mounted.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directory(at_);
    if (::mount("tapetone-test", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool make_read_only() {
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
    error = std::string("cannot remount the tmpfs read-only: ") + std::strerror(errno);
    return false;
  }

  std::string error;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// What a row's setup prepares in the test directory.
struct Scene {
  std::vector<std::string> args;
  RunOptions options;
  std::string wav = "tape.wav";  // the recording, relative to the directory
  std::string skip;              // non-empty: the machine does not allow the row
  std::unique_ptr<SmallFileSystem> mount;
};

enum class WavAfter {
  kDirectoryUnchanged,  // nothing created, emptied or replaced anywhere
  kBareHeader,          // the 44-byte header with zero sizes
  kComplete,            // sizes match, decodes back to the CAS data
  kFullDiskPrefix,      // a prefix of the complete recording, sizes zero
};

struct FaultRow {
  const char* name;
  std::function<void(const TempDir&, Scene&)> setup;
  int status;
  std::string out;  // standard output, exactly or (OUT_EXACT false) its start
  bool out_exact = true;
  WavAfter wav = WavAfter::kDirectoryUnchanged;
  std::string tape_name = "tape";
  std::size_t data_size = 300;
};

// Test names and failure messages show the row by its name.
void PrintTo(const FaultRow& row, std::ostream* os) {
  *os << row.name;
}

void args(Scene& s, std::vector<std::string> a) {
  s.args = std::move(a);
}

// Every file and directory below DIR with its contents, to show that a run
// touched nothing.
std::map<std::string, std::vector<unsigned char>> snapshot(const fs::path& dir) {
  std::map<std::string, std::vector<unsigned char>> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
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
std::vector<std::size_t> sector_ends(const std::vector<unsigned char>& wav) {
  DecodedFile f = decode_tvc_file(wav);
  std::vector<std::size_t> ends;
  for (const DecodedSector& s : f.sectors)
    ends.push_back(s.end);
  return ends;
}

// The highest sector number named in the log.
int last_sector_line(const std::string& out) {
  int last = 0;
  for (std::size_t at = out.find("\r\n- $"); at != std::string::npos;
       at = out.find("\r\n- $", at + 1)) {
    if (out.compare(at + 7, 13, " data sector ") == 0 || out.compare(at + 7, 7, " last, ") == 0)
      last = std::stoi(out.substr(at + 5, 2), nullptr, 16);
  }
  return last;
}

// A disk that fills in the data (or a file that reaches its size limit
// there): the stop comes with the device full, the
// log is the complete run's log cut at a line end, and the WAV file is the
// complete recording cut short, with its sizes never filled in. Every line
// printed had its samples written out first, so the log names the sector
// the samples reached.
void check_full_disk_prefix(const TempDir& dir, const Scene& s, const RunResult& r,
                            std::size_t device) {
  fs::create_directory(dir / "full");
  RunResult full = run_program(tapetone_exe(), s.args, {.cwd = dir / "full"});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  auto complete = read_file(dir / "full" / s.wav);
  auto wav = read_file(s.options.cwd / s.wav);

  EXPECT_TRUE(full.out.starts_with(r.out) && r.out.ends_with("\r\n")) << r.out;
  EXPECT_NE(r.out.find("= data sectors =\r\n"), std::string::npos) << "not in the data:\n" << r.out;
  ASSERT_LT(wav.size(), complete.size());
  EXPECT_GT(wav.size() + 4096, device) << "stopped before the device was full";
  EXPECT_TRUE(has_uncompleted_header(wav));
  std::vector<unsigned char> cut(complete.begin(),
                                 complete.begin() + static_cast<std::ptrdiff_t>(wav.size()));
  for (std::size_t i : {RIFF_SIZE_OFFSET, DATA_SIZE_OFFSET})
    std::fill_n(cut.begin() + static_cast<std::ptrdiff_t>(i), 4, 0);
  EXPECT_TRUE(wav == cut) << "not a byte prefix of the complete recording";

  // A middle sector's line comes before its samples: the ones before it are
  // all on disk, and the next sector's line was not reached.
  auto ends = sector_ends(complete);
  int k = last_sector_line(r.out);
  ASSERT_GE(k, 2) << r.out;
  ASSERT_LE(static_cast<std::size_t>(k), ends.size());
  EXPECT_GE(wav.size(), ends[static_cast<std::size_t>(k) - 2])
      << "sector " << k - 1 << " logged, not on disk";
  EXPECT_LE(wav.size(), ends[static_cast<std::size_t>(k) - 1])
      << "sector " << k + 1 << " on disk, not logged";
}

const std::vector<FaultRow> kRows = {
    // The CAS file cannot be opened: reported at once, the WAV file not touched.
    {"CasMissing",
     [](auto&, Scene& s) {
       args(s, {"missing.cas", "tape.wav"});
     },
     1, kOpenError},
    {"CasMissingExistingWavKept",
     [](const TempDir& d, Scene& s) {
       write_file(d / "tape.wav", {'k', 'e', 'e', 'p'});
       args(s, {"missing.cas", "tape.wav"});
     },
     1, kOpenError},
    {"CasIsADirectoryExistingWavKept",
     [](const TempDir& d, Scene& s) {
       fs::create_directory(d / "folder.cas");
       write_file(d / "tape.wav", {'k', 'e', 'e', 'p'});
       args(s, {"folder.cas", "tape.wav"});
     },
     1, kOpenError},
    {"CasInAMissingDirectory",
     [](auto&, Scene& s) {
       args(s, {"nowhere/game.cas", "tape.wav"});
     },
     1, kOpenError},
    {"CasPathEmpty",
     [](auto&, Scene& s) {
       args(s, {"", "tape.wav"});
     },
     1, kOpenError},
    {"CasMissingAfterTypedName",
     [](auto&, Scene& s) {
       args(s, {"missing.cas", "tape.wav", "-n"});
       s.options.stdin_text = "NAME\r\n";
     },
     1, kPrompt + kOpenError},

    // The WAV file cannot be created: reported, nothing created or emptied.
    {"WavIsADirectory",
     [](const TempDir& d, Scene& s) {
       fs::create_directory(d / "out.wav");
       args(s, {"game.cas", "out.wav"});
     },
     1, kCreateError},
    {"WavInAMissingDirectory",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "nowhere/tape.wav"});
     },
     1, kCreateError},
    {"WavPathEmpty",
     [](auto&, Scene& s) {
       args(s, {"game.cas", ""});
     },
     1, kCreateError},
    {"WavIsTheCasByName",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "game.cas"});
     },
     1, kCreateError},
    {"WavIsTheCasByAnotherSpelling",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "./game.cas"});
     },
     1, kCreateError},
    {"WavIsAHardLinkToTheCas",
     [](const TempDir& d, Scene& s) {
       fs::create_hard_link(d / "game.cas", d / "link.wav");
       args(s, {"game.cas", "link.wav"});
     },
     1, kCreateError},
    {"WavIsASymbolicLinkToTheCas",
     [](const TempDir& d, Scene& s) {
       fs::create_symlink("game.cas", d / "link.wav");
       args(s, {"game.cas", "link.wav"});
     },
     1, kCreateError},
    {"CasIsASymbolicLinkToTheWav",
     [](const TempDir& d, Scene& s) {
       fs::create_symlink("game.cas", d / "alias.cas");
       args(s, {"alias.cas", "game.cas"});
     },
     1, kCreateError},

    // A CAS file that may not be written to is read all the same: it is
    // opened for reading only. As root the mode alone proves nothing, so it
    // is also read from a file system mounted read-only.
    {"CasReadOnly",
     [](const TempDir& d, Scene& s) {
       fs::permissions(d / "game.cas",
                       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       args(s, {"game.cas", "tape.wav"});
     },
     0, "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::kComplete},
    {"CasOnAReadOnlyFileSystem",
     [](const TempDir& d, Scene& s) {
       s.mount = std::make_unique<SmallFileSystem>(d / "ro", "64k");
       if (!s.mount->error.empty()) return void(s.skip = s.mount->error);
       fs::copy_file(d / "game.cas", d / "ro" / "game.cas");
       if (!s.mount->make_read_only()) return void(s.skip = s.mount->error);
       args(s, {"ro/game.cas", "tape.wav"});
     },
     0, "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::kComplete},

    // The WAV file's device fills up.
    {"WavOnAFullDevice",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "/dev/full"});
     },
     101, ""},
    {"WavOnADiskThatFillsInTheData",
     [](const TempDir& d, Scene& s) {
       s.mount = std::make_unique<SmallFileSystem>(d / "small", std::to_string(kDeviceBytes));
       if (!s.mount->error.empty()) return void(s.skip = s.mount->error);
       args(s, {"../game.cas", "tape.wav"});
       s.options.cwd = d / "small";
     },
     101, "", false, WavAfter::kFullDiskPrefix, "tape", 8000},
    // The same with a file size limit, set in the program alone, in place of
    // the full disk; no privilege needed.
    {"WavBeyondTheFileSizeLimit",
     [](const TempDir& d, Scene& s) {
       rlimit limit{};
       if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
           limit.rlim_max < kDeviceBytes)
         return void(s.skip = "the hard file size limit is below " + std::to_string(kDeviceBytes));
       s.options.file_size_limit = kDeviceBytes;
       fs::create_directory(d / "limited");
       args(s, {"../game.cas", "tape.wav"});
       s.options.cwd = d / "limited";
     },
     101, "", false, WavAfter::kFullDiskPrefix, "tape", 8000},
    // A pipe cannot be positioned: the recording goes out, the header cannot
    // be completed.
    {"WavIsAPipe",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "/dev/stdout"});
     },
     ESPIPE, "RIFF", false},

    // Standard output and input.
    {"StdoutClosed",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "tape.wav"});
       s.options.close_stdout = true;
     },
     103, ""},
    {"StdoutOnAFullDevice",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "tape.wav"});
       s.options.stdout_path = "/dev/full";
     },
     101, "", true, WavAfter::kBareHeader},
    {"StdoutReaderGone",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "tape.wav"});
       s.options.stdout_reader_gone = true;
     },
     101, "", true, WavAfter::kBareHeader},
    {"StdinClosedWithTypedName",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "tape.wav", "-n"});
       s.options.close_stdin = true;
     },
     103, kPrompt},
    {"StdinAtItsEndWithTypedName",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "tape.wav", "-n"});
       s.options.stdin_text = "";
     },
     0, kPrompt + "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::kComplete,
     ""},
    // The files must not take the free descriptor 0.
    {"StdinClosedWithoutTypedName",
     [](auto&, Scene& s) {
       args(s, {"game.cas", "tape.wav"});
       s.options.close_stdin = true;
     },
     0, "- Size stored at the start of CAS file: 444\r\n", false, WavAfter::kComplete},
};

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, StopsAsDocumentedAndKeepsTheFiles) {
  const FaultRow& row = GetParam();
  TempDir dir;
  auto cas = make_cas({.data = index_bytes(row.data_size)});
  write_file(dir / "game.cas", cas);
  Scene scene;
  scene.options.cwd = dir.path();
  row.setup(dir, scene);
  if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
  auto before = snapshot(dir.path());

  RunResult r = run_program(tapetone_exe(), scene.args, scene.options);

  ASSERT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_TRUE(no_sanitizer_report(r.err));
  EXPECT_EQ(r.status, row.status) << r.out << r.err;
  if (row.status == 0 || row.status == 1) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_TRUE(is_stop_report(r.err, row.status));
  }
  if (row.out_exact) {
    EXPECT_EQ(r.out, row.out);
  } else {
    EXPECT_TRUE(r.out.starts_with(row.out)) << r.out;
  }
  EXPECT_EQ(read_file(dir / "game.cas"), cas) << "the CAS file was changed";

  auto wav_path = scene.options.cwd / scene.wav;
  // Space reserved ahead while writing is given back however the run ends.
  if (row.wav != WavAfter::kDirectoryUnchanged && fs::is_regular_file(wav_path)) {
    EXPECT_TRUE(holds_no_space_past_end(wav_path));
  }
  switch (row.wav) {
    case WavAfter::kDirectoryUnchanged:
      EXPECT_TRUE(snapshot(dir.path()) == before) << "files were created or changed";
      break;
    case WavAfter::kBareHeader:
      EXPECT_TRUE(is_bare_header(read_file(wav_path)));
      break;
    case WavAfter::kComplete: {
      auto wav = read_file(wav_path);
      EXPECT_TRUE(sizes_match_length(wav));
      EXPECT_TRUE(decodes_to(wav, row.tape_name, 0x01, index_bytes(row.data_size)));
      break;
    }
    case WavAfter::kFullDiskPrefix:
      check_full_disk_prefix(dir, scene, r, kDeviceBytes);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(kRows),
                         [](const auto& INFO) { return std::string(INFO.param.name); });

}  // namespace
