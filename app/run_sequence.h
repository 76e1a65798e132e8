// The command line and the run sequence: one CAS file in, one WAV file out.
#pragma once

#include <span>
#include <string_view>

// Runs the whole conversion for the arguments after the program name and
// returns the exit status.
int RUN(std::span<const std::string_view> ARGS);
