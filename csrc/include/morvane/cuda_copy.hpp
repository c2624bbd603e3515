#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

// Copies `count` bytes from `src` to `dst`; either address may be host or CUDA
// device memory. Synchronous: the bytes are in place when it returns. The CUDA
// runtime is loaded on the first non-empty copy; a zero count returns at once.
// Throws std::runtime_error when no CUDA runtime or device is available, or
// when the copy fails.
void cuda_memcpy(std::uintptr_t dst, std::uintptr_t src, std::size_t count);

}  // namespace morvane
