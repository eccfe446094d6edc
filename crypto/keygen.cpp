#include "crypto/internal/keygen.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <alloca.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvel::internal {
namespace {

constexpr int kMinimumDistanceMargin = 100;  // |p - q| > 2^(bits/2 - 100)
constexpr unsigned long kExponent = 65537;   // of the keys generate() makes

std::atomic<SecretNumberHook> secret_number_hook{nullptr};

// Shows the test hook, when one is set, `number` as the search hands it to OpenSSL as its `use`.
void handing(const char* use, const BIGNUM* number) {
  if (const SecretNumberHook hook = secret_number_hook.load(std::memory_order_relaxed)) hook(use, number);
}

// A new number for the search's secrets (a prime factor to be, and the numbers computed from it): in the
// secure heap when there is one, wiped when freed, and flagged so that OpenSSL takes its constant-time
// paths with it (BN_mod_exp_mont runs BN_mod_exp_mont_consttime, a Montgomery context set up on it takes
// the constant-time inverse). The flag is the number's own: BN_copy into it keeps it, BN_dup does not.
internal::SecretBnPtr secret_number() {
  internal::SecretBnPtr number(BN_secure_new());
  if (number) BN_set_flags(number.get(), BN_FLG_CONSTTIME);
  return number;
}

// A copy of `number` as secret_number makes one; nothing when there is no memory.
internal::SecretBnPtr secret_copy(const BIGNUM* number) {
  internal::SecretBnPtr copy = secret_number();
  if (copy && BN_copy(copy.get(), number) == nullptr) copy.reset();
  return copy;
}

// The Miller–Rabin rounds that make a candidate of `bits` bits a prime, as OpenSSL's own prime generator
// runs them: 64 (a false positive below 2^-128), 128 above 2048 bits (below 2^-256).
int confirmation_rounds(int bits) { return bits > 2048 ? 128 : 64; }

// How many of the first primes a candidate of `bits` bits is sieved by, as OpenSSL's generator sieves it
// (2 among them, which no odd candidate needs).
std::size_t sieve_size(int bits) {
  return bits <= 512 ? 64 : bits <= 1024 ? 128 : bits <= 2048 ? 384 : bits <= 4096 ? 1024 : 2048;
}

// The first 2048 primes (the largest is 17863), made once.
const std::vector<BN_ULONG>& small_primes() {
  static const std::vector<BN_ULONG> primes = [] {
    constexpr std::size_t kCount = 2048, kBound = 17864;
    std::vector<bool> composite(kBound, false);
    std::vector<BN_ULONG> found;
    for (std::size_t n = 2; n < kBound && found.size() < kCount; ++n) {
      if (composite[n]) continue;
      found.push_back(static_cast<BN_ULONG>(n));
      for (std::size_t multiple = n * n; multiple < kBound; multiple += n) composite[multiple] = true;
    }
    return found;
  }();
  return primes;
}

// The primes of the table beyond the first `kFirstGrouped`, in groups of 32 (each group's product at most
// eight words, its pairs' products each below 2^32), for the trial division after the sieve.
// Every sieve size is a multiple of 32, so the primes past any sieve are whole groups.
constexpr std::size_t kFirstGrouped = 64, kGroupSize = 32;
struct PrimeGroup {
  internal::BnPtr product;
  std::vector<BN_ULONG> pairs;  // p[2k] * p[2k + 1]
};
const std::vector<PrimeGroup>& prime_groups() {
  static const std::vector<PrimeGroup> groups = [] {
    const std::vector<BN_ULONG>& primes = small_primes();
    std::vector<PrimeGroup> made;
    for (std::size_t first = kFirstGrouped; first + kGroupSize <= primes.size(); first += kGroupSize) {
      PrimeGroup group{internal::BnPtr(BN_new()), {}};
      if (!group.product || BN_one(group.product.get()) != 1) throw std::bad_alloc();
      for (std::size_t i = first; i < first + kGroupSize; i += 2) {
        group.pairs.push_back(primes[i] * primes[i + 1]);
        if (BN_mul_word(group.product.get(), group.pairs.back()) != 1) throw std::bad_alloc();
      }
      made.push_back(std::move(group));
    }
    return made;
  }();
  return groups;
}

// The residues of `number` modulo the 32 primes of group `g` of prime_groups, into out[0..32): the group's
// product reduced first, then its pairs', so that the number's full length is divided once per 32 primes.
// False on an OpenSSL failure.
bool group_residues(const BIGNUM* number, std::size_t g, BN_ULONG* out, BIGNUM* rest, BN_CTX* ctx) {
  const std::vector<BN_ULONG>& primes = small_primes();
  const PrimeGroup& group = prime_groups()[g];
  handing("candidate", number);
  if (BN_mod(rest, number, group.product.get(), ctx) != 1) return false;
  handing("remainder", rest);
  const std::size_t first = kFirstGrouped + g * kGroupSize;
  for (std::size_t k = 0; k < group.pairs.size(); ++k) {
    const BN_ULONG left = BN_mod_word(rest, group.pairs[k]);
    if (left == static_cast<BN_ULONG>(-1)) return false;
    out[2 * k] = left % primes[first + 2 * k];
    out[2 * k + 1] = left % primes[first + 2 * k + 1];
  }
  return true;
}

// Whether no prime of the table beyond the sieve for `bits` bits divides `candidate` (of `bits` bits,
// larger than every prime of the table): 1, 0 when one does, -1 on an OpenSSL failure. A candidate that
// one divides is composite and is dropped before any Miller–Rabin round, as a failed round would drop it;
// the candidates drawn and the primes found are the same, at less cost.
int beyond_sieve_indivisible(const BIGNUM* candidate, int bits, BIGNUM* rest, BN_CTX* ctx) {
  BN_ULONG residues[kGroupSize];
  for (std::size_t g = (sieve_size(bits) - kFirstGrouped) / kGroupSize; g < prime_groups().size(); ++g) {
    if (!group_residues(candidate, g, residues, rest, ctx)) return -1;
    if (std::find(std::begin(residues), std::end(residues), static_cast<BN_ULONG>(0)) != std::end(residues))
      return 0;
  }
  return 1;
}

// The residues of `number` modulo the table's primes 1 to count - 1 (count a sieve size), into
// residues[1..count): the first primes' by pairs (one division of the number for two), the others' by the
// groups of prime_groups. The same numbers as a division of the number by each prime, at a fraction of
// the cost. False on an OpenSSL failure.
bool sieve_residues(const BIGNUM* number, std::size_t count, std::vector<BN_ULONG>& residues, BIGNUM* rest,
                    BN_CTX* ctx) {
  const std::vector<BN_ULONG>& primes = small_primes();
  handing("candidate", number);
  for (std::size_t i = 1; i < kFirstGrouped; i += 2) {
    const bool pair = i + 1 < kFirstGrouped;
    const BN_ULONG left = BN_mod_word(number, pair ? primes[i] * primes[i + 1] : primes[i]);
    if (left == static_cast<BN_ULONG>(-1)) return false;
    residues[i] = left % primes[i];
    if (pair) residues[i + 1] = left % primes[i + 1];
  }
  for (std::size_t g = 0; kFirstGrouped + g * kGroupSize < count; ++g) {
    if (!group_residues(number, g, residues.data() + kFirstGrouped + g * kGroupSize, rest, ctx)) return false;
  }
  return true;
}

// The next candidate of the search, drawn as OpenSSL's generator draws one: a random odd number of `bits`
// bits with its top two bits set (so that a product of two has exactly 2 * bits), moved up to the first
// number from there that no sieving prime divides. `residues` and `rest` are working space; false on an
// OpenSSL failure.
bool next_candidate(BIGNUM* candidate, int bits, std::vector<BN_ULONG>& residues, BIGNUM* rest, BN_CTX* ctx) {
  const std::vector<BN_ULONG>& primes = small_primes();
  const std::size_t count = std::min(sieve_size(bits), primes.size());
  residues.resize(count);
  constexpr BN_ULONG kLongestStep = static_cast<BN_ULONG>(1)
                                    << 20;  // far beyond any gap between primes of these sizes
  for (;;) {
    if (BN_priv_rand_ex(candidate, bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, 0, ctx) != 1) return false;
    if (!sieve_residues(candidate, count, residues, rest, ctx)) return false;
    BN_ULONG step = 0;
    std::size_t i = 1;
    while (i < count && step < kLongestStep) {
      if ((residues[i] + step) % primes[i] == 0) {
        step += 2;
        i = 1;
      } else {
        ++i;
      }
    }
    if (i < count) continue;
    if (BN_add_word(candidate, step) != 1) return false;
    if (BN_num_bits(candidate) == bits) return true;
  }
}

// A number's Miller–Rabin test (FIPS 186-4, C.3.1) one round at a time: w - 1 = m * 2^a with m odd, and a
// Montgomery context modulo w, so that a round costs one exponentiation and a few squarings. Its numbers
// are secret (a prime factor to be): each is a secret_number, so that the context is set up and every
// exponentiation runs in constant time, and each is wiped when it goes.
class MillerRabin {
 public:
  // Sets the number to test, odd and greater than 3; false for another or on an OpenSSL failure.
  bool set(const BIGNUM* w, BN_CTX* ctx) {
    mont_.reset();
    if (!w_ || !w1_ || !w3_ || !m_ || !base_ || !z_ || !BN_is_odd(w) || BN_num_bits(w) < 3) return false;
    if (BN_copy(w_.get(), w) == nullptr || BN_copy(w1_.get(), w) == nullptr ||
        BN_sub_word(w1_.get(), 1) != 1 || BN_copy(w3_.get(), w) == nullptr ||
        BN_sub_word(w3_.get(), 3) != 1) {
      return false;
    }
    a_ = 1;
    while (!BN_is_bit_set(w1_.get(), a_)) ++a_;
    MontPtr mont(BN_MONT_CTX_new());
    if (BN_rshift(m_.get(), w1_.get(), a_) != 1 || !mont) return false;
    handing("modulus", w_.get());
    if (BN_MONT_CTX_set(mont.get(), w_.get(), ctx) != 1) return false;
    mont_ = std::move(mont);
    return true;
  }

