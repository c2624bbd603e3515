/*
 * Checks the XXH3-128 functions for memory and for files against each other and against a fixed
 * digest, then the errors for paths that cannot be hashed. Test files go to the temporary
 * directory under names that hold the process id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_helpers.hpp"
#include "morvane/checksum.hpp"
#include "morvane/errors.hpp"

namespace fs = std::filesystem;

namespace {

fs::path write_temp(const std::string& name, const std::string& content) {
  return morvane_test::write_temp("checksum", name, content);
}

}  // namespace

TEST(Checksum, KnownValues) {
  // XXH3-128 reference values of the xxHash project.
  EXPECT_EQ(morvane::xxh3_128_hex(""), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(morvane::xxh3_128_hex("a").size(), 32u);
  EXPECT_NE(morvane::xxh3_128_hex("a"), morvane::xxh3_128_hex("b"));
}

TEST(Checksum, FileEqualsBytesAcrossReadBoundaries) {
  const std::size_t n = morvane::kChecksumReadSize;
  // Sizes sit around the read size: empty, one byte, one short of a full read, exactly full, one
  // over, and three full reads with 17 bytes left.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, n - 1, n, n + 1, 3 * n + 17}) {
    std::string content(size, '\0');
    // As 131 is odd, the pattern runs through 256 distinct bytes before it repeats: 7, 138, 13
    // (269 mod 256) and so on.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
    const auto path = write_temp("boundary", content);
    EXPECT_EQ(morvane::xxh3_128_file_hex(path.string()), morvane::xxh3_128_hex(content)) << size;
    fs::remove(path);
  }
}

TEST(Checksum, OneFlippedByteChangesTheChecksum) {
  std::string content(1 << 16, 'w');
  const auto path = write_temp("flip", content);
  const auto before = morvane::xxh3_128_file_hex(path.string());
  content[1234] ^= 0x01;
  // The same name gives the same path, so this overwrites the file: one bit differs ('w', 0x77,
  // becomes 0x76) and the length stays.
  write_temp("flip", content);
  EXPECT_NE(morvane::xxh3_128_file_hex(path.string()), before);
  fs::remove(path);
}

TEST(Checksum, MissingFileCarriesErrno) {
  morvane_test::expect_missing_file_error([] { morvane::xxh3_128_file_hex("/nonexistent/morvane/file"); },
                                          "/nonexistent/morvane/file");
}

TEST(Checksum, DirectoryIsAFileError) {
  EXPECT_THROW(morvane::xxh3_128_file_hex(fs::temp_directory_path().string()), morvane::FileError);
}

TEST(Checksum, NoRegularFileIsReadOrWaitedOn) {
  const fs::path fifo = fs::temp_directory_path() / ("morvane_checksum_test_fifo_" + std::to_string(::getpid()));
  // mkfifo fails on an existing path, so a leftover with the same process id goes first; a missing
  // file is no error for remove.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO nobody writes to, and a device that never ends.
  for (const std::string path : {fifo.string(), std::string("/dev/zero")}) {
    try {
      morvane::xxh3_128_file_hex(path);
      ADD_FAILURE() << "expected NotRegularFileError for " << path;
    } catch (const morvane::NotRegularFileError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_FALSE(S_ISREG(static_cast<mode_t>(e.mode())));
    }
  }
  fs::remove(fifo);
}
