// What a run may leave on standard error: the runtime-error stop's report,
// and nothing from a sanitizer. Every test that looks at a stop uses these.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tapescan::test {

// A sanitizer writes its findings to standard error, whatever the status.
inline ::testing::AssertionResult no_sanitizer_report(const std::string& err) {
  if (err.find("Sanitizer") == std::string::npos && err.find("runtime error:") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sanitizer report on standard error:\n" << err;
}

// The runtime-error stop: "Runtime error N at $XXXXXXXX", the same location
// again, at most nine caller lines, then an empty line; all ending in CR LF.
inline ::testing::AssertionResult is_stop_report(const std::string& err, int n) {
  static const std::regex kForm(
      R"(Runtime error (\d+) at \$([0-9A-F]{8})\r\n  \$\2\r\n(  \$[0-9A-F]{8}\r\n){0,9}\r\n)");
  std::smatch m;
  if (std::regex_match(err, m, kForm) && m[1] == std::to_string(n))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a report of runtime error " << n << ":\n" << err;
}

// The first two lines of that report as a pattern for EXPECT_EXIT, whose
// regular expressions cannot refer back to the location.
inline std::string stop_report_start(int n) {
  return "^Runtime error " + std::to_string(n) + " at \\$[0-9A-F]{8}\r\n  \\$[0-9A-F]{8}\r\n";
}

}  // namespace tapescan::test
