#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace {

void REDIRECT(int FD, const char* PATH, int FLAGS) {
  int fd = ::open(PATH, FLAGS, 0666);
  if (fd < 0) ::_exit(127);
  ::dup2(fd, FD);
  ::close(fd);
}

// In the child, between fork and exec: the streams, directory and limits
// the options ask for. Any failure ends the child with 127.
[[noreturn]] void START_CHILD(const std::string& EXE, const std::vector<std::string>& ARGS,
                              const RunOptions& OPTIONS, const std::array<int, 2>& IN,
                              const std::array<int, 2>& OUT, const std::array<int, 2>& ERR,
                              int GONE) {
  ::signal(SIGPIPE, SIG_DFL);  // the program starts as it would from a shell
  if (!OPTIONS.CWD.empty() && ::chdir(OPTIONS.CWD.c_str()) != 0) ::_exit(127);
  if (OPTIONS.FILE_SIZE_LIMIT) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    limit.rlim_cur = *OPTIONS.FILE_SIZE_LIMIT;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  }
  if (OPTIONS.STDIN || !OPTIONS.STDIN_PIECES.empty()) {
    ::dup2(IN[0], 0);
  } else {
    REDIRECT(0, "/dev/null", O_RDONLY);
  }
  if (OPTIONS.STDOUT_PATH) {
    REDIRECT(1, OPTIONS.STDOUT_PATH->c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  } else if (GONE >= 0) {
    ::dup2(GONE, 1);
    ::close(GONE);
  } else {
    ::dup2(OUT[1], 1);
  }
  ::dup2(ERR[1], 2);
  for (int fd : {IN[0], IN[1], OUT[0], OUT[1], ERR[0], ERR[1]})
    ::close(fd);
  if (OPTIONS.CLOSE_STDIN) ::close(0);
  if (OPTIONS.CLOSE_STDOUT) ::close(1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(EXE.c_str()));
  for (const auto& a : ARGS)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(EXE.c_str(), argv.data());
  ::_exit(127);
}

using Clock = std::chrono::steady_clock;

// Whether the signal is sent once the input is taken in: unless another
// moment is asked for.
bool SIGNAL_AFTER_INPUT(const RunOptions& OPTIONS) {
  return OPTIONS.SIGNAL && OPTIONS.SIGNAL_ON_CREATE_IN.empty() &&
         OPTIONS.SIGNAL_WHEN_OUT_HOLDS == 0;
}

// Standard input as the options have it: the pieces written one after the
// other with their pauses, without blocking, then closed; or, with a signal
// to send, kept open and the signal sent once the child has drained it
// (SIGNAL_AFTER_INPUT).
class Feeder {
 public:
  Feeder(const RunOptions& OPTIONS, int FD, pid_t PID)
      : options_(OPTIONS), fd_(FD), pid_(PID), next_(Clock::now()) {
    if (!OPTIONS.STDIN_PIECES.empty()) {
      pieces_.assign(OPTIONS.STDIN_PIECES.begin(), OPTIONS.STDIN_PIECES.end());
    } else if (OPTIONS.STDIN && !OPTIONS.STDIN->empty()) {
      pieces_ = {*OPTIONS.STDIN};
    }
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    AFTER_PIECES();
  }
  ~Feeder() { CLOSE(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  int FD() const { return fd_; }
  // POLLOUT while a piece is due.
  short EVENTS() const { return DUE() ? POLLOUT : 0; }
  // How long poll may wait for the feeder's sake.
  std::chrono::milliseconds WAIT() const {
    if (fd_ < 0 || DUE()) return std::chrono::hours(1);
    if (piece_ < pieces_.size()) {
      return std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now());
    }
    return std::chrono::milliseconds(5);  // watching the pipe drain
  }
  void WRITABLE(RunResult& RESULT) {
    if (!DUE()) return;
    std::string_view p = pieces_[piece_];
    if (fed_ == 0) RESULT.OUT_AT_PIECE.push_back(RESULT.OUT.size());
    ssize_t n = ::write(fd_, p.data() + fed_, p.size() - fed_);
    if (n <= 0) {  // the program stopped reading
      CLOSE();
      return;
    }
    fed_ += static_cast<std::size_t>(n);
    if (fed_ < p.size()) return;
    ++piece_;
    fed_ = 0;
    next_ = Clock::now() + options_.PAUSE;
    AFTER_PIECES();
  }
  // The signal, when it is due.
  void TICK() {
    if (fd_ < 0 || piece_ < pieces_.size() || !SIGNAL_AFTER_INPUT(options_) || signalled_) return;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting > 0) {
      next_ = Clock::now() + options_.PAUSE;
    } else if (Clock::now() >= next_) {
      ::kill(pid_, *options_.SIGNAL);
      signalled_ = true;
    }
  }

