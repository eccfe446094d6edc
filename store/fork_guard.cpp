// The count of the library's open connections, and the process id kept in a page a fork empties.
#include "store/internal/fork_guard.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "common/internal/status.hpp"

namespace quorvel::internal {
namespace {

// The process id, asked of the kernel once per process: kept in a page that every fork empties in the
// child, where it is asked again.
class ProcessId {
 public:
  ProcessId() noexcept {
    const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (::madvise(page, size, MADV_WIPEONFORK) != 0) {
      ::munmap(page, size);
      return;
    }
    kept_ = new (page) std::atomic<pid_t>(0);  // kept until the process ends
  }
  pid_t get() const noexcept {
    if (kept_ == nullptr) return ::getpid();
    pid_t id = kept_->load(std::memory_order_relaxed);
    if (id == 0) {  // first asked in this process: every thread finds the same answer
      id = ::getpid();
      kept_->store(id, std::memory_order_relaxed);
    }
    return id;
  }

 private:
  std::atomic<pid_t>* kept_ = nullptr;
};

// The process whose connections are counted (high 32 bits) and how many are open (low 32 bits), in one
// word, so that a fork, which copies memory at one instant, copies both as one: a child finds a count that
// is not zero under another process's id.
std::atomic<std::uint64_t> open_connections{0};

constexpr std::uint64_t kCountMask = 0xffffffffu;

std::uint64_t word_of(pid_t process, std::uint64_t count) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(process)) << 32) | count;
}
pid_t process_of(std::uint64_t word) { return static_cast<pid_t>(static_cast<std::uint32_t>(word >> 32)); }

[[noreturn]] void refuse(pid_t holder) {
  fail(status::kDatabaseUnopenable,
       "This process (" + std::to_string(::getpid()) + ") was forked while a store connection of process " +
           std::to_string(holder) +
           " was open: a forked child cannot use the store (fork with no store connection open, or exec)");
}

}  // namespace

pid_t this_process() noexcept {
  static const ProcessId id;
  return id.get();
}

void check_connection_allowed() {
  const std::uint64_t word = open_connections.load();
  if ((word & kCountMask) != 0 && process_of(word) != this_process()) refuse(process_of(word));
}

CountedConnection::CountedConnection() : process_(this_process()) {
  std::uint64_t word = open_connections.load();
  for (;;) {
    const std::uint64_t count = word & kCountMask;
    // Open connections of another process are the parent's (or its parent's), inherited at fork.
    if (count != 0 && process_of(word) != process_) refuse(process_of(word));
    if (open_connections.compare_exchange_weak(word, word_of(process_, count + 1))) return;
  }
}

CountedConnection::~CountedConnection() {
  if (here()) open_connections.fetch_sub(1);
}

void CountedConnection::check() const {
  if (!here()) refuse(process_);
}

}  // namespace quorvel::internal
