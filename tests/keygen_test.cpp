#include "crypto/internal/keygen.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "support.hpp"

namespace quorvel::testing {
namespace {

using internal::BnPtr;

BnPtr prime(int bits, const BIGNUM* add = nullptr, const BIGNUM* rem = nullptr) {
  BnPtr p(BN_new());
  internal::BnCtxPtr ctx(BN_CTX_new());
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
    const internal::PkeyPtr key = internal::build_key(c.p, c.q, kBits);
    EXPECT_EQ(key != nullptr, c.good);
    if (key) {
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), kBits);
      internal::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
      EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
    }
  }
}

// The key of exactly these numbers, as the library's unchecked builder makes it.
internal::PkeyPtr key_of(const KeyNumbers& k) {
  return internal::key_from_values(
      {k.n.get(), k.e.get(), k.d.get(), k.p.get(), k.q.get(), k.dmp1.get(), k.dmq1.get(), k.iqmp.get()});
}

// Each condition of the validation refuses a key built to break it; a good key passes.
TEST(KeyGeneration, ValidationRefusesBrokenKeys) {
  constexpr int kBits = 1024;
  const BnPtr p = prime(kBits / 2), q = prime(kBits / 2);
  const BnPtr close = next_prime_after(p.get()), composite = next_composite_after(q.get());
  const internal::PkeyPtr good = internal::key_from_factors(p.get(), q.get());
  ASSERT_TRUE(good);
  internal::BnCtxPtr ctx(BN_CTX_new());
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
    internal::PkeyPtr key;
    int bits;
    bool valid;
  };
  Case cases[] = {
      {"a good key", internal::key_from_factors(p.get(), q.get()), kBits, true},
      {"another size asked for", internal::key_from_factors(p.get(), q.get()), kBits + 2, false},
      {"a composite factor", internal::key_from_factors(p.get(), composite.get()), kBits, false},
      {"p and q too close", internal::key_from_factors(p.get(), close.get()), kBits, false},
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
    EXPECT_EQ(internal::valid_key(c.key.get(), c.bits), c.valid);
  }
  EXPECT_FALSE(internal::valid_key(nullptr, kBits));
  // A public key lacks the private numbers.
  const PrivateKey wrapped =
      internal::KeyHandle::make_private(internal::share(internal::PkeyPtr(EVP_PKEY_dup(good.get()))));
  EXPECT_FALSE(internal::valid_key(internal::KeyHandle::of(wrapped.public_key()), kBits));
}

