// Console output: every message of quorvel is one line on standard output.
#pragma once

#include <string_view>

namespace quorvel {

// Writes one line. Lines are buffered; call flush_output() before long work so the operator sees them.
void say(std::string_view line);
void flush_output();

}  // namespace quorvel
