/*
 * Cuts the tape into fixed windows and renders them in rounds, alternating between two halves of a
 * buffer pool. The caller's thread joins a round before reading its windows, so the buffers need
 * no lock. While it hands that half to the sink, the next round fills the other.
 */
#include "render/windowed_render.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace render {

namespace {

constexpr std::size_t kWindowBytes = 1 << 20;
constexpr unsigned kMostThreads = 4;

struct Window {
  Renderer renderer;
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;  // bytes rendered into it
};

}  // namespace

bool render_in_windows(const Renderer& renderer,
                       const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  const std::size_t frame = frame_bytes(renderer.format());
  const std::uint64_t window_frames = kWindowBytes / frame;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  // Two rounds of windows: one rendered while the other is handed over.
  std::vector<Window> windows;
  for (unsigned i = 0; i < 2 * threads; ++i)
    windows.push_back({renderer, std::vector<std::uint8_t>(window_frames * frame), 0});
  const std::uint64_t total = renderer.frames();
  // Rounded up to count a short last window: at 262144 frames a window, 262145 frames make 2.
  const std::uint64_t count = (total + window_frames - 1) / window_frames;

  auto render_window = [&](Window& w, std::uint64_t index) {
    w.renderer.seek(index * window_frames);
    w.size = w.renderer.render(w.bytes) * frame;
  };
  // Starts the round of windows from FIRST on into half HALF of WINDOWS.
  auto start_round = [&](std::uint64_t first, unsigned half) {
    std::vector<std::jthread> round;
    for (unsigned t = 0; t < threads && first + t < count; ++t) {
      Window& w = windows[half * threads + t];
      try {
        // The index is captured by value, as T moves on while the thread runs.
        round.emplace_back([&render_window, &w, index = first + t] { render_window(w, index); });
      } catch (const std::system_error&) {
        render_window(w, first + t);
      }
    }
    return round;
  };

  std::vector<std::jthread> rendering = start_round(0, 0);
  for (std::uint64_t first = 0; first < count; first += threads) {
    const unsigned half = static_cast<unsigned>((first / threads) % 2);
    for (std::jthread& t : rendering)
      t.join();
    // This half was handed over on the previous pass, if any, so it can be overwritten.
    rendering = start_round(first + threads, 1 - half);
    for (unsigned t = 0; t < threads && first + t < count; ++t) {
      const Window& w = windows[half * threads + t];
      // Returning early still joins the round in flight: RENDERING is declared after WINDOWS, so
      // its threads end before the buffers go.
      if (!sink({w.bytes.data(), w.size})) return false;
    }
  }
  return true;
}

}  // namespace render
