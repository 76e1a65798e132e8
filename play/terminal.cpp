#include "play/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>

namespace play {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
  g_interrupted = 1;
}

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kCtrlC = 0x03;

}  // namespace

Terminal::Terminal() {
  // Ctrl-C, and a terminal or a kill ending the run, all stop it the same
  // way, so that the terminal is put back as it was found.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kStops)
    ::sigaction(signal, &action, nullptr);
  termios now{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &now) == 0) {
    saved_ = now;
    now.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    now.c_cc[VMIN] = 1;
    now.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &now);
  }
}

Terminal::~Terminal() {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
  for (int signal : kStops)
    std::signal(signal, SIG_DFL);
}

bool Terminal::interrupted() const {
  return g_interrupted != 0;
}

Key Terminal::next_key(int wait_ms) {
  if (input_ended_) {
    if (wait_ms > 0) ::poll(nullptr, 0, wait_ms);
    return Key::kNone;
  }
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, wait_ms) <= 0) return Key::kNone;
  unsigned char c = 0;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (n <= 0) {
    if (n == 0) input_ended_ = true;
    return Key::kNone;
  }
  if (c == ' ') return Key::kPause;
  if (c == 'q' || c == 'Q' || c == kCtrlC) return Key::kQuit;
  if (c != kEscape) return Key::kOther;
  // An arrow: ESC [ C or ESC O C (right), D (left); the rest comes at once.
  unsigned char seq[2] = {};
  for (unsigned char& s : seq) {
    pollfd more{STDIN_FILENO, POLLIN, 0};
    if (::poll(&more, 1, 50) <= 0 || ::read(STDIN_FILENO, &s, 1) != 1) return Key::kOther;
  }
  if (seq[0] != '[' && seq[0] != 'O') return Key::kOther;
  if (seq[1] == 'C') return Key::kForward;
  if (seq[1] == 'D') return Key::kBack;
  return Key::kOther;
}

}  // namespace play
