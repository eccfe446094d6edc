#include "crypto/internal/keygen.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::keygen {
namespace {

constexpr int kMinimumDistanceMargin = 100;  // |p - q| > 2^(bits/2 - 100)

// Primes found by the searchers, until two of them make a suitable pair.
struct Search {
  int bits = 0;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable found;
  std::vector<ossl::SecretBnPtr> primes;
  std::optional<std::pair<std::size_t, std::size_t>> pair;  // indexes into primes
  unsigned failures = 0;                                    // searchers that stopped on an OpenSSL error
};

// The prime generator calls this between candidates; 0 makes it give up, so searchers stop promptly.
int keep_searching(int, int, BN_GENCB* cb) {
  return static_cast<Search*>(BN_GENCB_get_arg(cb))->done.load(std::memory_order_relaxed) ? 0 : 1;
}

// Records that a searcher stopped without a prime (an OpenSSL error or no memory).
void stopped_on_failure(Search& search) {
  std::lock_guard lock(search.mutex);
  ++search.failures;
  search.found.notify_all();
}

// Searches for primes until the search is done or a failure stops this searcher; never throws, so that it
// may run as a thread's whole body.
void searcher(Search& search) noexcept {
  try {
    ossl::BnGencbPtr cb(BN_GENCB_new());
    ossl::BnCtxPtr ctx(BN_CTX_secure_new());
    if (cb) BN_GENCB_set(cb.get(), keep_searching, &search);
    while (!search.done.load()) {
      ossl::SecretBnPtr prime(BN_secure_new());
      const bool generated =
          cb && ctx && prime &&
          BN_generate_prime_ex2(prime.get(), search.bits / 2, 0, nullptr, nullptr, cb.get(), ctx.get()) == 1;
      if (!generated) {
        ERR_clear_error();
        if (search.done.load()) return;
        stopped_on_failure(search);
        return;
      }
      std::lock_guard lock(search.mutex);
      if (search.done.load()) return;
      // Kept first, so that running out of memory here leaves no pair that names a missing prime.
      search.primes.push_back(std::move(prime));
      const std::size_t last = search.primes.size() - 1;
      for (std::size_t i = 0; i < last; ++i) {
        if (suitable_pair(search.primes[last].get(), search.primes[i].get(), search.bits)) {
          search.pair = {i, last};
          search.done.store(true);
          break;
        }
      }
      search.found.notify_all();
    }
  } catch (const std::exception&) {
    ERR_clear_error();
    stopped_on_failure(search);
  }
}

// The searchers on threads of their own beside the calling thread: as many of `wanted` as the system lets
// start (a limit on processes or address space may refuse some or all). They are told to stop and joined
// when this ends, so no thread outlives it, whatever ends it.
class HelperThreads {
 public:
  HelperThreads(Search& search, unsigned wanted) : search_(search) {
    try {
      threads_.reserve(wanted);
      for (unsigned i = 0; i < wanted; ++i) threads_.emplace_back(searcher, std::ref(search));
    } catch (const std::exception&) {
      // std::system_error (no thread) or std::bad_alloc: the search runs on the threads that started.
    }
  }
  ~HelperThreads() {
    search_.done.store(true);
    for (auto& thread : threads_) thread.join();
  }
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  unsigned count() const { return static_cast<unsigned>(threads_.size()); }

 private:
  Search& search_;
  std::vector<std::thread> threads_;
};

// The CPUs this process may run on (std::thread::hardware_concurrency ignores the affinity mask).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

ossl::PkeyPtr single_threaded(int bits) {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  return ossl::PkeyPtr(key);
}

// One of the key's numbers, or nothing when the key lacks it.
ossl::SecretBnPtr key_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
  return ossl::SecretBnPtr(value);
}

