#include "crypto/encryption.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/hex.hpp"
#include "crypto/internal/item_content.hpp"
#include "crypto/internal/openssl_ptr.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

Bytes hex(std::string_view text) { return *from_hex(text); }

// Known answers: NIST SP 800-38A F.5.1 (AES-128-CTR) and F.5.5 (AES-256-CTR), all four blocks.
TEST(CipherHelper, NistKnownAnswers) {
  const Bytes plaintext =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  struct Case {
    const char* name;
    const char* key;
    const char* ciphertext;
  };
  const Case cases[] = {
      {"F.5.1 AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"F.5.5 AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CipherHelper cipher(hex(c.key), counter);
    EXPECT_EQ(to_hex(cipher.encrypt(plaintext)), c.ciphertext);
    EXPECT_EQ(cipher.decrypt(hex(c.ciphertext)), plaintext);
  }
}

// The key stream of AES-ECB over explicit counter blocks, computed here block by block.
Bytes reference_keystream(const Bytes& key, const std::vector<Bytes>& counters) {
  const internal::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out;
  for (const Bytes& block : counters) {
    unsigned char encrypted[32];
    int length = 0;
    EVP_EncryptUpdate(ctx.get(), encrypted, &length, block.data(), 16);
    out.insert(out.end(), encrypted, encrypted + length);
  }
  return out;
}

TEST(CipherHelper, CounterIsOneWhole128BitBlock) {
  const Bytes key(32, 0x42);
  struct Case {
    const char* name;
    const char* initial;
    std::vector<const char*> following;
  };
  const Case cases[] = {
      {"carry into the high 64 bits",
       "0000000000000000ffffffffffffffff",
       {"00000000000000010000000000000000", "00000000000000010000000000000001"}},
      {"wrap past 2^128 - 1",
       "ffffffffffffffffffffffffffffffff",
       {"00000000000000000000000000000000", "00000000000000000000000000000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> counters{hex(c.initial)};
    for (const char* next : c.following) counters.push_back(hex(next));
    const Bytes plaintext(16 * counters.size() - 5, 0);  // the last block is partial
    Bytes expected = reference_keystream(key, counters);
    expected.resize(plaintext.size());
    EXPECT_EQ(CipherHelper(key, hex(c.initial)).encrypt(plaintext), expected);
  }
  EXPECT_EQ(CipherHelper(key, hex("0102030405060708090a0b0c0d0e0f10")).initial_counter(),
            (CipherHelper::Counter{0x0102030405060708, 0x090a0b0c0d0e0f10}));
}

TEST(CipherHelper, EveryCallStartsFromTheInitialCounter) {
  const CipherHelper cipher;
  for (std::size_t size : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(size);
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes once = cipher.encrypt(message);
    EXPECT_EQ(once.size(), size);
    EXPECT_EQ(cipher.encrypt(message), once);
    EXPECT_EQ(cipher.decrypt(once), message);
    EXPECT_EQ(CipherHelper(cipher.aes_key(), cipher.raw_iv()).decrypt(once), message);
  }
  EXPECT_EQ(cipher.encrypt(std::string_view("h\xc3\xa9")), cipher.encrypt(Bytes{'h', 0xc3, 0xa9}));
}

TEST(CipherHelper, GeneratesFreshKeysWhenNoneIsGiven) {
  const CipherHelper a;
  const CipherHelper b(Bytes{}, Bytes(16, 1));
  EXPECT_EQ(a.aes_key().size(), 32u);
  EXPECT_EQ(a.raw_iv().size(), 16u);
  EXPECT_NE(a.aes_key(), b.aes_key());
  EXPECT_NE(a.raw_iv(), b.raw_iv());
  EXPECT_NE(b.raw_iv(), Bytes(16, 1)) << "a counter block without a key is ignored";
}

// How many times a generator of OpenSSL's (this thread's public or private one) has been reseeded.
unsigned reseeds(EVP_RAND_CTX* generator) {
  unsigned count = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_COUNTER, &count), OSSL_PARAM_END};
  EXPECT_EQ(EVP_RAND_CTX_get_params(generator, params), 1);
  return count;
}

// Makes a generator reseed before every request it serves (`interval` 1), so that its reseed count tells
// whether it served one; puts the interval it had back when it ends.
class ReseedEveryRequest {
 public:
  explicit ReseedEveryRequest(EVP_RAND_CTX* generator) : generator_(generator) {
    OSSL_PARAM get[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &previous_),
                        OSSL_PARAM_END};
    EXPECT_EQ(EVP_RAND_CTX_get_params(generator_, get), 1);
    set(1);
  }
  ~ReseedEveryRequest() { set(previous_); }
  ReseedEveryRequest(const ReseedEveryRequest&) = delete;
  ReseedEveryRequest& operator=(const ReseedEveryRequest&) = delete;

 private:
  void set(unsigned interval) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &interval),
                           OSSL_PARAM_END};
    EXPECT_EQ(EVP_RAND_CTX_set_params(generator_, params), 1);
  }
  EVP_RAND_CTX* generator_;
  unsigned previous_ = 0;
};

