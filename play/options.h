// The player's command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/renderer.h"

namespace play {

struct Options {
  std::vector<std::string> files;
  std::optional<std::string> output;  // -o FILE; none: the sound card
  render::RenderFormat format;
  bool rate_given = false;  // else the sound card's own rate (44,100 Hz in a file)
  double gap_seconds = 2;
  double lead_seconds = 1;
  std::optional<std::string> name;
  bool strict = false;
  bool quiet = false;
  bool calibrate = false;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;
};

// Throws UsageError.
Options parse_options(std::span<const std::string_view> args);

extern const std::string_view kUsage;

}  // namespace play
