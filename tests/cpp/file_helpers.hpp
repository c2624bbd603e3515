#pragma once
// Files the native tests write, and the file error they expect of a missing one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvane/errors.hpp"

namespace morvane_test {

// A file in the temporary directory, named after the suite, this process and `name`.
inline std::filesystem::path write_temp(const std::string& suite, const std::string& name, const std::string& content) {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("morvane_" + suite + "_test_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// `call` throws a FileError that carries ENOENT and `path`.
template <class Call>
void expect_missing_file_error(Call call, const std::string& path) {
  try {
    call();
    ADD_FAILURE() << "expected FileError for " << path;
  } catch (const morvane::FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), path);
  }
}

}  // namespace morvane_test
