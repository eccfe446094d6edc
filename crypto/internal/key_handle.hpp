// The OpenSSL key inside PublicKey and PrivateKey, for the library's own crypto and store code and for
// the tests. Not installed.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "crypto/rsa_helper.hpp"

namespace quorvel::internal {

struct KeyHandle {
  static EVP_PKEY* of(const PublicKey& key) { return key.key_.get(); }
  static EVP_PKEY* of(const PrivateKey& key) { return key.key_.get(); }
  // Takes a key that OpenSSL made; the caller has checked that it is RSA.
  static PublicKey make_public(std::shared_ptr<EVP_PKEY> key) { return PublicKey(std::move(key)); }
  static PrivateKey make_private(std::shared_ptr<EVP_PKEY> key) { return PrivateKey(std::move(key)); }
};

}  // namespace quorvel::internal
