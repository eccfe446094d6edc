// One placement as place_item needs it: whether a stopped placement was the peer's own doing, and the lock
// that keeps the placements and removals of one item's plinkets apart. Not installed.
#pragma once

#include <cstdint>

namespace quorvel::internal {

enum class Placement {
  kPlaced,
  kPeerStop,   // the peer's own: its node row is gone, its ip or port is not usable (peer_flaw), or its
               // key text is longer than any key's or not valid UTF-8
  kOtherStop,  // not tied to the peer: the identity keypair, or the item (gone, or its key damaged)
};

// insert_plinket, with what stopped it; the caller holds the item's ItemPlacementLock.
Placement place_plinket(std::int64_t nodeid, std::int64_t dataid);

// Excludes every other placement and removal of one item's plinkets, in any thread or process, while it
// lives: an exclusive open-file-description lock on byte `dataid` of quorvel.db.place.lock beside the
// store (each lock object opens the file itself, so threads of one process exclude each other too, and one
// thread must not take the same item's lock twice). A crashed holder's lock goes with its process; a child
// forked while one is held does not hold it (its copies are closed at the fork, by fork()'s handlers). A lock
// file that cannot be opened or locked writes a line and throws Fatal(-9); a missing store fails first, as
// every operation does (require_store), so that no lock file is made beside no store.
class ItemPlacementLock {
 public:
  explicit ItemPlacementLock(std::int64_t dataid);
  ~ItemPlacementLock();
  ItemPlacementLock(const ItemPlacementLock&) = delete;
  ItemPlacementLock& operator=(const ItemPlacementLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quorvel::internal
