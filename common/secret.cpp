#include "common/secret.hpp"

#include <openssl/crypto.h>

namespace quorvel {

void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace quorvel
