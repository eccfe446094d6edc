// Record lookups on a connection the caller already holds, so that one operation (a placement) runs all
// its statements on one connection. Not installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/secret.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"

namespace quorvel::internal {

// An owned item as stored, keeping what the public lookups fold away: whether its name is NULL.
struct OwnedItem {
  std::optional<std::string> name;  // nothing when the stored name is NULL
  std::string originalfilename;
};

// The owned item with this id, or nothing.
std::optional<OwnedItem> get_owned_item(Connection& connection, std::int64_t dataid);

// As the public lookups of the same names, on `connection`.
std::optional<NodeData> get_node_data(Connection& connection, std::int64_t nodeid);
std::optional<LinkKeyData> get_link_data_by_name(Connection& connection, const std::string& name);

// The key texts of the first `rsa` row, as get_rsa_hex_keys returns them (with its warning when there are
// several rows), and whether there is a row at all: a row whose private key is NULL holds an identity that
// cannot be used, which is not the same as none.
struct StoredKeyTexts {
  bool row = false;
  std::optional<SecretText> private_text;
  std::optional<std::string> public_text;
};
StoredKeyTexts get_stored_key_texts(Connection& connection);

// A secret stored value (a private key's text, an item's AES key) as text, moved out of `value` (nothing
// for NULL): a blob where text belongs is taken as its bytes and a number as its decimal text. Whatever was
// in `value` is left wiped or empty.
std::optional<SecretText> take_secret_text(Value& value);

}  // namespace quorvel::internal
