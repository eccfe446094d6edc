#include "crypto/keygen.hpp"

#include <openssl/rsa.h>

#include <stdexcept>

namespace quorvel::keygen {

ossl::PkeyPtr generate(int bits) {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  return ossl::PkeyPtr(key);
}

}  // namespace quorvel::keygen
