#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/external_data_scan.hpp"

namespace morvane {

// Size of one read when streaming a file into the digest.
inline constexpr std::size_t kMd5ReadSize = std::size_t{1} << 20;

// What Md5Digest::update_model_file found in a model file, beside its digest.
struct ModelFileWalk {
  // Whether a tensor of it may keep its data in an external file.
  ExternalDataScan scan;
  // Why it cannot be a binary ONNX model, as onnx_file_problem says; empty when it can be.
  std::string problem;
  // Bytes read.
  std::uint64_t size = 0;
};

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
  // Throws FileError when the file cannot be opened or read, and
  // NotRegularFileError, without waiting or reading, for a path that names
  // no regular file. Returns the number of bytes fed.
  std::uint64_t update_file(const std::string& path, ExternalDataScan* scan = nullptr);

  // update_file for a model file: one read gives the digest, the walk for
  // external data and the judgement of onnx_file_problem. Every byte is read
  // and fed once, in order, what the judgement skips and what follows its
  // verdict too. Reads take at most `read_size` bytes (1 to kMd5ReadSize;
  // std::invalid_argument otherwise): nothing depends on where a read ends.
  ModelFileWalk update_model_file(const std::string& path, std::size_t read_size = kMd5ReadSize);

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
// cannot be opened or read or is no regular file.
std::string md5_hex_files(const std::vector<std::string>& paths, std::string_view salt);

// MD5 of a byte string, as lowercase hex.
std::string md5_hex(std::string_view data);

}  // namespace morvane
