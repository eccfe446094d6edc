// Owned items made whole (the claimed row, its key material and its encrypted file), the item and node
// lists, and the address records read back and verified.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>

#include "common/hex.hpp"
#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "common/internal/text_rules.hpp"
#include "common/secret.hpp"
#include "crypto/encryption.hpp"
#include "crypto/internal/item_content.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/owned_items.hpp"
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
constexpr std::string_view kSelectOwnedKeyMaterialByName = "SELECT key, iv FROM data_owned WHERE name = ?";
constexpr std::string_view kSelectOwnedFile = "SELECT key, iv, name FROM data_owned WHERE id = ?";
// Whether the peer of a key text (its node rows) holds a plinket of the item. The key is compared as a
// placement reads it into the record: a NULL key as "", a blob as its bytes, a number as its text.
constexpr std::string_view kSelectItemHolder =
    "SELECT 1 FROM plinket JOIN node ON node.id = plinket.nodeid WHERE plinket.dataid = ? AND "
    "CAST(IFNULL(node.pubkey, '') AS TEXT) = ? LIMIT 1";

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

void (*step_hook)(const char* step) = nullptr;
void step(const char* name) {
  if (step_hook) step_hook(name);
}

std::string hex_digits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rng()));
  return digits;
}

// The staged name of NAME.aes: ".NAME.aes.tmp" and 16 hex digits, as the file helpers stage their files.
std::filesystem::path staged_path(const std::string& name) {
  return std::filesystem::path(kLocalFolder) /
         ("." + name + std::string(kItemFileSuffix) + ".tmp" + hex_digits());
}

// The item name whose staged file `entry` is, or nothing for any other name.
std::optional<std::string> staged_item_name(std::string_view entry) {
  if (entry.size() <= internal::kTemporaryNameExtra + kItemFileSuffix.size() || entry[0] != '.')
    return std::nullopt;
  const std::string_view file = entry.substr(1, entry.size() - internal::kTemporaryNameExtra);
  if (!file.ends_with(kItemFileSuffix) || !internal::is_temporary_name(entry, file)) return std::nullopt;
  return std::string(file.substr(0, file.size() - kItemFileSuffix.size()));
}

// A staged file, removed when this dies unless it was kept (once its item is committed it is the next
// call's or setup's to finish).
struct StagedFile {
  std::filesystem::path path;
  bool kept = false;
  ~StagedFile() {
    if (!kept) ::unlink(path.c_str());
  }
};

bool is_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// The content a content file holds under an item's key material, or nothing with `fault`.
std::optional<Bytes> open_file_of(const ItemKeyMaterial& material, const Bytes& file,
                                  internal::ContentFault& fault) {
  if (!material.usable()) {
    fault = internal::ContentFault::kCheckFailed;
    return std::nullopt;
  }
  return internal::open_item_content(*material.key, file, fault);
}

// The staged files in data/local, as (entry, item name); none when it is missing.
std::vector<std::pair<std::string, std::string>> staged_files() {
  std::vector<std::pair<std::string, std::string>> staged;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kLocalFolder), ::closedir);
  if (!dir) return staged;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto name = staged_item_name(entry->d_name)) staged.emplace_back(entry->d_name, std::move(*name));
  }
  return staged;
}

