#pragma once

#include <string>
#include <string_view>

namespace morvane::detail {

// Quoted copy of `text` for error messages: printable ASCII kept, other bytes
// as \xNN, cut after a few dozen bytes.
std::string quote(std::string_view text);

}  // namespace morvane::detail
