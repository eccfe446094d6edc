// What peer registration asks of a peer's public key beyond decoding: numbers that can work. Not
// installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::internal {

// Why the RSA public key of this key text (one that PublicKey::from_key_text decodes) cannot work as a
// peer's key, in a few words ("its modulus is even"); nothing when its modulus is positive, odd and 512
// to 16384 bits long and its exponent is odd, at least 3, below the modulus and, with a modulus longer
// than 3072 bits, at most 64 bits long (OpenSSL's public operations refuse a longer one). The numbers are
// read with their signs from the DER itself: OpenSSL hands out a negative number of a decoded key as its
// two's complement. A prime modulus or the square of a prime is not told apart (that takes a primality test).
std::optional<std::string> peer_key_flaw(std::string_view key_text);

}  // namespace quorvel::internal
