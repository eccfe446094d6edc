// The benchmarks' keys: one 4096-bit identity keypair, made once per process, and its public key text
// (1,100 characters), from which the fixtures make every stored key text.
#pragma once

#include <string>

#include "crypto/internal/key_handle.hpp"
#include "crypto/internal/keygen.hpp"
#include "crypto/rsa_helper.hpp"

namespace quorvel::bench {

inline const PrivateKey& identity_key() {
  static const PrivateKey key = internal::KeyHandle::make_private(internal::share(internal::generate(4096)));
  return key;
}

inline const std::string& real_key_text() {
  static const std::string text = identity_key().public_key().key_text();
  return text;
}

}  // namespace quorvel::bench
