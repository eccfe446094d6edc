// Console output: every message of quorvel is one line, written as it happens. By default each line goes
// to standard output through std::cout and is flushed at once, so the library's lines stay in order with
// the caller's own std::cout output and a run that is killed or hangs has shown everything up to then. A
// listing (flush_owned_data, flush_plinkets) holds its lines instead and writes them once it has read the
// store: they stay in order with the library's other lines (an error, a warning or another thread's line
// takes the listing's held lines out before it), and are flushed before the call returns; held lines that
// their temporary file does not give back whole (a read error, a file cut short) are reported by one more
// line, "Cannot read back the lines held for a listing: REASON", and the listing throws
// Fatal(status::kOutputFailed). A sink set here receives every line as it is said.
//
// Threads: set_line_sink() may be called at any time, from any thread, while the library writes lines on
// others. Lines are delivered one at a time, whole; the sink itself is never called concurrently. A sink
// must not call back into quorvel (that call would wait for itself). A child forked (with fork()) while
// another thread was inside a line writes its own lines to the sink in place without waiting for that
// line; what the parent had gathered and not yet written is the parent's to write.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quorvel {

// What a line tells. kError: the line reports a failure: every line written before a Fatal, every line
// that begins with "#" (a placement that stopped), and the library's other reports of an operation that
// failed (a key file that could not be saved or loaded). kWarning: a line that begins with "Warning", and
// the notices of something wrong that the library mended or worked around (a store readable by others
// made owner-only, a command line taken for another form). kInformation: every other line (progress,
// placements, listings).
enum class LineKind { kInformation, kWarning, kError };

// Receives each line of the library, without its line end.
using LineSink = std::function<void(std::string_view line)>;
// Receives each line with its kind.
using KindedLineSink = std::function<void(LineKind kind, std::string_view line)>;

// Routes every later line of the library to `sink`; an empty sink (nullptr) restores the default, standard
// output. Returns the sink in place before (empty for the default), so a caller can put it back; a
// KindedLineSink in place comes back as a LineSink that, put back with this call, is the kinded sink again
// (called directly, it passes each line on as kInformation).
LineSink set_line_sink(LineSink sink);
// As above, for a sink that receives each line's kind. A LineSink in place comes back as a KindedLineSink
// that, put back with this call, is that LineSink again.
KindedLineSink set_line_sink(KindedLineSink sink);
// Restores the default, standard output; returns the sink in place before as the LineSink overload does.
LineSink set_line_sink(std::nullptr_t);

}  // namespace quorvel
