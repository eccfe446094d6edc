#include "crypto/encryption.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "crypto/internal/openssl_ptr.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kGeneratedKeySize = 32;

// From OpenSSL's private generator, kept for secrets: an item's key and its counter block are never shown
// to anyone who is not to read the item, unlike what the public one serves.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_priv_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("OpenSSL: RAND_priv_bytes failed");
  return out;
}

// OpenSSL's CTR mode treats the whole block as one big-endian counter and wraps at 2^128 - 1, which is
// exactly this cipher. Fetched once per key size.
const EVP_CIPHER* ctr_cipher(std::size_t key_size) {
  static const internal::CipherPtr aes128(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
  static const internal::CipherPtr aes192(EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr));
  static const internal::CipherPtr aes256(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  switch (key_size) {
    case 16:
      return aes128.get();
    case 24:
      return aes192.get();
    case 32:
      return aes256.get();
    default:
      return nullptr;
  }
}

bool is_aes_key_size(std::size_t size) { return size == 16 || size == 24 || size == 32; }

}  // namespace

bool CipherHelper::is_key_material(const Bytes& aes_key, const Bytes& raw_iv) {
  return is_aes_key_size(aes_key.size()) && raw_iv.size() == kBlockSize;
}

CipherHelper::CipherHelper(const std::optional<Bytes>& aes_key, const std::optional<Bytes>& raw_iv) {
  if (!aes_key || aes_key->empty()) {
    aes_key_ = SecretBytes(random_bytes(kGeneratedKeySize));
    raw_iv_ = random_bytes(kBlockSize);
  } else {
    if (!is_aes_key_size(aes_key->size())) {
      throw std::invalid_argument("CipherHelper: the AES key must be 16, 24 or 32 bytes, not " +
                                  std::to_string(aes_key->size()));
    }
    if (!raw_iv) throw std::invalid_argument("CipherHelper: a key needs its initial counter block");
    if (raw_iv->size() != kBlockSize) {
      throw std::invalid_argument("CipherHelper: the initial counter block must be 16 bytes, not " +
                                  std::to_string(raw_iv->size()));
    }
    aes_key_ = SecretBytes(Bytes(*aes_key));
    raw_iv_ = *raw_iv;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    initial_counter_.high = initial_counter_.high << 8 | raw_iv_[i];
    initial_counter_.low = initial_counter_.low << 8 | raw_iv_[i + 8];
  }
}

CipherHelper::~CipherHelper() = default;

CipherHelper::CipherHelper(const CipherHelper& other)
    : aes_key_(Bytes(other.aes_key_.value())),
      raw_iv_(other.raw_iv_),
      initial_counter_(other.initial_counter_) {}

CipherHelper& CipherHelper::operator=(const CipherHelper& other) {
  if (this != &other) {
    aes_key_ = SecretBytes(Bytes(other.aes_key_.value()));
    raw_iv_ = other.raw_iv_;
    initial_counter_ = other.initial_counter_;
  }
  return *this;
}

Bytes CipherHelper::encrypt(const Bytes& plaintext) const {
  Bytes out(plaintext.size());
  if (plaintext.empty()) return out;
  internal::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), ctr_cipher(aes_key_.size()), aes_key_.value().data(),
                                  raw_iv_.data(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL: AES-CTR initialisation failed");
  }
  // EVP lengths are int: feed very large inputs in pieces; the counter carries across them.
  std::size_t done = 0;
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (done < plaintext.size()) {
    const int piece = static_cast<int>(std::min(kChunk, plaintext.size() - done));
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &length, plaintext.data() + done, piece) != 1) {
      throw std::runtime_error("OpenSSL: AES-CTR failed");
    }
    done += static_cast<std::size_t>(length);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &final_length) != 1) {
    throw std::runtime_error("OpenSSL: AES-CTR failed");
  }
  return out;
}

Bytes CipherHelper::encrypt(std::string_view plaintext) const { return encrypt(to_bytes(plaintext)); }

Bytes CipherHelper::decrypt(const Bytes& encrypted_message) const { return encrypt(encrypted_message); }

}  // namespace quorvel
