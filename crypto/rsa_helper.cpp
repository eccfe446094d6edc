#include "crypto/rsa_helper.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "common/hex.hpp"
#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/status.hpp"
#include "crypto/internal/address_digest.hpp"
#include "crypto/internal/key_handle.hpp"
#include "crypto/internal/keypair_ahead.hpp"
#include "crypto/internal/keygen.hpp"
#include "crypto/internal/openssl_ptr.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kOaepOverhead = 2 * 20 + 2;  // 2 * SHA-1 length + 2

[[noreturn]] void openssl_failure(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

bool is_rsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1; }

std::size_t key_size(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

// The message hash is 64 bytes; a modulus of 512 bits or more is larger than any such value.
constexpr std::size_t kMinDigestKeyBytes = 64;
// The smallest modulus that makes a digest: the hash's first byte, a hex digit, is below 0x80, so the
// hash lies below 2^511 and below every modulus of 512 bits or more.
constexpr int kMinDigestKeyBits = 512;

// The message hash as a big-endian integer, left-padded with zeros to the modulus length.
Bytes padded_hash(const Bytes& message, std::size_t k) {
  const Bytes h = _sha(message);
  if (h.size() > k) throw std::runtime_error("RSA key too small for a digest");
  Bytes m(k, 0);
  std::memcpy(m.data() + (k - h.size()), h.data(), h.size());
  return m;
}

// Parses a digest text into the modulus-length big-endian integer; nothing when it is not a hex number
// that fits in k bytes.
std::optional<Bytes> parse_digest(const Bytes& digest, std::size_t k) {
  std::string_view text(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  const std::size_t first = text.find_first_not_of('0');
  std::string digits(first == std::string_view::npos ? "" : text.substr(first));
  if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  if (digits.size() / 2 > k) return std::nullopt;
  auto value = from_hex(digits);
  if (!value) return std::nullopt;
  Bytes out(k, 0);
  std::copy(value->begin(), value->end(), out.end() - static_cast<std::ptrdiff_t>(value->size()));
  return out;
}

internal::PkeyCtxPtr context_for(EVP_PKEY* key) {
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) openssl_failure("EVP_PKEY_CTX_new_from_pkey");
  return ctx;
}

bool set_oaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
}

SecretBytes encode(EVP_PKEY* key, int selection, const char* structure) {
  internal::EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) openssl_failure("DER encoding");
  SecretBytes out(Bytes(data, data + length));
  OPENSSL_clear_free(data, length);
  return out;
}

bool save_der(const std::string& filename, const Bytes& bytes, mode_t mode) {
  const std::error_code error = internal::replace_file(
      filename, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
  if (error) {
    internal::say(LineKind::kError, "Exception raised at save key file " + error.message());
    return false;
  }
  return true;
}

// Key text to a key of either kind: the DER is held as a secret (it is one for a private key), and text
// that decodes to nothing is no key.
template <typename Key>
std::optional<Key> decode_key_text(std::string_view key_text) {
  auto decoded = from_hex(key_text);
  if (!decoded) return std::nullopt;
  const SecretBytes der(std::move(*decoded));
  if (der.empty()) return std::nullopt;
  return Key::from_der(der.value());
}

}  // namespace

std::optional<PublicKey> PublicKey::from_der(const Bytes& der) {
  const unsigned char* p = der.data();
  internal::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!is_rsa(key.get()) || p != der.data() + der.size()) return std::nullopt;
  return internal::KeyHandle::make_public(internal::share(std::move(key)));
}

std::optional<PublicKey> PublicKey::from_key_text(std::string_view key_text) {
  return decode_key_text<PublicKey>(key_text);
}