  // One round with a fresh random base b, 1 < b < w - 1: 1 when w passes it, 0 when b shows w composite,
  // -1 on an OpenSSL failure or when no number is set.
  int round(BN_CTX* ctx) {
    if (!mont_ || BN_priv_rand_range_ex(base_.get(), w3_.get(), 0, ctx) != 1 ||
        BN_add_word(base_.get(), 2) != 1) {
      return -1;
    }
    handing("base", base_.get());
    handing("exponent", m_.get());
    handing("modulus", w_.get());
    handing("power", z_.get());
    if (BN_mod_exp_mont(z_.get(), base_.get(), m_.get(), w_.get(), ctx, mont_.get()) != 1) return -1;
    if (BN_is_one(z_.get()) || BN_cmp(z_.get(), w1_.get()) == 0) return 1;
    for (int j = 1; j < a_; ++j) {
      if (BN_mod_mul(z_.get(), z_.get(), z_.get(), w_.get(), ctx) != 1) return -1;
      if (BN_cmp(z_.get(), w1_.get()) == 0) return 1;
      if (BN_is_one(z_.get())) return 0;  // a square root of 1 other than 1 and -1
    }
    return 0;  // b^((w-1)/2) is neither 1 nor -1
  }

 private:
  using MontPtr = std::unique_ptr<BN_MONT_CTX, internal::Deleter<BN_MONT_CTX_free>>;

