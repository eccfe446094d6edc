#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/hex.hpp"
#include "crypto/internal/openssl_ptr.hpp"
#include "crypto/rsa_helper.hpp"
#include "store/database_query.hpp"
#include "store/session.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const std::string kItemKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kItemIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

class Placement : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    peer_key_ = other_keypair().public_key.key_text();
    sql("INSERT INTO node (ip, port, pubkey) VALUES ('127.0.0.1', '17001', ?)", {peer_key_});
    sql("INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES ('item', 'item.txt', ?, ?, "
        "'me')",
        {kItemKey, kItemIv});
  }
  std::string document() const {
    return R"({"ip": "127.0.0.1", "port": "17001", "rsa_pub": ")" + peer_key_ + "\"}";
  }
  std::string peer_key_;
};

// The raw RSA value m^d mod n with bare OpenSSL calls, m the SHA-256 hex digest of `message` as an integer.
std::string raw_rsa_digest(const PrivateKey& key, const Bytes& message) {
  unsigned char hash[32];
  unsigned int hash_length = 0;
  EVP_Digest(message.data(), message.size(), hash, &hash_length, EVP_sha256(), nullptr);
  const std::string hex_hash = to_hex(Bytes(hash, hash + hash_length));
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(internal::KeyHandle::of(key)));
  Bytes m(k, 0);
  std::copy(hex_hash.begin(), hex_hash.end(), m.end() - 64);
  const internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(internal::KeyHandle::of(key), nullptr));
  Bytes s(k);
  std::size_t length = k;
  EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  EVP_PKEY_decrypt(ctx.get(), s.data(), &length, m.data(), m.size());
  std::string text = to_hex(s);
  return "0x" + text.substr(text.find_first_not_of('0'));
}

Bytes bare_aes_ctr(const Bytes& key, const Bytes& iv, const Bytes& input) {
  const internal::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  Bytes out(input.size());
  int length = 0;
  EVP_EncryptUpdate(ctx.get(), out.data(), &length, input.data(), static_cast<int>(input.size()));
  return out;
}

TEST_F(Placement, RecordsASignedAndEncryptedAddress) {
  record_identity();
  bool stored = false;
  const auto lines = output_of([&] { stored = insert_plinket(1, 1); });
  EXPECT_TRUE(stored) << "a completed placement reports its address record";
  EXPECT_EQ(lines, (std::vector<std::string>{"address string: " + document(), "Store the address"}));
  EXPECT_EQ(rows("SELECT nodeid, dataid FROM plinket")[0], (Row{std::int64_t{1}, std::int64_t{1}}));

  const auto address = rows(
      "SELECT pubkey, ip, port, dataid, digest, typeof(digest), encrypted_address "
      "FROM address");
  ASSERT_EQ(address.size(), 1u);
  const Row& row = address[0];
  EXPECT_EQ(row[0], Value{peer_key_});
  EXPECT_EQ(row[1], Value{std::string("127.0.0.1")});
  EXPECT_EQ(row[2], Value{std::string("17001")});
  EXPECT_EQ(row[3], Value{std::int64_t{1}});
  EXPECT_EQ(row[5], Value{std::string("blob")});

  // The digest: verified with the node's public key, and equal to the raw RSA value computed here.
  const Bytes digest = std::get<Bytes>(row[4]);
  const Bytes address_string = _make_address_string(as_text(row[1]), as_text(row[2]), as_text(row[0]));
  EXPECT_TRUE(verify_address_digest(address_string, digest, small_keypair().public_key));
  EXPECT_EQ(std::string(digest.begin(), digest.end()),
            raw_rsa_digest(small_keypair().private_key, address_string));

  // The ciphertext: lower-case hex that bare AES-256-CTR turns back into exactly the document.
  const std::string encrypted = as_text(row[6]);
  EXPECT_EQ(encrypted, to_hex(*from_hex(encrypted)));
  const Bytes plain = bare_aes_ctr(*from_hex(kItemKey), *from_hex(kItemIv), *from_hex(encrypted));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), document());
  EXPECT_EQ(get_encrypted_addresses(1), std::vector<std::string>{encrypted});
  EXPECT_TRUE(get_encrypted_addresses(2).empty());

  // The same placement again: a second plinket and an identical second record.
  output_of([] { insert_plinket(1, 1); });
  EXPECT_EQ(count("plinket"), 2);
  const auto both = rows("SELECT pubkey, ip, port, dataid, digest, encrypted_address FROM address");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], both[1]);
}

