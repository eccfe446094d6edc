// How a line that holds a control character is written so that it stays one line. Not installed.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::internal {

// Whether `c` is a control character: U+0000 to U+001F (line feed, carriage return, tab, escape, ...) or
// U+007F.
constexpr bool is_control_character(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// `text` with every control character written as an escape: \n, \r, \t, \0, else \xHH (two lower-case
// hex digits); every other byte as it is. A text without one comes back unchanged.
std::string one_line(std::string_view text);

}  // namespace quorvel::internal
