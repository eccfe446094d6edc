// RSA key generation, private to the library. The two primes are searched for on several threads at
// once (the calling thread among them). Each searcher draws sieved random candidates, drops those that a
// further small prime divides, and tries each other with one Miller–Rabin round; a candidate that passes
// is confirmed by the rest of its rounds (as many as OpenSSL's own prime generator runs), which every
// searcher takes one at a time before it draws again, so that no thread idles while one confirms. The key
// is built from the two primes and validated (valid_key) before it is used. The threads are joined before
// generate() returns, also when it throws. Every number the search computes with is flagged
// BN_FLG_CONSTTIME, so that the rounds' exponentiations and Montgomery set-ups run in constant time, as
// OpenSSL's own generator runs them. Each searching thread, and generate() on the calling thread, wipes
// the stack below its frame and zeroes the vector registers before it returns: an exited thread's stack
// goes to the next thread glibc starts, and the registers, saved on the stack by the calls of a thread's
// exit, hold words of the numbers last copied.
#pragma once

#include <optional>
#include <stop_token>

#include "crypto/internal/openssl_ptr.hpp"

namespace quorvel::internal {

// A new RSA key of `bits` bits (a multiple of 2, at least 512) with exponent 65537, made by `threads`
// searchers (0: one per core, at least two): the calling thread and up to threads - 1 started threads. A
// thread the system refuses (a process or address-space limit) is done without; the search then runs on
// those that started, at least the calling thread. Throws std::runtime_error if OpenSSL fails on all, or
// once `stop` is requested (each searcher ends the round it is running first).
internal::PkeyPtr generate(int bits, unsigned threads = 0, std::stop_token stop = {});

// Whether the search drops `candidate`, a sieved candidate of a prime of `bits` bits (larger than 17863),
// before its first Miller–Rabin round: a prime among the first 2048 that is not one of the sieve's for
// that size (OpenSSL's count) divides it. Nothing on an OpenSSL failure.
std::optional<bool> divisible_beyond_sieve(const BIGNUM* candidate, int bits);

// How a candidate fares in the search's confirmation: every Miller–Rabin round a prime of its size takes
// (64, or 128 above 2048 bits), each with its own random base, handed out to `threads` searchers (0: one
// per core) as the search hands them out. `prime` is false when a round showed the candidate composite;
// `passed` counts the rounds it passed (all of them for a prime). Nothing for an even candidate or one
// below 5, or when OpenSSL failed on every searcher.
struct Confirmed {
  bool prime;
  int passed;
};
std::optional<Confirmed> confirm(const BIGNUM* candidate, unsigned threads);

// Whether p and q may form a key of `bits` bits with exponent e: p != q, each of bits/2 bits with the top
// two bits set, |p - q| > 2^(bits/2 - 100), gcd(e, p - 1) = gcd(e, q - 1) = 1. (Primality is the prime
// search's work; build_key checks the pair again.)
bool suitable_pair(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e = 65537);

// Whether `key` is a sound RSA private key of `bits` bits with exponent e: n = p * q of exactly `bits`
// bits; p and q as suitable_pair requires; 2^(bits/2) < d < lcm(p - 1, q - 1) with e * d = 1 mod that lcm;
// dP, dQ and qInv consistent with d, p and q; and one random value encrypted and decrypted back through
// the key's private (CRT) path. False for a key that lacks any of these numbers. Primality is not
// re-tested: the prime search has done that, and a composite factor fails the round trip.
bool valid_key(const EVP_PKEY* key, int bits, unsigned long e = 65537);

// Whether `key`, a private key read back rather than made here (by any generator), holds together: a
// modulus of at least 512 bits (a digest needs them), exponent 65537, n = p * q with p, q > 1,
// 0 < d < n with e * d = 1 mod lcm(p - 1, q - 1) (so d taken modulo (p - 1)(q - 1) passes too), dP, dQ
// and qInv as valid_key requires, and the round trip. The generator's own conditions on its primes and on
// d's size are not asked. With `round_trip` false the round trip is left out, for a caller that puts the
// key through its private and public paths itself (a signature that it verifies).
bool sound_key(const EVP_PKEY* key, bool round_trip = true);

// For tests: called on the searching thread with each secret number the prime search hands to OpenSSL, just
// before it does; `use` is "candidate" and "remainder" (the sieve's and the trial division's residues),
// "modulus" (each Montgomery context set up), and "base", "exponent", "modulus" and "power" (each
// Miller–Rabin round's exponentiation). Called from several threads at once; nullptr removes it.
using SecretNumberHook = void (*)(const char* use, const BIGNUM* number);
void set_secret_number_hook(SecretNumberHook hook);

// The eight numbers of an RSA private key, not owned.
struct KeyValues {
  const BIGNUM* n;
  const BIGNUM* e;
  const BIGNUM* d;
  const BIGNUM* p;
  const BIGNUM* q;
  const BIGNUM* dmp1;
  const BIGNUM* dmq1;
  const BIGNUM* iqmp;
};

// A key made of exactly these numbers, unchecked (EVP_PKEY_fromdata); nothing if OpenSSL refuses them.
internal::PkeyPtr key_from_values(const KeyValues& values);

// The key of p and q, unchecked: n = pq, d = e^-1 mod lcm(p - 1, q - 1) and the CRT values, the larger
// factor first. Nothing when d or qInv does not exist.
internal::PkeyPtr key_from_factors(const BIGNUM* p, const BIGNUM* q, unsigned long e = 65537);

// The key of p and q (key_from_factors) when the pair is suitable and the key passes valid_key; else
// nothing.
internal::PkeyPtr build_key(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e = 65537);

}  // namespace quorvel::internal
