// Runs a program as a child of its own and writes the child's peak resident
// memory (KiB, as getrusage gives it) to the descriptor named first. A child
// forked from the test process would count the test's memory as its own:
// Linux keeps the resident memory a process was forked with in its peak,
// though exec lets it go. This launcher is small, so what it forks with is
// next to nothing.
//   rss_apart FD PROGRAM ARGS...
// It ends as the program ended: the same exit status, or the same signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const int report = std::atoi(argv[1]);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    // Killed with the launcher, as at a test's deadline.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 125;
  }
  const std::string kib = std::to_string(usage.ru_maxrss) + "\n";
  if (::write(report, kib.data(), kib.size()) < 0) return 125;
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WEXITSTATUS(status);
}
