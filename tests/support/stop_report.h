// What a run may leave on standard error: the runtime-error stop's report,
// and nothing from a sanitizer. Every test that looks at a stop uses these.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

// A sanitizer writes its findings to standard error, whatever the status.
inline ::testing::AssertionResult NO_SANITIZER_REPORT(const std::string& ERR) {
  if (ERR.find("Sanitizer") == std::string::npos && ERR.find("runtime error:") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sanitizer report on standard error:\n" << ERR;
}

// The runtime-error stop: "Runtime error N at $XXXXXXXX", the same location
// again, at most nine caller lines, then an empty line; all ending in CR LF.
inline ::testing::AssertionResult IS_STOP_REPORT(const std::string& ERR, int N) {
  static const std::regex FORM(
      R"(Runtime error (\d+) at \$([0-9A-F]{8})\r\n  \$\2\r\n(  \$[0-9A-F]{8}\r\n){0,9}\r\n)");
  std::smatch m;
  if (std::regex_match(ERR, m, FORM) && m[1] == std::to_string(N))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a report of runtime error " << N << ":\n" << ERR;
}

// The first two lines of that report as a pattern for EXPECT_EXIT, whose
// regular expressions cannot refer back to the location.
inline std::string STOP_REPORT_START(int N) {
  return "^Runtime error " + std::to_string(N) + " at \\$[0-9A-F]{8}\r\n  \\$[0-9A-F]{8}\r\n";
}