Bytes PublicKey::der() const {
  return encode(key_.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo").release();
}

std::string PublicKey::key_text() const { return to_hex(der()); }

int PublicKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

std::optional<PrivateKey> PrivateKey::from_der(const Bytes& der) {
  // The form this system writes, PKCS#1, is decoded with its type and structure named, which spares
  // OpenSSL trying every decoder it has; other forms (PKCS#8) go the general way.
  EVP_PKEY* raw = nullptr;
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  internal::DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1;
  internal::PkeyPtr key(raw);
  if (!decoded || left != 0) {
    key.reset();
    p = der.data();
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    left = key ? der.size() - static_cast<std::size_t>(p - der.data()) : 1;
  }
  ERR_clear_error();
  if (!is_rsa(key.get()) || left != 0) return std::nullopt;
  return internal::KeyHandle::make_private(internal::share(std::move(key)));
}

std::optional<PrivateKey> PrivateKey::from_key_text(std::string_view key_text) {
  return decode_key_text<PrivateKey>(key_text);
}

SecretBytes PrivateKey::der() const {
  return encode(key_.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific");
}

SecretText PrivateKey::key_text() const { return SecretText(to_hex(der().value())); }

PublicKey PrivateKey::public_key() const {
  const SecretBytes der = encode(key_.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  auto key = PublicKey::from_der(der.value());
  if (!key) openssl_failure("public key extraction");
  return *key;
}

int PrivateKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

namespace {

RsaKeypair keypair_of(internal::PkeyPtr key) {
  PrivateKey private_key = internal::KeyHandle::make_private(internal::share(std::move(key)));
  PublicKey public_key = private_key.public_key();
  return {std::move(private_key), std::move(public_key)};
}

void say_generating() {
  internal::say("Generating RSA Key pair, please wait...");
  internal::flush_output();
}

}  // namespace

RsaKeypair generate_rsa_keypair(int keysize) {
  say_generating();
  return keypair_of(internal::generate(keysize));
}

internal::KeypairAhead::KeypairAhead(int bits)
    : thread_([this, bits](std::stop_token stop) {
        try {
          promise_.set_value(internal::generate(bits, 0, std::move(stop)));
        } catch (...) {
          promise_.set_exception(std::current_exception());
        }
      }) {}

std::unique_ptr<internal::KeypairAhead> internal::KeypairAhead::start(int bits) {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return nullptr;
  try {
    return std::unique_ptr<KeypairAhead>(new KeypairAhead(bits));
  } catch (const std::exception&) {  // std::system_error (no thread) or std::bad_alloc
    return nullptr;
  }
}

RsaKeypair internal::KeypairAhead::take() {
  say_generating();
  return keypair_of(key_.get());
}

Bytes _sha(const Bytes& message) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), hash, &length, EVP_sha256(), nullptr) != 1) {
    openssl_failure("SHA-256");
  }
  const std::string hex = to_hex(Bytes(hash, hash + length));
  return Bytes(hex.begin(), hex.end());
}

Bytes _sha(std::string_view message) { return _sha(to_bytes(message)); }

namespace {

// The digest text of m^d mod n, or nothing when the key is under kMinDigestKeyBits or OpenSSL refuses it
// (an even modulus, for one).
std::optional<Bytes> raw_digest(const Bytes& message, EVP_PKEY* key) {
  if (EVP_PKEY_get_bits(key) < kMinDigestKeyBits) return std::nullopt;
  const std::size_t k = key_size(key);
  const Bytes m = padded_hash(message, k);
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Bytes s(k);
  std::size_t length = s.size();
  // Padding "none" makes this the raw (blinded) private-key operation m^d mod n.
  const bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_sign(ctx.get(), s.data(), &length, m.data(), m.size()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  s.resize(length);
  std::string hex = to_hex(s);
  const std::size_t first = hex.find_first_not_of('0');
  hex.erase(0, first == std::string::npos ? hex.size() - 1 : first);
  hex.insert(0, "0x");
  return Bytes(hex.begin(), hex.end());
}

}  // namespace

Bytes create_digest(const Bytes& message, const PrivateKey& rsa_prv_key) {
  if (const int bits = rsa_prv_key.bits(); bits < kMinDigestKeyBits) {
    throw std::invalid_argument("A digest needs an RSA key of at least " + std::to_string(kMinDigestKeyBits) +
                                " bits, not " + std::to_string(bits));
  }
  auto digest = raw_digest(message, internal::KeyHandle::of(rsa_prv_key));
  if (!digest) openssl_failure("raw RSA private operation");
  return std::move(*digest);
}

std::optional<Bytes> try_create_address_digest(const PrivateKey& rsa_prv_key, std::string_view ip,
                                               std::string_view port, std::string_view pub_key) {
  return internal::try_create_address_digest(rsa_prv_key, rsa_prv_key.public_key(), ip, port, pub_key);
}

std::optional<Bytes> internal::try_create_address_digest(const PrivateKey& rsa_prv_key,
                                                         const PublicKey& own_public, std::string_view ip,
                                                         std::string_view port, std::string_view pub_key) {
  const Bytes message = _make_address_string(ip, port, pub_key);
  auto digest = raw_digest(message, internal::KeyHandle::of(rsa_prv_key));
  // A key whose values do not fit together signs without complaint; its digest would not verify.
  if (!digest || !verify_digest(message, own_public, *digest)) return std::nullopt;
  return digest;
}

Bytes create_digest(std::string_view message, const PrivateKey& rsa_prv_key) {
  internal::say("Warning: create_digest was called with non-bytes variable: auto encodes it to bytes");
  return create_digest(to_bytes(message), rsa_prv_key);
}

bool verify_digest(const Bytes& message, const PublicKey& rsa_pub_key, const Bytes& digest) {
  EVP_PKEY* key = internal::KeyHandle::of(rsa_pub_key);
  const std::size_t k = key_size(key);
  const auto s = parse_digest(digest, k);
  if (!s || k < kMinDigestKeyBytes) return false;
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Bytes recovered(k);
  std::size_t length = recovered.size();
  // Recovery with padding "none" is s^e mod n; OpenSSL refuses s >= n.
  const bool ok = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, s->data(), s->size()) == 1;
  ERR_clear_error();
  if (!ok) return false;
  recovered.resize(length);
  return recovered == padded_hash(message, k);
}

