#include "morvane/md5.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fd.hpp"
#include "morvane/errors.hpp"
#include "morvane/external_data_scan.hpp"
#include "morvane/onnx_file.hpp"

namespace morvane {
namespace {

// Bytes hashed, then walked, at a time: the walk finds them still in cache.
constexpr std::size_t kScanSlice = std::size_t{64} << 10;

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate MD5 digest");
  return ctx;
}

using detail::Fd;
using detail::open_regular_file;
using detail::throw_file_error;

}  // namespace

struct Md5Digest::Context {
  CtxPtr ctx = new_ctx();
};

Md5Digest::Md5Digest() : ctx_(std::make_unique<Context>()) {
  if (EVP_DigestInit_ex(ctx_->ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("cannot initialise MD5 digest");
  }
}

Md5Digest::~Md5Digest() = default;

namespace {

void digest_update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(ctx, data, size) != 1) {
    throw std::runtime_error("MD5 update failed");
  }
}

}  // namespace

void Md5Digest::update(const void* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  digest_update(ctx_->ctx.get(), data, size);
}

// Feeds the open file `fd` to the digest and to `sink(data, size)`, in
// slices; returns the number of bytes. The caller holds the mutex.
template <class Sink>
std::uint64_t Md5Digest::feed_file(int fd, const std::string& path, Sink&& sink) {
  if (buffer_.empty()) buffer_.resize(kMd5ReadSize);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t offset = 0; offset < size; offset += kScanSlice) {
      const std::size_t slice = std::min(kScanSlice, size - offset);
      digest_update(ctx_->ctx.get(), buffer_.data() + offset, slice);
      sink(buffer_.data() + offset, slice);
    }
    total += size;
  }
  return total;
}

std::uint64_t Md5Digest::update_file(const std::string& path, ExternalDataScan* scan) {
  std::lock_guard lock(mutex_);
  struct stat info {};
  const Fd fd = open_regular_file(path, info);
  if (scan == nullptr) return feed_file(fd.get(), path, [](const unsigned char*, std::size_t) {});
  const std::uint64_t size =
      feed_file(fd.get(), path, [scan](const unsigned char* data, std::size_t n) { scan->feed(data, n); });
  scan->finish();
  return size;
}

ModelFileWalk Md5Digest::update_model_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  struct stat info {};
  const Fd fd = open_regular_file(path, info);
  ModelFileWalk walk;
  OnnxFileCheck check(static_cast<std::uint64_t>(info.st_size));
  walk.size = feed_file(fd.get(), path, [&](const unsigned char* data, std::size_t n) {
    walk.scan.feed(data, n);
    check.feed(data, n);
  });
  walk.scan.finish();
  walk.problem = check.finish();
  return walk;
}

std::string Md5Digest::hexdigest() const {
  std::lock_guard lock(mutex_);
  // Finalise a copy, so that the computation can go on.
  CtxPtr copy = new_ctx();
  if (EVP_MD_CTX_copy_ex(copy.get(), ctx_->ctx.get()) != 1) throw std::runtime_error("MD5 copy failed");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("MD5 final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string md5_hex_files(const std::vector<std::string>& paths, std::string_view salt) {
  Md5Digest md5;
  for (const auto& path : paths) md5.update_file(path);
  md5.update(salt.data(), salt.size());
  return md5.hexdigest();
}

std::string md5_hex(std::string_view data) {
  Md5Digest md5;
  md5.update(data.data(), data.size());
  return md5.hexdigest();
}

}  // namespace morvane
