// The rule for a peer that can be placed on (peer_flaw, common/internal/text_rules.hpp) as an SQL
// function, so that the draws of peers skip the node rows it refuses within their own statements. Not
// installed.
#pragma once

struct sqlite3;

namespace quorvel::internal {

// The SQL function usable_peer(ip, port, pubkey), the condition a node row meets when it can be placed
// on: 1 when peer_flaw finds nothing in the row's ip, port and key text, else 0. A value is taken as the
// placement reads it: NULL as "", a number as its decimal text, a blob as its bytes.
// Makes usable_peer known on the connection (every connection the library opens has it), for statements
// alone (SQLITE_DIRECTONLY): the schema (an index, CHECK, generated column, view or trigger) cannot call
// it, since the node's other programs open the store without it and would then fail on the node table.
// Throws std::runtime_error when SQLite refuses it (no memory).
void add_usable_peer_function(sqlite3* db);

}  // namespace quorvel::internal