// An identity that `openssl genrsa` made signs placements like one of this node's own generator, with and
// without a session: one whose prime lacks its second-highest bit, and one whose d was taken modulo
// (p - 1)(q - 1).
TEST_F(Placement, AnIdentityThatOpenSslMadeSigns) {
  for (const char* name : {"genrsa_2048_short_prime", "genrsa_1024_phi"}) {
    for (const bool in_session : {false, true}) {
      SCOPED_TRACE(std::string(name) + (in_session ? ", in a session" : ""));
      const std::string public_text = test_data(std::string(name) + ".public");
      sql("DELETE FROM rsa");
      sql("DELETE FROM address");
      sql("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
          {test_data(std::string(name) + ".private"), public_text});
      std::optional<Session> session;
      if (in_session) session.emplace();
      bool stored = false;
      output_of([&] { stored = insert_plinket(1, 1); });
      ASSERT_TRUE(stored);
      const auto digest = rows("SELECT digest FROM address");
      ASSERT_EQ(digest.size(), 1u);
      EXPECT_TRUE(verify_address_digest(_make_address_string("127.0.0.1", "17001", peer_key_),
                                        std::get<Bytes>(digest[0][0]),
                                        *PublicKey::from_key_text(public_text)));
    }
  }
}

TEST_F(Placement, PlacementsThatCannotCompleteKeepThePlinketOnly) {
  struct Case {
    const char* name;
    std::function<void(Placement&)> prepare;
    std::int64_t nodeid, dataid;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"missing node",
       [](Placement& t) { t.record_identity(); },
       9,
       1,
       {"", "#Error insert_plinket() cannot find nodeid", ""}},
      {"missing item",
       [](Placement& t) { t.record_identity(); },
       1,
       9,
       {"#get_link_data_by_dataid error, dataid: 9"}},
      {"missing keypair",
       [](Placement&) {},
       1,
       1,
       {"#Error insert_plinket() RSA Keypair not found in database"}},
      {"undecodable keypair",
       [](Placement& t) { t.sql("INSERT INTO rsa (privkey, pubkey) VALUES ('00', '00')"); },
       1,
       1,
       {"#Error insert_plinket() the RSA private key in the database cannot be decoded"}},
      {"NULL private key",
       [](Placement& t) {
         t.sql("INSERT INTO rsa (privkey, pubkey) VALUES (NULL, ?)", {small_keypair().public_key.key_text()});
       },
       1,
       1,
       {"#Error insert_plinket() the RSA private key in the database cannot be decoded"}},
      {"key not hex",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE data_owned SET key = 'kwf'");
       },
       1,
       1,
       {"#Error insert_plinket() the key or iv of dataid 1 is not a valid AES key and counter block in hex"}},
      {"iv too short",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE data_owned SET iv = '471a'");
       },
       1,
       1,
       {"#Error insert_plinket() the key or iv of dataid 1 is not a valid AES key and counter block in hex"}},
      {"empty key",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE data_owned SET key = NULL");
       },
       1,
       1,
       {"#Error insert_plinket() the key or iv of dataid 1 is not a valid AES key and counter block in hex"}},
      {"identity key under 512 bits",
       [](Placement& t) {
         t.sql("INSERT INTO rsa (privkey, pubkey) VALUES (?, 'unused')", {unchecked_private_key_text(384)});
       },
       1,
       1,
       {"#Error insert_plinket() the RSA private key in the database cannot sign"}},
      {"identity key with an even modulus",
       [](Placement& t) {
         t.sql("INSERT INTO rsa (privkey, pubkey) VALUES (?, 'unused')",
               {unchecked_private_key_text(1024, KeyFlaw::kEvenModulus)});
       },
       1,
       1,
       {"#Error insert_plinket() the RSA private key in the database cannot sign"}},
      {"identity key with a CRT exponent that does not fit",
       [](Placement& t) {
         const std::string text = unchecked_private_key_text(1024, KeyFlaw::kWrongCrtExponent);
         t.sql("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)", {text, public_text_of(text)});
       },
       1,
       1,
       {"#Error insert_plinket() the RSA private key in the database cannot sign"}},
      {"identity public key of another node",
       [](Placement& t) {
         t.sql("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
               {small_keypair().private_key.key_text().value(), other_keypair().public_key.key_text()});
       },
       1,
       1,
       {"#Error insert_plinket() the RSA public key in the database is not the private key's own"}},
      {"identity public key that does not decode",
       [](Placement& t) {
         t.sql("INSERT INTO rsa (privkey, pubkey) VALUES (?, 'unused')",
               {small_keypair().private_key.key_text().value()});
       },
       1,
       1,
       {"#Error insert_plinket() the RSA public key in the database cannot be decoded"}},
      {"item whose name is NULL, beside an item named \"\"",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE data_owned SET name = NULL");
         t.sql("INSERT INTO data_owned (name, key, iv) VALUES ('', ?, ?)", {kItemKey, kItemIv});
       },
       1,
       1,
       {"#get_link_data_by_name error, name: "}},
      {"key text not UTF-8",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE node SET pubkey = ?", {std::string("30\xff")});
       },
       1,
       1,
       {"#Error insert_plinket() the address of nodeid 1 is not valid UTF-8"}},
      // A row that registration would refuse: its address would sign the address string of another, is no
      // address at all, or would split the placement's lines; or its key text is longer than any key's.
      {"ip that holds '_'",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE node SET ip = '10.0.0.1_17001', port = '80'");
       },
       1,
       1,
       {"#Error insert_plinket() nodeid 1 is not usable: the ip \"10.0.0.1_17001\" must be an IPv4 or IPv6 "
        "address or a host name (labels of letters, digits and '-' joined by '.')"}},
      {"port that holds '_'",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE node SET port = '17001_80'");
       },
       1,
       1,
       {"#Error insert_plinket() nodeid 1 is not usable: the port \"17001_80\" must be a decimal number "
        "(digits alone) in 0-65535"}},
      {"ip not UTF-8",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE node SET ip = ?", {std::string("10.0.0.\xff")});
       },
       1,
       1,
       {"#Error insert_plinket() nodeid 1 is not usable: the ip \"10.0.0.\xff\" must be an IPv4 or IPv6 "
        "address or a host name (labels of letters, digits and '-' joined by '.')"}},
      {"ip with a line end",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE node SET ip = ?", {std::string("10.0.0.1\n#Error forged")});
       },
       1,
       1,
       {"#Error insert_plinket() nodeid 1 is not usable: the ip \"10.0.0.1\\n#Error forged\" must be an IPv4 "
        "or IPv6 address or a host name (labels of letters, digits and '-' joined by '.')"}},
      {"key text of 100 KB",
       [](Placement& t) {
         t.record_identity();
         t.sql("UPDATE node SET pubkey = ?", {std::string(100000, 'a')});
       },
       1,
       1,
       {"#Error insert_plinket() nodeid 1 is not usable: its key text is 100000 bytes long, longer than any "
        "key's (at most 65536)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM rsa");
    sql("DELETE FROM plinket");
    sql("DELETE FROM data_owned WHERE id != 1");
    sql("UPDATE data_owned SET name = 'item', key = ?, iv = ?", {kItemKey, kItemIv});
    sql("UPDATE node SET ip = '127.0.0.1', port = '17001', pubkey = ?", {peer_key_});
    c.prepare(*this);
    bool stored = true;
    EXPECT_EQ(output_of([&] { stored = insert_plinket(c.nodeid, c.dataid); }), c.lines);
    EXPECT_FALSE(stored) << "a placement that stopped reports no address record";
    EXPECT_EQ(rows("SELECT nodeid, dataid FROM plinket"), (std::vector<Row>{{c.nodeid, c.dataid}}));
    EXPECT_EQ(count("address"), 0);
  }
}