// A generated key and counter block are secrets, drawn from OpenSSL's private generator (as private keys'
// primes are), not from the public one that serves values others see.
TEST(CipherHelper, GeneratedKeysComeFromThePrivateGenerator) {
  EVP_RAND_CTX* const public_generator = RAND_get0_public(nullptr);
  EVP_RAND_CTX* const private_generator = RAND_get0_private(nullptr);
  ASSERT_TRUE(public_generator && private_generator);
  const ReseedEveryRequest public_every(public_generator), private_every(private_generator);
  const unsigned public_before = reseeds(public_generator), private_before = reseeds(private_generator);
  const CipherHelper generated;
  EXPECT_EQ(reseeds(public_generator), public_before) << "the public generator served a request";
  EXPECT_EQ(reseeds(private_generator), private_before + 2)
      << "the key and the counter block, one request each";
}

TEST(CipherHelper, RefusesUnusableKeysAndCounterBlocks) {
  struct Case {
    const char* name;
    std::optional<Bytes> key, iv;
  };
  const Case cases[] = {
      {"15-byte key", Bytes(15, 1), Bytes(16, 0)},
      {"33-byte key", Bytes(33, 1), Bytes(16, 0)},
      {"key without counter block", Bytes(32, 1), std::nullopt},
      {"15-byte counter block", Bytes(32, 1), Bytes(15, 0)},
      {"empty counter block", Bytes(16, 1), Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(CipherHelper(c.key, c.iv), std::invalid_argument);
  }
  for (std::size_t size : {16, 24, 32}) EXPECT_NO_THROW(CipherHelper(Bytes(size, 1), Bytes(16, 0)));
}

// The content file format. Known answers made independently: the content key with `openssl kdf HKDF`
// (SHA256, the item key, info "quorvel item content v1"), the file with Python's cryptography package
// (AES-GCM under that key, nonce 00..0b, the 16-byte header as additional data).
TEST(ItemContent, KnownAnswersFreshNoncesAndTheHeaderBound) {
  const Bytes item_key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  EXPECT_EQ(internal::derive_content_key(item_key).value(),
            hex("56a5c70a6a0533a0a4e7cf26806ff2f53ebf6018dd6b83d6e8f8d12d7a2cd52a"));
  const Bytes known =
      hex("51564301000102030405060708090a0bfde7cb8231ad69b458874be544174de19a2db1cd90f2a9106a80829d4c6a51c6");
  internal::ContentFault fault{};
  EXPECT_EQ(internal::open_item_content(item_key, known, fault), to_bytes("Single block msg"));
  EXPECT_EQ(fault, internal::ContentFault::kNone);

  // Each file has a nonce of its own; every size opens back, the empty content too.
  for (const std::size_t size : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(size);
    const Bytes content(size, 0x5a);
    const Bytes first = internal::seal_item_content(item_key, content);
    const Bytes second = internal::seal_item_content(item_key, content);
    ASSERT_EQ(first.size(), size + internal::kContentOverhead);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{'Q', 'V', 'C', 1}));
    EXPECT_NE(Bytes(first.begin() + 4, first.begin() + 16), Bytes(second.begin() + 4, second.begin() + 16));
    EXPECT_EQ(internal::open_item_content(item_key, first, fault), content);
  }

  // Every byte is bound: the header (as additional data), the body and the tag.
  for (std::size_t i = 0; i < known.size(); ++i) {
    Bytes changed = known;
    changed[i] ^= 0x01;
    EXPECT_FALSE(internal::open_item_content(item_key, changed, fault)) << "byte " << i;
    EXPECT_NE(fault, internal::ContentFault::kNone);
  }
  Bytes other_key = item_key;
  other_key[0] ^= 1;
  EXPECT_FALSE(internal::open_item_content(other_key, known, fault));
  EXPECT_EQ(fault, internal::ContentFault::kCheckFailed);
}

}  // namespace
}  // namespace quorvel::testing
