#include "morvane/md5.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "morvane/errors.hpp"

namespace morvane {
namespace {

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) {
      throw std::runtime_error("cannot initialise MD5 digest");
    }
  }
  void update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
      throw std::runtime_error("MD5 update failed");
    }
  }
  std::string hexdigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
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

 private:
  CtxPtr ctx_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_file_error(int err, const std::string& path) {
  throw FileError(err, path, std::string(std::strerror(err)) + ": '" + path + "'");
}

void feed_file(Md5& md5, const std::string& path, std::vector<unsigned char>& buffer) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_file_error(errno, path);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    if (n == 0) break;
    md5.update(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string md5_hex_files(const std::vector<std::string>& paths, std::string_view salt) {
  Md5 md5;
  std::vector<unsigned char> buffer(kMd5ReadSize);
  for (const auto& path : paths) feed_file(md5, path, buffer);
  md5.update(salt.data(), salt.size());
  return md5.hexdigest();
}

std::string md5_hex(std::string_view data) {
  Md5 md5;
  md5.update(data.data(), data.size());
  return md5.hexdigest();
}

}  // namespace morvane
