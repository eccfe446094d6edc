#include "crypto/internal/peer_key.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "common/hex.hpp"
#include "crypto/internal/openssl_ptr.hpp"

namespace quorvel::internal {
namespace {

constexpr int kMinimumModulusBits = 512;
// The largest modulus OpenSSL's RSA operations take (OPENSSL_RSA_MAX_MODULUS_BITS); no generator makes a
// larger one, and a larger one only costs whoever works with it.
constexpr int kMaximumModulusBits = 16384;
// Above a modulus of OPENSSL_RSA_SMALL_MODULUS_BITS, OpenSSL's public operations (encryption to the peer,
// a digest's check) refuse an exponent longer than OPENSSL_RSA_MAX_PUBEXP_BITS.
constexpr int kSmallModulusBits = 3072;
constexpr int kLongestLargeModulusExponentBits = 64;

struct SignedNumbers {
  internal::BnPtr modulus, exponent;
};

// The two INTEGERs of the RSAPublicKey inside SubjectPublicKeyInfo DER, signs kept; nothing when the DER
// holds no such pair.
std::optional<SignedNumbers> numbers_of(const Bytes& der) {
  const unsigned char* p = der.data();
  internal::X509PubkeyPtr info(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  const unsigned char* inner = nullptr;
  int inner_size = 0;
  if (!info || X509_PUBKEY_get0_param(nullptr, &inner, &inner_size, nullptr, info.get()) != 1) {
    return std::nullopt;
  }
  internal::Asn1SequencePtr sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &inner, inner_size));
  if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 2) return std::nullopt;
  internal::BnPtr values[2];
  for (int i = 0; i < 2; ++i) {
    const ASN1_TYPE* value = sk_ASN1_TYPE_value(sequence.get(), i);
    if (value == nullptr || value->type != V_ASN1_INTEGER) return std::nullopt;
    values[i].reset(ASN1_INTEGER_to_BN(value->value.integer, nullptr));  // negative when its DER is
    if (!values[i]) return std::nullopt;
  }
  return SignedNumbers{std::move(values[0]), std::move(values[1])};
}

}  // namespace

std::optional<std::string> peer_key_flaw(std::string_view key_text) {
  const auto der = from_hex(key_text);
  const auto numbers = der ? numbers_of(*der) : std::nullopt;
  ERR_clear_error();
  if (!numbers) return "it holds no RSA public key";
  const BIGNUM* n = numbers->modulus.get();
  const BIGNUM* e = numbers->exponent.get();
  if (BN_is_negative(n) || BN_is_zero(n)) return "its modulus is not positive";
  if (!BN_is_odd(n)) return "its modulus is even";
  if (BN_num_bits(n) < kMinimumModulusBits) return "its modulus is shorter than 512 bits";
  if (BN_num_bits(n) > kMaximumModulusBits) return "its modulus is longer than 16384 bits";
  if (BN_is_negative(e) || (BN_num_bits(e) <= 2 && BN_get_word(e) < 3)) return "its exponent is below 3";
  if (!BN_is_odd(e)) return "its exponent is even";
  if (BN_cmp(e, n) >= 0) return "its exponent is not below its modulus";
  if (BN_num_bits(n) > kSmallModulusBits && BN_num_bits(e) > kLongestLargeModulusExponentBits)
    return "its exponent is longer than 64 bits, as no modulus longer than 3072 bits takes";
  return std::nullopt;
}

}  // namespace quorvel::internal