// A key read back is sound when its numbers hold together, however it was made: keys of `openssl genrsa`
// pass (one whose prime lacks its second-highest bit, as about 30% of its 2048-bit keys have, and a
// 1024-bit one whose d was taken modulo (p - 1)(q - 1)), though the generator's own conditions refuse
// them; a key that cannot sign is refused whatever its origin.
TEST(KeyGeneration, KeysReadBackAreSoundWhenTheirNumbersHoldTogether) {
  const auto loaded = [](const char* name) {
    auto key = PrivateKey::from_key_text(test_data(name));
    EXPECT_TRUE(key) << name;
    return internal::PkeyPtr(key ? EVP_PKEY_dup(internal::KeyHandle::of(*key)) : nullptr);
  };
  const internal::PkeyPtr short_prime = loaded("genrsa_2048_short_prime.private");
  const internal::PkeyPtr phi = loaded("genrsa_1024_phi.private");
  ASSERT_TRUE(short_prime && phi);
  const std::optional<KeyNumbers> base = KeyNumbers::of_key(short_prime.get());
  ASSERT_TRUE(base);
  ASSERT_FALSE(BN_is_bit_set(base->q.get(), 1024 - 2)) << "the fixture's q lacks its second-highest bit";
  const auto changed = [&](auto&& change) {
    KeyNumbers numbers = *KeyNumbers::of_key(short_prime.get());
    change(numbers);
    return key_of(numbers);
  };
  const BnPtr p = prime(512), q = prime(512), composite = next_composite_after(q.get()),
              other_prime = prime(1024);
  struct Case {
    const char* name;
    internal::PkeyPtr key;
    bool sound;
    bool generator_valid;  // what the generator's own conditions say
  };
  Case cases[] = {
      {"openssl genrsa 2048, a prime without its second-highest bit",
       internal::PkeyPtr(EVP_PKEY_dup(short_prime.get())), true, false},
      {"openssl genrsa 1024, d modulo (p - 1)(q - 1)", internal::PkeyPtr(EVP_PKEY_dup(phi.get())), true,
       false},
      {"a key of this generator",
       internal::PkeyPtr(EVP_PKEY_dup(internal::KeyHandle::of(small_keypair().private_key))), true, true},
      {"a wrong d", changed([](KeyNumbers& k) { BN_sub_word(k.d.get(), 2); }), false, false},
      {"d plus n", changed([](KeyNumbers& k) { BN_add(k.d.get(), k.d.get(), k.n.get()); }), false, false},
      {"a wrong d mod (p - 1)", changed([](KeyNumbers& k) { BN_add_word(k.dmp1.get(), 2); }), false, false},
      {"a wrong d mod (q - 1)", changed([](KeyNumbers& k) { BN_sub_word(k.dmq1.get(), 2); }), false, false},
      {"a wrong q^-1 mod p", changed([](KeyNumbers& k) { BN_add_word(k.iqmp.get(), 1); }), false, false},
      {"n is not p * q", changed([](KeyNumbers& k) { BN_add_word(k.n.get(), 2); }), false, false},
      {"q is not n / p", changed([&](KeyNumbers& k) { BN_copy(k.q.get(), other_prime.get()); }), false,
       false},
      {"another exponent", changed([](KeyNumbers& k) { BN_set_word(k.e.get(), 3); }), false, false},
      {"a composite factor", internal::key_from_factors(p.get(), composite.get()), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    EXPECT_EQ(internal::sound_key(c.key.get()), c.sound);
    EXPECT_EQ(internal::valid_key(c.key.get(), EVP_PKEY_get_bits(c.key.get())), c.generator_valid);
  }
}

// n = p * (2p - 1) for this 1000-bit p: p = 3 mod 4 and p and 2p - 1 are prime, so that about a quarter of
// all bases pass a Miller–Rabin round on n, and rounds spread over several searchers mix passes with the
// failures that show it composite.
constexpr const char* kLiarsPrime =
    "80F654C4368F8FA5A0D5862C6B43495EF785148E74AE4E48A6D287139342E23F8401AFE4AADA01C44A3468C6B5D12A38997482CB"
    "DEEBF21D9BD615DE3C8ABE71DF87CB6E75F05C37A3808580F0AED28A38DD6D23F7342232910E5459E1BF4D507CA0FBCC3BCA6824"
    "E2A5D411B89FBA83C5D850A7A74A6F91AB1579A0BF";

BnPtr composite_with_many_liars() {
  BIGNUM* raw = nullptr;
  EXPECT_GT(BN_hex2bn(&raw, kLiarsPrime), 0);
  const BnPtr p(raw);
  BnPtr q(BN_new()), n(BN_new());
  internal::BnCtxPtr ctx(BN_CTX_new());
  BN_lshift1(q.get(), p.get());
  BN_sub_word(q.get(), 1);
  EXPECT_EQ(BN_mod_word(p.get(), 4), 3u);
  EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);
  BN_mul(n.get(), p.get(), q.get(), ctx.get());
  return n;
}

// The confirmation rounds of a candidate, handed out to any number of searchers, confirm a prime only
// when it passed every one of them (64, 128 for a prime of more than 2048 bits); a round that shows it
// composite, on whichever searcher, rejects it.
TEST(KeyGeneration, ConfirmationRunsEveryRoundAndAnyFailureRejects) {
  const BnPtr p = prime(1024), q = prime(1024), large = prime(2049);
  BnPtr product(BN_new()), even(BN_dup(p.get()));
  internal::BnCtxPtr ctx(BN_CTX_new());
  BN_mul(product.get(), p.get(), q.get(), ctx.get());
  BN_add_word(even.get(), 1);
  const BnPtr liars = composite_with_many_liars();
  struct Case {
    const char* name;
    const BIGNUM* candidate;
    std::optional<bool> prime;
    int rounds;  // passed, for a prime
    int runs;    // the rounds that pass and fail on it differ from run to run
  };
  const Case cases[] = {
      {"a 1024-bit prime", p.get(), true, 64, 1},
      {"a 2049-bit prime", large.get(), true, 128, 1},
      {"a product of two primes", product.get(), false, 0, 1},
      {"a composite that a quarter of the bases pass", liars.get(), false, 0, 10},
      {"an even number", even.get(), std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      for (int run = 0; run < c.runs; ++run) {
        const std::optional<internal::Confirmed> confirmed = internal::confirm(c.candidate, threads);
        ASSERT_EQ(confirmed.has_value(), c.prime.has_value());
        if (!confirmed) continue;
        ASSERT_EQ(confirmed->prime, *c.prime);
        if (*c.prime) {
          EXPECT_EQ(confirmed->passed, c.rounds);
        }
      }
    }
  }
}

