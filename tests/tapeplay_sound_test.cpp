// tapeplay playing through PortAudio for real: ALSA's file plugin, named by
// an ALSA configuration of the test's own, takes what it plays, which must be
// the very frames tapeplay -o writes at that rate. Then its status line and
// keys under a pseudo-terminal, the sound card paced by a reader of a FIFO.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "format/tape_layout.h"
#include "signal/wav_stream.h"

#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace tapescan::test;

namespace {

constexpr std::size_t kWavHeader = 44;

// ALSA_CONFIG_PATH set for the programs this test starts: PortAudio's one
// device is "default", and what it plays lands in OUT byte for byte.
class AlsaFileDevice {
 public:
  AlsaFileDevice(const TempDir& dir, const std::filesystem::path& out) {
    std::filesystem::path config = dir / "asound.conf";
    std::ofstream(config) << "pcm.!default { type file; slave.pcm \"null\"; file \"" << out.string()
                          << "\"; format \"raw\" }\npcm.null { type null }\n";
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  }
  ~AlsaFileDevice() { ::unsetenv("ALSA_CONFIG_PATH"); }
  AlsaFileDevice(const AlsaFileDevice&) = delete;
  AlsaFileDevice& operator=(const AlsaFileDevice&) = delete;
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TapeplaySound, PlaysTheFramesItWrites) {
  TempDir dir;
  write_file(dir / "ONE.cas", make_cas({.data = std::vector<std::uint8_t>(300, 0x5A)}));
  write_file(dir / "TWO.cas", make_cas({.data = {1, 2, 3}}));
  AlsaFileDevice device(dir, dir / "played.raw");
  const std::vector<std::vector<std::string>> formats = {
      {},
      {"--rate", "48000", "--bits", "16", "--stereo", "opposite", "--shape", "soft"},
      {"--rate", "22050", "--bits", "float", "--shape", "sine", "--invert", "--level", "-6"},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.empty() ? "defaults" : format[1]);
    std::filesystem::remove(dir / "played.raw");
    std::vector<std::string> tape = {"--lead", "0.5", "--gap", "1", "ONE.cas", "TWO.cas"};
    RunResult played = run_program(tapeplay_exe(), with(format, tape), {.cwd = dir.path()});
    ASSERT_EQ(played.status, 0) << played.err;
    std::smatch rate;
    ASSERT_TRUE(std::regex_search(played.err, rate, std::regex("\\((\\d+) Hz,"))) << played.err;
    EXPECT_EQ(played.err.rfind("On the TVC type LOAD and press RETURN: the tape plays now (", 0),
              0u)
        << played.err;
    EXPECT_NE(played.err.find("\nONE: head block\nONE: data block, 2 sectors\n"
                              "TWO: head block\nTWO: data block, 1 sector\n"),
              std::string::npos)
        << played.err;

    RunResult written = run_program(
        tapeplay_exe(), with(with(format, {"--rate", rate[1].str(), "-o", "tape.wav"}), tape),
        {.cwd = dir.path()});
    ASSERT_EQ(written.status, 0) << written.err;
    std::vector<unsigned char> wav = read_file(dir / "tape.wav");
    std::vector<unsigned char> frames(wav.begin() + kWavHeader, wav.end());
    EXPECT_TRUE(read_file(dir / "played.raw") == frames)
        << read_file(dir / "played.raw").size() << " bytes played, " << frames.size() << " written";

    RunResult quiet =
        run_program(tapeplay_exe(), with(with(format, {"--quiet"}), tape), {.cwd = dir.path()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
  }
}

// The program on a pseudo-terminal, as a user at a terminal runs it.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    winsize size{.ws_row = 24, .ws_col = 120};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(tapeplay_exe().c_str()));
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(tapeplay_exe().c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads the screen until TEXT appears after what was read before, or the
  // deadline passes. True when it appeared.
  bool wait_for(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (auto at = screen_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      read_some(100);
    }
    return false;
  }
  // The latest status line: what follows the last carriage return.
  std::string status_line() {
    read_some(0);
    auto cr = screen_.rfind('\r');
    return cr == std::string::npos ? screen_ : screen_.substr(cr + 1);
  }
  const std::string& screen() const { return screen_; }
  void signal(int number) { ::kill(pid_, number); }
  // The terminal's settings as the program left them.
  termios settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  // The exit status, waiting up to DEADLINE; -1 if it did not end.
  int wait_exit(std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        read_some(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      read_some(50);
    }
    return -1;
  }

 private:
  void read_some(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return;
      screen_.append(buffer, static_cast<std::size_t>(n));
      wait_ms = 0;
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

// Reads what the sound card plays from a FIFO at the rate a card would, and
// counts it: the player is held to real time.
class PacedCard {
 public:
  PacedCard(const std::filesystem::path& fifo, std::size_t bytes_per_second)
      : fd_((::mkfifo(fifo.c_str(), 0600), ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK))),
        reader_([this, bytes_per_second] { read(bytes_per_second); }) {
    // A card holds a fraction of a second, not the 1.5 s a pipe would.
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~PacedCard() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PacedCard(const PacedCard&) = delete;
  PacedCard& operator=(const PacedCard&) = delete;
  std::size_t played() const { return played_; }
  // What it took in, once it is stopped.
  const std::vector<unsigned char>& bytes() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }

 private:
  void read(std::size_t bytes_per_second) {
    auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(65536);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto due = static_cast<std::size_t>(seconds * static_cast<double>(bytes_per_second));
      while (played_ < due) {
        ssize_t n = ::read(fd_, buffer.data(), std::min(buffer.size(), due - played_));
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + n);
        played_ += static_cast<std::size_t>(n);
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> played_{0};
  std::vector<unsigned char> bytes_;
  std::thread reader_;
};

TEST(TapeplayTerminal, StatusLinePauseNextBlockAndQuit) {
  TempDir dir;
  write_file(dir / "GAME.cas", make_cas({.data = std::vector<std::uint8_t>(4000, 0x33)}));
  PacedCard card(dir / "card.fifo", SAMPLE_RATE);
  AlsaFileDevice device(dir, dir / "card.fifo");
  OnTerminal term({"--rate", "44100", "--lead", "0", "GAME.cas"}, dir.path());
  termios before = term.settings();

  ASSERT_TRUE(term.wait_for("On the TVC type LOAD and press RETURN")) << term.screen();
  ASSERT_TRUE(term.wait_for("GAME, head block lead-in")) << term.screen();
  EXPECT_TRUE(std::regex_search(
      term.status_line(),
      std::regex(R"(^\[[#>-]{24}\] GAME, head block lead-in  0:0\d elapsed, 0:\d\d left)")))
      << term.status_line();
  termios playing = term.settings();
  EXPECT_EQ(playing.c_lflag & (ICANON | ECHO), 0u) << "keys are read one at a time, unechoed";

  term.type(" ");
  ASSERT_TRUE(term.wait_for("(paused)")) << term.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // what was on its way drains
  std::size_t paused_at = card.played();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(card.played(), paused_at) << "the card is fed nothing while paused";
  term.type(" ");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(card.played(), paused_at) << "playing again";
  EXPECT_EQ(term.status_line().find("(paused)"), std::string::npos) << term.status_line();

  // On to the data block's lead-in, seconds before the tape would get there.
  term.type("\x1b[C");
  ASSERT_TRUE(term.wait_for("GAME, data block lead-in", std::chrono::seconds(3))) << term.screen();
  EXPECT_LT(card.played(), 6 * SAMPLE_RATE) << "reached by the key, not by playing";
  // And back to the head block's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  term.type("\x1b[D");
  ASSERT_TRUE(term.wait_for("GAME, head block lead-in", std::chrono::seconds(3))) << term.screen();

  term.type("q");
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(10)), 0) << term.screen();
  termios after = term.settings();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO))
      << "the terminal is left as it was found";
  EXPECT_EQ(term.screen().back(), '\n') << "the status line ended";
}

