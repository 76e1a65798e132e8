// WebAssembly under emscripten, in a browser or in Node: files live in the
// module's memory file system, so there is no disk space to reserve and no
// signal to ignore. The chain of calls comes from the JavaScript engine's
// stack trace, whose wasm frames carry their byte offset in the module (the
// program is linked with USE_OFFSET_CONVERTER for the engines that do not).
#include <cstdint>

#include "base/platform.h"

extern "C" {
// From emscripten's JavaScript library: a snapshot of the stack, and the
// code offsets of its frames from the one at PC outwards.
std::uintptr_t emscripten_stack_snapshot();
std::uint32_t emscripten_stack_unwind_buffer(std::uintptr_t PC, std::uintptr_t* BUFFER,
                                             std::uint32_t DEPTH);
}

namespace {

// Frames of JavaScript code come back as line numbers with this bit set.
constexpr std::uintptr_t JAVASCRIPT_FRAME = 0x80000000u;

}  // namespace

bool RESERVE_SPACE(int /*FD*/, std::int64_t /*FROM*/, std::int64_t /*LENGTH*/) {
  return false;
}

int CALL_CHAIN(std::span<void*> FRAMES) {
  static_assert(sizeof(void*) == sizeof(std::uintptr_t));
  // The snapshot's own value is the return address into this routine's
  // caller, which is where the chain starts, as backtrace's does.
  std::uintptr_t here = emscripten_stack_snapshot();
  auto* out = reinterpret_cast<std::uintptr_t*>(FRAMES.data());
  return static_cast<int>(
      emscripten_stack_unwind_buffer(here, out, static_cast<std::uint32_t>(FRAMES.size())));
}

void PREPARE_CALL_CHAIN() {}

bool IN_PROGRAM(const void* ADDRESS) {
  auto value = reinterpret_cast<std::uintptr_t>(ADDRESS);
  return value != 0 && (value & JAVASCRIPT_FRAME) == 0;
}

std::uint32_t CODE_LOCATION(const void* ADDRESS) {
  // Already the offset of the call in the module: the same in every run.
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ADDRESS));
}

void WRITE_FAILURES_AS_ERRORS() {}