  internal::SecretBnPtr w_{secret_number()}, w1_{secret_number()}, w3_{secret_number()}, m_{secret_number()},
      base_{secret_number()}, z_{secret_number()};
  int a_ = 0;
  MontPtr mont_;
};

// Whether `prime` may be a factor of a key of `bits` bits with exponent e: bits/2 bits with the top two
// set, and gcd(e, prime - 1) = 1 (e is prime, so it must not divide prime - 1).
bool suitable_factor(const BIGNUM* prime, int bits, unsigned long e) {
  const int half = bits / 2;
  if (BN_num_bits(prime) != half || !BN_is_bit_set(prime, half - 2)) return false;
  internal::SecretBnPtr minus_one(BN_dup(prime));
  if (!minus_one || BN_sub_word(minus_one.get(), 1) != 1) return false;
  const BN_ULONG rest = BN_mod_word(minus_one.get(), static_cast<BN_ULONG>(e));
  return rest != static_cast<BN_ULONG>(-1) && rest != 0;
}

// A candidate that passed a round, while its other rounds are handed out to the searchers one at a time.
struct Confirmation {
  internal::SecretBnPtr candidate;
  unsigned long id = 0;
  int unassigned = 0;      // rounds no searcher has taken yet
  int running = 0;         // rounds being run
  int passed = 0;          // rounds it passed
  bool composite = false;  // a round showed it composite: no more of its rounds are handed out
};

// The searchers' shared state, all of it under `mutex`. The primes confirmed and the candidates being
// confirmed are at most `needed` together, and each pairs with every other, so that no searcher works on
// a prime the key cannot use; a searcher takes a free round of a confirmation before it draws.
struct Search {
  int key_bits = 0;
  int prime_bits = 0;
  int rounds = 0;          // that confirm a prime
  std::size_t needed = 2;  // primes
  bool drawing = true;     // whether searchers draw candidates, or only confirm those there are
  std::mutex mutex;
  std::condition_variable changed;  // notified on every change below
  bool done = false;
  std::vector<internal::SecretBnPtr> primes;  // confirmed; room for `needed` is reserved
  std::list<Confirmation> confirmations;
  unsigned long last_id = 0;
  unsigned failures = 0;           // searchers that stopped on an OpenSSL failure or no memory
  std::optional<int> last_passed;  // the rounds passed by the last confirmation that ended

