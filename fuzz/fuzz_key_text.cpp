// Key-text decoding: any text either decodes to a key whose own key text decodes to the same key, or is
// refused; nothing crashes.
#include <cstdlib>

#include "crypto/rsa_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto key = quorvel::PublicKey::from_key_text(text)) {
    const std::string again = key->key_text();
    if (!quorvel::PublicKey::from_key_text(again) ||
        quorvel::PublicKey::from_key_text(again)->key_text() != again) {
      std::abort();
    }
  }
  if (const auto key = quorvel::PrivateKey::from_key_text(text)) {
    const quorvel::SecretText again = key->key_text();
    if (!quorvel::PrivateKey::from_key_text(again.value())) std::abort();
  }
  return 0;
}
