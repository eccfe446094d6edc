// The identity keypair read from the store and checked (get_rsa_keypair and the internal readers).
#include "store/internal/stored_identity.hpp"

#include "common/internal/status.hpp"
#include "common/output.hpp"
#include "crypto/internal/key_handle.hpp"
#include "crypto/internal/keygen.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"

namespace quorvel {
namespace {

// The keypair of the stored texts when it holds together: the private key decodes and is sound, the
// public key decodes and is the private key's own (the same modulus and exponent). A row whose private
// key is NULL holds no key that decodes.
std::variant<RsaKeypair, internal::IdentityProblem> check_identity(const internal::StoredKeyTexts& texts,
                                                                   bool round_trip) {
  using internal::IdentityProblem;
  const auto& [row, private_text, public_text] = texts;
  if (!row) return IdentityProblem::kMissing;
  auto private_key = private_text ? PrivateKey::from_key_text(private_text->value()) : std::nullopt;
  if (!private_key) return IdentityProblem::kUndecodable;
  if (!internal::sound_key(internal::KeyHandle::of(*private_key), round_trip))
    return IdentityProblem::kCannotSign;
  auto public_key = public_text ? PublicKey::from_key_text(*public_text) : std::nullopt;
  if (!public_key) return IdentityProblem::kPublicUndecodable;
  if (EVP_PKEY_eq(internal::KeyHandle::of(*public_key), internal::KeyHandle::of(*private_key)) != 1)
    return IdentityProblem::kNotItsOwn;
  return RsaKeypair{std::move(*private_key), std::move(*public_key)};
}

}  // namespace

std::optional<internal::StoredIdentity> internal::get_stored_identity(bool noerror) {
  StoredKeyTexts texts = get_stored_key_texts(*get_read_connection());
  auto checked = check_identity(texts, true);
  if (auto* keys = std::get_if<RsaKeypair>(&checked)) {
    return StoredIdentity{std::move(*texts.private_text), std::move(*texts.public_text), std::move(*keys)};
  }
  switch (std::get<IdentityProblem>(checked)) {
    case IdentityProblem::kMissing:
      if (noerror) return std::nullopt;
      internal::fail(status::kNoKeypair, "#Error: RSA Keypair not found in database!");
    case IdentityProblem::kUndecodable:
      internal::fail(status::kBadStoredKey, "#Error: the RSA private key in the database cannot be decoded");
    case IdentityProblem::kCannotSign:
      internal::fail(status::kBadStoredKey,
                     "#Error: the RSA private key in the database does not hold together (it cannot sign)");
    case IdentityProblem::kPublicUndecodable:
      internal::fail(status::kBadStoredKey, "#Error: the RSA public key in the database cannot be decoded");
    case IdentityProblem::kNotItsOwn:
      break;
  }
  internal::fail(status::kBadStoredKey,
                 "#Error: the RSA public key in the database is not the private key's own");
}

std::variant<RsaKeypair, internal::IdentityProblem> internal::load_identity(Connection& connection) {
  return check_identity(get_stored_key_texts(connection), false);
}

std::variant<RsaKeypair, internal::IdentityProblem> internal::check_stored_identity(
    const StoredKeyTexts& texts) {
  return check_identity(texts, false);
}

std::optional<RsaKeypair> get_rsa_keypair(bool noerror) {
  auto identity = internal::get_stored_identity(noerror);
  if (!identity) return std::nullopt;
  return std::move(identity->keys);
}

}  // namespace quorvel
