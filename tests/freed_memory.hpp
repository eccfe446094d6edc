// A look at memory as it is freed: while a FreedMemoryWatch lives, every block that the test program frees
// through operator delete (the buffers of strings, vectors and every other container) is searched for the
// watched byte strings before it goes back to the allocator. A secret found there was freed unwiped. The
// replacement operators (freed_memory.cpp) serve the whole test program; they only search while a watch
// lives, and one watch lives at a time.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::vector<std::string> secrets);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // For each watched byte string, in the order given, how many freed blocks held it so far.
  std::vector<int> hits() const;
};

// For a secret that a call makes at random (an item's new key), known only once the call has returned:
// while a FreedMemoryRecord lives, a copy of every block freed is kept (outside operator new), to be
// searched afterwards. One at a time, and not beside a FreedMemoryWatch.
class FreedMemoryRecord {
 public:
  FreedMemoryRecord();
  ~FreedMemoryRecord();
  FreedMemoryRecord(const FreedMemoryRecord&) = delete;
  FreedMemoryRecord& operator=(const FreedMemoryRecord&) = delete;

  // Keeps no more blocks: what the test then does to learn the secret is not searched.
  void stop();
  // How many of the blocks kept held `secret`.
  int hits(const std::string& secret) const;
};

}  // namespace quorvel::testing