// Every secret number the prime search hands to OpenSSL carries BN_FLG_CONSTTIME, so that each round's
// exponentiation and each Montgomery set-up take OpenSSL's constant-time paths: in the search for a key, on
// one searcher and on several, and in a confirmation alone, which runs one exponentiation a round.
TEST(KeyGeneration, TheSearchHandsOpenSslOnlyConstantTimeNumbers) {
  static constexpr std::array<const char*, 6> kUses{"candidate", "remainder", "modulus",
                                                     "base",      "exponent",  "power"};
  struct Count {
    std::atomic<int> flagged{0}, unflagged{0};
  };
  static std::array<Count, kUses.size()> counts;
  static std::atomic<int> unknown{0};
  struct Hook {
    Hook() {
      internal::set_secret_number_hook([](const char* use, const BIGNUM* number) {
        const auto known = std::find_if(kUses.begin(), kUses.end(),
                                        [&](const char* name) { return std::string_view(name) == use; });
        if (known == kUses.end()) {
          ++unknown;
          return;
        }
        Count& count = counts[static_cast<std::size_t>(known - kUses.begin())];
        ++(BN_get_flags(number, BN_FLG_CONSTTIME) != 0 ? count.flagged : count.unflagged);
      });
    }
    ~Hook() { internal::set_secret_number_hook(nullptr); }
  };
  // Each use was seen, always flagged (the residues only where candidates are drawn); the counts start
  // again.
  const auto check = [](bool drawn) {
    for (std::size_t i = 0; i < kUses.size(); ++i) {
      SCOPED_TRACE(kUses[i]);
      const bool residue = i < 2;
      EXPECT_EQ(counts[i].flagged.exchange(0) > 0, drawn || !residue);
      EXPECT_EQ(counts[i].unflagged.exchange(0), 0);
    }
    EXPECT_EQ(unknown.exchange(0), 0);
  };
  const BnPtr p = prime(1024);
  const Hook hook;
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_TRUE(internal::generate(1024, threads));
    check(true);
  }
  // The prime is the caller's, unflagged: the confirmation computes with a copy of its own.
  ASSERT_EQ(BN_get_flags(p.get(), BN_FLG_CONSTTIME), 0);
  const std::optional<internal::Confirmed> confirmed = internal::confirm(p.get(), 2);
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->prime);
  constexpr std::size_t kExponent = 4;
  EXPECT_EQ(counts[kExponent].flagged.load() + counts[kExponent].unflagged.load(), 64);
  check(false);
}

// A copy of `number` in a frame of this thread's stack, left there as OpenSSL's frames leave words of the
// numbers they work on.
[[gnu::noinline]] void leave_on_stack(const BIGNUM* number) {
  unsigned char copy[2048];
  const int size = BN_num_bytes(number);
  if (size <= static_cast<int>(sizeof copy)) BN_bn2lebinpad(number, copy, size);  // as its words lie in memory
  asm volatile("" : : "r"(copy) : "memory");
}

// This thread's stack: its lowest address and its size.
std::pair<std::uintptr_t, std::size_t> own_stack() {
  pthread_attr_t attributes;
  void* low = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
  EXPECT_EQ(pthread_attr_getstack(&attributes, &low, &size), 0);
  pthread_attr_destroy(&attributes);
  return {reinterpret_cast<std::uintptr_t>(low), size};
}

// The words of a number as they lie in memory.
std::vector<BN_ULONG> words_of(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1);
  const internal::SecretBnPtr number(raw);
  std::vector<BN_ULONG> words(static_cast<std::size_t>(BN_num_bytes(number.get())) / sizeof(BN_ULONG));
  BN_bn2lebinpad(number.get(), reinterpret_cast<unsigned char*>(words.data()),
                 static_cast<int>(words.size() * sizeof(BN_ULONG)));
  return words;
}

