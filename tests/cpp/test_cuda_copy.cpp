#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "morvane/cuda_copy.hpp"

namespace {

std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

TEST(CudaCopy, ZeroCountNeverTouchesTheRuntime) {
  // Null addresses are fine: nothing is loaded or copied for an empty copy.
  EXPECT_NO_THROW(morvane::cuda_memcpy(0, 0, 0));
}

TEST(CudaCopy, HostToHostCopiesOrReportsMissingCuda) {
  std::array<unsigned char, 16> src{};
  std::array<unsigned char, 16> dst{};
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i + 1);
  try {
    morvane::cuda_memcpy(addr(dst.data()), addr(src.data()), src.size());
    EXPECT_EQ(dst, src);  // a machine with a CUDA device
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.find("CUDA") != std::string::npos) << what;
    EXPECT_EQ(dst, (std::array<unsigned char, 16>{}));
  }
}
