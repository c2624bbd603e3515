#include "morvane/cuda_copy.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace morvane {
namespace {

// The few CUDA runtime entry points we need, resolved at run time so that the
// library never links against CUDA.
using CudaMemcpyFn = int (*)(void*, const void*, std::size_t, int);
using CudaGetDeviceCountFn = int (*)(int*);
using CudaGetErrorStringFn = const char* (*)(int);

constexpr int kCudaSuccess = 0;
constexpr int kCudaMemcpyDefault = 4;  // direction inferred from the pointers

struct CudaRuntime {
  CudaMemcpyFn memcpy = nullptr;
  CudaGetDeviceCountFn get_device_count = nullptr;
  CudaGetErrorStringFn get_error_string = nullptr;
  std::string error;  // why loading failed, empty when usable
};

std::string cuda_error_text(const CudaRuntime& rt, int code) {
  const char* text = rt.get_error_string ? rt.get_error_string(code) : nullptr;
  return text ? std::string(text) : "error " + std::to_string(code);
}

CudaRuntime load_runtime() {
  CudaRuntime rt;
  static constexpr const char* kNames[] = {
      "libcudart.so", "libcudart.so.13", "libcudart.so.12", "libcudart.so.11.0"};
  void* handle = nullptr;
  std::string last_error;
  for (const char* name : kNames) {
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    const char* err = ::dlerror();
    last_error = err ? err : name;
  }
  if (!handle) {
    rt.error = "CUDA runtime library (libcudart) could not be loaded: " + last_error;
    return rt;
  }
  rt.memcpy = reinterpret_cast<CudaMemcpyFn>(::dlsym(handle, "cudaMemcpy"));
  rt.get_device_count = reinterpret_cast<CudaGetDeviceCountFn>(::dlsym(handle, "cudaGetDeviceCount"));
  rt.get_error_string = reinterpret_cast<CudaGetErrorStringFn>(::dlsym(handle, "cudaGetErrorString"));
  if (!rt.memcpy || !rt.get_device_count) {
    rt.error = "CUDA runtime library lacks cudaMemcpy or cudaGetDeviceCount";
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
  static const CudaRuntime rt = load_runtime();
  return rt;
}

}  // namespace

void cuda_memcpy(std::uintptr_t dst, std::uintptr_t src, std::size_t count) {
  if (count == 0) return;
  const CudaRuntime& rt = runtime();
  if (!rt.error.empty()) throw std::runtime_error(rt.error);
  const int status = rt.memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src),
                               count, kCudaMemcpyDefault);
  if (status != kCudaSuccess) {
    throw std::runtime_error("cudaMemcpy failed: " + cuda_error_text(rt, status));
  }
}

}  // namespace morvane
