#include "crypto/rsa_helper.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/hex.hpp"
#include "crypto/internal/openssl_ptr.hpp"
#include "store/database_query.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

Bytes text_bytes(std::string_view text) { return to_bytes(text); }

TEST(KeyText, DecodesBothFormsInEitherCaseAndRejectsOthers) {
  const std::string private_text = test_data("test_key_2048.private");
  const std::string public_text = test_data("test_key_2048.public");
  const auto private_key = PrivateKey::from_key_text(private_text);
  const auto public_key = PublicKey::from_key_text(public_text);
  ASSERT_TRUE(private_key && public_key);
  EXPECT_EQ(private_key->key_text(), private_text);
  EXPECT_EQ(public_key->key_text(), public_text);
  EXPECT_EQ(private_key->public_key().key_text(), public_text);
  EXPECT_EQ(private_key->bits(), 2048);

  std::string upper = private_text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(PrivateKey::from_key_text(upper));
  EXPECT_EQ(PrivateKey::from_key_text(upper)->key_text(), private_text);

  for (const std::string& bad : {std::string(), std::string("zz"), public_text.substr(1), public_text + "00",
                                 public_text.substr(0, 100), private_text}) {
    EXPECT_FALSE(PublicKey::from_key_text(bad)) << bad.substr(0, 20);
  }
  EXPECT_FALSE(PrivateKey::from_key_text(public_text));
  EXPECT_FALSE(PrivateKey::from_key_text(private_text.substr(0, private_text.size() - 2)));
}

TEST(Digest, ShaIsTheHexDigestAsAsciiBytes) {
  const Bytes expected = text_bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(_sha(text_bytes("abc")), expected);
  EXPECT_EQ(_sha(std::string_view("abc")), expected);
  EXPECT_EQ(_sha(std::string_view("\xc3\xa9")), _sha(Bytes{0xc3, 0xa9}));
}

TEST(Digest, AddressDigestMatchesTheIndependentValue) {
  const auto key = PrivateKey::from_key_text(test_data("test_key_2048.private"));
  const std::string public_text = test_data("test_key_2048.public");
  const Bytes expected = text_bytes(test_data("address_digest_2048.txt"));
  const auto lines =
      output_of([&] { EXPECT_EQ(create_address_digest(*key, "127.0.0.1", "17001", public_text), expected); });
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(verify_address_digest(_make_address_string("127.0.0.1", "17001", public_text), expected,
                                    key->public_key()));
}

// A digest needs a modulus of at least 512 bits, so that the message hash lies below it: a smaller key is
// refused in those words by the calls that throw, and gets nothing from the one that answers. 512 is enough.
TEST(Digest, AKeyUnder512BitsIsRefusedInItsOwnWords) {
  for (const int bits : {384, 504, 510}) {
    SCOPED_TRACE(bits);
    const auto key = PrivateKey::from_key_text(unchecked_private_key_text(bits));
    ASSERT_TRUE(key);
    ASSERT_EQ(key->bits(), bits);
    const std::string refusal = "A digest needs an RSA key of at least 512 bits, not " + std::to_string(bits);
    const auto refused = [&](const std::function<void()>& call) {
      try {
        call();
      } catch (const std::invalid_argument& e) {
        return std::string(e.what());
      }
      return std::string("no std::invalid_argument");
    };
    EXPECT_EQ(refused([&] { create_address_digest(*key, "127.0.0.1", "17001", "ab"); }), refusal);
    EXPECT_EQ(refused([&] { create_digest(text_bytes("message"), *key); }), refusal);
    output_of(
        [&] { EXPECT_EQ(refused([&] { create_digest(std::string_view("message"), *key); }), refusal); });
    EXPECT_FALSE(try_create_address_digest(*key, "127.0.0.1", "17001", "ab"));
  }
  const auto key = PrivateKey::from_key_text(unchecked_private_key_text(512));
  ASSERT_TRUE(key);
  ASSERT_EQ(key->bits(), 512);
  for (const char* port : {"1", "17001", "65535"}) {
    const Bytes digest = create_address_digest(*key, "127.0.0.1", port, "ab");
    EXPECT_TRUE(
        verify_address_digest(_make_address_string("127.0.0.1", port, "ab"), digest, key->public_key()));
    EXPECT_EQ(try_create_address_digest(*key, "127.0.0.1", port, "ab"), digest);
  }
}

TEST(Digest, AddressString) {
  EXPECT_EQ(_make_address_string("127.0.0.1", "17002", "ab"), text_bytes("127.0.0.1_17002_ab_end"));
}

