// Statements that more than one store module runs, each on a connection it already holds. Not installed.
#pragma once

#include <string_view>

namespace quorvel::internal {

// The id of the node with this key text.
inline constexpr std::string_view kSelectNodeIdByKey = "SELECT id FROM node WHERE pubkey = ? LIMIT 1";
// The id of the owned item with this name.
inline constexpr std::string_view kSelectOwnedIdByName = "SELECT id FROM data_owned WHERE name = ? LIMIT 1";

}  // namespace quorvel::internal
