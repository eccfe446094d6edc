// Owned items made whole (the claimed row, its key material and its encrypted file), the item and node
// lists, and the address records read back and verified.
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/hex.hpp"
#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "common/internal/text_rules.hpp"
#include "common/secret.hpp"
#include "crypto/encryption.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/statements.hpp"
#include "store/internal/stored_identity.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kInsertOwnedItem =
    "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey, wanted_plinkets) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectLastId = "SELECT last_insert_rowid()";
constexpr std::string_view kDeleteOwnedById = "DELETE FROM data_owned WHERE id = ?";
constexpr std::string_view kSelectOwnedIds = "SELECT id FROM data_owned ORDER BY id";
constexpr std::string_view kCountNodes = "SELECT COUNT(*) FROM node";
constexpr std::string_view kSelectAddressRecords =
    "SELECT id, ip, port, pubkey, digest, encrypted_address FROM address WHERE dataid = ? ORDER BY id";
constexpr std::string_view kSelectOwnedKeyMaterial = "SELECT key, iv FROM data_owned WHERE id = ?";
// Whether the peer of a key text (its node rows; a NULL key is the text "") holds a plinket of the item.
constexpr std::string_view kSelectItemHolder =
    "SELECT 1 FROM plinket JOIN node ON node.id = plinket.nodeid WHERE plinket.dataid = ? AND "
    "IFNULL(node.pubkey, '') = ? LIMIT 1";

constexpr const char* kLocalFolder = "data/local";
constexpr std::string_view kItemFileSuffix = ".aes";
// The longest name whose file's staged name (kTemporaryNameExtra longer than NAME.aes) is a file name.
constexpr std::size_t kLongestName = NAME_MAX - kItemFileSuffix.size() - internal::kTemporaryNameExtra;

