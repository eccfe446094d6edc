// Identity keypair rows.
#include "store/database_query.hpp"

#include "common/internal/output.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kSelectKeypairs = "SELECT privkey, pubkey FROM rsa LIMIT 2";
constexpr std::string_view kInsertKeypair = "INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)";

}  // namespace

std::optional<SecretText> internal::take_secret_text(Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) return SecretText(std::move(*text));
  if (auto* blob = std::get_if<Bytes>(&value)) {
    const SecretBytes bytes(std::move(*blob));
    return SecretText(std::string(bytes.value().begin(), bytes.value().end()));
  }
  if (is_null(value)) return std::nullopt;
  return SecretText(as_text(value));
}

std::pair<std::optional<SecretText>, std::optional<std::string>> get_rsa_hex_keys() {
  internal::StoredKeyTexts texts = internal::get_stored_key_texts(*internal::get_read_connection());
  return {std::move(texts.private_text), std::move(texts.public_text)};
}

internal::StoredKeyTexts internal::get_stored_key_texts(Connection& connection) {
  auto rows = connection.query(kSelectKeypairs);
  // Every row's private key is taken into a holder that wipes it, the second row's too.
  std::vector<std::optional<SecretText>> private_texts;
  for (Row& row : rows) private_texts.push_back(internal::take_secret_text(row[0]));
  if (rows.size() > 1)
    internal::say("Warning! You have multiple RSA keypairs in your datbase! Returning first one...");
  StoredKeyTexts texts;
  if (rows.empty()) return texts;
  texts.row = true;
  texts.private_text = std::move(private_texts.front());
  texts.public_text = text_or_nothing(rows[0][1]);
  return texts;
}

void set_rsa(const PrivateKey& prv, const PublicKey& pub) {
  const std::string public_text = pub.key_text();
  internal::say("Pubkey= " + public_text);
  // The connection is open first: SQLite has the store's log files open (or, in rollback-journal mode,
  // makes its journal with the store's mode), so the files checked are the ones the key goes into.
  auto connection = get_connection();
  internal::make_store_owner_only();
  // The private key text moves into the statement's parameters (no copy: a braced list would copy it)
  // and is wiped there whatever happens; it is bound without a copy.
  Params params;
  params.reserve(2);  // room for both: the second does not move the first, which `wipe` refers to
  params.emplace_back(prv.key_text().release());
  struct WipeParameter {
    Value& value;
    ~WipeParameter() { SecretText(std::move(std::get<std::string>(value))); }
  } wipe{params[0]};
  params.emplace_back(public_text);
  internal::run_committed(*connection, kInsertKeypair, params);
}

}  // namespace quorvel
