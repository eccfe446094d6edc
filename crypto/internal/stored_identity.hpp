// The identity keypair as the store holds it: the one part of rsa_helper that reads the store, built and
// used at the store's layer. Not installed.
#pragma once

#include <string>
#include <variant>

#include "common/secret.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"

namespace quorvel::internal {

// The identity keypair with the key texts exactly as the store holds them.
struct StoredIdentity {
  SecretText private_text;
  std::string public_text;
  RsaKeypair keys;
};
// As get_rsa_keypair, with the stored texts.
std::optional<StoredIdentity> get_stored_identity(bool noerror = false);

// Why there is no identity private key to use.
enum class IdentityProblem { kMissing, kUndecodable };

// The identity's private key for an operation that stops, rather than ends the program, without one:
// the decoded first row of `rsa`, read on `connection`, or the reason there is none. Writes nothing but
// get_rsa_hex_keys's warning; store failures still throw Fatal.
std::variant<PrivateKey, IdentityProblem> load_identity_private_key(Connection& connection);

}  // namespace quorvel::internal
