/*
 * Opens the first library that dlopen accepts from a list of names, preferring one the process has
 * already loaded over loading another.
 */
#include "morvane/shared_library.hpp"

#include <dlfcn.h>

namespace morvane {

void* open_shared_library(const std::vector<std::string>& versioned, const std::string& unversioned,
                          std::string& error) {
  for (const std::string& name : versioned) {
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return handle;
  }
  ::dlerror();  // the misses above are no error
  std::vector<std::string> names = versioned;
  if (!unversioned.empty()) names.push_back(unversioned);
  // Each failure replaces error, so a null return leaves the message of the last name tried.
  for (const std::string& name : names) {
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* err = ::dlerror();
    error = err ? err : name + ": cannot be loaded";
  }
  return nullptr;
}

}  // namespace morvane