// finish_interrupted_items on a connection that holds the write lock: no create_owned_item is then
// between its claim and its commit, so a staged file is either a committed item's, to be moved into
// place, or one whose claim never committed.
void finish_staged_files(Connection& connection) {
  bool moved = false;
  for (const auto& [entry, name] : staged_files()) {
    const std::filesystem::path path = std::filesystem::path(kLocalFolder) / entry;
    if (!is_plain_file(path) || internal::is_store_file(path)) continue;  // a hard link is never read
    auto row = connection.query(kSelectOwnedKeyMaterialByName, {name}, 1);
    // Out of the row at once, so that every way on wipes it.
    std::optional<ItemKeyMaterial> material;
    if (!row.empty()) material.emplace(row[0]);
    std::string text;
    // A file that cannot be read now stays for a later call: it may be a committed item's.
    if (material && internal::read_file(path, std::numeric_limits<std::size_t>::max(), text)) continue;
    internal::ContentFault fault{};
    if (material && open_file_of(*material, to_bytes(text), fault)) {
      moved |= !internal::move_into_place(path, std::filesystem::path(kLocalFolder) / (name + ".aes"), false);
    } else {
      ::unlink(path.c_str());
    }
  }
  if (moved) internal::sync_folder(kLocalFolder);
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
  if (content.size() > internal::kLongestContent) {
    internal::say("#Error create_owned_item() the content is " + std::to_string(content.size()) +
                  " bytes long; the longest an item's file can seal is " +
                  std::to_string(internal::kLongestContent) + " bytes");
    return std::nullopt;
  }
  // The item is published under the identity's public key text, exactly as the store holds it.
  const std::string own_key = internal::get_stored_identity()->public_text;
  const CipherHelper cipher;
  const Bytes file = internal::seal_item_content(cipher.aes_key(), content);
  const std::filesystem::path path = std::filesystem::path(kLocalFolder) / (name + ".aes");
  StagedFile staged{staged_path(name)};
  std::error_code error;
  std::filesystem::create_directories(kLocalFolder, error);

  // Claim the name, then stage the file, both under the write lock, and commit them together: only the
  // process that holds the row writes the file, and whatever a kill leaves, the next call (or setup)
  // finds under the same lock: a staged file of a committed item, which it moves into place, or one of
  // a claim that never committed, which it removes. Lines are written once the lock is given up.
  // Staged files are looked for before the lock is taken (a listing of data/local), and finished under it.
  const bool leftovers = !staged_files().empty();
  auto connection = get_connection();
  internal::make_store_owner_only();  // before the item's key goes into the store's files
  std::int64_t id = 0;
  std::optional<std::string> taken_by;
  if (!error) {
    Connection::Transaction transaction(*connection);
    if (leftovers) finish_staged_files(*connection);
    if (const auto taken = connection->query(internal::kSelectOwnedIdByName, {name}, 1); !taken.empty()) {
      taken_by = as_text(taken[0][0]);
    } else {
      // The key's hex exists only in these parameters and is wiped with them. It is moved in after the
      // braced list: the vector copies a list's values, and the list's own copy would be freed unwiped.
      Params params{name, original_file_name, Value{}, to_hex(cipher.raw_iv()), own_key, wanted_plinkets};
      params[2] = to_hex(cipher.aes_key());
      struct WipeKey {
        Value& value;
        ~WipeKey() { SecretText(std::move(std::get<std::string>(value))); }
      } wipe{params[2]};
      connection->run(kInsertOwnedItem, params);
      id = as_int(connection->query(kSelectLastId)[0][0]);
      step("claimed");
      error = internal::write_staged_file(staged.path, as_chars(file), internal::kReadableMode);
      if (!error) {
        step("staged");
        transaction.commit();
        staged.kept = true;
      }
    }
  }
  if (taken_by) {
    internal::say("#Error create_owned_item() the name \"" + name + "\" is taken by owned data id " +
                  *taken_by);
    return std::nullopt;
  }
  if (error) {
    internal::say("#Error create_owned_item() cannot write " + path.string() + ": " + error.message() +
                  "; the item is not kept");
    return std::nullopt;
  }
  step("committed");
  // A staged file already gone was moved into place by another call that found it.
  if (const std::error_code moved = internal::move_into_place(staged.path, path);
      moved && moved != std::errc::no_such_file_or_directory) {
    internal::run_committed(*connection, kDeleteOwnedById, {id});
    staged.kept = false;
    internal::say("#Error create_owned_item() cannot write " + path.string() + ": " + moved.message() +
                  "; the item is not kept");
    return std::nullopt;
  }
  step("placed");
  return id;
}

