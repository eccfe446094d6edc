// RSA keys built from raw numbers without any check: keys that a store or a key file may hold but no key
// generator makes. The numbers are plain OpenSSL big numbers and the key texts come from a DER writer of
// this file's own, apart from the library whose decoders they meet. No test framework either: the tests
// and the fuzz targets share it.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// Cleared as it is freed: most of a key's numbers are private.
struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Number = std::unique_ptr<BIGNUM, BnFree>;

// A fresh prime of exactly `bits` bits.
Number fresh_prime(int bits);

// Big-endian octets.
using Octets = std::vector<std::uint8_t>;

// The content octets of a DER INTEGER holding `number`: two's complement, as few as hold it (a negative
// number keeps its sign, as the key encoders do not).
Octets integer_content(const BIGNUM* number);

// Key texts (lower-case hex of DER) whose INTEGERs hold exactly these content octets, however odd: a
// SubjectPublicKeyInfo {rsaEncryption with NULL parameters, RSAPublicKey {n, e}}, and a PKCS#1
// RSAPrivateKey {0, then `numbers` in order: n, e, d, p, q, d mod (p - 1), d mod (q - 1), q^-1 mod p}.
std::string public_key_text(const Octets& n, const Octets& e);
std::string private_key_text(const std::vector<Octets>& numbers);

// The eight numbers of an RSA private key, owned, so that a test can change any of them before the key is
// encoded or made.
struct KeyNumbers {
  Number n, e, d, p, q, dmp1, dmq1, iqmp;

  // The key of primes p and q with exponent `e`: n = pq, d = e^-1 mod lcm(p - 1, q - 1) and the CRT
  // values, p first. Nothing when d or q^-1 mod p does not exist (p = q among others).
  static std::optional<KeyNumbers> of_primes(const BIGNUM* p, const BIGNUM* q, unsigned long e = 65537);
  // The numbers `key` holds; nothing unless it holds all eight.
  static std::optional<KeyNumbers> of_key(const EVP_PKEY* key);

  // The key texts of these numbers as they are.
  std::string public_text() const;
  std::string private_text() const;
};

}  // namespace quorvel::testing