// A lookup that the store refuses ends the placement with its line and status; the plinket row is kept all
// the same, with and without a session.
TEST_F(Placement, APlacementEndedByAStoreFailureKeepsThePlinket) {
  record_identity();
  sql("ALTER TABLE rsa RENAME TO rsa_elsewhere");
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session);
    sql("DELETE FROM plinket");
    std::optional<Session> session;
    if (in_session) session.emplace();
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [] { insert_plinket(1, 1); }).size(), 1u);
    EXPECT_EQ(rows("SELECT nodeid, dataid FROM plinket"), (std::vector<Row>{{1, 1}}));
    EXPECT_EQ(count("address"), 0);
  }
}

TEST(AddressDocument, EscapesLikeJsonWithAsciiOnly) {
  struct Case {
    const char* name;
    std::string ip, port, key;
    std::string document;
  };
  const Case cases[] = {
      {"plain", "127.0.0.1", "17001", "ab", R"({"ip": "127.0.0.1", "port": "17001", "rsa_pub": "ab"})"},
      {"quotes and backslashes", "a\"b", "c\\d", "/", R"({"ip": "a\"b", "port": "c\\d", "rsa_pub": "/"})"},
      {"control characters", "\n\t", std::string("\x01\x1f", 2), "\b\f\r",
       R"({"ip": "\n\t", "port": "\u0001\u001f", "rsa_pub": "\b\f\r"})"},
      {"non-ASCII letters", "h\xc3\xa9", "\xc3\x9f", "\xe2\x82\xac",
       R"({"ip": "h\u00e9", "port": "\u00df", "rsa_pub": "\u20ac"})"},
      {"beyond the BMP", "\xf0\x9f\x98\x80", "", "", R"({"ip": "\ud83d\ude00", "port": "", "rsa_pub": ""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_address_document(c.ip, c.port, c.key), c.document);
  }
  EXPECT_FALSE(make_address_document("\xc3", "1", "k"));
  EXPECT_FALSE(make_address_document("1", "1", "\xed\xa0\x80")) << "an encoded surrogate is not UTF-8";
}

}  // namespace
}  // namespace quorvel::testing
