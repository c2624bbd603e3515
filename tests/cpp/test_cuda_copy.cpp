/*
 * Exercises the CUDA copy and capability query, the library loader and the TensorRT version
 * lookup, with or without a GPU installation. Where a library or device may be absent, a test
 * accepts either a valid result or a runtime_error whose text names CUDA or libnvinfer. The loader
 * tests rely on libc.so.6, which the process has already loaded.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "morvane/cuda_copy.hpp"
#include "morvane/shared_library.hpp"
#include "morvane/tensorrt_library.hpp"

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
  // Starting at 1 keeps every source byte nonzero, so each copied byte differs from the zeroed
  // dst.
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

TEST(CudaCopy, ComputeCapabilityOrReportsMissingCuda) {
  try {
    const auto [major, minor] = morvane::cuda_compute_capability();
    EXPECT_GE(major, 1);  // a machine with a CUDA device
    EXPECT_GE(minor, 0);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.find("CUDA") != std::string::npos) << what;
  }
}

TEST(SharedLibrary, LoadedLibraryIsFoundByItsVersionedName) {
  // With RTLD_NOLOAD, dlopen only finds what is already loaded, and it returns the same handle for
  // the same library, so pointers can be compared.
  void* loaded = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr);
  std::string error;
  EXPECT_EQ(morvane::open_shared_library({"libmorvane-none.so.9", "libc.so.6"}, "libmorvane-none.so", error),
            loaded);
  // The miss on the first name leaves no message, because the search among loaded libraries
  // succeeds before any load is tried.
  EXPECT_TRUE(error.empty()) << error;
}

TEST(SharedLibrary, UnversionedNameComesLastAndFailuresSayWhy) {
  std::string error;
  // Only versioned names are searched among loaded libraries, so libc.so.6 is reached here in the
  // loading pass, after the first name has failed.
  void* handle = morvane::open_shared_library({"libmorvane-none.so.9"}, "libc.so.6", error);
  EXPECT_EQ(handle, ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD));
  EXPECT_EQ(morvane::open_shared_library({"libmorvane-none.so.9"}, "libmorvane-none.so", error), nullptr);
  EXPECT_NE(error.find("libmorvane-none.so"), std::string::npos) << error;
}

TEST(TensorrtLibrary, VersionOrReportsMissingLibrary) {
  try {
    EXPECT_GT(morvane::tensorrt_library_version(), 0);  // a machine with TensorRT
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("libnvinfer"), std::string::npos) << what;
  }
}
