// Peer nodes: registration, lookups, random choice of a peer other than the node itself, contact
// statistics.
#include "common/internal/output.hpp"
#include "common/internal/text_rules.hpp"
#include "setup/address.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/random_draw.hpp"
#include "store/internal/statements.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kSelectNodeData = "SELECT ip, port, pubkey FROM node WHERE id = ?";
// The columns are compared as text, as a placement reads them (a blob as its bytes: a blob never equals a
// text in SQLite); IS NOT applies the cast's text affinity to a bound number, so port 16384 matches
// "16384", and a NULL ip or port counts as different. A row that cannot be placed on (usable_peer, its
// address or key text refused) is never drawn.
constexpr internal::Statements kRandomNode = internal::statements_for(
    {.table = "node",
     .columns = "id",
     .condition =
         "(CAST(ip AS TEXT) IS NOT ? OR CAST(port AS TEXT) IS NOT ?) AND usable_peer(ip, port, pubkey)"});
constexpr internal::Statements kRandomValidatedNode = internal::statements_for(
    {.table = "node",
     .columns = "id",
     .condition =
         "(CAST(ip AS TEXT) IS NOT ? OR CAST(port AS TEXT) IS NOT ?) AND last_connection_unixtime != 0 AND "
         "usable_peer(ip, port, pubkey)"});

}  // namespace

bool node_exists(const std::string& rsa_pub_key) { return get_nodeid(rsa_pub_key) != 0; }

void insert_node(const std::string& ip, const std::string& port, const std::string& rsa_pub_key) {
  internal::refuse_unusable_peer(ip, port, rsa_pub_key);
  // The test and the insert share one write transaction, so two registrations of one key racing each
  // other still insert one row.
  auto connection = get_connection();
  {
    Connection::Transaction transaction(*connection);
    if (!connection->query(internal::kSelectNodeIdByKey, {rsa_pub_key}).empty()) return;
    connection->run(internal::kInsertNode, {ip, port, rsa_pub_key});
    transaction.commit();
  }
  // Written once the write lock is released: a standard output that stops draining holds up no other
  // writer of the store.
  const std::size_t tail = rsa_pub_key.size() > 20 ? rsa_pub_key.size() - 20 : 0;
  internal::say("Got new node, insert it: INSERT new node:  " + ip + " " + port + " " +
                rsa_pub_key.substr(tail));
}

std::int64_t get_nodeid(const std::string& rsa_pub_key) {
  // The key text (about 1,100 bytes) copied once into the parameters; a braced list copies it twice.
  Params params;
  params.emplace_back(rsa_pub_key);
  const auto id = query_one(internal::kSelectNodeIdByKey, params);
  return id ? as_int(*id) : 0;
}

std::optional<NodeData> internal::get_node_data(Connection& connection, std::int64_t nodeid) {
  const auto rows = connection.query(kSelectNodeData, {nodeid}, 1);
  if (rows.empty()) return std::nullopt;
  return NodeData{as_text(rows[0][0]), as_text(rows[0][1]), as_text(rows[0][2])};
}

std::optional<NodeData> get_node_data(std::int64_t nodeid) {
  return internal::get_node_data(*internal::get_read_connection(), nodeid);
}

std::optional<std::int64_t> get_random_node_id(bool only_validated_nodes) {
  const LocalAddress self = get_local_address();
  return internal::one_id(only_validated_nodes ? kRandomValidatedNode : kRandomNode, {self.ip, self.port});
}

void update_node_quality(std::int64_t nodeid, bool success) {
  update(internal::contact_statement(Contact::Kind::kNode, success), {nodeid});
}

}  // namespace quorvel
