#pragma once

#include <stdexcept>
#include <string>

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

// Malformed input data (a corrupt file, a bad field); maps to ValueError.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morvane