  Confirmation* free_round() {
    for (Confirmation& c : confirmations) {
      if (c.unassigned > 0) return &c;
    }
    return nullptr;
  }

  bool may_draw() const { return drawing && primes.size() + confirmations.size() < needed; }

  // Takes on `candidate`, which passed `passed` rounds, when there is room and the key can use it with
  // every prime confirmed or being confirmed; returns its confirmation's id, or 0 when it is not taken.
  // Throws std::bad_alloc when there is no memory.
  unsigned long admit(const BIGNUM* candidate, int passed) {
    if (done || !may_draw() || !suitable_factor(candidate, key_bits, kExponent)) return 0;
    for (const auto& prime : primes) {
      if (!suitable_pair(candidate, prime.get(), key_bits, kExponent)) return 0;
    }
    for (const Confirmation& c : confirmations) {
      if (!suitable_pair(candidate, c.candidate.get(), key_bits, kExponent)) return 0;
    }
    Confirmation c;
    c.candidate = secret_copy(candidate);
    if (!c.candidate) throw std::bad_alloc();
    c.id = ++last_id;
    c.unassigned = rounds - passed;
    c.passed = passed;
    confirmations.push_back(std::move(c));
    settle(confirmations.back());
    changed.notify_all();
    return last_id;
  }

  // The result of one of c's rounds that a searcher took: 1 passed, 0 composite, -1 not run (an OpenSSL
  // failure), which hands the round back to the others.
  void report(Confirmation& c, int result) noexcept {
    --c.running;
    if (result == 1) {
      ++c.passed;
    } else if (result == 0) {
      c.composite = true;
      c.unassigned = 0;
    } else if (!c.composite) {
      ++c.unassigned;
    }
    settle(c);
    changed.notify_all();
  }

  // Ends c once none of its rounds is running and none is left for it: a prime when it passed them all,
  // dropped when one showed it composite. The search is done when the primes needed are there, or, when
  // nothing is drawn, when nothing is left to confirm.
  void settle(Confirmation& c) noexcept {
    if (c.running > 0 || c.unassigned > 0) return;
    last_passed = c.passed;
    if (!c.composite) primes.push_back(std::move(c.candidate));  // within the reserved room
    confirmations.remove_if([&](const Confirmation& other) { return &other == &c; });
    if (primes.size() == needed || (!drawing && confirmations.empty())) done = true;
  }
};

// The bytes of this thread's stack below `here`; 0 when the system does not say.
std::size_t stack_below(const void* here) noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  const auto at = reinterpret_cast<std::uintptr_t>(here), bottom = reinterpret_cast<std::uintptr_t>(low);
  return known && at > bottom && at - bottom <= size ? at - bottom : 0;
}

