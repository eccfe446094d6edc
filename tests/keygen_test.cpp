#include "crypto/keygen.hpp"

#include <openssl/core_names.h>

#include "support.hpp"

namespace quorvel::testing {
namespace {

using ossl::BnPtr;

BnPtr prime(int bits, const BIGNUM* add = nullptr, const BIGNUM* rem = nullptr) {
  BnPtr p(BN_new());
  ossl::BnCtxPtr ctx(BN_CTX_new());
  EXPECT_EQ(BN_generate_prime_ex2(p.get(), bits, 0, add, rem, nullptr, ctx.get()), 1);
  return p;
}

BnPtr next_prime_after(const BIGNUM* p) {
  BnPtr q(BN_dup(p));
  do {
    BN_add_word(q.get(), 2);
  } while (BN_check_prime(q.get(), nullptr, nullptr) != 1);
  return q;
}

BnPtr next_composite_after(const BIGNUM* p) {
  BnPtr q(BN_dup(p));
  do {
    BN_add_word(q.get(), 2);
  } while (BN_check_prime(q.get(), nullptr, nullptr) == 1);
  return q;
}

TEST(KeyGeneration, BadPrimePairsAreRefused) {
  constexpr int kBits = 1024;
  const BnPtr p = prime(kBits / 2), q = prime(kBits / 2);
  BnPtr e(BN_new()), one(BN_new());
  BN_set_word(e.get(), 65537);
  BN_one(one.get());
  const BnPtr one_mod_e = prime(kBits / 2, e.get(), one.get());  // p - 1 is a multiple of e
  const BnPtr short_prime = prime(kBits / 2 - 1);
  struct Case {
    const char* name;
    const BIGNUM* p;
    const BIGNUM* q;
    bool good;
  };
  const BnPtr close = next_prime_after(p.get());
  const BnPtr composite = next_composite_after(p.get());
  const Case cases[] = {
      {"two distinct primes", p.get(), q.get(), true},
      {"the same prime twice", p.get(), p.get(), false},
      {"primes too close", p.get(), close.get(), false},
      {"gcd(e, p - 1) != 1", one_mod_e.get(), q.get(), false},
      {"a prime one bit short", short_prime.get(), q.get(), false},
      {"a composite", composite.get(), q.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ossl::PkeyPtr key = keygen::build_key(c.p, c.q, kBits);
    EXPECT_EQ(key != nullptr, c.good);
    if (key) {
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), kBits);
      ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
      EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
    }
  }
}

TEST(KeyGeneration, GeneratedKeysAreWhatTheCallerAsked) {
  for (unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE(threads);
    const ossl::PkeyPtr key = keygen::generate(1024, threads);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    // The text form decodes back to the same key.
    const PrivateKey wrapped(ossl::share(ossl::PkeyPtr(EVP_PKEY_dup(key.get()))));
    EXPECT_EQ(PrivateKey::from_key_text(wrapped.key_text().value())->key_text(), wrapped.key_text());
  }
}

}  // namespace
}  // namespace quorvel::testing