// The name as a line may show it: a NUL is written as \0.
std::string printable(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

// Whether data/local/NAME.aes is one file directly in data/local: no '/', no NUL, not empty and not
// ".." (the only '..' component a name without '/' can have).
bool names_a_local_file(const std::string& name) {
  return !name.empty() && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string_view as_chars(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes the item's file the safe way; the folder is made when missing.
std::error_code write_item_file(const std::filesystem::path& path, const Bytes& encrypted) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return error;
  return internal::replace_file(path, as_chars(encrypted), internal::kReadableMode);
}

// An item's key material taken out of its row into holders that wipe it: the hex text is moved (a value
// that is not text is taken as its text), the decoded bytes are wiped when this dies.
struct ItemKeyMaterial {
  explicit ItemKeyMaterial(Row& row)
      : key_hex(take_text(row[0])),
        iv_hex(take_text(row[1])),
        key(from_hex(key_hex.value())),
        iv(from_hex(iv_hex.value())) {}
  ~ItemKeyMaterial() {
    if (key) secure_wipe(key->data(), key->size());
  }
  ItemKeyMaterial(const ItemKeyMaterial&) = delete;
  ItemKeyMaterial& operator=(const ItemKeyMaterial&) = delete;
  bool usable() const { return key && iv && CipherHelper::is_key_material(*key, *iv); }

  static SecretText take_text(Value& value) {
    if (auto* text = std::get_if<std::string>(&value)) return SecretText(std::move(*text));
    return SecretText(as_text(value));
  }
  SecretText key_hex, iv_hex;
  std::optional<Bytes> key, iv;
};

Bytes digest_bytes(const Value& value) {
  if (const auto* blob = std::get_if<Bytes>(&value)) return *blob;
  return to_bytes(as_text(value));
}

}  // namespace

std::optional<std::int64_t> create_owned_item(const std::string& name, const std::string& original_file_name,
                                              const Bytes& content, std::int64_t wanted_plinkets) {
  if (!names_a_local_file(name)) {
    internal::say("#Error create_owned_item() the name \"" + printable(name) +
                  "\" names no file in data/local (it is empty, holds '/' or NUL, or is \"..\")");
    return std::nullopt;
  }
  if (!internal::are_one_line("create_owned_item()",
                              {{"name", name}, {"original file name", original_file_name}}))
    return std::nullopt;
  if (name.size() > kLongestName) {
    internal::say("#Error create_owned_item() the name is " + std::to_string(name.size()) +
                  " bytes long; the longest is " + std::to_string(kLongestName) +
                  " bytes (the longest file name, " + std::to_string(NAME_MAX) + " bytes, less " +
                  std::to_string(kItemFileSuffix.size() + internal::kTemporaryNameExtra) +
                  " for its staged file \".NAME.aes.tmp\" and 16 hex digits)");
    return std::nullopt;
  }
  if (wanted_plinkets < 0) {
    internal::say("#Error create_owned_item() the wanted number of plinkets is negative: " +
                  std::to_string(wanted_plinkets));
    return std::nullopt;
  }
  // The item is published under the identity's public key text, exactly as the store holds it.
  const std::string own_key = internal::get_stored_identity()->public_text;
  const CipherHelper cipher;

  // Claim the name first: only the process that holds the row writes the file.
  auto connection = get_connection();
  std::int64_t id = 0;
  {
    Connection::Transaction transaction(*connection);
    if (const auto taken = connection->query(internal::kSelectOwnedIdByName, {name}, 1); !taken.empty()) {
      internal::say("#Error create_owned_item() the name \"" + name + "\" is taken by owned data id " +
                    as_text(taken[0][0]));
      return std::nullopt;
    }
    // The key's hex exists only in these parameters and is wiped with them.
    Params params{name,    original_file_name, to_hex(cipher.aes_key()), to_hex(cipher.raw_iv()),
                  own_key, wanted_plinkets};
    struct WipeKey {
      Value& value;
      ~WipeKey() { SecretText(std::move(std::get<std::string>(value))); }
    } wipe{params[2]};
    connection->run(kInsertOwnedItem, params);
    id = as_int(connection->query(kSelectLastId)[0][0]);
    transaction.commit();
  }

  const std::filesystem::path path = std::filesystem::path(kLocalFolder) / (name + ".aes");
  if (const std::error_code error = write_item_file(path, cipher.encrypt(content))) {
    internal::run_committed(*connection, kDeleteOwnedById, {id});
    internal::say("#Error create_owned_item() cannot write " + path.string() + ": " + error.message() +
                  "; the item is not kept");
    return std::nullopt;
  }
  return id;
}

std::vector<std::int64_t> get_owned_item_ids() {
  std::vector<std::int64_t> ids;
  for (const Row& row : query_all(kSelectOwnedIds)) ids.push_back(as_int(row[0]));
  return ids;
}

std::int64_t count_nodes() { return int_or_nothing(query_one(kCountNodes)).value_or(0); }

std::vector<AddressRecord> get_address_records(std::int64_t dataid) {
  std::vector<AddressRecord> records;
  for (const Row& row : query_all(kSelectAddressRecords, {dataid})) {
    records.push_back({as_int(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]),
                       digest_bytes(row[4]), as_text(row[5])});
  }
  return records;
}

bool verify_address_record(std::int64_t dataid, const AddressRecord& record) {
  auto connection = internal::get_read_connection();
  const auto [private_text, public_text] = internal::get_rsa_hex_keys(*connection);
  auto item = connection->query(kSelectOwnedKeyMaterial, {dataid}, 1);
  // The digest signs the peer's address and key but no item: only a peer that holds this item vouches.
  const bool held = !connection->query(kSelectItemHolder, {dataid, record.pubkey}, 1).empty();
  connection = ConnectionHandle();
  if (!private_text) internal::fail(status::kNoKeypair, "#Error: RSA Keypair not found in database!");
  const auto own_public = public_text ? PublicKey::from_key_text(*public_text) : std::nullopt;
  if (!own_public)
    internal::fail(status::kBadStoredKey, "#Error: the RSA public key in the database cannot be decoded");
  if (item.empty() || !held || internal::peer_flaw(record.ip, record.port, record.pubkey)) return false;

  const ItemKeyMaterial material(item[0]);
  const auto ciphertext = from_hex(record.encrypted_address);
  const auto document = make_address_document(record.ip, record.port, record.pubkey);
  if (!material.usable() || !ciphertext || !document) return false;
  if (CipherHelper(material.key, material.iv).decrypt(*ciphertext) != to_bytes(*document)) return false;
  return verify_address_digest(_make_address_string(record.ip, record.port, record.pubkey), record.digest,
                               *own_public);
}

}  // namespace quorvel