// Zeroes the vector registers. memcpy moves numbers through them (a BN_copy of a prime leaves words of it
// there), and they stay until something saves them on the stack: the dynamic linker does, in full, when it
// resolves a function on its first call, and a thread's exit makes such calls.
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void zero_upper_avx512_registers() noexcept {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
            "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
[[gnu::target("avx")]] void zero_avx_registers() noexcept {
  asm volatile("vzeroall" ::
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                     "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
void zero_vector_registers() noexcept {
  if (__builtin_cpu_supports("avx512f")) zero_upper_avx512_registers();
  if (__builtin_cpu_supports("avx")) {
    zero_avx_registers();
    return;
  }
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}
#elif defined(__aarch64__)
// v8 to v15 are left: the calling convention preserves them, so memcpy does not use them.
void zero_vector_registers() noexcept {
  asm volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22",
            "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}
#else
void zero_vector_registers() noexcept {}
#endif

// What the search leaves on a thread's stack below the frame that calls this: OpenSSL's frames (words of
// the numbers they worked on), any signal frame pushed over them (every register, saved), and what the
// first calls of a thread's exit save there. The stack outlives the thread: glibc keeps an exited thread's
// stack for the next thread it starts. kStackWipe is several times the search's deepest frames (a few KiB,
// the constant-time exponentiation's table among them) with a signal frame over them; kStackMargin is
// left below it for the calls that wipe.
constexpr std::size_t kStackWipe = 32 * 1024, kStackMargin = 4 * 1024;

// Overwrites the kStackWipe bytes of this thread's stack below its caller's frame (fewer when the stack
// has not that many to spare), then zeroes the vector registers, so that the next calls find neither.
// OPENSSL_cleanse is an external call that the compiler cannot drop.
[[gnu::noinline]] void wipe_stack_below() noexcept {
  unsigned char here = 0;
  const std::size_t room = stack_below(&here);
  const std::size_t size = std::min(kStackWipe, room > kStackMargin ? room - kStackMargin : 0);
  if (size > 0) OPENSSL_cleanse(alloca(size), size);
  zero_vector_registers();
}

// Wipes the stack below the frame that holds it (wipe_stack_below) when it goes, whatever ends the scope.
struct StackWipe {
  StackWipe() = default;
  ~StackWipe() { wipe_stack_below(); }
  StackWipe(const StackWipe&) = delete;
  StackWipe& operator=(const StackWipe&) = delete;
};

// One searcher's own numbers and working space; it draws and tests candidates and runs rounds of the
// candidates being confirmed until the search is done.
class Searcher {
 public:
  explicit Searcher(Search& search) : search_(search) {}
  ~Searcher() { OPENSSL_cleanse(residues_.data(), residues_.size() * sizeof(BN_ULONG)); }
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // True when the search is done, false when an OpenSSL failure stopped this searcher. Throws
  // std::bad_alloc when there is no memory (holding no round then).
  bool run() {
    if (!ctx_ || !candidate_ || !rest_) return false;
    std::unique_lock lock(search_.mutex);
    while (!search_.done) {
      if (Confirmation* c = search_.free_round()) {
        --c->unassigned;
        ++c->running;
        const unsigned long id = c->id;
        bool ready = tested_ == id;
        if (!ready) {
          tested_ = 0;
          ready = BN_copy(candidate_.get(), c->candidate.get()) != nullptr;  // c is read under the lock
        }
        lock.unlock();
        if (ready && tested_ != id) {
          ready = test_.set(candidate_.get(), ctx_.get());
          if (ready) tested_ = id;
        }
        const int result = ready ? test_.round(ctx_.get()) : -1;
        lock.lock();
        search_.report(*c, result);  // c stays while a round of it runs
        if (result < 0) return false;
      } else if (search_.may_draw()) {
        lock.unlock();
        tested_ = 0;
        int result =
            next_candidate(candidate_.get(), search_.prime_bits, residues_, rest_.get(), ctx_.get())
                ? beyond_sieve_indivisible(candidate_.get(), search_.prime_bits, rest_.get(), ctx_.get())
                : -1;
        if (result == 1) result = test_.set(candidate_.get(), ctx_.get()) ? test_.round(ctx_.get()) : -1;
        lock.lock();
        if (result < 0) return false;
        if (result == 1) tested_ = search_.admit(candidate_.get(), 1);
      } else {
        search_.changed.wait(lock);
      }
    }
    return true;
  }

 private:
  Search& search_;
  internal::BnCtxPtr ctx_{BN_CTX_secure_new()};
  internal::SecretBnPtr candidate_{secret_number()}, rest_{secret_number()};
  std::vector<BN_ULONG> residues_;  // the last draw's, secret as the candidate is
  MillerRabin test_;
  unsigned long tested_ = 0;  // the confirmation whose candidate test_ is set to, 0 for none
};

// Searches until the search is done or a failure stops this searcher; never throws, so that it may run
// as a thread's whole body. What the search left on the thread's stack is wiped before it returns.
void searcher(Search& search) noexcept {
  const StackWipe wipe;
  bool finished = false;
  try {
    Searcher own(search);
    finished = own.run();
  } catch (const std::exception&) {
  }
  if (finished) return;
  ERR_clear_error();
  std::lock_guard lock(search.mutex);
  ++search.failures;
  search.changed.notify_all();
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
    {
      std::lock_guard lock(search_.mutex);
      search_.done = true;
      search_.changed.notify_all();
    }
    for (auto& thread : threads_) thread.join();
  }
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  unsigned count() const { return static_cast<unsigned>(threads_.size()); }

 private:
  Search& search_;
  std::vector<std::thread> threads_;
};

// Runs the search on `threads` searchers (the calling thread and the helpers that start) until it is done
// (true) or every searcher has stopped on a failure (false); no helper runs on when this returns.
bool run_search(Search& search, unsigned threads) {
  HelperThreads helpers(search, threads - 1);
  searcher(search);
  std::unique_lock lock(search.mutex);
  search.changed.wait(lock, [&] { return search.done || search.failures == helpers.count() + 1; });
  return search.done;
}

// The CPUs this process may run on (std::thread::hardware_concurrency ignores the affinity mask).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// How many searcher threads fit in the address space a limit (ulimit -v) leaves, the calling thread among
// them: each further thread takes its stack and, once it allocates, a malloc arena whose reservation
// (64 MiB) stays for the life of the process. Without a limit, no bound (0).
unsigned threads_within_address_limit() {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return 0;
  rlimit stack{};
  const unsigned long long stack_size =
      ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? stack.rlim_cur : 8ull << 20;
  constexpr unsigned long long kArenaReservation = 64ull << 20;
  // The process's present size, with as much again kept free for the calling thread's own search.
  unsigned long long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const unsigned long long used = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  const unsigned long long limit = space.rlim_cur;
  if (limit <= 2 * used) return 1;
  return 1 + static_cast<unsigned>((limit - 2 * used) / (stack_size + kArenaReservation));
}

internal::PkeyPtr single_threaded(int bits) {
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  return internal::PkeyPtr(key);
}

// One of the key's numbers, or nothing when the key lacks it.
internal::SecretBnPtr key_number(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
  return internal::SecretBnPtr(value);
}

// m^e mod n through the public path, then back through the key's own private (CRT) path, on one random
// m; a composite factor or inconsistent numbers that the checks before let through do not survive it.
bool round_trip(const EVP_PKEY* key, const BIGNUM* n) {
  const int size = BN_num_bytes(n);
  internal::SecretBnPtr m(BN_secure_new());
  if (!m || BN_priv_rand_range_ex(m.get(), n, 0, nullptr) != 1) return false;
  std::vector<unsigned char> plain(static_cast<std::size_t>(size)), cipher(plain.size()), back(plain.size());
  if (BN_bn2binpad(m.get(), plain.data(), size) != size) return false;
  auto* mutable_key = const_cast<EVP_PKEY*>(key);  // the EVP contexts take a non-const key; none is changed
  internal::PkeyCtxPtr encrypt(EVP_PKEY_CTX_new_from_pkey(nullptr, mutable_key, nullptr));
  internal::PkeyCtxPtr decrypt(EVP_PKEY_CTX_new_from_pkey(nullptr, mutable_key, nullptr));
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

// What check_key asks of a key: everything the generator asks of its own keys, or, of a key read back, only
// that its numbers hold together, however it was made (primes of any size, d taken modulo lcm(p - 1,
// q - 1) or (p - 1)(q - 1), as other generators do).
enum class Checks { kGenerated, kConsistent };

bool check_key(const EVP_PKEY* key, int bits, unsigned long e_value, bool with_round_trip, Checks checks) {
  if (key == nullptr || bits < 2) return false;
  const int half = bits / 2;
  const internal::SecretBnPtr n = key_number(key, OSSL_PKEY_PARAM_RSA_N),
                              e = key_number(key, OSSL_PKEY_PARAM_RSA_E),
                              d = key_number(key, OSSL_PKEY_PARAM_RSA_D),
                              p = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                              q = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
                              dmp1 = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                              dmq1 = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                              iqmp = key_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dmp1 || !dmq1 || !iqmp) return false;
  // Sizes, the exponent, and p and q: as the prime search makes them (suitable_pair), or, read back, above 1.
  if (BN_num_bits(n.get()) != bits || !BN_is_word(e.get(), static_cast<BN_ULONG>(e_value))) return false;
  const bool factors_fit = checks == Checks::kGenerated
                               ? suitable_pair(p.get(), q.get(), bits, e_value)
                               : BN_cmp(p.get(), BN_value_one()) > 0 && BN_cmp(q.get(), BN_value_one()) > 0;
  if (!factors_fit) return false;
  internal::BnCtxPtr ctx(BN_CTX_secure_new());
  internal::SecretBnPtr product(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()),
      gcd(BN_secure_new()), lcm(BN_secure_new()), rem(BN_secure_new()), value(BN_secure_new()),
      bound(BN_secure_new());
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
  // 2^(bits/2) < d < lcm for a generated key, 0 < d < n for one read back; e * d = 1 mod lcm.
  const bool d_in_range = checks == Checks::kGenerated
                              ? BN_set_bit(bound.get(), half) == 1 && BN_cmp(d.get(), bound.get()) > 0 &&
                                    BN_cmp(d.get(), lcm.get()) < 0
                              : !BN_is_zero(d.get()) && BN_cmp(d.get(), n.get()) < 0;
  if (!d_in_range || BN_mod_mul(value.get(), e.get(), d.get(), lcm.get(), ctx.get()) != 1 ||
      !BN_is_one(value.get())) {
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
  if (!suitable_factor(p, bits, e) || !suitable_factor(q, bits, e)) return false;
  internal::SecretBnPtr distance(BN_secure_new());
  if (!distance || BN_sub(distance.get(), p, q) != 1) return false;
  BN_set_negative(distance.get(), 0);
  return BN_num_bits(distance.get()) > bits / 2 - kMinimumDistanceMargin;
}

internal::PkeyPtr key_from_factors(const BIGNUM* p_in, const BIGNUM* q_in, unsigned long e_value) {
  // The larger prime is p, as OpenSSL orders them; the coefficient is q^-1 mod p.
  const bool swap = BN_cmp(p_in, q_in) < 0;
  internal::BnCtxPtr ctx(BN_CTX_secure_new());
  internal::SecretBnPtr p(BN_dup(swap ? q_in : p_in)), q(BN_dup(swap ? p_in : q_in));
  internal::BnPtr n(BN_new()), e(BN_new());
  internal::SecretBnPtr p1(BN_secure_new()), q1(BN_secure_new()), gcd(BN_secure_new()), lcm(BN_secure_new()),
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

internal::PkeyPtr key_from_values(const KeyValues& values) {
  internal::ParamBldPtr builder(OSSL_PARAM_BLD_new());
  const bool pushed =
      builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, values.n) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, values.e) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, values.d) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, values.p) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, values.q) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, values.dmp1) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, values.dmq1) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, values.iqmp) == 1;
  internal::ParamPtr params(pushed ? OSSL_PARAM_BLD_to_param(builder.get()) : nullptr);
  internal::PkeyCtxPtr from_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1 ||
      EVP_PKEY_fromdata(from_ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return internal::PkeyPtr(raw);
}

