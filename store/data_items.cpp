// Owned and shared data items.
#include "common/internal/output.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/random_draw.hpp"
#include "store/internal/statements.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kSelectSharedByNameKey =
    "SELECT name, originalfilename FROM data_shared WHERE name = ? AND pubkey = ? LIMIT 1";
constexpr std::string_view kSelectOwnedByNameKey =
    "SELECT name, originalfilename FROM data_owned WHERE name = ? AND pubkey = ? LIMIT 1";
constexpr std::string_view kSelectOwnedByName =
    "SELECT name, originalfilename, key, iv FROM data_owned WHERE name = ? LIMIT 1";
constexpr std::string_view kSelectOwnedById = "SELECT name, originalfilename FROM data_owned WHERE id = ?";
constexpr internal::Statements kRandomKeyedItem = internal::statements_for(
    {.table = "data_owned", .columns = "id", .condition = "key IS NOT NULL AND key != ''"});
constexpr std::string_view kSelectWanted = "SELECT wanted_plinkets FROM data_owned WHERE id = ?";
constexpr std::string_view kSelectOriginalName =
    "SELECT originalfilename FROM data_owned WHERE name = ? AND pubkey = ? LIMIT 1";
constexpr std::string_view kDeleteOwned = "DELETE FROM data_owned WHERE name = ?";
constexpr std::string_view kInsertShared =
    "INSERT INTO data_shared (name, originalfilename, pubkey) VALUES (?, ?, ?)";
// 1 when the stored time is older than the new one, 0 when equal or newer, NULL when not comparable.
constexpr std::string_view kSelectListIsOlder =
    "SELECT address_list_epoc_time < ? FROM data_owned WHERE name = ? AND pubkey = ? LIMIT 1";
constexpr std::string_view kUpdateAddressList =
    "UPDATE data_owned SET address_list = ?, address_list_epoc_time = ? "
    "WHERE id = (SELECT id FROM data_owned WHERE name = ? AND pubkey = ? LIMIT 1)";

// The value as text (as_text), moved out of a text value rather than copied.
std::string take_text(Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return as_text(value);
}

std::optional<LinkData> link_data(const std::vector<Row>& rows) {
  if (rows.empty()) return std::nullopt;
  return LinkData{as_text(rows[0][0]), as_text(rows[0][1])};
}

}  // namespace

std::optional<LinkData> get_link_data_by_name_and_rsapub(const std::string& name,
                                                         const std::string& rsa_pub) {
  auto connection = internal::get_read_connection();
  if (auto shared = link_data(connection->query(kSelectSharedByNameKey, {name, rsa_pub}))) return shared;
  return link_data(connection->query(kSelectOwnedByNameKey, {name, rsa_pub}));
}

std::optional<LinkKeyData> get_link_data_by_name(const std::string& name) {
  return internal::get_link_data_by_name(*internal::get_read_connection(), name);
}

std::optional<std::int64_t> get_link_dataid_by_name(const std::string& name) {
  return int_or_nothing(query_one(internal::kSelectOwnedIdByName, {name}));
}

std::optional<LinkData> get_link_data_by_dataid(std::int64_t dataid) {
  return link_data(execute(kSelectOwnedById, {dataid}));
}

namespace internal {

std::optional<OwnedItem> get_owned_item(Connection& connection, std::int64_t dataid) {
  const auto rows = connection.query(kSelectOwnedById, {dataid}, 1);
  if (rows.empty()) return std::nullopt;
  OwnedItem item{std::nullopt, as_text(rows[0][1])};
  if (!is_null(rows[0][0])) item.name = as_text(rows[0][0]);
  return item;
}

std::optional<LinkKeyData> get_link_data_by_name(Connection& connection, const std::string& name) {
  auto rows = connection.query(kSelectOwnedByName, {name}, 1);
  if (rows.empty()) return std::nullopt;
  // The values are moved out of the row, so the AES key's text exists nowhere else when this returns.
  Row& row = rows[0];
  auto key = take_secret_text(row[2]);
  return LinkKeyData{take_text(row[0]), take_text(row[1]), key ? std::move(*key).release() : std::string(),
                     take_text(row[3])};
}

}  // namespace internal

std::optional<std::int64_t> get_random_local_data_id() { return internal::one_id(kRandomKeyedItem); }

std::optional<std::int64_t> get_wanted_plinkets(std::int64_t dataid) {
  return int_or_nothing(query_one(kSelectWanted, {dataid}));
}

std::optional<std::string> get_originalfilename_from_data(const std::string& name,
                                                          const std::string& rsa_pub_key) {
  const auto value = query_one(kSelectOriginalName, {name, rsa_pub_key});
  if (!value) return std::nullopt;
  return as_text(*value);
}

bool delete_owned_data(const std::string& owned_data_name) {
  auto connection = get_connection();
  internal::make_store_owner_only();  // the item's page, with the others' keys on it, goes into the log
  return internal::run_committed(*connection, kDeleteOwned, {owned_data_name}) > 0;
}

void insert_data_shared(const std::string& name, const std::string& originalfilename,
                        const std::string& pubkey) {
  insert(kInsertShared, {name, originalfilename, pubkey});
}

void try_update_address_list(const std::string& name, const std::string& pub, const std::string& address_list,
                             std::int64_t epoch_time) {
  auto connection = get_connection();
  internal::make_store_owner_only();  // the item's page, with its key, goes into the log
  bool stale = false;
  {
    Connection::Transaction transaction(*connection);
    const auto rows = connection->query(kSelectListIsOlder, {epoch_time, name, pub});
    if (rows.empty()) return;
    stale = as_int(rows[0][0]) != 1;
    if (!stale) {
      connection->run(kUpdateAddressList, {address_list, epoch_time, name, pub});
      transaction.commit();
    }
  }
  // Written once the write lock is released: a standard output that stops draining holds up no other
  // writer of the store.
  internal::say(stale ? "Abort insert, data is stale (too old)" : "Update address list for name: " + name);
}

}  // namespace quorvel
