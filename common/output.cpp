#include "common/internal/output.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/status.hpp"

namespace quorvel {
namespace {

void take_over_in_forked_child() noexcept;

// The mutex that guards the sinks and the lines gathered for them. A forked child has only the thread that
// forked: a mutex another thread held at fork would never be given up there, and the child's lines (its
// store operations' refusals among them) would wait for it forever; the child takes a new one
// (take_over_in_forked_child). Never freed, as a child may leave the one it replaced held.
std::mutex*& sink_mutex_in_use() {
  static std::mutex* mutex = [] {
    ::pthread_atfork(nullptr, nullptr, take_over_in_forked_child);
    return new std::mutex;
  }();
  return mutex;
}

std::mutex& sink_mutex() { return *sink_mutex_in_use(); }

// Set while exchange_sinks replaces the sink in place, under sink_mutex().
std::atomic<bool> sinks_changing{false};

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

// A batch's lines are moved out of memory once this many bytes are gathered: a few writes per pipe's
// capacity.
constexpr std::size_t kBatchBytes = 64 * 1024;

// The beginning of the line that reports held lines lost in the spill file, before the reason.
constexpr std::string_view kReadBackFailure = "Cannot read back the lines held for a listing: ";

// A batch's lines beyond its first block, until they are written: in an unlinked temporary file, not in
// std::cout. A listing reads the store while it says its lines; were they written as the blocks fill, a
// reader of the output that stops reading (a pipe that is not emptied) would stop the listing in the
// middle of its statement, holding a read transaction that keeps the store's writers (rollback journal)
// or its checkpoints (write-ahead log) waiting. Memory stays at one block either way. Unbuffered, so that
// what fwrite reports written is in the file. Guarded by sink_mutex().
std::FILE*& spill() {
  static std::FILE* file = nullptr;
  return file;
}

// The bytes written to the spill file since it was made: a read-back that gives fewer lost lines. Guarded
// by sink_mutex().
std::size_t spilled = 0;

// The line that reported held lines which the spill file did not give back, once written and until the
// batch's end throws it (internal::BatchedLines). Guarded by sink_mutex().
std::optional<std::string>& read_back_failure() {
  static std::optional<std::string> failure;
  return failure;
}

// Standard output's failures while they are fatal (internal::CheckedStandardOutput): the first one found
// and whether it was reported. Guarded by sink_mutex().
struct OutputCheck {
  int holders = 0;  // CheckedStandardOutput objects alive
  bool failed = false;
  int error = 0;  // errno of the write or flush that failed
  bool reported = false;
};

OutputCheck& output_check() {
  static OutputCheck check;
  return check;
}

// Notes a failure of standard output (std::cout's state or C's stdout's error flag), right after std::cout
// was written and flushed, while failures are fatal; the first one is kept until it is reported.
void note_output_state() {
  const int error = errno;
  OutputCheck& check = output_check();
  if (check.holders == 0 || check.failed || (std::cout.good() && !std::ferror(stdout))) return;
  check.failed = true;
  check.error = error;
}

// The line of a failure of standard output that was noted, written to standard error (standard output
// takes no line) the first time; nothing when there is none, or, unless `again`, when it was reported.
std::optional<std::string> report_output_failure(bool again = false) {
  OutputCheck& check = output_check();
  if (!check.failed || (check.reported && !again)) return std::nullopt;
  const std::string line = "Cannot write to standard output: " +
                           std::string(check.error != 0 ? std::strerror(check.error) : "the write failed");
  if (!std::exchange(check.reported, true)) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  return line;
}

// Moves the gathered lines to the spill file; false when not all of them could go there (no temporary
// file could be made, or it is full), what is left staying gathered.
bool spill_pending() {
  std::string& pending = pending_lines();
  std::FILE*& file = spill();
  if (file == nullptr && (file = std::tmpfile()) != nullptr) {
    std::setvbuf(file, nullptr, _IONBF, 0);
    spilled = 0;
  }
  if (file == nullptr) return false;
  const std::size_t written = std::fwrite(pending.data(), 1, pending.size(), file);
  spilled += written;
  pending.erase(0, written);
  return pending.empty();
}

// Writes the gathered lines (the spilled ones first) to std::cout and flushes it; under sink_mutex(). They
// are gone afterwards also when std::cout throws (its exceptions set), so that none is written twice. When
// the spill file does not give back all it took (a read that fails, a file cut short), what it gave and the
// lines still in memory are written, then a line saying that some were lost, kept in read_back_failure().
void write_pending() {
  std::string& pending = pending_lines();
  std::FILE*& file = spill();
  struct Forget {
    std::string& pending;
    std::FILE*& file;
    ~Forget() {
      pending.clear();
      if (file != nullptr) std::fclose(std::exchange(file, nullptr));
    }
  } forget{pending, file};
  if (pending.empty() && file == nullptr) return;
  std::optional<std::string> failure;
  if (file != nullptr) {
    static char block[kBatchBytes];
    std::rewind(file);
    std::size_t total = 0;
    for (std::size_t read; (read = std::fread(block, 1, sizeof block, file)) > 0;) {
      std::cout.write(block, static_cast<std::streamsize>(read));
      total += read;
    }
    if (std::ferror(file)) {
      failure = std::string(kReadBackFailure) + std::strerror(errno);
    } else if (total != spilled) {
      failure = std::string(kReadBackFailure) + "it was cut short";
    }
  }
  std::cout.write(pending.data(), static_cast<std::streamsize>(pending.size()));
  if (failure) {
    std::cout << *failure << '\n';
    if (!read_back_failure()) read_back_failure() = std::move(failure);
  }
  std::cout.flush();
  note_output_state();
}

// The sink in place, as the setter of each type hands it back, and replaced by `next`. Lines gathered
// for the default sink go out to it first.
Sinks exchange_sinks(Sinks next) {
  const std::lock_guard lock(sink_mutex());
  write_pending();
  sinks_changing = true;
  Sinks previous = std::exchange(current_sinks(), std::move(next));
  sinks_changing = false;
  return previous;
}

// In a forked child, before it goes on: when a thread of the parent held sink_mutex() at fork (a line was
// being written, or the sink replaced), what it guards may be half-changed and the mutex stays held. The
// child then takes a new mutex and leaves the lines gathered so far to the parent, which writes them: the
// child's own lines go to the sink in place (the default, standard output, if it was being replaced).
// What was half-changed is left unfreed, never touched again.
void take_over_in_forked_child() noexcept {
  std::mutex*& mutex = sink_mutex_in_use();
  if (mutex->try_lock()) {
    mutex->unlock();
    return;
  }
  auto* fresh = new (std::nothrow) std::mutex;
  if (fresh == nullptr) return;
  mutex = fresh;
  new (&pending_lines()) std::string();
  spill() = nullptr;  // the parent's temporary file: its descriptor is left open
  spilled = 0;
  new (&read_back_failure()) std::optional<std::string>();
  if (sinks_changing) new (&current_sinks()) Sinks();
}

// Writes one line to the current sink; under sink_mutex().
void say_locked(LineKind kind, std::string_view line);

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
  std::optional<std::string> output_failure;
  {
    const std::lock_guard lock(sink_mutex());
    say_locked(kind, line);
    if (std::uncaught_exceptions() == 0) output_failure = report_output_failure();
  }
  if (output_failure) throw Fatal(status::kOutputFailed, *output_failure);
}

namespace {

void say_locked(LineKind kind, std::string_view line) {
  const Sinks& sinks = current_sinks();
  if (sinks.kinded) {
    sinks.kinded(kind, line);
  } else if (sinks.plain) {
    sinks.plain(line);
  } else {
    // The line joins what a batch gathered. A line the batch does not gather takes all of it out before
    // itself, in one write.
    std::string& pending = pending_lines();
    pending.append(line);
    pending.push_back('\n');
    const bool gathered = batch_depth > 0 && kind == LineKind::kInformation;
    if (!gathered || (pending.size() >= kBatchBytes && !spill_pending())) write_pending();
  }
}

}  // namespace

void internal::flush_output() {
  const std::lock_guard lock(sink_mutex());
  write_pending();
  std::cout.flush();
  std::fflush(stdout);
  note_output_state();
}

internal::CheckedStandardOutput::CheckedStandardOutput() {
  const std::lock_guard lock(sink_mutex());
  ++output_check().holders;
}

internal::CheckedStandardOutput::~CheckedStandardOutput() {
  const std::lock_guard lock(sink_mutex());
  if (--output_check().holders == 0) output_check() = OutputCheck{};
}

void internal::CheckedStandardOutput::finish() {
  flush_output();
  std::optional<std::string> failure;
  {
    const std::lock_guard lock(sink_mutex());
    failure = report_output_failure(true);  // also when a caller caught it and went on
  }
  if (failure) throw Fatal(status::kOutputFailed, *failure);
}

internal::BatchedLines::BatchedLines() : exceptions_(std::uncaught_exceptions()) { ++batch_depth; }

internal::BatchedLines::~BatchedLines() noexcept(false) {
  if (--batch_depth > 0) return;
  std::optional<std::string> failure;
  {
    const std::lock_guard lock(sink_mutex());
    if (std::uncaught_exceptions() == exceptions_) {
      write_pending();  // a failure of std::cout (its exceptions set) reaches the caller, as a line's does
    } else {
      try {
        write_pending();
      } catch (...) {  // the exception in flight goes on
      }
    }
    failure = std::exchange(read_back_failure(), std::nullopt);
    if (!failure && std::uncaught_exceptions() == exceptions_) failure = report_output_failure();
  }
  // Its line is out: written after the lines that could be read back.
  if (failure && std::uncaught_exceptions() == exceptions_) throw Fatal(status::kOutputFailed, *failure);
}

}  // namespace quorvel