TEST(Digest, TextFormWarnsOnceAndEqualsTheBytesForm) {
  const PrivateKey& key = small_keypair().private_key;
  Bytes from_text;
  const auto lines = output_of([&] { from_text = create_digest(std::string_view("h\xc3\xa9llo"), key); });
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "Warning: create_digest was called with non-bytes variable: auto encodes it to bytes"});
  Bytes from_bytes;
  EXPECT_TRUE(output_of([&] { from_bytes = create_digest(text_bytes("h\xc3\xa9llo"), key); }).empty());
  EXPECT_EQ(from_text, from_bytes);
  EXPECT_EQ(create_digest(text_bytes("h\xc3\xa9llo"), key), from_bytes) << "deterministic";
  ASSERT_GE(from_bytes.size(), 3u);
  EXPECT_EQ(from_bytes[0], '0');
  EXPECT_EQ(from_bytes[1], 'x');
  EXPECT_NE(from_bytes[2], '0') << "no leading zeros";
}

TEST(Digest, VerificationAcceptsOnlyTheRightDigest) {
  const RsaKeypair& keys = small_keypair();
  const Bytes message = text_bytes("message");
  const std::string good = [&] {
    const Bytes d = create_digest(message, keys.private_key);
    return std::string(d.begin(), d.end());
  }();
  std::string upper = good;
  std::transform(upper.begin() + 2, upper.end(), upper.begin() + 2, ::toupper);
  std::string flipped = good;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string modulus_text = [&] {
    // n itself (not below the modulus): the public key's DER holds it after a fixed header.
    const std::string hex = to_hex(keys.public_key.der());
    const std::size_t at = hex.find("028181");  // INTEGER of 129 bytes (leading 00) in a 1024-bit key
    return "0x" + hex.substr(at + 8, 256);
  }();
  struct Case {
    const char* name;
    Bytes message;
    const PublicKey* key;
    std::string digest;
    bool valid;
  };
  const Case cases[] = {
      {"created digest", message, &keys.public_key, good, true},
      {"without 0x", message, &keys.public_key, good.substr(2), true},
      {"upper-case digits", message, &keys.public_key, upper, true},
      {"upper-case prefix", message, &keys.public_key, "0X" + good.substr(2), true},
      {"leading zeros", message, &keys.public_key, "0x000" + good.substr(2), true},
      {"another message", text_bytes("messagf"), &keys.public_key, good, false},
      {"another key", message, &other_keypair().public_key, good, false},
      {"flipped digit", message, &keys.public_key, flipped, false},
      {"modulus", message, &keys.public_key, modulus_text, false},
      {"too long", message, &keys.public_key, good + good.substr(2), false},
      {"empty", message, &keys.public_key, "", false},
      {"prefix only", message, &keys.public_key, "0x", false},
      {"zero", message, &keys.public_key, "0X0", false},
      {"not hex", message, &keys.public_key, "0xnothex", false},
      {"space", message, &keys.public_key, " " + good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_digest(c.message, *c.key, text_bytes(c.digest)), c.valid);
  }
  EXPECT_TRUE(verify_digest(std::string_view("message"), keys.public_key, text_bytes(good)));
}

TEST(Oaep, RoundTripsUpToTheLimitAndReportsTheRest) {
  const RsaKeypair& keys = small_keypair();
  const std::size_t k = 128;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, k - 42}) {
    SCOPED_TRACE(size);
    const Bytes message(size, 0x5a);
    const auto ciphertext = pub_encrypt(keys.public_key, message);
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(ciphertext->size(), k);
    EXPECT_EQ(prv_decrypt(keys.private_key, *ciphertext), message);
  }
  EXPECT_FALSE(pub_encrypt(keys.public_key, Bytes(k - 41, 1)));
  Bytes ciphertext = *pub_encrypt(keys.public_key, text_bytes("secret"));
  EXPECT_FALSE(prv_decrypt(other_keypair().private_key, ciphertext));
  ciphertext[5] ^= 1;
  EXPECT_FALSE(prv_decrypt(keys.private_key, ciphertext));
  EXPECT_FALSE(prv_decrypt(keys.private_key, Bytes{1, 2, 3}));
}

// Decrypts with bare OpenSSL calls and the given OAEP hash; nothing when that fails.
std::optional<Bytes> oaep_decrypt_with(const PrivateKey& key, const Bytes& ciphertext, const EVP_MD* md) {
  const internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(internal::KeyHandle::of(key), nullptr));
  Bytes out(512);
  std::size_t length = out.size();
  const bool ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
                  EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  out.resize(length);
  return out;
}

