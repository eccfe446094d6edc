// Identity keypair rows and peer registration.
#include "store/database_query.hpp"

#include "common/output.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/statements.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kSelectKeypairs = "SELECT privkey, pubkey FROM rsa LIMIT 2";
constexpr std::string_view kInsertKeypair = "INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)";
constexpr std::string_view kInsertNode = "INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)";

}  // namespace

std::pair<std::optional<SecretText>, std::optional<std::string>> get_rsa_hex_keys() {
  return internal::get_rsa_hex_keys(*internal::get_read_connection());
}

std::pair<std::optional<SecretText>, std::optional<std::string>> internal::get_rsa_hex_keys(
    Connection& connection) {
  auto rows = connection.query(kSelectKeypairs);
  // Every private key read is wiped, the second row's too, and a blob where text belongs as well.
  std::vector<SecretText> private_texts;
  std::vector<SecretBytes> private_blobs;
  for (Row& row : rows) {
    if (auto* text = std::get_if<std::string>(&row[0])) private_texts.emplace_back(std::move(*text));
    if (auto* blob = std::get_if<Bytes>(&row[0])) private_blobs.emplace_back(std::move(*blob));
  }
  if (rows.size() > 1) say("Warning! You have multiple RSA keypairs in your datbase! Returning first one...");
  std::pair<std::optional<SecretText>, std::optional<std::string>> keys;
  if (rows.empty()) return keys;
  const Value& first = rows[0][0];
  if (std::holds_alternative<std::string>(first)) {
    keys.first = std::move(private_texts.front());
  } else if (std::holds_alternative<Bytes>(first)) {
    const Bytes& blob = private_blobs.front().value();  // a blob where text belongs, taken as its bytes
    keys.first = SecretText(std::string(blob.begin(), blob.end()));
  } else if (!is_null(first)) {
    keys.first = SecretText(as_text(first));  // a number where text belongs
  }
  keys.second = text_or_nothing(rows[0][1]);
  return keys;
}

void set_rsa(const PrivateKey& prv, const PublicKey& pub) {
  const std::string public_text = pub.key_text();
  say("Pubkey= " + public_text);
  internal::make_store_owner_only();
  // The private key text moves into the statement's parameters (no copy) and is wiped there whatever
  // happens; it is bound without a copy.
  Params params{prv.key_text().release(), public_text};
  struct WipeParameter {
    Value& value;
    ~WipeParameter() { SecretText(std::move(std::get<std::string>(value))); }
  } wipe{params[0]};
  insert(kInsertKeypair, params);
}

bool node_exists(const std::string& rsa_pub_key) { return get_nodeid(rsa_pub_key) != 0; }

void insert_node(const std::string& ip, const std::string& port, const std::string& rsa_pub_key) {
  // The test and the insert share one write transaction, so two registrations of one key racing each
  // other still insert one row.
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  if (!connection->query(internal::kSelectNodeIdByKey, {rsa_pub_key}).empty()) return;
  const std::size_t tail = rsa_pub_key.size() > 20 ? rsa_pub_key.size() - 20 : 0;
  say("Got new node, insert it: INSERT new node:  " + ip + " " + port + " " + rsa_pub_key.substr(tail));
  connection->run(kInsertNode, {ip, port, rsa_pub_key});
  transaction.commit();
}

}  // namespace quorvel
