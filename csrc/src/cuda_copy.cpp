/*
 * Copies memory and queries the compute capability of the current device through a CUDA runtime
 * library opened at run time. The first call that needs the runtime loads it, resolves its entry
 * points and counts the devices; that result, usable or not, is kept for the rest of the process.
 * The public functions then call through this shared table and turn a non-zero status into a
 * std::runtime_error.
 */
#include "morvane/cuda_copy.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "morvane/shared_library.hpp"

namespace morvane {
namespace {

// The few CUDA runtime entry points we need, resolved at run time so that the
// library never links against CUDA.
using CudaMemcpyFn = int (*)(void*, const void*, std::size_t, int);
using CudaGetDeviceCountFn = int (*)(int*);
using CudaGetErrorStringFn = const char* (*)(int);
using CudaStreamSynchronizeFn = int (*)(void*);
using CudaGetDeviceFn = int (*)(int*);
using CudaDeviceGetAttributeFn = int (*)(int*, int, int);

constexpr int kCudaSuccess = 0;
constexpr int kCudaMemcpyDefault = 4;  // direction inferred from the pointers
constexpr int kCudaDevAttrComputeCapabilityMajor = 75;
constexpr int kCudaDevAttrComputeCapabilityMinor = 76;

// The required pointers may be called only while error is empty, since a failed load can leave
// some of them null.
struct CudaRuntime {
  CudaMemcpyFn memcpy = nullptr;
  CudaGetDeviceCountFn get_device_count = nullptr;
  CudaGetErrorStringFn get_error_string = nullptr;
  CudaStreamSynchronizeFn stream_synchronize = nullptr;
  CudaGetDeviceFn get_device = nullptr;
  CudaDeviceGetAttributeFn device_get_attribute = nullptr;
  std::string error;  // why loading failed, empty when usable
};

std::string cuda_error_text(const CudaRuntime& rt, int code) {
  // Without cudaGetErrorString, or when it gives null, the bare number is reported: status 100
  // becomes "error 100".
  const char* text = rt.get_error_string ? rt.get_error_string(code) : nullptr;
  return text ? std::string(text) : "error " + std::to_string(code);
}

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  return fn != nullptr;
}

CudaRuntime load_runtime() {
  CudaRuntime rt;
  std::string load_error;
  // Newest major release first among the ones not loaded yet.
  void* handle = open_shared_library({"libcudart.so.13", "libcudart.so.12", "libcudart.so.11.0"},
                                     "libcudart.so", load_error);
  if (!handle) {
    rt.error = "CUDA runtime library (libcudart) could not be loaded: " + load_error;
    return rt;
  }
  // Optional, so its result is ignored; it comes before the device count, whose failure message
  // uses it.
  resolve(handle, "cudaGetErrorString", rt.get_error_string);
  if (!resolve(handle, "cudaMemcpy", rt.memcpy) || !resolve(handle, "cudaGetDeviceCount", rt.get_device_count) ||
      !resolve(handle, "cudaStreamSynchronize", rt.stream_synchronize) ||
      !resolve(handle, "cudaGetDevice", rt.get_device) ||
      !resolve(handle, "cudaDeviceGetAttribute", rt.device_get_attribute)) {
    rt.error =
        "CUDA runtime library lacks one of cudaMemcpy, cudaGetDeviceCount, cudaStreamSynchronize, "
        "cudaGetDevice, cudaDeviceGetAttribute";
    return rt;
  }
  int count = 0;
  const int status = rt.get_device_count(&count);
  if (status != kCudaSuccess) {
    rt.error = "no CUDA device available: " + cuda_error_text(rt, status);
  } else if (count <= 0) {
    rt.error = "no CUDA device available";
  }
  return rt;
}

const CudaRuntime& runtime() {
  // Initialised once, even with concurrent first callers. A load failure is stored in error
  // instead of thrown, because an exception here would leave the static uninitialised and make the
  // next call load again; as it is, later calls throw the same message.
  static const CudaRuntime rt = load_runtime();
  if (!rt.error.empty()) throw std::runtime_error(rt.error);
  return rt;
}

void check(const CudaRuntime& rt, int status, const char* what) {
  if (status != kCudaSuccess) throw std::runtime_error(std::string(what) + " failed: " + cuda_error_text(rt, status));
}

}  // namespace

void cuda_memcpy(std::uintptr_t dst, std::uintptr_t src, std::size_t count) {
  // Returning before runtime() lets an empty copy succeed on a machine without CUDA.
  if (count == 0) return;
  const CudaRuntime& rt = runtime();
  check(rt, rt.memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), count, kCudaMemcpyDefault),
        "cudaMemcpy");
  // A device-to-device cudaMemcpy may return before the copy is done; it runs
  // on the legacy default stream, so waiting for that stream completes it.
  check(rt, rt.stream_synchronize(nullptr), "cudaStreamSynchronize");
}

std::pair<int, int> cuda_compute_capability() {
  const CudaRuntime& rt = runtime();
  int device = 0;
  // The current device belongs to the calling host thread, so two threads can get different
  // answers.
  check(rt, rt.get_device(&device), "cudaGetDevice");
  int major = 0;
  int minor = 0;
  check(rt, rt.device_get_attribute(&major, kCudaDevAttrComputeCapabilityMajor, device), "cudaDeviceGetAttribute");
  check(rt, rt.device_get_attribute(&minor, kCudaDevAttrComputeCapabilityMinor, device), "cudaDeviceGetAttribute");
  // Compute capability 8.6 is returned as {8, 6}.
  return {major, minor};
}

}  // namespace morvane