// An exited thread's stack stays mapped in glibc's cache for the next thread. Each searcher leaves a copy of
// every secret number it hands OpenSSL in a frame below the search's (the candidates, the primes among
// them); once the key has been made on a thread of its own (as a new node's setup makes it) and that thread
// has returned, no word of either prime is left on its stack or on those of the searchers it started.
TEST(KeyGeneration, NoWordOfThePrimesStaysOnTheSearchingThreadsStacks) {
  static std::mutex mutex;
  static std::vector<std::pair<std::uintptr_t, std::size_t>> stacks;  // of the threads the hook ran on
  internal::set_secret_number_hook([](const char*, const BIGNUM* number) {
    thread_local bool seen = false;
    if (!seen) {
      seen = true;
      const auto stack = own_stack();
      std::lock_guard lock(mutex);
      stacks.push_back(stack);
    }
    leave_on_stack(number);
  });
  internal::PkeyPtr key;
  std::thread([&] { key = internal::generate(2048, 3); }).join();
  internal::set_secret_number_hook(nullptr);
  ASSERT_TRUE(key);
  // The calling thread and the two it started, each once it handled a number.
  ASSERT_FALSE(stacks.empty());
  EXPECT_LE(stacks.size(), 3u);
  std::vector<BN_ULONG> words = words_of(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  const std::vector<BN_ULONG> q = words_of(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  words.insert(words.end(), q.begin(), q.end());
  std::sort(words.begin(), words.end());
  // The stacks are read through /proc/self/mem, which answers an error for one no longer mapped.
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(memory, 0);
  int read = 0;
  for (const auto& [low, size] : stacks) {
    std::vector<BN_ULONG> content(size / sizeof(BN_ULONG));
    if (::pread(memory, content.data(), size, static_cast<off_t>(low)) != static_cast<ssize_t>(size)) continue;
    ++read;
    int found = 0;
    for (const BN_ULONG word : content) found += std::binary_search(words.begin(), words.end(), word);
    EXPECT_EQ(found, 0) << "words of a prime on the stack at " << std::hex << low;
  }
  ::close(memory);
  EXPECT_GT(read, 0);
}

// After the sieve (OpenSSL's count of the first primes for the size), the search divides a candidate by
// the rest of the first 2048 primes and drops one that any of them divides without a Miller–Rabin round:
// from the first prime past the sieve to 17863, the 2048th; the sieve's own primes and those past the
// table are left to the sieve and the rounds.
TEST(KeyGeneration, CandidatesWithAFactorBeyondTheSieveAreDropped) {
  const BnPtr p = prime(1024), q = prime(1024);
  internal::BnCtxPtr ctx(BN_CTX_new());
  BnPtr product(BN_new());
  BN_mul(product.get(), p.get(), q.get(), ctx.get());
  struct Case {
    const char* name;
    const BIGNUM* base;
    BN_ULONG factor;  // the base times this is tried
    int bits;         // of the prime searched for, which sets the sieve
    bool dropped;
  };
  const Case cases[] = {
      {"a 2048-bit prime's candidate", p.get(), 1, 2048, false},
      {"a product of two large primes", product.get(), 1, 2048, false},
      {"times 2657, the last of the sieve's 384", p.get(), 2657, 2048, false},
      {"times 2659, the first past the sieve's 384", p.get(), 2659, 2048, true},
      {"times 7919, the 1000th prime", p.get(), 7919, 2048, true},
      {"times 17863, the 2048th prime", p.get(), 17863, 2048, true},
      {"times 17881, the 2049th prime", p.get(), 17881, 2048, false},
      {"times 17863 * 17881", p.get(), 17863ul * 17881ul, 2048, true},
      {"times 719, the last of the sieve's 128", p.get(), 719, 1024, false},
      {"times 727, the first past the sieve's 128", p.get(), 727, 1024, true},
      {"times 311, the last of the sieve's 64", p.get(), 311, 512, false},
      {"times 313, the first past the sieve's 64", p.get(), 313, 512, true},
      {"times 727, a prime of the sieve's 1024", p.get(), 727, 4096, false},
      {"times 8167, the first past the sieve's 1024", p.get(), 8167, 4096, true},
      {"times 17863, with the sieve of all 2048", p.get(), 17863, 8192, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BnPtr candidate(BN_dup(c.base));
    ASSERT_EQ(BN_mul_word(candidate.get(), c.factor), 1);
    EXPECT_EQ(internal::divisible_beyond_sieve(candidate.get(), c.bits), std::optional<bool>(c.dropped));
  }
}

// A search that is told to stop ends without a key, whether it was told before it started or while its
// searchers run; one never told finds its key.
TEST(KeyGeneration, AStoppedSearchEndsWithoutAKey) {
  std::stop_source before;
  before.request_stop();
  EXPECT_THROW(internal::generate(2048, 2, before.get_token()), std::runtime_error);
  std::stop_source during;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    during.request_stop();
  });
  // 16384 bits take minutes: the stop ends it long before.
  EXPECT_THROW(internal::generate(16384, 3, during.get_token()), std::runtime_error);
  std::stop_source never;
  EXPECT_TRUE(internal::generate(1024, 2, never.get_token()));
}

TEST(KeyGeneration, GeneratedKeysAreWhatTheCallerAsked) {
  for (unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE(threads);
    const internal::PkeyPtr key = internal::generate(1024, threads);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    BIGNUM* raw_e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw_e);
    const BnPtr e(raw_e);
    EXPECT_EQ(BN_get_word(e.get()), 65537u);
    // The text form decodes back to the same key.
    const PrivateKey wrapped =
        internal::KeyHandle::make_private(internal::share(internal::PkeyPtr(EVP_PKEY_dup(key.get()))));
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
      // Room for a few threads' stacks but not for their allocation arenas: the threads started are
      // bounded by what the address space leaves, so that the searchers do not run each other out of it.
      {"an address space of 100 MB", "ulimit -v 100000", false},
      {"an address space of 120 MB", "ulimit -v 120000", false},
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
