// The store's schema, shared by creation and the tests that read it back. Not installed.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::internal {

inline constexpr std::array<std::string_view, 7> kCreateTables = {
    "CREATE TABLE node (id INTEGER PRIMARY KEY AUTOINCREMENT, ip CHAR, port CHAR, pubkey CHAR, "
    "connection_tries INTEGER DEFAULT 0, connection_fails INTEGER DEFAULT 0, "
    "last_connection_unixtime INTEGER DEFAULT 0)",
    "CREATE TABLE data_owned (id INTEGER PRIMARY KEY AUTOINCREMENT, name CHAR, originalfilename CHAR, "
    "key CHAR, iv CHAR, pubkey CHAR, data_version INTEGER DEFAULT 1, wanted_plinkets INTEGER DEFAULT 10, "
    "address_list CHAR, address_list_epoc_time INTEGER DEFAULT 0, UNIQUE (name))",
    "CREATE TABLE data_shared (id INTEGER PRIMARY KEY AUTOINCREMENT, name CHAR, originalfilename CHAR, "
    "pubkey CHAR, data_version INTEGER DEFAULT 1, UNIQUE (name, pubkey))",
    "CREATE TABLE plinket (id INTEGER PRIMARY KEY AUTOINCREMENT, nodeid INTEGER, dataid INTEGER, "
    "data_version INTEGER DEFAULT 1, connection_tries INTEGER DEFAULT 0, "
    "connection_fails INTEGER DEFAULT 0, last_connection_unixtime INTEGER DEFAULT 0)",
    "CREATE TABLE address (id INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR, ip CHAR, port CHAR, "
    "dataid INTEGER, digest CHAR, encrypted_address CHAR)",
    "CREATE TABLE folder (folderid INTEGER PRIMARY KEY AUTOINCREMENT, pubkey CHAR)",
    "CREATE TABLE rsa (id INTEGER PRIMARY KEY AUTOINCREMENT, privkey CHAR, pubkey CHAR)",
};

// Lookup indexes. They change no lookup's set of rows; a statement without ORDER BY returns its rows in
// whatever order SQLite's plan walks them, with or without them. Stores made without them work the same,
// only slower at scale. data_shared_id_index is for counting: COUNT(*) walks the table's smallest
// b-tree, and the entries of this one (two small integers) take, with 1,100-character key texts, about
// 1/50 of the pages of the (name, pubkey) index that it would walk otherwise and 1/110 of the table's;
// an insert appends one entry at its end.
inline constexpr std::array<std::string_view, 5> kCreateIndexes = {
    "CREATE INDEX IF NOT EXISTS node_pubkey_index ON node (pubkey)",
    "CREATE INDEX IF NOT EXISTS plinket_dataid_index ON plinket (dataid)",
    "CREATE INDEX IF NOT EXISTS address_dataid_index ON address (dataid)",
    "CREATE INDEX IF NOT EXISTS folder_pubkey_index ON folder (pubkey)",
    "CREATE INDEX IF NOT EXISTS data_shared_id_index ON data_shared (id)",
};

}  // namespace quorvel::internal
