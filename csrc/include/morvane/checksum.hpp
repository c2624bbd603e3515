#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// Size of one read when streaming a file into the checksum: small enough
// for the buffer to stay in cache between the read and the checksum.
inline constexpr std::size_t kChecksumReadSize = std::size_t{1} << 18;

// XXH3-128 of a byte string, as 32 lowercase hex characters (canonical,
// big-endian order).
std::string xxh3_128_hex(std::string_view data);

// XXH3-128 of every byte of the file, read in pieces of kChecksumReadSize.
// Throws FileError when the file cannot be opened or read, and when the
// bytes read do not add up to the size the file had when it was opened;
// NotRegularFileError, without waiting or reading, for a path that names no
// regular file.
std::string xxh3_128_file_hex(const std::string& path);

}  // namespace morvane
