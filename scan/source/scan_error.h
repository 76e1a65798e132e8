// The one error the scanner's parts throw, from the source of samples (the
// first stage) to the files written (the last).
#pragma once

#include <stdexcept>

namespace tapescan {

// The scanner's one kind of error: a recording that cannot be read, a file
// that cannot be written, a command line it cannot follow. The message is
// one line; a program reports it once, as tapescan does: "tapescan: LINE".
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tapescan
