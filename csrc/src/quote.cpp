/*
 * Turns arbitrary bytes into a short single-quoted ASCII string, one input byte at a time.
 */
#include "quote.hpp"

#include <cstddef>
#include <cstdio>

namespace morvane::detail {
namespace {

constexpr std::size_t kQuoteLimit = 80;

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "'";
  const std::size_t n = text.size() < kQuoteLimit ? text.size() : kQuoteLimit;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that byte 0xff prints as \xff and is not sign-extended to \xffffffff; four
    // characters and the terminator fill buf.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (n < text.size()) out += "...";
  out += "'";
  return out;
}

}  // namespace morvane::detail
