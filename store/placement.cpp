// Plinket placement: the plinket row, then the address record with the owner's signature over the
// peer's address and the address document encrypted under the item's key.
#include "store/internal/placement.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "common/hex.hpp"
#include "common/internal/output.hpp"
#include "common/internal/text_rules.hpp"
#include "crypto/encryption.hpp"
#include "crypto/internal/address_digest.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/session.hpp"
#include "store/internal/stored_identity.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kInsertPlinket = "INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)";
constexpr std::string_view kInsertAddress =
    "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectEncryptedAddresses =
    "SELECT encrypted_address FROM address WHERE dataid = ?";

// A JSON string literal with every character beyond ASCII as a \u escape; throws on invalid UTF-8.
std::string json_string(const std::string& value) { return nlohmann::json(value).dump(-1, ' ', true); }

// An item's AES key decoded from its hex text, in the form CipherHelper takes it; wiped when it goes.
class DecodedKey {
 public:
  explicit DecodedKey(std::string_view hex) : bytes_(from_hex(hex)) {}
  ~DecodedKey() {
    if (bytes_) SecretBytes wipe(std::move(*bytes_));
  }
  DecodedKey(const DecodedKey&) = delete;
  DecodedKey& operator=(const DecodedKey&) = delete;
  const std::optional<Bytes>& bytes() const { return bytes_; }

 private:
  std::optional<Bytes> bytes_;
};

// The line of a placement that stops for want of a usable identity keypair.
std::string identity_problem_line(internal::IdentityProblem problem) {
  switch (problem) {
    case internal::IdentityProblem::kMissing:
      return "#Error insert_plinket() RSA Keypair not found in database";
    case internal::IdentityProblem::kUndecodable:
      return "#Error insert_plinket() the RSA private key in the database cannot be decoded";
    case internal::IdentityProblem::kCannotSign:
      return "#Error insert_plinket() the RSA private key in the database cannot sign";
    case internal::IdentityProblem::kPublicUndecodable:
      return "#Error insert_plinket() the RSA public key in the database cannot be decoded";
    case internal::IdentityProblem::kNotItsOwn:
      break;
  }
  return "#Error insert_plinket() the RSA public key in the database is not the private key's own";
}

}  // namespace

