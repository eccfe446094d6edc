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
// anything else information. The default sink writes it to std::cout and flushes, but for the lines a
// BatchedLines gathers.
void say(std::string_view line);
// Writes one line of the given kind.
void say(LineKind kind, std::string_view line);

// Writes out the lines a BatchedLines holds, then flushes std::cout and C's stdout. Never throws for a
// failure of standard output (it is called where a Fatal is on its way).
void flush_output();

// For a program whose lines are its report (quorvel-setup's entry holds one while it runs): while one
// lives, standard output that does not take a line (a write or flush of std::cout or C's stdout fails: a
// full disk, a closed descriptor) is a fatal condition. The next say() that finds it, when no exception
// is on its way, and the end of a BatchedLines write "Cannot write to standard output: REASON" to standard
// error and throw Fatal(kOutputFailed); it is reported once, later lines fail unseen. Without one, such
// failures stay std::cout's own (silent unless its exceptions are set).
class CheckedStandardOutput {
 public:
  CheckedStandardOutput();
  ~CheckedStandardOutput();
  CheckedStandardOutput(const CheckedStandardOutput&) = delete;
  CheckedStandardOutput& operator=(const CheckedStandardOutput&) = delete;
  // Writes out and flushes everything, then throws that Fatal for any failure found while it lived (once
  // more for one already thrown, which a caller may have caught and gone on).
  void finish();
};

// While one lives on a thread, the information lines that thread says to the default sink are gathered,
// not flushed one by one: for a listing of many lines, which thus does not wait for its output while it
// reads the store. Beyond about 64 KiB they are kept in a temporary file (in std::cout's blocks when no
// such file can be written). What is gathered goes out, in order, before any other line (an error or a
// warning, a line of another thread), before the sink changes, at flush_output, and when the thread's
// last one ends; a failure of std::cout that throws then reaches its owner's caller, unless an exception
// is already on its way. Lines that the temporary file does not give back whole are reported by a line
// after all that could be written, wherever they are written out, and the batch's end then throws
// Fatal(kOutputFailed), unless an exception is already on its way. A sink set with set_line_sink receives
// every line as it is said, as without one. Nested ones are one batch.
class BatchedLines {
 public:
  BatchedLines();
  ~BatchedLines() noexcept(false);
  BatchedLines(const BatchedLines&) = delete;
  BatchedLines& operator=(const BatchedLines&) = delete;

 private:
  int exceptions_;  // std::uncaught_exceptions() when it was made
};

}  // namespace quorvel::internal
