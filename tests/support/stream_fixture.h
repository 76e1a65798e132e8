// In-process fixture for the signal writers: OUTFILE is a fresh file of a
// temporary directory, and what the writers print can be captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tapescan::test {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every sample written so far (pending ones written out first).
  std::vector<unsigned char> samples();
  // What reached the file itself so far.
  std::vector<unsigned char> on_disk();
  // Runs WRITERS with standard output captured, and returns what it printed.
  std::string console_of(const std::function<void()>& writers);

 private:
  TempDir dir_;
};

}  // namespace tapescan::test
