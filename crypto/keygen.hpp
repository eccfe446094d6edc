// RSA key generation, private to the library.
#pragma once

#include "crypto/openssl_ptr.hpp"

namespace quorvel::keygen {

// A new RSA key of `bits` bits with exponent 65537. Throws std::runtime_error if OpenSSL fails.
ossl::PkeyPtr generate(int bits);

}  // namespace quorvel::keygen
