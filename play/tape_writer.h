// The rendered tape written to a file: WAV with its header laid out here,
// its sizes known before the first sample since the tape's length is, so
// that a file and standard output ("-") get the same bytes (a WAV file is
// written while the tape is still being made, its header completed last);
// FLAC and AIFF through libsndfile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "render/renderer.h"
#include "render/run_feed.h"
#include "render/tape.h"

namespace play {

enum class Container { kWav, kFlac, kAiff };

// The container PATH's extension names ("-" is WAV), or nothing.
std::optional<Container> container_for(std::string_view path);

// Why FORMAT cannot be stored in CONTAINER, if it cannot.
std::optional<std::string> container_refusal(Container container,
                                             const render::RenderFormat& format);

// Writes a WAV file at PATH (a file's name, not "-") of the tape while MAKE
// makes it: MAKE adds every silence and file to TAPE, publishing their runs
// on the feed it is given, and the frames are rendered and written as they
// come, on a thread of their own; the header's sizes are filled in last.
// TAPE's runs must have room reserved for all of them. Returns the reason
// of a failure.
std::optional<std::string> write_wav_while_made(const std::string& path,
                                                const render::RenderFormat& format,
                                                render::Tape& tape,
                                                const std::function<void(render::RunFeed&)>& make);

// Writes every frame RENDERER renders to PATH. Returns the reason of a failure.
std::optional<std::string> write_tape(const std::string& path, Container container,
                                      const render::Renderer& renderer);

}  // namespace play