bool valid_key(const EVP_PKEY* key, int bits, unsigned long e_value) {
  const bool valid = check_key(key, bits, e_value, true, Checks::kGenerated);
  ERR_clear_error();
  return valid;
}

bool sound_key(const EVP_PKEY* key, bool round_trip) {
  constexpr int kMinimumBits = 512;
  const int bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
  const bool sound = bits >= kMinimumBits && check_key(key, bits, 65537, round_trip, Checks::kConsistent);
  ERR_clear_error();
  return sound;
}

internal::PkeyPtr build_key(const BIGNUM* p, const BIGNUM* q, int bits, unsigned long e) {
  if (!suitable_pair(p, q, bits, e)) return nullptr;
  internal::PkeyPtr key = key_from_factors(p, q, e);
  return key && valid_key(key.get(), bits, e) ? std::move(key) : nullptr;
}

std::optional<bool> divisible_beyond_sieve(const BIGNUM* candidate, int bits) {
  internal::BnCtxPtr ctx(BN_CTX_new());
  const internal::SecretBnPtr rest = secret_number();
  if (!ctx || !rest) return std::nullopt;
  const int result = beyond_sieve_indivisible(candidate, bits, rest.get(), ctx.get());
  if (result < 0) return std::nullopt;
  return result == 0;
}