// m^e mod n through the public path, then back through the key's own private (CRT) path, on one random
// m; a composite factor or inconsistent numbers that the checks before let through do not survive it.
bool round_trip(const EVP_PKEY* key, const BIGNUM* n) {
  const int size = BN_num_bytes(n);
  ossl::SecretBnPtr m(BN_secure_new());
  if (!m || BN_priv_rand_range_ex(m.get(), n, 0, nullptr) != 1) return false;
  std::vector<unsigned char> plain(static_cast<std::size_t>(size)), cipher(plain.size()), back(plain.size());
  if (BN_bn2binpad(m.get(), plain.data(), size) != size) return false;
  auto* mutable_key = const_cast<EVP_PKEY*>(key);  // the EVP contexts take a non-const key; none is changed
  ossl::PkeyCtxPtr encrypt(EVP_PKEY_CTX_new_from_pkey(nullptr, mutable_key, nullptr));
  ossl::PkeyCtxPtr decrypt(EVP_PKEY_CTX_new_from_pkey(nullptr, mutable_key, nullptr));
  std::size_t cipher_size = cipher.size(), back_size = back.size();
  const bool ok =
      encrypt && decrypt && EVP_PKEY_encrypt_init(encrypt.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(encrypt.get(), RSA_NO_PADDING) == 1 &&
      EVP_PKEY_encrypt(encrypt.get(), cipher.data(), &cipher_size, plain.data(), plain.size()) == 1 &&
      EVP_PKEY_decrypt_init(decrypt.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(decrypt.get(), RSA_NO_PADDING) == 1 &&
      EVP_PKEY_decrypt(decrypt.get(), back.data(), &back_size, cipher.data(), cipher_size) == 1 &&
      back_size == plain.size() && CRYPTO_memcmp(back.data(), plain.data(), plain.size()) == 0;
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(back.data(), back.size());
  return ok;
}

bool check_key(const EVP_PKEY* key, int bits, unsigned long e_value, bool with_round_trip) {
  if (key == nullptr || bits < 2) return false;
  const int half = bits / 2;
  const ossl::SecretBnPtr n = key_number(key, OSSL_PKEY_PARAM_RSA_N),
                          e = key_number(key, OSSL_PKEY_PARAM_RSA_E),
                          d = key_number(key, OSSL_PKEY_PARAM_RSA_D),
                          p = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                          q = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
                          dmp1 = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                          dmq1 = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                          iqmp = key_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dmp1 || !dmq1 || !iqmp) return false;
  // Sizes, the exponent, and p and q as the prime search makes them (suitable_pair).
  if (BN_num_bits(n.get()) != bits || !BN_is_word(e.get(), static_cast<BN_ULONG>(e_value)) ||
      !suitable_pair(p.get(), q.get(), bits, e_value)) {
    return false;
  }
  ossl::BnCtxPtr ctx(BN_CTX_secure_new());
  ossl::SecretBnPtr product(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()), gcd(BN_secure_new()),
      lcm(BN_secure_new()), rem(BN_secure_new()), value(BN_secure_new()), bound(BN_secure_new());
  if (!ctx || !product || !p1 || !q1 || !gcd || !lcm || !rem || !value || !bound) return false;
  for (BIGNUM* secret : {p.get(), q.get(), d.get(), p1.get(), q1.get(), lcm.get()}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  // n = p * q, and lcm = lcm(p - 1, q - 1).
  if (BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(product.get(), n.get()) != 0 ||
      BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
      BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(lcm.get(), rem.get(), lcm.get(), gcd.get(), ctx.get()) != 1) {
    return false;
  }
  // 2^(bits/2) < d < lcm and e * d = 1 mod lcm.
  if (BN_set_bit(bound.get(), half) != 1 || BN_cmp(d.get(), bound.get()) <= 0 ||
      BN_cmp(d.get(), lcm.get()) >= 0 ||
      BN_mod_mul(value.get(), e.get(), d.get(), lcm.get(), ctx.get()) != 1 || !BN_is_one(value.get())) {
    return false;
  }
  // dP = d mod (p - 1), dQ = d mod (q - 1), qInv < p and q * qInv = 1 mod p.
  if (BN_mod(value.get(), d.get(), p1.get(), ctx.get()) != 1 || BN_cmp(value.get(), dmp1.get()) != 0 ||
      BN_mod(value.get(), d.get(), q1.get(), ctx.get()) != 1 || BN_cmp(value.get(), dmq1.get()) != 0 ||
      BN_is_negative(iqmp.get()) || BN_cmp(iqmp.get(), p.get()) >= 0 ||
      BN_mod_mul(value.get(), q.get(), iqmp.get(), p.get(), ctx.get()) != 1 || !BN_is_one(value.get())) {
    return false;
  }
  return !with_round_trip || round_trip(key, n.get());
}

}  // namespace

bool suitable_pair(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e) {
  const int half = bits / 2;
  for (const BIGNUM* prime : {p, q}) {
    if (BN_num_bits(prime) != half || !BN_is_bit_set(prime, half - 2)) return false;
    // gcd(e, prime - 1) = 1; e is prime, so it must not divide prime - 1.
    ossl::SecretBnPtr minus_one(BN_dup(prime));
    if (!minus_one || BN_sub_word(minus_one.get(), 1) != 1) return false;
    const BN_ULONG rest = BN_mod_word(minus_one.get(), static_cast<BN_ULONG>(e));
    if (rest == static_cast<BN_ULONG>(-1) || rest == 0) return false;
  }
  ossl::SecretBnPtr distance(BN_secure_new());
  if (!distance || BN_sub(distance.get(), p, q) != 1) return false;
  BN_set_negative(distance.get(), 0);
  return BN_num_bits(distance.get()) > half - kMinimumDistanceMargin;
}

ossl::PkeyPtr key_from_factors(const BIGNUM* p_in, const BIGNUM* q_in, unsigned long e_value) {
  // The larger prime is p, as OpenSSL orders them; the coefficient is q^-1 mod p.
  const bool swap = BN_cmp(p_in, q_in) < 0;
  ossl::BnCtxPtr ctx(BN_CTX_secure_new());
  ossl::SecretBnPtr p(BN_dup(swap ? q_in : p_in)), q(BN_dup(swap ? p_in : q_in));
  ossl::BnPtr n(BN_new()), e(BN_new());
  ossl::SecretBnPtr p1(BN_secure_new()), q1(BN_secure_new()), gcd(BN_secure_new()), lcm(BN_secure_new()),
      d(BN_secure_new()), dmp1(BN_secure_new()), dmq1(BN_secure_new()), iqmp(BN_secure_new()),
      rem(BN_secure_new());
  if (!ctx || !p || !q || !n || !e || !p1 || !q1 || !gcd || !lcm || !d || !dmp1 || !dmq1 || !iqmp || !rem) {
    return nullptr;
  }
  for (BIGNUM* secret : {p.get(), q.get(), p1.get(), q1.get(), lcm.get(), d.get()}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  const bool computed =
      BN_set_word(e.get(), e_value) == 1 && BN_mul(n.get(), p.get(), q.get(), ctx.get()) == 1 &&
      BN_sub(p1.get(), p.get(), BN_value_one()) == 1 && BN_sub(q1.get(), q.get(), BN_value_one()) == 1 &&
      BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
      BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
      BN_div(lcm.get(), rem.get(), lcm.get(), gcd.get(), ctx.get()) == 1 &&
      BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get()) != nullptr &&
      BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) == 1 &&
      BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) == 1 &&
      BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) != nullptr;
  if (!computed) {
    ERR_clear_error();
    return nullptr;
  }
  return key_from_values({n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get()});
}

