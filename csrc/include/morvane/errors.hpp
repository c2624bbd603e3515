#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace morvane {

// An operating-system error on a named file; carries errno so that the
// Python layer can raise the matching OSError subclass.
class FileError : public std::runtime_error {
 public:
  FileError(int err, std::string path, const std::string& what)
      : std::runtime_error(what), errno_(err), path_(std::move(path)) {}
  int error_number() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int errno_;
  std::string path_;
};

// A path that names no regular file (a directory, FIFO, device or socket),
// found on the open descriptor before anything was read; `mode` is its
// st_mode. Its errno is EISDIR for a directory, else EINVAL.
class NotRegularFileError : public FileError {
 public:
  NotRegularFileError(int err, std::string path, unsigned mode, const std::string& what)
      : FileError(err, std::move(path), what), mode_(mode) {}
  unsigned mode() const noexcept { return mode_; }

 private:
  unsigned mode_;
};

// Malformed input data (a corrupt file, a bad field); maps to ValueError.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morvane