bool verify_digest(std::string_view message, const PublicKey& rsa_pub_key, const Bytes& digest) {
  return verify_digest(to_bytes(message), rsa_pub_key, digest);
}

Bytes _make_address_string(std::string_view ip, std::string_view port, std::string_view pub_key) {
  std::string s;
  s.reserve(ip.size() + port.size() + pub_key.size() + 6);
  s.append(ip).append("_").append(port).append("_").append(pub_key).append("_end");
  return Bytes(s.begin(), s.end());
}

Bytes create_address_digest(const PrivateKey& rsa_prv_key, std::string_view ip, std::string_view port,
                            std::string_view pub_key) {
  return create_digest(_make_address_string(ip, port, pub_key), rsa_prv_key);
}

bool verify_address_digest(const Bytes& bmessage, const Bytes& digest, const PublicKey& pub_key) {
  return verify_digest(bmessage, pub_key, digest);
}

std::optional<Bytes> pub_encrypt(const PublicKey& pubkey, const Bytes& message) {
  EVP_PKEY* key = internal::KeyHandle::of(pubkey);
  const std::size_t k = key_size(key);
  if (k < kOaepOverhead || message.size() > k - kOaepOverhead) return std::nullopt;
  auto ctx = context_for(key);
  Bytes out(k);
  std::size_t length = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx.get()) == 1 && set_oaep(ctx.get()) &&
                  EVP_PKEY_encrypt(ctx.get(), out.data(), &length, message.data(), message.size()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  out.resize(length);
  return out;
}

std::optional<Bytes> prv_decrypt(const PrivateKey& prvkey, const Bytes& message) {
  EVP_PKEY* key = internal::KeyHandle::of(prvkey);
  auto ctx = context_for(key);
  Bytes out(key_size(key));
  std::size_t length = out.size();
  const bool ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 && set_oaep(ctx.get()) &&
                  EVP_PKEY_decrypt(ctx.get(), out.data(), &length, message.data(), message.size()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  out.resize(length);
  return out;
}

bool save_key(const std::string& filename, const PrivateKey& key) {
  return save_der(filename, key.der().value(), internal::kOwnerOnlyMode);
}

bool save_key(const std::string& filename, const PublicKey& key) {
  return save_der(filename, key.der(), internal::kReadableMode);
}

std::optional<std::variant<PrivateKey, PublicKey>> load_key(const std::string& filename) {
  SecretText content;
  if (const std::error_code error = internal::read_file(filename, internal::kMaxKeyFileSize, content)) {
    internal::say(LineKind::kError, "Exception raised at load key file " + error.message());
    return std::nullopt;
  }
  const SecretBytes der(to_bytes(content.value()));
  content.clear();
  std::optional<std::variant<PrivateKey, PublicKey>> result;
  if (auto private_key = PrivateKey::from_der(der.value())) {
    result = std::move(*private_key);
  } else if (auto public_key = PublicKey::from_der(der.value())) {
    result = std::move(*public_key);
  } else {
    internal::say(LineKind::kError,
                  "Exception raised at load key file " + filename + ": not an RSA key in DER form");
  }
  return result;
}

}  // namespace quorvel