std::optional<Confirmed> confirm(const BIGNUM* candidate, unsigned threads) {
  if (threads == 0) threads = std::max(2u, usable_cpus());
  Search search;
  search.prime_bits = BN_num_bits(candidate);
  search.rounds = confirmation_rounds(search.prime_bits);
  search.needed = 1;
  search.drawing = false;
  search.primes.reserve(1);
  Confirmation c;
  c.candidate = secret_copy(candidate);
  if (!c.candidate) return std::nullopt;
  c.id = ++search.last_id;
  c.unassigned = search.rounds;
  search.confirmations.push_back(std::move(c));
  if (!run_search(search, threads) || !search.last_passed) return std::nullopt;
  return Confirmed{!search.primes.empty(), *search.last_passed};
}

void set_secret_number_hook(SecretNumberHook hook) { secret_number_hook.store(hook); }

internal::PkeyPtr generate(int bits, unsigned threads, std::stop_token stop) {
  const StackWipe wipe;  // of what the calling thread's search and the key's checks left
  if (bits < 512 || bits % 2 != 0) return single_threaded(bits);
  if (threads == 0) threads = std::max(2u, usable_cpus());
  if (const unsigned fit = threads_within_address_limit(); fit != 0) threads = std::min(threads, fit);
  Search search;
  search.key_bits = bits;
  search.prime_bits = bits / 2;
  search.rounds = confirmation_rounds(search.prime_bits);
  search.primes.reserve(search.needed);
  bool stopped = false;  // under search.mutex
  const std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(search.mutex);
    stopped = search.done = true;
    search.changed.notify_all();
  });
  for (;;) {
    // Search until two primes are confirmed (each pairs with the other), then stop every searcher before
    // building the key. The calling thread searches as well, so the search runs even when no other
    // thread can start.
    const bool found = run_search(search, threads);
    std::unique_lock lock(search.mutex);
    if (stopped) throw std::runtime_error("RSA key generation stopped");
    if (!found) throw std::runtime_error("RSA key generation failed");
    lock.unlock();
    if (auto key = build_key(search.primes[0].get(), search.primes[1].get(), bits, kExponent)) return key;
    // A pair whose key fails validation is discarded and the search goes on.
    lock.lock();
    search.primes.clear();
    search.confirmations.clear();
    search.failures = 0;
    search.done = stopped;
  }
}

}  // namespace quorvel::internal
