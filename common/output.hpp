// Console output: every message of quorvel is one line, written as it happens. By default each line goes
// to standard output through std::cout and is flushed at once, so the library's lines stay in order with
// the caller's own std::cout output and a run that is killed or hangs has shown everything up to then.
//
// Threads: say() and set_line_sink() may be called from several threads at once. Lines are delivered one
// at a time, whole, in the order the calls take the sink's lock; the sink itself is never called
// concurrently. A sink must not call back into quorvel (that call would wait for itself).
#pragma once

#include <functional>
#include <string_view>

namespace quorvel {

// Receives each line of the library, without its line end.
using LineSink = std::function<void(std::string_view line)>;

// Routes every later line of the library to `sink`; an empty sink (nullptr) restores the default, standard
// output. Returns the sink in place before (empty for the default), so a caller can put it back.
LineSink set_line_sink(LineSink sink);

// Writes one line to the current sink. The default sink writes it to std::cout and flushes.
void say(std::string_view line);

// Flushes std::cout and C's stdout (lines written by the default sink are flushed already).
void flush_output();

}  // namespace quorvel
