// Hex text as written by quorvel: two lower-case digits per byte, no separators.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace quorvel {

// Lower-case hex of the bytes.
std::string to_hex(const Bytes& bytes);

// Decodes hex digits of either case. Nothing for odd length or a character that is not a hex digit;
// the empty text decodes to no bytes.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace quorvel
