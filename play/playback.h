// The tape played through the sound card (PortAudio), at the device's own
// rate unless one is asked for, so that nothing resamples it. Where standard
// error is a terminal, one status line shows where the tape is, and keys on
// standard input pause it, move between blocks and stop it; elsewhere one
// plain line is printed as each block starts.
#pragma once

#include "play/options.h"
#include "render/tape.h"

namespace play {

// Plays TAPE as OPTIONS ask. Returns the exit status: 0 when it was played
// or stopped by a key, 1 when the sound card failed.
int play_tape(const render::Tape& tape, const Options& options);

}  // namespace play
