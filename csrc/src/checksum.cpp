/*
 * Computes 128-bit XXH3 checksums as lowercase hex, either of bytes in memory in one call or of a
 * regular file streamed through a buffer. The file variant takes the expected size from the open
 * descriptor, then feeds every read into one streaming state. It returns a digest only when the
 * bytes read add up to that size, and throws a file error otherwise. Both variants share the same
 * formatting, so equal contents give equal strings.
 */
#include "morvane/checksum.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <xxhash.h>

#include "fd.hpp"
#include "morvane/errors.hpp"

namespace morvane {
namespace {

struct StateDeleter {
  void operator()(XXH3_state_t* state) const noexcept { XXH3_freeState(state); }
};
using StatePtr = std::unique_ptr<XXH3_state_t, StateDeleter>;

using detail::Fd;
using detail::open_regular_file;
using detail::throw_file_error;

std::string to_hex(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  // The canonical form is big-endian, so the text does not depend on the machine's byte order.
  XXH128_canonicalFromHash(&canonical, hash);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(canonical.digest));
  for (unsigned char byte : canonical.digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace

std::string xxh3_128_hex(std::string_view data) { return to_hex(XXH3_128bits(data.data(), data.size())); }

std::string xxh3_128_file_hex(const std::string& path) {
  struct stat info {};
  const Fd fd = open_regular_file(path, info);
  StatePtr state(XXH3_createState());
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) throw std::runtime_error("cannot start XXH3 checksum");
  // Room for a small file and one byte more, so that its end is read at once.
  std::size_t capacity = kChecksumReadSize;
  if (static_cast<std::uint64_t>(info.st_size) < kChecksumReadSize) {
    // An empty file still gets one byte: a read into zero bytes would return 0 even if the file
    // had grown.
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), capacity);
    if (n < 0) {
      // A signal arrived before any byte was read, so the same read is repeated.
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (size > capacity) throw_file_error(EIO, path);
    if (XXH3_128bits_update(state.get(), buffer.get(), size) != XXH_OK) {
      throw std::runtime_error("XXH3 checksum update failed");
    }
    total += size;
  }
  // A file that shrank or grew while it was read gives no checksum of any one version.
  if (total != static_cast<std::size_t>(info.st_size)) throw_file_error(EIO, path);
  return to_hex(XXH3_128bits_digest(state.get()));
}

}  // namespace morvane
