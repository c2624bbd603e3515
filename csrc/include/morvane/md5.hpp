#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Size of one read when streaming a file into the digest.
inline constexpr std::size_t kMd5ReadSize = std::size_t{1} << 20;

// MD5 over the bytes of every file in `paths`, in order, followed by `salt`;
// returns the 32-character lowercase hex digest. Throws FileError when a file
// cannot be opened or read.
std::string md5_hex_files(const std::vector<std::string>& paths, std::string_view salt);

// MD5 of a byte string, as lowercase hex.
std::string md5_hex(std::string_view data);

}  // namespace morvane
