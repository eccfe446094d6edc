// Secrets (the identity's private key, an item's AES key) in memory the library frees: every buffer of its
// own that held one is wiped before it is freed.
#include <thread>

#include "common/hex.hpp"
#include "crypto/encryption.hpp"
#include "crypto/internal/item_content.hpp"
#include "freed_memory.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/session.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

std::string as_chars(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The private end of a private key's text and DER: the tail, inside the CRT coefficient (the head is the
// public modulus).
std::string private_tail(const std::string& text) { return text.substr(text.size() - 64); }
std::string private_tail(const SecretBytes& der) { return as_chars(der.value()).substr(der.size() - 32); }

TEST(SecretsInFreedMemory, SetRsaLeavesNoCopyOfThePrivateKeyText) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  const PrivateKey& key = small_keypair().private_key;
  // Made before the watch starts: a braced list would copy the secret into memory freed while it watches.
  std::vector<std::string> secrets{private_tail(key.key_text().value()), private_tail(key.der())};
  FreedMemoryWatch watch(std::move(secrets));
  output_of([&] { set_rsa(key, small_keypair().public_key); });
  EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0}));
  EXPECT_EQ(get_rsa_hex_keys().first, key.key_text().value());
}

TEST(SecretsInFreedMemory, ASetupLeavesNoCopyOfTheIdentityKey) {
  NodeDirs dirs;
  make_complete_node();
  fs::remove("secret_key");
  const PrivateKey& key = small_keypair().private_key;
  write_text("public_key", key.key_text().value());  // examined, then kept as public_key.1
  std::vector<std::string> secrets{private_tail(key.key_text().value()), private_tail(key.der())};
  FreedMemoryWatch watch(std::move(secrets));
  output_of([] {
    setup();  // writes both key files again from the store
    setup();  // finds them matching
  });
  EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0}));
  EXPECT_EQ(read_text("secret_key"), key.key_text().value());
  EXPECT_EQ(file_mode("public_key.1"), 0600u);
}

TEST(SecretsInFreedMemory, APlacementLeavesNoCopyOfTheItemKeyOrTheIdentityKey) {
  NodeDirs dirs;
  make_node_store();
  const std::string item_key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  update("INSERT INTO node (ip, port, pubkey) VALUES ('127.0.0.1', '17001', ?)",
         {other_keypair().public_key.key_text()});
  update("INSERT INTO data_owned (name, key, iv) VALUES ('item', ?, ?)",
         {item_key, std::string("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")});
  const PrivateKey& identity = small_keypair().private_key;
  std::vector<std::string> secrets{item_key, as_chars(*from_hex(item_key)),
                                   private_tail(identity.key_text().value()), private_tail(identity.der())};
  FreedMemoryWatch watch(std::move(secrets));
  bool stored = false;
  output_of([&] { stored = insert_plinket(1, 1); });
  EXPECT_TRUE(stored);
  EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0, 0, 0}));
}

// An item's content sealed and read back: neither its key (hex or bytes) nor the content key derived
// from it is left in freed memory, whether the file opens, fails its check or cannot be read.
TEST(SecretsInFreedMemory, ItemContentLeavesNoCopyOfTheItemKeyOrItsContentKey) {
  NodeDirs dirs;
  make_node_store();
  const std::string item_key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const Bytes key_bytes = *from_hex(item_key);
  update("INSERT INTO data_owned (name, key, iv) VALUES ('item', ?, ?)",
         {item_key, std::string("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")});
  fs::create_directories("data/local");
  const std::string content_key = as_chars(internal::derive_content_key(key_bytes).value());
  std::vector<std::string> secrets{item_key, as_chars(key_bytes), content_key};
  FreedMemoryWatch watch(std::move(secrets));
  const Bytes file = internal::seal_item_content(key_bytes, to_bytes("the item's content"));
  write_text("data/local/item.aes", as_chars(file));
  std::optional<Bytes> content;
  output_of([&] { content = read_owned_item(1); });
  EXPECT_EQ(content, to_bytes("the item's content"));
  write_text("data/local/item.aes", as_chars(file).substr(0, file.size() - 1));
  output_of([&] { content = read_owned_item(1); });
  EXPECT_FALSE(content);
  // A file that cannot be read, and a stored name that names no file, are refused with the key read too.
  fs::remove("data/local/item.aes");
  output_of([&] { content = read_owned_item(1); });
  EXPECT_FALSE(content);
  update("UPDATE data_owned SET name = 'a/b'");
  output_of([&] { content = read_owned_item(1); });
  EXPECT_FALSE(content);
  EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0, 0}));
}

