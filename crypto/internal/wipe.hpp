// Wiping secrets (private key DER and text, AES keys) before their memory is released. Private to the
// library.
#pragma once

#include <openssl/crypto.h>

#include <optional>

namespace quorvel {

template <typename Container>
void wipe(Container& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

template <typename Container>
void wipe(std::optional<Container>& secret) {
  if (secret) wipe(*secret);
}

}  // namespace quorvel
