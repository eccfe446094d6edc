// RSA key generation, private to the library. The two primes are searched for on several threads at
// once, each with OpenSSL's own prime generator; the key is built from the first suitable pair and
// checked by OpenSSL before it is used. The threads are joined before generate() returns.
#pragma once

#include "crypto/openssl_ptr.hpp"

namespace quorvel::keygen {

// A new RSA key of `bits` bits (a multiple of 2, at least 512) with exponent 65537, made by `threads`
// searchers (0: one per core, at least two). Throws std::runtime_error if OpenSSL fails.
ossl::PkeyPtr generate(int bits, unsigned threads = 0);

// Whether p and q may form a key of `bits` bits with exponent e: p != q, each of bits/2 bits with the top
// two bits set, |p - q| > 2^(bits/2 - 100), gcd(e, p - 1) = gcd(e, q - 1) = 1. (Primality is the prime
// generator's work and is checked again in build_key.)
bool suitable_pair(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e = 65537);

// The private key of p and q: n = pq, d = e^-1 mod lcm(p - 1, q - 1) and the CRT values, built with
// EVP_PKEY_fromdata. Nothing when the pair is not suitable or the key fails EVP_PKEY_check or
// EVP_PKEY_pairwise_check.
ossl::PkeyPtr build_key(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e = 65537);

}  // namespace quorvel::keygen
