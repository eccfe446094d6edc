// CipherHelper: AES in counter mode (NIST SP 800-38A) under a data item's key and initial counter block.
// The whole 16-byte block is one 128-bit big-endian counter, increased by 1 per block; past 2^128 - 1 it
// wraps to 0. Every encrypt or decrypt call starts again from the initial counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "../common/bytes.hpp"
#include "../common/secret.hpp"

namespace quorvel {

class CipherHelper {
 public:
  struct Counter {
    std::uint64_t high;  // upper 64 bits of the 128-bit counter
    std::uint64_t low;
    bool operator==(const Counter&) const = default;
  };

  // Without a key (absent or empty): draws a 32-byte key, then a 16-byte counter block, from OpenSSL's
  // private random generator (the one kept for secrets), ignoring any counter block given. With a key: uses
  // both unchanged. Throws std::invalid_argument for a key of other than 16, 24 or 32 bytes, a key without a
  // counter block, or a counter block of other than 16 bytes.
  explicit CipherHelper(const std::optional<Bytes>& aes_key = std::nullopt,
                        const std::optional<Bytes>& raw_iv = std::nullopt);
  // Whether a given key and counter block are what the constructor takes: a key of 16, 24 or 32 bytes
  // and a block of 16. Check with this rather than catching the constructor's exception.
  static bool is_key_material(const Bytes& aes_key, const Bytes& raw_iv);
  ~CipherHelper();  // wipes the key
  // A copy holds its own copy of the key, wiped as this one; assignment wipes the key it replaces.
  CipherHelper(const CipherHelper& other);
  CipherHelper& operator=(const CipherHelper& other);

  // Ciphertext of the same length as the input; text is taken as its UTF-8 bytes.
  Bytes encrypt(const Bytes& plaintext) const;
  Bytes encrypt(std::string_view plaintext) const;
  // The same operation as encrypt.
  Bytes decrypt(const Bytes& encrypted_message) const;

  const Bytes& aes_key() const { return aes_key_.value(); }
  const Bytes& raw_iv() const { return raw_iv_; }
  // raw_iv read as a big-endian unsigned 128-bit integer.
  Counter initial_counter() const { return initial_counter_; }

 private:
  SecretBytes aes_key_;
  Bytes raw_iv_;
  Counter initial_counter_{};
};

}  // namespace quorvel
