// The terminal while a tape plays: keys read one at a time without echo, the
// terminal's settings put back as they were found whatever ends the run, and
// Ctrl-C (SIGINT), SIGTERM and SIGHUP turned into a request to stop that the
// playing loop sees.
#pragma once

#include <termios.h>

#include <optional>

namespace play {

enum class Key { kNone, kPause, kBack, kForward, kQuit, kOther };

class Terminal {
 public:
  // Raw keys when standard input is a terminal; the stopping signals always caught.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The next key pressed, waiting up to WAIT_MS for one.
  Key next_key(int wait_ms);
  // True once a stopping signal came.
  bool interrupted() const;
  // Standard input reached its end (keys no longer come).
  bool input_ended() const { return input_ended_; }

 private:
  std::optional<termios> saved_;
  bool input_ended_ = false;
};

}  // namespace play