ossl::PkeyPtr key_from_values(const KeyValues& values) {
  ossl::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  const bool pushed =
      builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, values.n) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, values.e) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, values.d) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, values.p) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, values.q) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, values.dmp1) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, values.dmq1) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, values.iqmp) == 1;
  ossl::ParamPtr params(pushed ? OSSL_PARAM_BLD_to_param(builder.get()) : nullptr);
  ossl::PkeyCtxPtr from_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1 ||
      EVP_PKEY_fromdata(from_ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::PkeyPtr(raw);
}

bool valid_key(const EVP_PKEY* key, int bits, unsigned long e_value) {
  const bool valid = check_key(key, bits, e_value, true);
  ERR_clear_error();
  return valid;
}

bool sound_key(const EVP_PKEY* key, bool round_trip) {
  constexpr int kMinimumBits = 512;
  const int bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
  const bool sound = bits >= kMinimumBits && check_key(key, bits, 65537, round_trip);
  ERR_clear_error();
  return sound;
}

ossl::PkeyPtr build_key(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e) {
  if (!suitable_pair(p, q, bits, e)) return nullptr;
  ossl::PkeyPtr key = key_from_factors(p, q, e);
  return key && valid_key(key.get(), bits, e) ? std::move(key) : nullptr;
}

ossl::PkeyPtr generate(int bits, unsigned threads) {
  if (bits < 512 || bits % 2 != 0) return single_threaded(bits);
  if (threads == 0) threads = std::max(2u, usable_cpus());
  Search search;
  search.bits = bits;
  for (;;) {
    // Search until two primes make a suitable pair, then stop every searcher before building the key. The
    // calling thread searches as well, so the search runs even when no other thread can start.
    {
      HelperThreads helpers(search, threads - 1);
      searcher(search);
      std::unique_lock lock(search.mutex);
      search.found.wait(lock, [&] { return search.pair || search.failures == helpers.count() + 1; });
      search.done.store(true);
    }
    if (!search.pair) throw std::runtime_error("RSA key generation failed");
    const auto [first, second] = *search.pair;
    if (auto key = build_key(search.primes[first].get(), search.primes[second].get(), bits)) return key;
    // A pair whose key fails validation is discarded and the search goes on.
    search.primes.erase(search.primes.begin() + static_cast<std::ptrdiff_t>(second));
    search.primes.erase(search.primes.begin() + static_cast<std::ptrdiff_t>(first));
    search.pair.reset();
    search.done.store(false);
  }
}

}  // namespace quorvel::keygen
