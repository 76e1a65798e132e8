// Four floats a step where the standard library has data-parallel types
// (libstdc++'s <experimental/simd>). The build targets baseline x86-64 (SSE2)
// without fast-math, so the compiler vectorises no floating-point reduction
// or early-exit search by itself. Where the types are missing (the page's
// libc++) the callers keep a scalar loop doing the same operations in the
// same order, so that both builds read a recording alike; each use is
// guarded by the library's own feature-test macro.
#pragma once

#include <cstddef>
#include <cstdint>

#if __has_include(<experimental/simd>) && defined(__GLIBCXX__)
#include <experimental/simd>
#endif

#if defined(__cpp_lib_experimental_parallel_simd)
namespace lanes {

namespace stdx = std::experimental;
inline constexpr std::size_t WIDTH = 4;
using Floats = stdx::simd<float, stdx::simd_abi::deduce_t<float, WIDTH>>;
using Ints = stdx::rebind_simd_t<std::int32_t, Floats>;
inline constexpr stdx::element_aligned_tag ANY_ALIGNMENT{};

}  // namespace lanes
#endif
