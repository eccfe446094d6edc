// The identity keypair read from the store. This file alone in crypto/ depends on the store; it is
// built with the store's layer.
#include "crypto/internal/stored_identity.hpp"

#include "common/output.hpp"
#include "common/status.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_query.hpp"
#include "store/internal/lookups.hpp"

namespace quorvel {

std::optional<internal::StoredIdentity> internal::get_stored_identity(bool noerror) {
  auto [private_text, public_text] = quorvel::get_rsa_hex_keys();
  if (!private_text) {
    if (noerror) return std::nullopt;
    fail(status::kNoKeypair, "#Error: RSA Keypair not found in database!");
  }
  auto private_key = PrivateKey::from_key_text(private_text->value());
  if (!private_key)
    fail(status::kBadStoredKey, "#Error: the RSA private key in the database cannot be decoded");
  auto public_key = public_text ? PublicKey::from_key_text(*public_text) : std::nullopt;
  if (!public_key)
    fail(status::kBadStoredKey, "#Error: the RSA public key in the database cannot be decoded");
  return StoredIdentity{std::move(*private_text), std::move(*public_text),
                        RsaKeypair{std::move(*private_key), std::move(*public_key)}};
}

std::variant<PrivateKey, internal::IdentityProblem> internal::load_identity_private_key(
    Connection& connection) {
  const auto private_text = get_rsa_hex_keys(connection).first;
  if (!private_text) return IdentityProblem::kMissing;
  auto private_key = PrivateKey::from_key_text(private_text->value());
  if (!private_key) return IdentityProblem::kUndecodable;
  return std::move(*private_key);
}

std::optional<RsaKeypair> get_rsa_keypair(bool noerror) {
  auto identity = internal::get_stored_identity(noerror);
  if (!identity) return std::nullopt;
  return std::move(identity->keys);
}

}  // namespace quorvel
