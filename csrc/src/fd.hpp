#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "morvane/errors.hpp"

namespace morvane::detail {

// An open file descriptor, closed when it goes out of scope.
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

[[noreturn]] inline void throw_file_error(int err, const std::string& path) {
  throw FileError(err, path, std::string(std::strerror(err)) + ": '" + path + "'");
}

}  // namespace morvane::detail
