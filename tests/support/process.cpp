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

namespace tapescan::test {

namespace {

void redirect(int fd_in, const char* path, int flags) {
  int fd = ::open(path, flags, 0666);
  if (fd < 0) ::_exit(127);
  ::dup2(fd, fd_in);
  ::close(fd);
}

// In the child, between fork and exec: the streams, directory and limits
// the options ask for. Any failure ends the child with 127.
[[noreturn]] void start_child(const std::string& exe, const std::vector<std::string>& args,
                              const RunOptions& options, const std::array<int, 2>& in,
                              const std::array<int, 2>& out, const std::array<int, 2>& err,
                              int gone) {
  ::signal(SIGPIPE, SIG_DFL);  // the program starts as it would from a shell
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
  if (options.file_size_limit) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    limit.rlim_cur = *options.file_size_limit;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  }
  if (options.stdin_text || !options.stdin_pieces.empty()) {
    ::dup2(in[0], 0);
  } else {
    redirect(0, "/dev/null", O_RDONLY);
  }
  if (options.stdout_path) {
    redirect(1, options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  } else if (gone >= 0) {
    ::dup2(gone, 1);
    ::close(gone);
  } else {
    ::dup2(out[1], 1);
  }
  ::dup2(err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    ::close(fd);
  if (options.close_stdin) ::close(0);
  if (options.close_stdout) ::close(1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  ::_exit(127);
}

using Clock = std::chrono::steady_clock;

// Whether the signal is sent once the input is taken in: unless another
// moment is asked for.
bool signal_after_input(const RunOptions& options) {
  return options.signal && options.signal_on_create_in.empty() &&
         options.signal_when_out_holds == 0;
}

// Standard input as the options have it: the pieces written one after the
// other with their pauses, without blocking, then closed; or, with a signal
// to send, kept open and the signal sent once the child has drained it
// (signal_after_input).
class Feeder {
 public:
  Feeder(const RunOptions& options, int fd, pid_t pid)
      : options_(options), fd_(fd), pid_(pid), next_(Clock::now()) {
    if (!options.stdin_pieces.empty()) {
      pieces_.assign(options.stdin_pieces.begin(), options.stdin_pieces.end());
    } else if (options.stdin_text && !options.stdin_text->empty()) {
      pieces_ = {*options.stdin_text};
    }
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    after_pieces();
  }
  ~Feeder() { close(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  int fd() const { return fd_; }
  // POLLOUT while a piece is due.
  short events() const { return due() ? POLLOUT : 0; }
  // How long poll may wait for the feeder's sake.
  std::chrono::milliseconds wait() const {
    if (fd_ < 0 || due()) return std::chrono::hours(1);
    if (piece_ < pieces_.size()) {
      return std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now());
    }
    return std::chrono::milliseconds(5);  // watching the pipe drain
  }
  void writable(RunResult& result) {
    if (!due()) return;
    std::string_view p = pieces_[piece_];
    if (fed_ == 0) result.out_at_piece.push_back(result.out.size());
    ssize_t n = ::write(fd_, p.data() + fed_, p.size() - fed_);
    if (n <= 0) {  // the program stopped reading
      close();
      return;
    }
    fed_ += static_cast<std::size_t>(n);
    if (fed_ < p.size()) return;
    ++piece_;
    fed_ = 0;
    next_ = Clock::now() + options_.pause;
    after_pieces();
  }
  // The signal, when it is due.
  void tick() {
    if (fd_ < 0 || piece_ < pieces_.size() || !signal_after_input(options_) || signalled_) return;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting > 0) {
      next_ = Clock::now() + options_.pause;
    } else if (Clock::now() >= next_) {
      ::kill(pid_, *options_.signal);
      signalled_ = true;
    }
  }

 private:
  bool due() const { return fd_ >= 0 && piece_ < pieces_.size() && Clock::now() >= next_; }
  void after_pieces() {
    if (piece_ == pieces_.size() && !options_.signal && !options_.stdin_left_open) close();
  }
  void close() {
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
  explicit Trigger(const RunOptions& options) : options_(options) {
    if (!options.signal) return;
    if (!options.signal_on_create_in.empty()) {
      watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (watch_ < 0 || ::inotify_add_watch(watch_, options.signal_on_create_in.c_str(),
                                            IN_CREATE | IN_MOVED_TO) < 0)
        throw std::runtime_error("cannot watch " + options.signal_on_create_in.string());
    }
  }
  ~Trigger() {
    if (watch_ >= 0) ::close(watch_);
  }
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Standard output's pipe, before the child starts.
  void hold(int out) const {
    if (options_.signal && options_.signal_when_out_holds > 0 &&
        ::fcntl(out, F_SETPIPE_SZ, 4096) < 0)
      throw std::runtime_error("cannot size the output pipe");
  }
  // Whether standard output is left unread for now.
  bool holding() const { return options_.signal_when_out_holds > 0 && options_.signal && !sent_; }
  int watch_fd() const { return sent_ ? -1 : watch_; }
  std::chrono::milliseconds wait() const {
    return holding() ? std::chrono::milliseconds(5) : std::chrono::hours(1);
  }
  // The signal, when it is due; CREATED: the watched directory has news.
  void tick(pid_t pid, int out, bool created) {
    if (sent_ || !options_.signal) return;
    if (created) send(pid);
    if (!holding()) return;
    int waiting = 0;
    if (!full_ && ::ioctl(out, FIONREAD, &waiting) == 0 &&
        static_cast<std::size_t>(waiting) >= options_.signal_when_out_holds) {
      full_ = true;
      due_ = Clock::now() + options_.pause;
    }
    if (full_ && Clock::now() >= due_) send(pid);
  }

 private:
  void send(pid_t pid) {
    ::kill(pid, *options_.signal);
    sent_ = true;
  }
  const RunOptions& options_;
  int watch_ = -1;
  bool full_ = false;
  Clock::time_point due_{};
  bool sent_ = false;
};

}  // namespace

RunResult run_program(const std::string& exe_in, const std::vector<std::string>& args_in,
                      const RunOptions& options) {
  // A program that ends without reading all its input must not kill the test with SIGPIPE
  // while the input is fed; the write then just fails.
  ::signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  if (::pipe(in.data()) != 0 || ::pipe(out.data()) != 0 || ::pipe(err.data()) != 0)
    throw std::runtime_error("pipe failed");
  // The reading end is closed before the child exists, so its first write fails, whatever
  // the scheduler does.
  int gone = -1;
  if (options.stdout_reader_gone) {
    std::array<int, 2> p{-1, -1};
    if (::pipe(p.data()) != 0) throw std::runtime_error("pipe failed");
    ::close(p[0]);
    gone = p[1];
  }
  // The peak measured apart comes back on a pipe of its own.
  std::array<int, 2> rss{-1, -1};
  std::string exe = exe_in;
  std::vector<std::string> args = args_in;
  if (options.peak_rss) {
    if (::pipe2(rss.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    exe = RSS_APART;
    args.insert(args.begin(), {std::to_string(rss[1]), exe_in});
  }
  Trigger trigger(options);
  trigger.hold(out[0]);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (rss[1] >= 0) ::fcntl(rss[1], F_SETFD, 0);
    start_child(exe, args, options, in, out, err, gone);
  }
  if (rss[1] >= 0) ::close(rss[1]);
  if (gone >= 0) ::close(gone);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // Input fed, output and error collected, all in one loop, so that neither a
  // child that stops reading nor one that never ends can hold the test.
  RunResult result;
  Feeder feeder(options, in[1], pid);
  std::array<pollfd, 4> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    feeder.tick();
    trigger.tick(pid, fds[0].fd, fds[3].fd >= 0 && fds[3].revents != 0);
    if (fds[0].fd >= 0) fds[0].events = trigger.holding() ? 0 : POLLIN;
    fds[2] = {feeder.fd(), feeder.events(), 0};
    fds[3] = {trigger.watch_fd(), POLLIN, 0};
    auto wait =
        std::max(std::chrono::milliseconds(0), std::min({left, feeder.wait(), trigger.wait()}));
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
    if (fds[2].fd >= 0 && fds[2].revents != 0) feeder.writable(result);
  }
  for (std::size_t i = 0; i < sinks.size(); ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  // Both streams closed: the child has ended or is about to, unless it closed
  // them itself and runs on.
  int status = 0;
  rusage usage{};
  while (!result.timed_out && ::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (result.timed_out) ::wait4(pid, &status, 0, &usage);
  if (rss[0] >= 0) {
    std::array<char, 32> kib{};
    const ssize_t n = ::read(rss[0], kib.data(), kib.size() - 1);
    if (n > 0) result.peak_rss_kib = std::atol(kib.data());
    ::close(rss[0]);
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (result.timed_out) {
    ADD_FAILURE() << exe_in << " still running after " << options.deadline.count() << " s: killed";
  }
  return result;
}

std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', at), dirs.size());
    std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    at = end + 1;
  }
  ADD_FAILURE() << name << " is not installed (.ci/run installs it)";
  return name;
}

bool run_tool(const std::filesystem::path& dir, const std::string& name,
              const std::vector<std::string>& args) {
  RunResult r = run_program(tool(name), args, {.cwd = dir});
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  return r.status == 0;
}

const std::string& tapetone_exe() {
  static const std::string kPath = TAPETONE_EXE;
  return kPath;
}

const std::string& tapescan_exe() {
  static const std::string kPath = TAPESCAN_EXE;
  return kPath;
}

const std::string& tapeplay_exe() {
  static const std::string kPath = TAPEPLAY_EXE;
  return kPath;
}

}  // namespace tapescan::test
