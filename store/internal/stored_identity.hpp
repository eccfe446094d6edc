// The identity keypair as the store holds it, for the library's own store and program code: the stored
// key texts with their keypair, checked, and why a stored keypair cannot be used. Not installed.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/secret.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/internal/lookups.hpp"

namespace quorvel::internal {

// The identity keypair with the key texts exactly as the store holds them.
struct StoredIdentity {
  SecretText private_text;
  std::string public_text;
  RsaKeypair keys;
};
// As get_rsa_keypair, with the stored texts. The keypair is checked as load_identity checks it, the
// private key's round trip included; a keypair that fails writes one line and throws Fatal(kBadStoredKey).
std::optional<StoredIdentity> get_stored_identity(bool noerror = false);

// Why there is no identity keypair to use, in the order the checks find it.
enum class IdentityProblem {
  kMissing,            // no row in `rsa`
  kUndecodable,        // the private key text is NULL or does not decode
  kCannotSign,         // the private key does not hold together (internal::sound_key)
  kPublicUndecodable,  // the public key text is NULL or does not decode
  kNotItsOwn,          // the public key is not the private key's own
};

// The identity keypair for an operation that stops, rather than ends the program, without one: the first
// row of `rsa`, read on `connection`, decoded and checked (the private key without its round trip: the
// caller signs and verifies), or the first reason it cannot be used. Writes nothing but
// get_rsa_hex_keys's warning; store failures still throw Fatal.
std::variant<RsaKeypair, IdentityProblem> load_identity(Connection& connection);

// As load_identity, on key texts already read from the store.
std::variant<RsaKeypair, IdentityProblem> check_stored_identity(const StoredKeyTexts& texts);

}  // namespace quorvel::internal