std::optional<std::string> make_address_document(const std::string& ip, const std::string& port,
                                                 const std::string& rsa_pub) {
  try {
    return "{\"ip\": " + json_string(ip) + ", \"port\": " + json_string(port) +
           ", \"rsa_pub\": " + json_string(rsa_pub) + "}";
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

namespace {

// The address record a placement writes after its plinket row.
struct RecordToWrite {
  std::string pubkey, ip, port;
  Bytes digest;
  std::string document, encrypted;
};

// A placement that stops before its address record: its lines and its status.
struct StopLines {
  std::vector<std::string> lines;
  internal::Placement status;
};

// The lookups, the signature and the encryption of a placement, which write nothing.
std::variant<RecordToWrite, StopLines> prepare_record(Connection& connection, std::int64_t nodeid,
                                                      std::int64_t dataid) {
  using internal::Placement;
  const auto node = internal::get_node_data(connection, nodeid);
  if (!node) return StopLines{{"", "#Error insert_plinket() cannot find nodeid", ""}, Placement::kPeerStop};
  if (const auto flaw = internal::peer_flaw(node->ip, node->port, node->pubkey)) {
    return StopLines{
        {"#Error insert_plinket() nodeid " + std::to_string(nodeid) + " is not usable: " + *flaw},
        Placement::kPeerStop};
  }

  const auto identity = internal::identity_for_placement(connection);
  if (const auto* problem = std::get_if<internal::IdentityProblem>(&identity)) {
    return StopLines{{identity_problem_line(*problem)}, Placement::kOtherStop};
  }
  // The key holds together and the stored public key is its own, so a digest that verifies under its own
  // public half verifies under the node's public key.
  const auto& keys = std::get<RsaKeypair>(identity);
  auto digest = internal::try_create_address_digest(keys.private_key, keys.public_key, node->ip, node->port,
                                                    node->pubkey);
  if (!digest) {
    return StopLines{{identity_problem_line(internal::IdentityProblem::kCannotSign)}, Placement::kOtherStop};
  }

  const auto item = internal::get_owned_item(connection, dataid);
  if (!item)
    return StopLines{{"#get_link_data_by_dataid error, dataid: " + std::to_string(dataid)},
                     Placement::kOtherStop};
  // A NULL name names no item: in particular not the item whose name is "".
  auto key_data = item->name ? internal::get_link_data_by_name(connection, *item->name) : std::nullopt;
  if (!key_data) {
    return StopLines{{"#get_link_data_by_name error, name: " + item->name.value_or("")},
                     Placement::kOtherStop};
  }

  const SecretText key_text(std::move(key_data->key));
  const DecodedKey key(key_text.value());
  const auto iv = from_hex(key_data->iv);
  if (!key.bytes() || !iv || !CipherHelper::is_key_material(*key.bytes(), *iv)) {
    return StopLines{{"#Error insert_plinket() the key or iv of dataid " + std::to_string(dataid) +
                      " is not a valid AES key and counter block in hex"},
                     Placement::kOtherStop};
  }
  const CipherHelper cipher(key.bytes(), iv);

  auto document = make_address_document(node->ip, node->port, node->pubkey);
  if (!document) {
    return StopLines{
        {"#Error insert_plinket() the address of nodeid " + std::to_string(nodeid) + " is not valid UTF-8"},
        Placement::kPeerStop};
  }
  std::string encrypted = to_hex(cipher.encrypt(*document));
  return RecordToWrite{node->pubkey,        node->ip, node->port, std::move(*digest), std::move(*document),
                       std::move(encrypted)};
}

}  // namespace

internal::Placement internal::place_plinket(std::int64_t nodeid, std::int64_t dataid) {
  // One connection for the whole placement: its lookups and its two commits. The plinket row is kept
  // whatever follows. The lookups, the signature and the encryption come first: a placement that stops
  // then commits the row alone, synced, before its lines; one that goes on commits the row without waiting
  // for the disk and then the address record, whose commit syncs the log and with it the row's commit
  // (the log is written in order), so that both are on the disk before it returns.
  auto connection = get_connection();
  std::variant<RecordToWrite, StopLines> prepared;
  try {
    prepared = prepare_record(*connection, nodeid, dataid);
  } catch (...) {
    // A lookup that throws (a store failure, no memory) leaves the row as a placement that stops does; a
    // failure of that commit too has written its line and is not thrown over the first.
    try {
      internal::run_committed(*connection, kInsertPlinket, {nodeid, dataid});
    } catch (...) {
    }
    throw;
  }
  if (const auto* stop = std::get_if<StopLines>(&prepared)) {
    internal::run_committed(*connection, kInsertPlinket, {nodeid, dataid});
    for (const std::string& line : stop->lines) internal::say(line);
    return stop->status;
  }

  const auto& record = std::get<RecordToWrite>(prepared);
  internal::run_committed_unsynced(*connection, kInsertPlinket, {nodeid, dataid});
  try {
    internal::say("address string: " + record.document);
    internal::say("Store the address");
    internal::run_committed(*connection, kInsertAddress,
                            {record.pubkey, record.ip, record.port, dataid, record.digest, record.encrypted});
  } catch (...) {
    internal::sync_log(*connection);  // the row's commit reaches the disk all the same
    throw;
  }
  return Placement::kPlaced;
}

bool insert_plinket(std::int64_t nodeid, std::int64_t dataid) {
  const internal::ItemPlacementLock lock(dataid);
  return internal::place_plinket(nodeid, dataid) == internal::Placement::kPlaced;
}

void add_address(std::int64_t dataid, const std::string& ip, const std::string& port,
                 const std::string& rsa_pub_key, const Bytes& digest, const std::string& encrypted_address) {
  insert(kInsertAddress, {rsa_pub_key, ip, port, dataid, digest, encrypted_address});
}

std::vector<std::string> get_encrypted_addresses(std::int64_t dataid) {
  std::vector<std::string> addresses;
  for (const Row& row : query_all(kSelectEncryptedAddresses, {dataid})) addresses.push_back(as_text(row[0]));
  return addresses;
}

}  // namespace quorvel
