// One placement as place_item needs it: whether a stopped placement was the peer's own doing. Not installed.
#pragma once

#include <cstdint>

namespace quorvel::internal {

enum class Placement {
  kPlaced,
  kPeerStop,   // the peer's own: its node row is gone, its ip or port is not usable (peer_flaw), or its
               // key text is longer than any key's or not valid UTF-8
  kOtherStop,  // not tied to the peer: the identity keypair, or the item (gone, or its key damaged)
};

// insert_plinket, with what stopped it.
Placement place_plinket(std::int64_t nodeid, std::int64_t dataid);

}  // namespace quorvel::internal
