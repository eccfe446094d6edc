// RSA keys and operations of a node: the identity keypair and its key text (lower-case hex of the key's
// DER: PKCS#1 RSAPrivateKey for a private key, SubjectPublicKeyInfo for a public key), digests and
// address signatures (the raw RSA operation on a SHA-256 hex digest, no padding), RSAES-OAEP with SHA-1,
// and binary DER key files. No OpenSSL header is needed to use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "../common/bytes.hpp"
#include "../common/secret.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept opaque here.

namespace quorvel {

namespace internal {
struct KeyHandle;
}

// An RSA public key. Cheap to copy (the key itself is shared and immutable).
class PublicKey {
 public:
  // Decodes key text (hex digits of either case) of a SubjectPublicKeyInfo RSA key; nothing otherwise.
  static std::optional<PublicKey> from_key_text(std::string_view key_text);
  // Decodes SubjectPublicKeyInfo DER of an RSA key, which must fill `der` exactly; nothing otherwise.
  static std::optional<PublicKey> from_der(const Bytes& der);

  Bytes der() const;
  std::string key_text() const;
  int bits() const;

 private:
  friend struct internal::KeyHandle;
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// An RSA private key. Its DER and key text are secrets: they are handed out in holders that wipe them.
class PrivateKey {
 public:
  // Decodes key text of a PKCS#1 RSAPrivateKey (PKCS#8 is accepted too); nothing otherwise.
  static std::optional<PrivateKey> from_key_text(std::string_view key_text);
  static std::optional<PrivateKey> from_der(const Bytes& der);

  // PKCS#1 RSAPrivateKey DER and its key text.
  SecretBytes der() const;
  SecretText key_text() const;
  PublicKey public_key() const;
  int bits() const;

 private:
  friend struct internal::KeyHandle;
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// A keypair: generate_rsa_keypair makes one; get_rsa_keypair (store/database_query.hpp) reads the store's.
struct RsaKeypair {
  PrivateKey private_key;
  PublicKey public_key;
};

// Writes "Generating RSA Key pair, please wait..." (flushed), then generates a keypair of `keysize` bits
// with exponent 65537 from the system's random source. Throws std::runtime_error if OpenSSL fails.
RsaKeypair generate_rsa_keypair(int keysize);

// The message hash: 64 lower-case hex characters of SHA-256, as ASCII bytes. Text is taken as UTF-8.
Bytes _sha(const Bytes& message);
Bytes _sha(std::string_view message);

// The digest text "0x" + lower-case hex (no leading zeros) of m^d mod n, m the message hash read as a
// big-endian integer. The text form first writes "Warning: create_digest was called with non-bytes
// variable: auto encodes it to bytes". Deterministic. The key must have at least 512 bits, so that m lies
// below its modulus: a smaller one throws std::invalid_argument("A digest needs an RSA key of at least
// 512 bits, not N"). Throws std::runtime_error if OpenSSL fails, which includes its refusal of a key whose
// numbers do not hold together (an even modulus); try_create_address_digest answers nothing instead.
Bytes create_digest(const Bytes& message, const PrivateKey& rsa_prv_key);
Bytes create_digest(std::string_view message, const PrivateKey& rsa_prv_key);

// True when `digest` (hex with optional 0x/0X, digits of either case) belongs to the message under the
// key. False, never an exception, for an empty or non-hex digest or a value not below the modulus.
bool verify_digest(const Bytes& message, const PublicKey& rsa_pub_key, const Bytes& digest);
bool verify_digest(std::string_view message, const PublicKey& rsa_pub_key, const Bytes& digest);

// ip + "_" + port + "_" + pub_key + "_end", as bytes.
Bytes _make_address_string(std::string_view ip, std::string_view port, std::string_view pub_key);

// create_digest of the address string (writes nothing), with its precondition and exceptions.
Bytes create_address_digest(const PrivateKey& rsa_prv_key, std::string_view ip, std::string_view port,
                            std::string_view pub_key);
// The same, or nothing when the key cannot make a digest that verifies under its own public half (a
// modulus under 512 bits or even, values that do not fit together). Writes nothing, never throws.
std::optional<Bytes> try_create_address_digest(const PrivateKey& rsa_prv_key, std::string_view ip,
                                               std::string_view port, std::string_view pub_key);
// verify_digest(bmessage, pub_key, digest); bmessage is the address string the caller built.
bool verify_address_digest(const Bytes& bmessage, const Bytes& digest, const PublicKey& pub_key);

// RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label). pub_encrypt gives nothing when the message is longer than
// k - 42 bytes; prv_decrypt gives nothing when the ciphertext does not decrypt.
std::optional<Bytes> pub_encrypt(const PublicKey& pubkey, const Bytes& message);
std::optional<Bytes> prv_decrypt(const PrivateKey& prvkey, const Bytes& message);

// Writes the key's DER as the whole file (created owner-only for a private key). On an input/output error
// writes "Exception raised at save key file <system error text>" and returns false; so does a file name
// holding a NUL byte ("... NUL byte in the file name"), and nothing is written.
bool save_key(const std::string& filename, const PrivateKey& key);
bool save_key(const std::string& filename, const PublicKey& key);

// Reads a DER key file, private or public as its content says. An input/output error writes "Exception
// raised at load key file <system error text>", and so does a file name holding a NUL byte ("... NUL byte
// in the file name"), which reads nothing; content that is no RSA key writes "Exception raised at load key
// file <name>: not an RSA key in DER form". All return nothing.
std::optional<std::variant<PrivateKey, PublicKey>> load_key(const std::string& filename);

}  // namespace quorvel