TEST(Oaep, IsSha1WithMgf1Sha1) {
  const auto private_key = PrivateKey::from_key_text(test_data("test_key_2048.private"));
  const auto ciphertext = pub_encrypt(private_key->public_key(), text_bytes("quorvel"));
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(ciphertext->size(), 256u);
  EXPECT_EQ(oaep_decrypt_with(*private_key, *ciphertext, EVP_sha1()), text_bytes("quorvel"));
  EXPECT_FALSE(oaep_decrypt_with(*private_key, *ciphertext, EVP_sha256()));
}

TEST(KeyFiles, SaveAndLoadBothKindsAndReportErrors) {
  NodeDirs dirs;
  const RsaKeypair& keys = small_keypair();
  EXPECT_TRUE(save_key("private.der", keys.private_key));
  EXPECT_TRUE(save_key("public.der", keys.public_key));
  EXPECT_EQ(file_mode("private.der"), 0600u);
  EXPECT_EQ(to_hex(to_bytes(read_text("private.der"))), keys.private_key.key_text()) << "binary DER";
  const auto loaded_private = load_key("private.der");
  const auto loaded_public = load_key("public.der");
  ASSERT_TRUE(loaded_private && loaded_public);
  EXPECT_EQ(std::get<PrivateKey>(*loaded_private).key_text(), keys.private_key.key_text());
  EXPECT_EQ(std::get<PublicKey>(*loaded_public).key_text(), keys.public_key.key_text());

  EXPECT_EQ(output_of([&] { EXPECT_FALSE(save_key("no/such/dir/key", keys.public_key)); }),
            std::vector<std::string>{"Exception raised at save key file No such file or directory"});
  EXPECT_EQ(output_of([] { EXPECT_FALSE(load_key("missing")); }),
            std::vector<std::string>{"Exception raised at load key file No such file or directory"});
  write_text("garbage", "not a key");
  EXPECT_EQ(
      output_of([] { EXPECT_FALSE(load_key("garbage")); }),
      std::vector<std::string>{"Exception raised at load key file garbage: not an RSA key in DER form"});
}

// A file name holding a NUL byte names no file: nothing is written, not even at the name before the NUL.
TEST(KeyFiles, ANameWithANulByteIsRefused) {
  NodeDirs dirs;
  const std::string name = std::string("key") + '\0' + ".der";
  const std::vector<std::string> line{"Exception raised at save key file NUL byte in the file name"};
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(save_key(name, small_keypair().private_key)); }), line);
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(save_key(name, small_keypair().public_key)); }), line);
  EXPECT_TRUE(fs::is_empty(dirs.work()));
  // Nor is a key read from the name before the NUL.
  ASSERT_TRUE(save_key("key", small_keypair().public_key));
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(load_key(name)); }),
            std::vector<std::string>{"Exception raised at load key file NUL byte in the file name"});
}

class KeypairStore : public StoreTest {};

TEST_F(KeypairStore, EmptyTableGivesNothingOrIsFatal) {
  EXPECT_TRUE(output_of([] { EXPECT_FALSE(get_rsa_keypair(true)); }).empty());
  EXPECT_EQ(fatal_output_of(status::kNoKeypair, [] { get_rsa_keypair(); }),
            std::vector<std::string>{"#Error: RSA Keypair not found in database!"});
  const auto [private_text, public_text] = get_rsa_hex_keys();
  EXPECT_FALSE(private_text);
  EXPECT_FALSE(public_text);
}

TEST_F(KeypairStore, SetRsaStoresWhatItWritesAndTheFirstRowWins) {
  const RsaKeypair& keys = small_keypair();
  const auto lines = output_of([&] { set_rsa(keys.private_key, keys.public_key); });
  EXPECT_EQ(lines, std::vector<std::string>{"Pubkey= " + keys.public_key.key_text()});
  const auto loaded = get_rsa_keypair();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->private_key.key_text(), keys.private_key.key_text());
  EXPECT_EQ(loaded->public_key.key_text(), keys.public_key.key_text());

  output_of([] { set_rsa(other_keypair().private_key, other_keypair().public_key); });
  std::pair<std::optional<SecretText>, std::optional<std::string>> first;
  EXPECT_EQ(output_of([&] { first = get_rsa_hex_keys(); }),
            std::vector<std::string>{
                "Warning! You have multiple RSA keypairs in your datbase! Returning first one..."});
  EXPECT_EQ(first.first, keys.private_key.key_text().value());
  EXPECT_EQ(first.second, keys.public_key.key_text());
}

TEST_F(KeypairStore, UndecodableStoredKeyIsFatal) {
  sql("INSERT INTO rsa (privkey, pubkey) VALUES ('00zz', 'ab')");
  EXPECT_EQ(fatal_output_of(status::kBadStoredKey, [] { get_rsa_keypair(true); }),
            std::vector<std::string>{"#Error: the RSA private key in the database cannot be decoded"});
}

}  // namespace
}  // namespace quorvel::testing
