// The test program's replacement of the global allocation operators (every form but the over-aligned
// ones, so that each block is allocated and freed by this pair whatever form a caller uses): each block
// carries its size in a header, so that its whole content can be searched when it is freed.
#include "freed_memory.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace quorvel::testing {
namespace {

constexpr std::size_t kHeader = 16;  // keeps the blocks aligned as operator new must
constexpr std::size_t kMaxSecrets = 8;

struct Watched {
  std::vector<std::string> secrets;
  std::array<std::atomic<int>, kMaxSecrets> hits{};
};

std::atomic<Watched*> watched{nullptr};

// The blocks freed while a FreedMemoryRecord lives, in memory of malloc's (never operator new's).
struct Recorded {
  std::mutex mutex;
  char** blocks = nullptr;
  std::size_t* sizes = nullptr;
  std::size_t count = 0, room = 0;
  bool stopped = false;
};
std::atomic<Recorded*> recorded{nullptr};

void record(const void* pointer, std::size_t size) noexcept {
  Recorded* record = recorded.load(std::memory_order_acquire);
  if (record == nullptr) return;
  std::lock_guard lock(record->mutex);
  if (record->stopped) return;
  if (record->count == record->room) {
    const std::size_t room = record->room == 0 ? 1024 : 2 * record->room;
    auto* blocks = static_cast<char**>(std::realloc(record->blocks, room * sizeof(char*)));
    if (blocks == nullptr) return;
    record->blocks = blocks;
    auto* sizes = static_cast<std::size_t*>(std::realloc(record->sizes, room * sizeof(std::size_t)));
    if (sizes == nullptr) return;
    record->sizes = sizes;
    record->room = room;
  }
  char* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) return;
  std::memcpy(copy, pointer, size);
  record->blocks[record->count] = copy;
  record->sizes[record->count] = size;
  ++record->count;
}

void* allocate(std::size_t size) noexcept {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kHeader;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  if (Watched* watch = watched.load(std::memory_order_acquire)) {
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    for (std::size_t i = 0; i < watch->secrets.size(); ++i) {
      const std::string& secret = watch->secrets[i];
      if (::memmem(pointer, size, secret.data(), secret.size()) != nullptr) watch->hits[i].fetch_add(1);
    }
  }
  if (recorded.load(std::memory_order_acquire) != nullptr) {
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    record(pointer, size);
  }
  std::free(block);
}

void* allocate_or_throw(std::size_t size) {
  if (void* pointer = allocate(size)) return pointer;
  throw std::bad_alloc();
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<std::string> secrets) {
  if (secrets.size() > kMaxSecrets) std::abort();
  auto* watch = new Watched;
  watch->secrets = std::move(secrets);
  if (watched.exchange(watch) != nullptr) std::abort();  // one watch at a time
}

FreedMemoryWatch::~FreedMemoryWatch() { delete watched.exchange(nullptr); }

FreedMemoryRecord::FreedMemoryRecord() {
  if (recorded.exchange(new Recorded) != nullptr) std::abort();  // one record at a time
}

FreedMemoryRecord::~FreedMemoryRecord() {
  Recorded* record = recorded.exchange(nullptr);
  for (std::size_t i = 0; i < record->count; ++i) std::free(record->blocks[i]);
  std::free(record->blocks);
  std::free(record->sizes);
  delete record;
}

void FreedMemoryRecord::stop() {
  Recorded* record = recorded.load();
  std::lock_guard lock(record->mutex);
  record->stopped = true;
}

int FreedMemoryRecord::hits(const std::string& secret) const {
  Recorded* record = recorded.load();
  std::lock_guard lock(record->mutex);
  int hits = 0;
  for (std::size_t i = 0; i < record->count; ++i) {
    if (::memmem(record->blocks[i], record->sizes[i], secret.data(), secret.size()) != nullptr) ++hits;
  }
  return hits;
}

std::vector<int> FreedMemoryWatch::hits() const {
  const Watched* watch = watched.load();
  std::vector<int> counts;
  for (std::size_t i = 0; i < watch->secrets.size(); ++i) counts.push_back(watch->hits[i].load());
  return counts;
}

}  // namespace quorvel::testing

using quorvel::testing::allocate;
using quorvel::testing::allocate_or_throw;
using quorvel::testing::release;

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
