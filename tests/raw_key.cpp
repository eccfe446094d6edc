#include "raw_key.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace quorvel::testing {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// A DER element: tag, definite length, content.
Octets der(std::uint8_t tag, const Octets& content) {
  Octets out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    Octets digits;
    for (std::size_t length = content.size(); length > 0; length >>= 8)
      digits.insert(digits.begin(), static_cast<std::uint8_t>(length & 0xff));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Octets sequence_of_integers(const std::vector<Octets>& integers) {
  Octets content;
  for (const Octets& integer : integers) {
    const Octets element = der(0x02, integer);
    content.insert(content.end(), element.begin(), element.end());
  }
  return der(0x30, content);
}

std::string hex(const Octets& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

Number copy(const BIGNUM* number) { return Number(BN_dup(number)); }

}  // namespace

Number fresh_prime(int bits) {
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Number prime(BN_new());
  if (!ctx || !prime ||
      BN_generate_prime_ex2(prime.get(), bits, 0, nullptr, nullptr, nullptr, ctx.get()) != 1)
    return nullptr;
  return prime;
}

Octets integer_content(const BIGNUM* number) {
  Octets octets(static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, octets.data());
  if (!BN_is_negative(number)) {
    if (octets.empty() || (octets[0] & 0x80) != 0) octets.insert(octets.begin(), 0);
    return octets;
  }
  // Two's complement of the magnitude, and a sign octet where its top bit does not show the sign.
  for (std::uint8_t& octet : octets) octet = static_cast<std::uint8_t>(~octet);
  for (std::size_t i = octets.size(); i-- > 0;) {
    if (++octets[i] != 0) break;
  }
  if ((octets[0] & 0x80) == 0) octets.insert(octets.begin(), 0xff);
  return octets;
}

std::string public_key_text(const Octets& n, const Octets& e) {
  // AlgorithmIdentifier { rsaEncryption, NULL }.
  const Octets algorithm = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                            0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
  Octets bits{0};  // no unused bits
  const Octets rsa_public = sequence_of_integers({n, e});
  bits.insert(bits.end(), rsa_public.begin(), rsa_public.end());
  Octets content = algorithm;
  const Octets bit_string = der(0x03, bits);
  content.insert(content.end(), bit_string.begin(), bit_string.end());
  return hex(der(0x30, content));
}

std::string private_key_text(const std::vector<Octets>& numbers) {
  std::vector<Octets> integers{{0}};  // version 0: two primes
  integers.insert(integers.end(), numbers.begin(), numbers.end());
  return hex(sequence_of_integers(integers));
}

std::optional<KeyNumbers> KeyNumbers::of_primes(const BIGNUM* p, const BIGNUM* q, unsigned long e) {
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  KeyNumbers k{Number(BN_new()), Number(BN_new()), Number(BN_new()), copy(p),
               copy(q),          Number(BN_new()), Number(BN_new()), Number(BN_new())};
  const Number p1(BN_dup(p)), q1(BN_dup(q)), gcd(BN_new()), lcm(BN_new());
  const bool made = BN_set_word(k.e.get(), e) == 1 && BN_mul(k.n.get(), p, q, ctx.get()) == 1 &&
                    BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
                    BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
                    BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
                    BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), ctx.get()) == 1 &&
                    BN_mod_inverse(k.d.get(), k.e.get(), lcm.get(), ctx.get()) != nullptr &&
                    BN_mod(k.dmp1.get(), k.d.get(), p1.get(), ctx.get()) == 1 &&
                    BN_mod(k.dmq1.get(), k.d.get(), q1.get(), ctx.get()) == 1 &&
                    BN_mod_inverse(k.iqmp.get(), q, p, ctx.get()) != nullptr;
  if (!made) {
    ERR_clear_error();  // a missing inverse leaves its error behind
    return std::nullopt;
  }
  return k;
}

std::optional<KeyNumbers> KeyNumbers::of_key(const EVP_PKEY* key) {
  KeyNumbers k;
  for (auto [name, slot] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &k.n},
                            {OSSL_PKEY_PARAM_RSA_E, &k.e},
                            {OSSL_PKEY_PARAM_RSA_D, &k.d},
                            {OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p},
                            {OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q},
                            {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k.dmp1},
                            {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k.dmq1},
                            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.iqmp}}) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return std::nullopt;
    slot->reset(value);
  }
  return k;
}

std::string KeyNumbers::public_text() const {
  return public_key_text(integer_content(n.get()), integer_content(e.get()));
}

std::string KeyNumbers::private_text() const {
  std::vector<Octets> numbers;
  for (const Number* number : {&n, &e, &d, &p, &q, &dmp1, &dmq1, &iqmp})
    numbers.push_back(integer_content(number->get()));
  return private_key_text(numbers);
}

}  // namespace quorvel::testing
