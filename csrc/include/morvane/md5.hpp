#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Size of one read when streaming a file into the digest.
inline constexpr std::size_t kMd5ReadSize = std::size_t{1} << 20;

class ExternalDataScan;

// An MD5 computation fed with bytes and files. Safe to share between threads:
// each call runs alone.
class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  void update(const void* data, std::size_t size);

  // Feeds every byte of the file, read in pieces of kMd5ReadSize, and the same
  // pieces to `scan` when given, which is finished at the end of the file.
  // Throws FileError when the file cannot be opened or read.
  void update_file(const std::string& path, ExternalDataScan* scan = nullptr);

  // Digest of everything fed so far, as 32 lowercase hex characters; more
  // bytes may follow.
  std::string hexdigest() const;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  std::vector<unsigned char> buffer_;
  mutable std::mutex mutex_;
};

// MD5 over the bytes of every file in `paths`, in order, followed by `salt`;
// returns the 32-character lowercase hex digest. Throws FileError when a file
// cannot be opened or read.
std::string md5_hex_files(const std::vector<std::string>& paths, std::string_view salt);

// MD5 of a byte string, as lowercase hex.
std::string md5_hex(std::string_view data);

}  // namespace morvane