// Ctrl-C typed, and SIGTERM sent, stop it alike: at once, the terminal put back.
TEST(TapeplayTerminal, CtrlCAndSigtermStopAndLeaveTheTerminalAsFound) {
  for (bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "Ctrl-C" : "SIGTERM");
    TempDir dir;
    write_file(dir / "GAME.cas", make_cas({.data = {1, 2, 3}}));
    PacedCard card(dir / "card.fifo", SAMPLE_RATE);
    AlsaFileDevice device(dir, dir / "card.fifo");
    OnTerminal term({"--lead", "0", "GAME.cas"}, dir.path());
    termios before = term.settings();
    ASSERT_TRUE(term.wait_for("GAME, head block lead-in")) << term.screen();
    if (typed) {
      term.type("\x03");
    } else {
      term.signal(SIGTERM);
    }
    EXPECT_EQ(term.wait_exit(std::chrono::seconds(10)), 0) << term.screen();
    EXPECT_EQ(term.settings().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_LT(card.played(), 5 * SAMPLE_RATE) << "stopped, not played to its end";
  }
}

// --calibrate: the lead-in's steady tone until a key, then the tape as usual.
TEST(TapeplayTerminal, CalibrateHoldsTheLeadInToneUntilAKey) {
  TempDir dir;
  write_file(dir / "GAME.cas", make_cas({.data = {1, 2, 3}}));
  PacedCard card(dir / "card.fifo", 4 * SAMPLE_RATE);
  AlsaFileDevice device(dir, dir / "card.fifo");
  OnTerminal term({"--calibrate", "--rate", "44100", "GAME.cas"}, dir.path());
  ASSERT_TRUE(term.wait_for("Calibrating: the lead-in tone plays.")) << term.screen();
  ASSERT_TRUE(term.wait_for("press any key")) << term.screen();
  // Longer than the head block's lead-in (4.2 s), at four times real time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(term.screen().find("On the TVC"), std::string::npos) << "it waits for the key";
  term.type("x");
  ASSERT_TRUE(term.wait_for("On the TVC type LOAD and press RETURN")) << term.screen();
  term.type("q");
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(10)), 0) << term.screen();
  // Every byte before the first silence: whole lead-in pulses of the converter.
  const std::vector<unsigned char>& played = card.bytes();
  auto tone =
      static_cast<std::size_t>(std::find(played.begin(), played.end(), SILENCE) - played.begin());
  ASSERT_GT(tone, 5 * SAMPLE_RATE) << "the tone played past the lead-in's own length";
  for (std::size_t i = 0; i + 2 * PRE_HALF <= tone; i += 2 * PRE_HALF) {
    ASSERT_TRUE(std::all_of(played.begin() + static_cast<long>(i),
                            played.begin() + static_cast<long>(i + PRE_HALF),
                            [](unsigned char b) { return b == POS_PEAK; }) &&
                std::all_of(played.begin() + static_cast<long>(i + PRE_HALF),
                            played.begin() + static_cast<long>(i + 2 * PRE_HALF),
                            [](unsigned char b) { return b == NEG_PEAK; }))
        << "not a lead-in pulse at byte " << i;
  }
}

}  // namespace
