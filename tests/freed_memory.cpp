// The test program's replacement of the global allocation operators (every form but the over-aligned
// ones, so that each block is allocated and freed by this pair whatever form a caller uses): each block
// carries its size in a header, so that its whole content can be searched when it is freed.
#include "freed_memory.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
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
