#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

void REDIRECT(int FD, const char* PATH, int FLAGS) {
  int fd = ::open(PATH, FLAGS, 0666);
  if (fd < 0) ::_exit(127);
  ::dup2(fd, FD);
  ::close(fd);
}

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
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the program starts as it would from a shell
    if (!OPTIONS.CWD.empty() && ::chdir(OPTIONS.CWD.c_str()) != 0) ::_exit(127);
    if (OPTIONS.STDIN) {
      ::dup2(in[0], 0);
    } else {
      REDIRECT(0, "/dev/null", O_RDONLY);
    }
    if (OPTIONS.STDOUT_PATH) {
      REDIRECT(1, OPTIONS.STDOUT_PATH->c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    } else if (gone >= 0) {
      ::dup2(gone, 1);
      ::close(gone);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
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
  if (gone >= 0) ::close(gone);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (OPTIONS.STDIN) {
    const std::string& text = *OPTIONS.STDIN;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
      if (n <= 0) break;  // the program may stop reading early
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);

  RunResult result;
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.OUT, &result.ERR};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 65536> buf{};
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.STATUS = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.SIGNAL = WTERMSIG(status);
  return result;
}

const std::string& TAPETONE() {
  static const std::string path = TAPETONE_EXE;
  return path;
}

const std::string& TAPESCAN() {
  static const std::string path = TAPESCAN_EXE;
  return path;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tapetone-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> READ_FILE(const std::filesystem::path& P) {
  std::ifstream in(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WRITE_FILE(const std::filesystem::path& P, const std::vector<unsigned char>& BYTES) {
  std::ofstream out(P, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(BYTES.data()),
            static_cast<std::streamsize>(BYTES.size()));
}

std::string CRLF_LINES(const std::vector<std::string>& LINES) {
  std::string text;
  for (const auto& line : LINES)
    text += line + "\r\n";
  return text;
}

std::uint64_t ALLOCATED_BYTES(const std::filesystem::path& P) {
  struct stat st {};
  if (::stat(P.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + P.string());
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool HOLDS_NO_SPACE_PAST_END(const std::filesystem::path& P) {
  constexpr std::uint64_t BLOCK = 4096;
  constexpr std::uint64_t SLACK = 64 * 1024;  // far below any reserve worth making
  std::uint64_t size = std::filesystem::file_size(P);
  return ALLOCATED_BYTES(P) <= (size + BLOCK - 1) / BLOCK * BLOCK + SLACK;
}

std::uint32_t LE32(const std::vector<unsigned char>& BYTES, std::size_t AT) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;)
    value = value << 8 | BYTES.at(AT + i);
  return value;
}
