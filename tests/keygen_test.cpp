#include "crypto/internal/keygen.hpp"

#include <openssl/core_names.h>
#include <unistd.h>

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

// The key of exactly these numbers, as the library's unchecked builder makes it.
ossl::PkeyPtr key_of(const KeyNumbers& k) {
  return keygen::key_from_values(
      {k.n.get(), k.e.get(), k.d.get(), k.p.get(), k.q.get(), k.dmp1.get(), k.dmq1.get(), k.iqmp.get()});
}

// Each condition of the validation refuses a key built to break it; a good key passes.
TEST(KeyGeneration, ValidationRefusesBrokenKeys) {
  constexpr int kBits = 1024;
  const BnPtr p = prime(kBits / 2), q = prime(kBits / 2);
  const BnPtr close = next_prime_after(p.get()), composite = next_composite_after(q.get());
  const ossl::PkeyPtr good = keygen::key_from_factors(p.get(), q.get());
  ASSERT_TRUE(good);
  ossl::BnCtxPtr ctx(BN_CTX_new());
  // lcm(p - 1, q - 1) of the good key.
  const std::optional<KeyNumbers> base = KeyNumbers::of_key(good.get());
  ASSERT_TRUE(base);
  BnPtr p1(BN_dup(base->p.get())), q1(BN_dup(base->q.get())), gcd(BN_new()), lcm(BN_new()), rem(BN_new());
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get());
  BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get());
  BN_div(lcm.get(), rem.get(), lcm.get(), gcd.get(), ctx.get());

  const auto changed = [&](auto&& change) {
    KeyNumbers numbers = *KeyNumbers::of_key(good.get());
    change(numbers);
    return key_of(numbers);
  };
  struct Case {
    const char* name;
    ossl::PkeyPtr key;
    int bits;
    bool valid;
  };
  Case cases[] = {
      {"a good key", keygen::key_from_factors(p.get(), q.get()), kBits, true},
      {"another size asked for", keygen::key_from_factors(p.get(), q.get()), kBits + 2, false},
      {"a composite factor", keygen::key_from_factors(p.get(), composite.get()), kBits, false},
      {"p and q too close", keygen::key_from_factors(p.get(), close.get()), kBits, false},
      {"n is not p * q", changed([](KeyNumbers& k) { BN_add_word(k.n.get(), 2); }), kBits, false},
      {"another exponent", changed([](KeyNumbers& k) { BN_set_word(k.e.get(), 3); }), kBits, false},
      {"a wrong d", changed([](KeyNumbers& k) { BN_sub_word(k.d.get(), 2); }), kBits, false},
      {"d plus the lcm", changed([&](KeyNumbers& k) { BN_add(k.d.get(), k.d.get(), lcm.get()); }), kBits,
       false},
      {"a wrong d mod (p - 1)", changed([](KeyNumbers& k) { BN_add_word(k.dmp1.get(), 2); }), kBits, false},
      {"a wrong d mod (q - 1)", changed([](KeyNumbers& k) { BN_sub_word(k.dmq1.get(), 2); }), kBits, false},
      {"a wrong q^-1 mod p", changed([](KeyNumbers& k) { BN_add_word(k.iqmp.get(), 1); }), kBits, false},
      {"q^-1 plus p", changed([](KeyNumbers& k) { BN_add(k.iqmp.get(), k.iqmp.get(), k.p.get()); }), kBits,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    EXPECT_EQ(keygen::valid_key(c.key.get(), c.bits), c.valid);
  }
  EXPECT_FALSE(keygen::valid_key(nullptr, kBits));
  // A public key lacks the private numbers.
  const PrivateKey wrapped =
      internal::KeyHandle::make_private(ossl::share(ossl::PkeyPtr(EVP_PKEY_dup(good.get()))));
  EXPECT_FALSE(keygen::valid_key(internal::KeyHandle::of(wrapped.public_key()), kBits));
}

TEST(KeyGeneration, GeneratedKeysAreWhatTheCallerAsked) {
  for (unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE(threads);
    const ossl::PkeyPtr key = keygen::generate(1024, threads);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    BIGNUM* raw_e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw_e);
    const BnPtr e(raw_e);
    EXPECT_EQ(BN_get_word(e.get()), 65537u);
    // The text form decodes back to the same key.
    const PrivateKey wrapped =
        internal::KeyHandle::make_private(ossl::share(ossl::PkeyPtr(EVP_PKEY_dup(key.get()))));
    EXPECT_EQ(PrivateKey::from_key_text(wrapped.key_text().value())->key_text(), wrapped.key_text());
  }
}

// The real program makes a new node's identity under limits that refuse the prime search some or all of
// its threads: the search runs on those that started (the calling thread at least) and setup completes.
TEST(KeyGeneration, SearchesOnTheThreadsThatStart) {
  struct Case {
    const char* name;
    const char* limits;
    bool needs_limit_on_processes;  // RLIMIT_NPROC binds no root process
  };
  const Case cases[] = {
  // 1.4 GiB thread stacks in a 2.4 GiB address space: one thread starts, the next is refused. (An
  // AddressSanitizer build reserves far more address space than that for itself.)
#ifndef __SANITIZE_ADDRESS__
      {"room for one more thread", "ulimit -s 1500000 && ulimit -v 2500000", false},
      // The user already runs a process, this one: no thread starts.
      {"no more processes for the user", "ulimit -u 1", true},
#else
      // The leak check at exit needs a thread of its own.
      {"no more processes for the user", "export ASAN_OPTIONS=detect_leaks=0 && ulimit -u 1", true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    std::optional<uid_t> uid;
    if (c.needs_limit_on_processes && ::geteuid() == 0) {
      uid = unprivileged_uid();
      if (!uid) {
        std::printf("skipped %s: running as root and no unprivileged user to drop to\n", c.name);
        continue;
      }
    }
    const fs::path exe = dirs.program() / "quorvel-setup";
    fs::copy_file(QUORVEL_SETUP_EXE, exe);
    if (uid) chown_tree(dirs.root(), *uid);
    const RunResult result =
        run_process("/bin/bash", {"-c", std::string(c.limits) + " && exec \"$0\"", exe.string()},
                    {dirs.work(), 022, uid, {}});
    EXPECT_EQ(result.status, 0) << (result.lines.empty() ? "" : result.lines.back());
    const auto secret = PrivateKey::from_key_text(read_text(dirs.work() / "secret_key"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->bits(), 4096);
    const std::string public_text = secret->public_key().key_text();
    EXPECT_EQ(read_text(dirs.work() / "public_key"), public_text);
    const auto generating =
        std::find(result.lines.begin(), result.lines.end(), "Generating RSA Key pair, please wait...");
    ASSERT_NE(generating, result.lines.end());
    ASSERT_NE(generating + 1, result.lines.end());
    EXPECT_EQ(generating[1], "Pubkey= " + public_text);
  }
}

}  // namespace
}  // namespace quorvel::testing
