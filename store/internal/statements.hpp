// Statements that more than one store module runs, each on a connection it already holds. Not installed.
#pragma once

#include <string_view>

#include "store/database_query.hpp"
#include "store/internal/statement_text.hpp"

namespace quorvel::internal {

// The id of the node with this key text.
inline constexpr std::string_view kSelectNodeIdByKey = "SELECT id FROM node WHERE pubkey = ? LIMIT 1";
// A new node row.
inline constexpr std::string_view kInsertNode = "INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)";
// The id of the owned item with this name.
inline constexpr std::string_view kSelectOwnedIdByName = "SELECT id FROM data_owned WHERE name = ? LIMIT 1";

// One contact with a node or a plinket's peer, on the row of `table` whose id is bound: tries + 1, and
// on failure fails + 1; a success stamps the store's time. Counted in SQL, so concurrent writers lose no
// count.
constexpr StatementText contact_update(std::string_view table, bool success) {
  return StatementText("UPDATE ") << table << " SET connection_tries = connection_tries + 1, "
                                  << (success ? "last_connection_unixtime = DateTime('now')"
                                              : "connection_fails = connection_fails + 1")
                                  << " WHERE id = ?";
}

// The statement that records one contact of `kind` (its id bound), as contact_update.
inline std::string_view contact_statement(Contact::Kind kind, bool success) {
  static constexpr StatementText kNode[] = {contact_update("node", false), contact_update("node", true)};
  static constexpr StatementText kPlinket[] = {contact_update("plinket", false),
                                               contact_update("plinket", true)};
  return (kind == Contact::Kind::kNode ? kNode : kPlinket)[success ? 1 : 0];
}

}  // namespace quorvel::internal
