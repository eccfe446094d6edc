#include "common/internal/output.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/internal/text_rules.hpp"
#include "common/status.hpp"

namespace quorvel {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether this thread holds sink_mutex() (through a SinkLock).
thread_local bool holding_sink_mutex = false;

// Holds sink_mutex() while it lives.
class SinkLock {
 public:
  SinkLock() {
    sink_mutex().lock();
    holding_sink_mutex = true;
  }
  ~SinkLock() {
    holding_sink_mutex = false;
    sink_mutex().unlock();
  }
  SinkLock(const SinkLock&) = delete;
  SinkLock& operator=(const SinkLock&) = delete;
};

// A fork takes sink_mutex() first, unless the forking thread holds it (a sink that forks), and both
// processes let it go: a child forked while another thread wrote a line would otherwise find it held by
// a thread it does not have, and wait for ever at its first line (a refusal of the store among them).
// Whether the prepare step took it, for the parent and child steps: a fork runs its steps on the forking
// thread, and forks on two threads each have their own.
thread_local bool taken_for_fork = false;

void before_fork() noexcept {
  taken_for_fork = !holding_sink_mutex;
  if (taken_for_fork) sink_mutex().lock();
}

void after_fork_in_parent() noexcept {
  if (taken_for_fork) sink_mutex().unlock();
}

void after_fork_in_child() noexcept;

[[maybe_unused]] const int fork_steps =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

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

// In a forked child: the lines that batches gathered before the fork are the parent's, which writes them;
// the child forgets them (and its copy of their temporary file, whose file offset the parent shares), so
// that its own lines are all it writes. Then as after_fork_in_parent.
void after_fork_in_child() noexcept {
  pending_lines().clear();
  if (spill() != nullptr) std::fclose(std::exchange(spill(), nullptr));
  spilled = 0;
  read_back_failure().reset();
  after_fork_in_parent();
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
  const SinkLock lock;
  write_pending();
  return std::exchange(current_sinks(), std::move(next));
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
  // A value that holds a line end (a path, a name) must not split its line or begin another one.
  std::string escaped;
  if (std::any_of(line.begin(), line.end(), is_control_character)) line = escaped = one_line(line);
  std::optional<std::string> output_failure;
  {
    const SinkLock lock;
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
  const SinkLock lock;
  write_pending();
  std::cout.flush();
  std::fflush(stdout);
  note_output_state();
}

internal::CheckedStandardOutput::CheckedStandardOutput() {
  const SinkLock lock;
  ++output_check().holders;
}

internal::CheckedStandardOutput::~CheckedStandardOutput() {
  const SinkLock lock;
  if (--output_check().holders == 0) output_check() = OutputCheck{};
}

void internal::CheckedStandardOutput::finish() {
  flush_output();
  std::optional<std::string> failure;
  {
    const SinkLock lock;
    failure = report_output_failure(true);  // also when a caller caught it and went on
  }
  if (failure) throw Fatal(status::kOutputFailed, *failure);
}

internal::BatchedLines::BatchedLines() : exceptions_(std::uncaught_exceptions()) { ++batch_depth; }

internal::BatchedLines::~BatchedLines() noexcept(false) {
  if (--batch_depth > 0) return;
  const bool unwinding = std::uncaught_exceptions() != exceptions_;
  std::optional<std::string> failure;
  {
    const SinkLock lock;
    if (!unwinding) {
      write_pending();  // a failure of std::cout (its exceptions set) reaches the caller, as a line's does
    } else {
      try {
        write_pending();
      } catch (...) {  // the exception in flight goes on
      }
    }
    failure = std::exchange(read_back_failure(), std::nullopt);
    if (!failure && !unwinding) failure = report_output_failure();
  }
  // Its line is out: written after the lines that could be read back.
  if (failure && !unwinding) throw Fatal(status::kOutputFailed, *failure);
}

}  // namespace quorvel
