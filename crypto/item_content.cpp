#include "crypto/internal/item_content.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "crypto/internal/openssl_ptr.hpp"

namespace quorvel::internal {
namespace {

using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

constexpr unsigned char kMark[3] = {'Q', 'V', 'C'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kContentKeySize = 32;
constexpr std::string_view kContentLabel = "quorvel item content v1";
// EVP lengths are int: long content goes through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

[[noreturn]] void openssl_failed(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Runs the whole of `in` through an initialised GCM context, in the direction it was set up for, into `out`
// (of the same length).
void gcm_update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size, unsigned char* out) {
  for (std::size_t done = 0; done < size;) {
    const int piece = static_cast<int>(std::min(kChunk, size - done));
    int length = 0;
    if (EVP_CipherUpdate(ctx, out + done, &length, in + done, piece) != 1) openssl_failed("AES-GCM failed");
    done += static_cast<std::size_t>(length);
  }
}

// A GCM context under `key` and the header's nonce, with the header taken as additional data.
CipherCtxPtr gcm_context(bool encrypt, const SecretBytes& key, const unsigned char* header) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) openssl_failed("cannot allocate a cipher context");
  const unsigned char* nonce = header + sizeof kMark + 1;
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.value().data(), nonce, enc, nullptr) != 1)
    openssl_failed("AES-GCM initialisation failed");
  int length = 0;
  if (EVP_CipherUpdate(ctx.get(), nullptr, &length, header, kContentHeaderSize) != 1)
    openssl_failed("AES-GCM failed");
  return ctx;
}

}  // namespace

SecretBytes derive_content_key(const Bytes& item_key) {
  static const KdfPtr hkdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!hkdf) openssl_failed("HKDF is not available");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf.get()));
  if (!ctx) openssl_failed("cannot allocate an HKDF context");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(item_key.data()),
                                        item_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kContentLabel.data()),
                                        kContentLabel.size()),
      OSSL_PARAM_construct_end()};
  SecretBytes key{Bytes(kContentKeySize)};
  if (EVP_KDF_derive(ctx.get(), const_cast<unsigned char*>(key.value().data()), kContentKeySize, params) != 1)
    openssl_failed("HKDF failed");
  return key;
}

Bytes seal_item_content(const Bytes& item_key, const Bytes& content) {
  const SecretBytes key = derive_content_key(item_key);
  Bytes file(kContentOverhead + content.size());
  std::copy(std::begin(kMark), std::end(kMark), file.begin());
  file[sizeof kMark] = kVersion;
  // A nonce is not secret: the public generator.
  if (RAND_bytes(file.data() + sizeof kMark + 1, kNonceSize) != 1) openssl_failed("RAND_bytes failed");
  const CipherCtxPtr ctx = gcm_context(true, key, file.data());
  unsigned char* body = file.data() + kContentHeaderSize;
  gcm_update(ctx.get(), content.data(), content.size(), body);
  int length = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + content.size(), &length) != 1) openssl_failed("AES-GCM failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kContentTagSize, body + content.size()) != 1)
    openssl_failed("AES-GCM cannot give its tag");
  return file;
}

std::optional<Bytes> open_item_content(const Bytes& item_key, const Bytes& file, ContentFault& fault) {
  fault = ContentFault::kNone;
  if (file.size() < kContentOverhead) {
    fault = ContentFault::kTooShort;
    return std::nullopt;
  }
  if (!std::equal(std::begin(kMark), std::end(kMark), file.begin()) ||
      file.size() - kContentOverhead > kLongestContent) {
    fault = ContentFault::kNotContentFormat;
    return std::nullopt;
  }
  if (file[sizeof kMark] != kVersion) {
    fault = ContentFault::kUnknownVersion;
    return std::nullopt;
  }
  const SecretBytes key = derive_content_key(item_key);
  const CipherCtxPtr ctx = gcm_context(false, key, file.data());
  const std::size_t size = file.size() - kContentOverhead;
  const unsigned char* body = file.data() + kContentHeaderSize;
  // Held wiped until the tag verifies: no unverified byte leaves this function.
  SecretBytes plain{Bytes(size)};
  unsigned char* out = const_cast<unsigned char*>(plain.value().data());
  gcm_update(ctx.get(), body, size, out);
  unsigned char tag[kContentTagSize];
  std::copy(body + size, body + size + kContentTagSize, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kContentTagSize, tag) != 1)
    openssl_failed("AES-GCM cannot take a tag");
  int length = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + size, &length) != 1) {
    fault = ContentFault::kCheckFailed;
    return std::nullopt;
  }
  return std::move(plain).release();
}

}  // namespace quorvel::internal