 private:
  bool DUE() const { return fd_ >= 0 && piece_ < pieces_.size() && Clock::now() >= next_; }
  void AFTER_PIECES() {
    if (piece_ == pieces_.size() && !options_.SIGNAL && !options_.STDIN_LEFT_OPEN) CLOSE();
  }
  void CLOSE() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const RunOptions& options_;
  int fd_;
  pid_t pid_;
  std::vector<std::string_view> pieces_;  // in OPTIONS
  std::size_t piece_ = 0, fed_ = 0;
  Clock::time_point next_;  // when the next piece, or the signal, is due
  bool signalled_ = false;
};

// The other moments a signal is sent at: a file created in a directory, or
// standard output held until it is full.
class Trigger {
 public:
  explicit Trigger(const RunOptions& OPTIONS) : options_(OPTIONS) {
    if (!OPTIONS.SIGNAL) return;
    if (!OPTIONS.SIGNAL_ON_CREATE_IN.empty()) {
      watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (watch_ < 0 || ::inotify_add_watch(watch_, OPTIONS.SIGNAL_ON_CREATE_IN.c_str(),
                                            IN_CREATE | IN_MOVED_TO) < 0)
        throw std::runtime_error("cannot watch " + OPTIONS.SIGNAL_ON_CREATE_IN.string());
    }
  }
  ~Trigger() {
    if (watch_ >= 0) ::close(watch_);
  }
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Standard output's pipe, before the child starts.
  void HOLD(int OUT) const {
    if (options_.SIGNAL && options_.SIGNAL_WHEN_OUT_HOLDS > 0 &&
        ::fcntl(OUT, F_SETPIPE_SZ, 4096) < 0)
      throw std::runtime_error("cannot size the output pipe");
  }
  // Whether standard output is left unread for now.
  bool HOLDING() const { return options_.SIGNAL_WHEN_OUT_HOLDS > 0 && options_.SIGNAL && !sent_; }
  int WATCH_FD() const { return sent_ ? -1 : watch_; }
  std::chrono::milliseconds WAIT() const {
    return HOLDING() ? std::chrono::milliseconds(5) : std::chrono::hours(1);
  }
  // The signal, when it is due; CREATED: the watched directory has news.
  void TICK(pid_t PID, int OUT, bool CREATED) {
    if (sent_ || !options_.SIGNAL) return;
    if (CREATED) SEND(PID);
    if (!HOLDING()) return;
    int waiting = 0;
    if (!full_ && ::ioctl(OUT, FIONREAD, &waiting) == 0 &&
        static_cast<std::size_t>(waiting) >= options_.SIGNAL_WHEN_OUT_HOLDS) {
      full_ = true;
      due_ = Clock::now() + options_.PAUSE;
    }
    if (full_ && Clock::now() >= due_) SEND(PID);
  }

 private:
  void SEND(pid_t PID) {
    ::kill(PID, *options_.SIGNAL);
    sent_ = true;
  }
  const RunOptions& options_;
  int watch_ = -1;
  bool full_ = false;
  Clock::time_point due_{};
  bool sent_ = false;
};

}  // namespace

