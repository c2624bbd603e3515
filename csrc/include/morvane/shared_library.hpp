#pragma once

#include <string>
#include <vector>

namespace morvane {

// Opens a platform library by its names. The versioned names are tried first
// as libraries the process has loaded already (RTLD_NOLOAD), so a runtime that
// torch or an engine brought in is the one used; then each versioned name is
// loaded, and the unversioned development link comes last, since it may name
// another major release. Returns the handle, or nullptr with `error` set to
// why the last attempt failed. The handle is never closed.
void* open_shared_library(const std::vector<std::string>& versioned, const std::string& unversioned,
                          std::string& error);

}  // namespace morvane
