// The library's own writing of its lines, through the sink that set_line_sink (common/output.hpp) put in
// place. Not installed.
//
// Threads: say() may be called from several threads at once. Lines are delivered one at a time, whole,
// in the order the calls take the sink's lock; the sink itself is never called concurrently.
#pragma once

#include <string_view>

#include "common/output.hpp"

namespace quorvel::internal {

// Writes one line to the current sink, its kind told by its beginning: "#" an error, "Warning" a warning,
// anything else information. The default sink writes it to std::cout and flushes.
void say(std::string_view line);
// Writes one line of the given kind.
void say(LineKind kind, std::string_view line);

// Flushes std::cout and C's stdout (lines written by the default sink are flushed already).
void flush_output();

}  // namespace quorvel::internal
