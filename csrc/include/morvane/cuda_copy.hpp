#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace morvane {

// Copies `count` bytes from `src` to `dst`; either address may be host or CUDA
// device memory. Synchronous: the bytes are in place when it returns, a
// device-to-device copy included. The CUDA runtime is loaded on the first
// non-empty copy (one the process has loaded already is preferred); a zero
// count returns at once. Throws std::runtime_error when no CUDA runtime or
// device is available, or when the copy fails.
void cuda_memcpy(std::uintptr_t dst, std::uintptr_t src, std::size_t count);

// Compute capability (major, minor) of the calling thread's current CUDA
// device. Throws std::runtime_error when no CUDA runtime or device is there.
std::pair<int, int> cuda_compute_capability();

}  // namespace morvane
