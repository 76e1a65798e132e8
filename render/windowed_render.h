// The whole tape rendered for a file: in windows of a fixed size, several
// rendered at once on threads of their own (each with its own renderer,
// moving forward through the tape), handed to the caller in order while the
// next windows are rendered. Where no thread can be started, the windows are
// rendered on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "render/converter_tape.h"
#include "render/renderer.h"

namespace render {

// Hands every frame RENDERER renders, from the first, to SINK, in order, a
// window at a time (RENDERER is copied for each thread, not moved); stops
// when SINK returns false. Returns whether every frame was taken.
bool render_in_windows(const Renderer& renderer,
                       const std::function<bool(std::span<const std::uint8_t>)>& sink);

}  // namespace render
