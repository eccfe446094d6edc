// Lookups of owned items that keep what the public ones fold away: whether a stored name is NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::internal {

struct OwnedItem {
  std::optional<std::string> name;  // nothing when the stored name is NULL
  std::string originalfilename;
};

// The owned item with this id, or nothing.
std::optional<OwnedItem> get_owned_item(std::int64_t dataid);

}  // namespace quorvel::internal