// A new item's key, drawn inside create_owned_item: neither its hex nor its bytes, nor the content key
// derived from it, is in any block the call frees.
TEST(SecretsInFreedMemory, ANewItemLeavesNoCopyOfItsKey) {
  NodeDirs dirs;
  make_node_store();
  std::optional<std::int64_t> id;
  {
    FreedMemoryRecord record;
    output_of([&] { id = create_owned_item("item", "item.txt", to_bytes("the item's content")); });
    record.stop();
    ASSERT_TRUE(id);
    const std::string item_key = as_text(*query_one("SELECT key FROM data_owned WHERE id = ?", {*id}));
    const Bytes key_bytes = *from_hex(item_key);
    EXPECT_EQ(record.hits(item_key), 0);
    EXPECT_EQ(record.hits(as_chars(key_bytes)), 0);
    EXPECT_EQ(record.hits(as_chars(internal::derive_content_key(key_bytes).value())), 0);
  }
  std::optional<Bytes> content;
  output_of([&] { content = read_owned_item(*id); });
  EXPECT_EQ(content, to_bytes("the item's content"));
}

// Under a session the identity checked at a placement is kept with its stored texts; placements on it and
// on a stored identity that another thread replaces leave no copy of either private key.
TEST(SecretsInFreedMemory, SessionPlacementsLeaveNoCopyOfEitherIdentityKey) {
  NodeDirs dirs;
  make_node_store();
  update("INSERT INTO node (ip, port, pubkey) VALUES ('127.0.0.1', '17001', ?)",
         {other_keypair().public_key.key_text()});
  update("INSERT INTO data_owned (name, key, iv) VALUES ('item', ?, ?)",
         {std::string("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
          std::string("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")});
  const PrivateKey& first = small_keypair().private_key;
  const PrivateKey& second = other_keypair().private_key;
  // The replacing texts, bound without a copy and wiped after the watch.
  Params replacement;
  replacement.reserve(2);
  replacement.emplace_back(second.key_text().release());
  replacement.emplace_back(other_keypair().public_key.key_text());
  struct WipeParameter {
    Value& value;
    ~WipeParameter() { SecretText(std::move(std::get<std::string>(value))); }
  } wipe{replacement[0]};
  std::vector<std::string> secrets{private_tail(first.key_text().value()), private_tail(first.der()),
                                   private_tail(second.key_text().value()), private_tail(second.der())};
  FreedMemoryWatch watch(std::move(secrets));
  int stored = 0;
  output_of([&] {
    const Session session;
    stored += insert_plinket(1, 1);
    stored += insert_plinket(1, 1);
    std::thread([&] { update("UPDATE rsa SET privkey = ?, pubkey = ?", replacement); }).join();
    stored += insert_plinket(1, 1);
    stored += insert_plinket(1, 1);
  });
  EXPECT_EQ(stored, 4);
  EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0, 0, 0}));
}

TEST(SecretsInFreedMemory, ACipherHelperWipesEveryKeyItHeld) {
  const std::optional<Bytes> short_key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::optional<Bytes> long_key =
      from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::optional<Bytes> iv = Bytes(16, 0);
  std::vector<std::string> secrets{as_chars(*short_key), as_chars(*long_key)};
  FreedMemoryWatch watch(std::move(secrets));
  {
    CipherHelper helper(short_key, iv);
    const CipherHelper other(long_key, iv);
    helper = other;  // the short key's buffer is replaced by a larger one
    const CipherHelper copy(helper);
    EXPECT_EQ(copy.aes_key(), *long_key);
    CipherHelper moved(std::move(helper));
    EXPECT_EQ(moved.aes_key(), *long_key);
    const CipherHelper fresh;
    moved = fresh;
  }
  EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace quorvel::testing
