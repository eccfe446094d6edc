// Statements that more than one store module runs, each on a connection it already holds. Not installed.
#pragma once

#include <string_view>

namespace quorvel::internal {

// The id of the node with this key text.
inline constexpr std::string_view kSelectNodeIdByKey = "SELECT id FROM node WHERE pubkey = ? LIMIT 1";
// The id of the owned item with this name.
inline constexpr std::string_view kSelectOwnedIdByName = "SELECT id FROM data_owned WHERE name = ? LIMIT 1";

// One contact with a node or a plinket's peer: tries + 1, and on failure fails + 1; a success stamps the
// store's time. Counted in SQL, so concurrent writers lose no count.
inline constexpr std::string_view kNodeSuccess =
    "UPDATE node SET connection_tries = connection_tries + 1, last_connection_unixtime = DateTime('now') "
    "WHERE id = ?";
inline constexpr std::string_view kNodeFailure =
    "UPDATE node SET connection_tries = connection_tries + 1, connection_fails = connection_fails + 1 "
    "WHERE id = ?";
inline constexpr std::string_view kPlinketSuccess =
    "UPDATE plinket SET connection_tries = connection_tries + 1, last_connection_unixtime = DateTime('now') "
    "WHERE id = ?";
inline constexpr std::string_view kPlinketFailure =
    "UPDATE plinket SET connection_tries = connection_tries + 1, connection_fails = connection_fails + 1 "
    "WHERE id = ?";

}  // namespace quorvel::internal
