#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "morvane/errors.hpp"

namespace morvane::detail {

// An open file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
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

// Opens `path` for reading without waiting (the open of a FIFO would wait for
// a writer) and fills `info` from the open descriptor, so that what is judged
// is what is read. Reads of a regular file block as usual: the flag only
// guards the open.
inline Fd open_for_reading(const std::string& path, struct stat& info) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw_file_error(errno, path);
  if (::fstat(fd.get(), &info) != 0) throw_file_error(errno, path);
  return fd;
}

// open_for_reading for a regular file only: a directory, FIFO, device or
// socket is NotRegularFileError, and none of its bytes is read.
inline Fd open_regular_file(const std::string& path, struct stat& info) {
  Fd fd = open_for_reading(path, info);
  if (!S_ISREG(info.st_mode)) {
    throw NotRegularFileError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path, static_cast<unsigned>(info.st_mode),
                              "not a regular file: '" + path + "'");
  }
  return fd;
}

}  // namespace morvane::detail
