// How the library reports a fatal condition (common/status.hpp). Not installed.
#pragma once

#include <string>

#include "common/status.hpp"

namespace quorvel::internal {

// Writes `message` as one error line (say), then throws Fatal(status, that line as written: control
// characters escaped).
[[noreturn]] void fail(int status, const std::string& message);

}  // namespace quorvel::internal