RunResult RUN_PROGRAM(const std::string& EXE, const std::vector<std::string>& ARGS,
                      const RunOptions& OPTIONS) {
  // A program that ends without reading all its input must not kill the test with SIGPIPE
  // while the input is fed; the write then just fails.
  ::signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  if (::pipe(in.data()) != 0 || ::pipe(out.data()) != 0 || ::pipe(err.data()) != 0)
    throw std::runtime_error("pipe failed");
  // The reading end is closed before the child exists, so its first write fails, whatever
  // the scheduler does.
  int gone = -1;
  if (OPTIONS.STDOUT_READER_GONE) {
    std::array<int, 2> p{-1, -1};
    if (::pipe(p.data()) != 0) throw std::runtime_error("pipe failed");
    ::close(p[0]);
    gone = p[1];
  }
  // The peak measured apart comes back on a pipe of its own.
  std::array<int, 2> rss{-1, -1};
  std::string exe = EXE;
  std::vector<std::string> args = ARGS;
  if (OPTIONS.PEAK_RSS) {
    if (::pipe2(rss.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    exe = RSS_APART;
    args.insert(args.begin(), {std::to_string(rss[1]), EXE});
  }
  Trigger trigger(OPTIONS);
  trigger.HOLD(out[0]);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (rss[1] >= 0) ::fcntl(rss[1], F_SETFD, 0);
    START_CHILD(exe, args, OPTIONS, in, out, err, gone);
  }
  if (rss[1] >= 0) ::close(rss[1]);
  if (gone >= 0) ::close(gone);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // Input fed, output and error collected, all in one loop, so that neither a
  // child that stops reading nor one that never ends can hold the test.
  RunResult result;
  Feeder feeder(OPTIONS, in[1], pid);
  std::array<pollfd, 4> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}}};
  std::array<std::string*, 2> sinks{&result.OUT, &result.ERR};
  const auto deadline = std::chrono::steady_clock::now() + OPTIONS.DEADLINE;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.TIMED_OUT = true;
      break;
    }
    feeder.TICK();
    trigger.TICK(pid, fds[0].fd, fds[3].fd >= 0 && fds[3].revents != 0);
    if (fds[0].fd >= 0) fds[0].events = trigger.HOLDING() ? 0 : POLLIN;
    fds[2] = {feeder.FD(), feeder.EVENTS(), 0};
    fds[3] = {trigger.WATCH_FD(), POLLIN, 0};
    auto wait =
        std::max(std::chrono::milliseconds(0), std::min({left, feeder.WAIT(), trigger.WAIT()}));
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0) continue;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 65536> buf{};
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) feeder.WRITABLE(result);
  }
  for (std::size_t i = 0; i < sinks.size(); ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  // Both streams closed: the child has ended or is about to, unless it closed
  // them itself and runs on.
  int status = 0;
  rusage usage{};
  while (!result.TIMED_OUT && ::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.TIMED_OUT = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (result.TIMED_OUT) ::wait4(pid, &status, 0, &usage);
  if (rss[0] >= 0) {
    std::array<char, 32> kib{};
    const ssize_t n = ::read(rss[0], kib.data(), kib.size() - 1);
    if (n > 0) result.PEAK_RSS_KIB = std::atol(kib.data());
    ::close(rss[0]);
  }
  if (WIFEXITED(status)) result.STATUS = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.SIGNAL = WTERMSIG(status);
  if (result.TIMED_OUT) {
    ADD_FAILURE() << EXE << " still running after " << OPTIONS.DEADLINE.count() << " s: killed";
  }
  return result;
}

std::string TOOL(const std::string& NAME) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', at), dirs.size());
    std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / NAME;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    at = end + 1;
  }
  ADD_FAILURE() << NAME << " is not installed (.ci/run installs it)";
  return NAME;
}

bool RUN_TOOL(const std::filesystem::path& DIR, const std::string& NAME,
              const std::vector<std::string>& ARGS) {
  RunResult r = RUN_PROGRAM(TOOL(NAME), ARGS, {.CWD = DIR});
  EXPECT_EQ(r.STATUS, 0) << NAME << ": " << r.ERR;
  return r.STATUS == 0;
}

const std::string& TAPETONE() {
  static const std::string path = TAPETONE_EXE;
  return path;
}

const std::string& TAPESCAN() {
  static const std::string path = TAPESCAN_EXE;
  return path;
}

const std::string& TAPEPLAY() {
  static const std::string path = TAPEPLAY_EXE;
  return path;
}
