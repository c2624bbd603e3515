#include "morvane/md5.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "fd.hpp"
#include "morvane/errors.hpp"

namespace morvane {
namespace {

// Bytes hashed, then scanned, at a time: the scan finds them still in cache.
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
using detail::throw_file_error;

// Candidates for an occurrence of `pattern` (two bytes or more) are the
// positions whose first and last bytes both match; only those are compared in
// full. Returns how far the vector loop got (it stops where a vector would
// reach past `size`), or `size` when an occurrence was found.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_SCAN_AVX2 1

__attribute__((target("avx2"))) std::size_t scan_avx2(const unsigned char* data, std::size_t size,
                                                      const unsigned char* p, std::size_t m) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(p[0]));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(p[m - 1]));
  std::size_t i = 0;
  for (; i + m - 1 + 64 <= size; i += 64) {
    const auto* a = data + i;
    const auto* b = data + i + m - 1;
    const __m256i lo = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), first),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), last));
    const __m256i hi = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32)), first),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32)), last));
    if (_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) continue;
    auto mask = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) |
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask));
      if (std::memcmp(a + bit + 1, p + 1, m - 2) == 0) return size;
      mask &= mask - 1;
    }
  }
  return i;
}
#endif

#if defined(__SSE2__)
std::size_t scan_sse2(const unsigned char* data, std::size_t size, const unsigned char* p, std::size_t m) {
  const __m128i first = _mm_set1_epi8(static_cast<char>(p[0]));
  const __m128i last = _mm_set1_epi8(static_cast<char>(p[m - 1]));
  std::size_t i = 0;
  for (; i + m - 1 + 16 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(data + i + bit + 1, p + 1, m - 2) == 0) return size;
      mask &= mask - 1;
    }
  }
  return i;
}
#endif

// Whether `pattern` (two bytes or more) occurs in data[0, size).
bool contains(const unsigned char* data, std::size_t size, std::string_view pattern) {
  const std::size_t m = pattern.size();
  if (size < m) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  std::size_t i = 0;
#if defined(MORVANE_SCAN_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = scan_avx2(data, size, p, m);
#endif
#if defined(__SSE2__)
  if (i < size) i += scan_sse2(data + i, size - i, p, m);
#endif
  if (i >= size) return true;
  const auto* end = data + size;
  return std::search(data + i, end, std::boyer_moore_horspool_searcher(p, p + m)) != end;
}

}  // namespace

StreamSearch::StreamSearch(std::string_view pattern) : pattern_(pattern) {}

bool StreamSearch::feed(const unsigned char* data, std::size_t size) {
  if (found_ || pattern_.empty() || size == 0) return found_;
  const std::size_t keep = pattern_.size() - 1;
  if (keep == 0) {
    found_ = std::memchr(data, pattern_[0], size) != nullptr;
    return found_;
  }
  // An occurrence that begins in the carried tail and ends in this piece.
  if (!carry_.empty()) {
    std::string joint = carry_;
    joint.append(reinterpret_cast<const char*>(data), std::min(size, keep));
    if (contains(reinterpret_cast<const unsigned char*>(joint.data()), joint.size(), pattern_)) {
      return found_ = true;
    }
  }
  if (contains(data, size, pattern_)) return found_ = true;
  if (size >= keep) {
    carry_.assign(reinterpret_cast<const char*>(data + size - keep), keep);
  } else {
    carry_.append(reinterpret_cast<const char*>(data), size);
    if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
  }
  return false;
}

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

bool Md5Digest::update_file(const std::string& path, std::string_view pattern) {
  std::lock_guard lock(mutex_);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_file_error(errno, path);
  if (buffer_.empty()) buffer_.resize(kMd5ReadSize);
  StreamSearch search(pattern);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t offset = 0; offset < size; offset += kScanSlice) {
      const std::size_t slice = std::min(kScanSlice, size - offset);
      digest_update(ctx_->ctx.get(), buffer_.data() + offset, slice);
      search.feed(buffer_.data() + offset, slice);
    }
  }
  return search.found();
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
