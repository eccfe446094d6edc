#include "common/internal/output.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

namespace quorvel {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The sink in place: at most one of the two is set; neither for the default.
struct Sinks {
  LineSink plain;
  KindedLineSink kinded;
};

Sinks& current_sinks() {
  static Sinks sinks;
  return sinks;
}

// A kinded sink handed back as a LineSink, and a LineSink handed back as a kinded one: the setters know
// them and put back the sink inside.
struct KindedAsPlain {
  KindedLineSink sink;
  void operator()(std::string_view line) const { sink(LineKind::kInformation, line); }
};
struct PlainAsKinded {
  LineSink sink;
  void operator()(LineKind, std::string_view line) const { sink(line); }
};

// Lines for the default sink that a batch on some thread gathered and that are not written yet, in the
// order they were said; guarded by sink_mutex().
std::string& pending_lines() {
  static std::string pending;
  return pending;
}

// Batches open on this thread (internal::BatchedLines).
thread_local int batch_depth = 0;

// A batch's lines are written once this many bytes are gathered: a few writes per pipe's capacity.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Writes the gathered lines to std::cout and flushes it; under sink_mutex().
void write_pending() {
  std::string& pending = pending_lines();
  if (pending.empty()) return;
  std::cout.write(pending.data(), static_cast<std::streamsize>(pending.size()));
  std::cout.flush();
  pending.clear();
}

// The sink in place, as the setter of each type hands it back, and replaced by `next`. Lines gathered
// for the default sink go out to it first.
Sinks exchange_sinks(Sinks next) {
  const std::lock_guard lock(sink_mutex());
  write_pending();
  return std::exchange(current_sinks(), std::move(next));
}

LineKind kind_of(std::string_view line) {
  if (line.starts_with("#")) return LineKind::kError;
  if (line.starts_with("Warning")) return LineKind::kWarning;
  return LineKind::kInformation;
}

}  // namespace

LineSink set_line_sink(LineSink sink) {
  Sinks next;
  if (auto* wrapped = sink.target<KindedAsPlain>()) {
    next.kinded = std::move(wrapped->sink);
  } else {
    next.plain = std::move(sink);
  }
  Sinks previous = exchange_sinks(std::move(next));
  if (previous.kinded) return KindedAsPlain{std::move(previous.kinded)};
  return std::move(previous.plain);
}

KindedLineSink set_line_sink(KindedLineSink sink) {
  Sinks next;
  if (auto* wrapped = sink.target<PlainAsKinded>()) {
    next.plain = std::move(wrapped->sink);
  } else {
    next.kinded = std::move(sink);
  }
  Sinks previous = exchange_sinks(std::move(next));
  if (previous.plain) return PlainAsKinded{std::move(previous.plain)};
  return std::move(previous.kinded);
}

LineSink set_line_sink(std::nullptr_t) { return set_line_sink(LineSink()); }

void internal::say(std::string_view line) { internal::say(kind_of(line), line); }

void internal::say(LineKind kind, std::string_view line) {
  const std::lock_guard lock(sink_mutex());
  const Sinks& sinks = current_sinks();
  if (sinks.kinded) {
    sinks.kinded(kind, line);
  } else if (sinks.plain) {
    sinks.plain(line);
  } else if (batch_depth > 0 && kind == LineKind::kInformation) {
    std::string& pending = pending_lines();
    pending.append(line);
    pending.push_back('\n');
    if (pending.size() >= kBatchBytes) write_pending();
  } else {
    // Whatever a batch gathered goes out before this line, in one write with it.
    std::string& pending = pending_lines();
    pending.append(line);
    pending.push_back('\n');
    write_pending();
  }
}

void internal::flush_output() {
  {
    const std::lock_guard lock(sink_mutex());
    write_pending();
  }
  std::cout.flush();
  std::fflush(stdout);
}

internal::BatchedLines::BatchedLines() { ++batch_depth; }

internal::BatchedLines::~BatchedLines() {
  if (--batch_depth > 0) return;
  const std::lock_guard lock(sink_mutex());
  write_pending();
}

}  // namespace quorvel
