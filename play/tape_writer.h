// The rendered tape written to a file: WAV with its header laid out here,
// its sizes known before the first sample since the tape's length is, so
// that a file and standard output ("-") get the same bytes; FLAC and AIFF
// through libsndfile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "render/renderer.h"

namespace play {

enum class Container { kWav, kFlac, kAiff };

// The container PATH's extension names ("-" is WAV), or nothing.
std::optional<Container> container_for(std::string_view path);

// Why FORMAT cannot be stored in CONTAINER, if it cannot.
std::optional<std::string> container_refusal(Container container,
                                             const render::RenderFormat& format);

// Writes every frame RENDERER renders to PATH. Returns the reason of a failure.
std::optional<std::string> write_tape(const std::string& path, Container container,
                                      const render::Renderer& renderer);

}  // namespace play
