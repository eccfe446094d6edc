// The address digest for a caller that already holds the private key's own public half. Not installed.
#pragma once

#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto/rsa_helper.hpp"

namespace quorvel::internal {

// As try_create_address_digest, the digest verified under `own_public`, which the caller has found to be
// `rsa_prv_key`'s own public key (the same modulus and exponent), instead of one derived from the private
// key again.
std::optional<Bytes> try_create_address_digest(const PrivateKey& rsa_prv_key, const PublicKey& own_public,
                                               std::string_view ip, std::string_view port,
                                               std::string_view pub_key);

}  // namespace quorvel::internal