std::optional<Bytes> read_owned_item(std::int64_t dataid) {
  auto connection = internal::get_read_connection();
  auto row = connection->query(kSelectOwnedFile, {dataid}, 1);
  connection = ConnectionHandle();
  if (row.empty()) {
    internal::say("#Error read_owned_item() no owned data id " + std::to_string(dataid));
    return std::nullopt;
  }
  // The key is taken out of the row before anything can refuse the item: every way on wipes it.
  const ItemKeyMaterial material(row[0]);
  const std::string name = as_text(row[0][2]);
  if (!names_a_local_file(name)) {
    internal::say("#Error read_owned_item() the name \"" + printable(name) + "\" of owned data id " +
                  std::to_string(dataid) + " names no file in data/local");
    return std::nullopt;
  }
  const std::filesystem::path path = std::filesystem::path(kLocalFolder) / (name + ".aes");
  if (internal::is_store_file(path)) {
    internal::say("#Error read_owned_item() " + path.string() +
                  " is a file of the store, not an item's file; nothing is read");
    return std::nullopt;
  }
  std::string text;
  if (const std::error_code error =
          internal::read_file(path, std::numeric_limits<std::size_t>::max(), text)) {
    internal::say("#Error read_owned_item() cannot read " + path.string() + ": " + error.message());
    return std::nullopt;
  }
  internal::ContentFault fault{};
  auto content = open_file_of(material, to_bytes(text), fault);
  if (!content) {
    const char* why = fault == internal::ContentFault::kTooShort           ? "it is too short"
                      : fault == internal::ContentFault::kNotContentFormat ? "it is not in the content format"
                      : fault == internal::ContentFault::kUnknownVersion
                          ? "its format version is unknown"
                          : "it does not verify under the item's key";
    internal::say("#Error read_owned_item() " + path.string() + " fails its check (" + why +
                  "); nothing is read");
  }
  return content;
}

void internal::finish_interrupted_items() {
  if (staged_files().empty()) return;  // the common case takes no lock
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  finish_staged_files(*connection);
  transaction.commit();
}

void internal::set_owned_item_step_hook(void (*hook)(const char* step)) { step_hook = hook; }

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

namespace {

// What checking an item's address records needs, read on one connection: the identity's public key
// (Fatal(-7)/(-8) when there is none or it does not decode) and the item's key material (none for an
// unknown item).
struct RecordCheck {
  explicit RecordCheck(Connection& connection, std::int64_t dataid) {
    const auto [row, private_text, public_text] = internal::get_stored_key_texts(connection);
    auto rows = connection.query(kSelectOwnedKeyMaterial, {dataid}, 1);
    if (!rows.empty()) item.emplace(rows[0]);
    if (!row) internal::fail(status::kNoKeypair, "#Error: RSA Keypair not found in database!");
    if (!private_text)
      internal::fail(status::kBadStoredKey, "#Error: the RSA private key in the database cannot be decoded");
    own_public = public_text ? PublicKey::from_key_text(*public_text) : std::nullopt;
    if (!own_public)
      internal::fail(status::kBadStoredKey, "#Error: the RSA public key in the database cannot be decoded");
  }

  // Whether a record of a peer for which `held` says it holds the item verifies: its document decrypts
  // under the item's key and its digest under the identity's key.
  bool verifies(const AddressRecord& record, bool held) const {
    if (!item || !held) return false;
    const auto ciphertext = from_hex(record.encrypted_address);
    const auto document = make_address_document(record.ip, record.port, record.pubkey);
    if (!item->usable() || !ciphertext || !document) return false;
    if (CipherHelper(item->key, item->iv).decrypt(*ciphertext) != to_bytes(*document)) return false;
    return verify_address_digest(_make_address_string(record.ip, record.port, record.pubkey), record.digest,
                                 *own_public);
  }

  std::optional<ItemKeyMaterial> item;
  std::optional<PublicKey> own_public;
};

// Whether the record's peer holds a plinket of the item. A record of an address or key text that no
// peer can have is looked up nowhere: its key text, however long, is never bound into a statement.
bool record_held(Connection& connection, std::int64_t dataid, const AddressRecord& record) {
  return !internal::peer_flaw(record.ip, record.port, record.pubkey) &&
         !connection.query(kSelectItemHolder, {dataid, record.pubkey}, 1).empty();
}

}  // namespace

bool verify_address_record(std::int64_t dataid, const AddressRecord& record) {
  auto connection = internal::get_read_connection();
  const RecordCheck check(*connection, dataid);
  // The digest signs the peer's address and key but no item: only a peer that holds this item vouches.
  const bool held = record_held(*connection, dataid, record);
  connection = ConnectionHandle();
  return check.verifies(record, held);
}

std::vector<std::int64_t> internal::unverified_address_records(std::int64_t dataid) {
  std::vector<std::int64_t> unverified;
  const auto records = get_address_records(dataid);
  if (records.empty()) return unverified;
  auto connection = internal::get_read_connection();
  const RecordCheck check(*connection, dataid);
  std::vector<bool> held;
  for (const AddressRecord& record : records) held.push_back(record_held(*connection, dataid, record));
  connection = ConnectionHandle();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!check.verifies(records[i], held[i])) unverified.push_back(records[i].id);
  }
  return unverified;
}

}  // namespace quorvel
