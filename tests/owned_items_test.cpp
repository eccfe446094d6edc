// Owned items made whole, the item and node lists, and address records read back and verified.
#include <sys/stat.h>

#include <map>

#include "common/hex.hpp"
#include "crypto/encryption.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

class OwnedItems : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    record_identity();
  }
  // The item's file decrypted under the key and counter block of its row.
  std::string decrypted_file(const std::string& name) {
    const auto row = rows("SELECT key, iv FROM data_owned WHERE name = ?", {name}).at(0);
    const CipherHelper cipher(from_hex(as_text(row[0])), from_hex(as_text(row[1])));
    const std::string text = read_text(dirs_.work() / "data/local" / (name + ".aes"));
    const Bytes plain = cipher.decrypt(to_bytes(text));
    return {plain.begin(), plain.end()};
  }
};

TEST_F(OwnedItems, CreatesTheRowAndItsEncryptedFile) {
  std::optional<std::int64_t> id;
  EXPECT_TRUE(
      output_of([&] { id = create_owned_item("report", "report.txt", to_bytes("content\n"), 3); }).empty());
  ASSERT_TRUE(id);
  const auto row =
      rows(
          "SELECT id, name, originalfilename, length(key), length(iv), pubkey, wanted_plinkets, data_version "
          "FROM data_owned")
          .at(0);
  EXPECT_EQ(row,
            (Row{*id, std::string("report"), std::string("report.txt"), std::int64_t{64}, std::int64_t{32},
                 small_keypair().public_key.key_text(), std::int64_t{3}, std::int64_t{1}}));
  EXPECT_EQ(decrypted_file("report"), "content\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(file_mode(dirs_.work() / "data/local/report.aes"), 0644u & ~mask);
  EXPECT_EQ(get_link_dataid_by_name("report"), id);
  EXPECT_EQ(get_owned_file_size(*id), 8u);

  // Each item has its own key; the default wants 10 plinkets.
  const auto second = create_owned_item("other", "other.txt", to_bytes("content\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(get_wanted_plinkets(*second), 10);
  EXPECT_NE(read_text("data/local/report.aes"), read_text("data/local/other.aes"));
  EXPECT_EQ(count("data_owned"), 2);
}

TEST_F(OwnedItems, RefusesNamesAndCountsThatNameNoItem) {
  struct Case {
    std::string name;
    std::int64_t wanted;
    bool created;
    std::string file;  // the file it makes in data/local
    std::string line = {};  // the refusal, where the case shows it whole
    std::string original = "f";
  };
  const auto control = [](const char* what, const char* escape, int at) {
    return std::string("#Error create_owned_item() the ") + what + " holds a control character (" + escape +
           " at byte " + std::to_string(at) + "); names and addresses are one line of text";
  };
  const std::string too_long =
      "#Error create_owned_item() the name is 231 bytes long; the longest is 230 bytes (the longest file "
      "name, 255 bytes, less 25 for its staged file \".NAME.aes.tmp\" and 16 hex digits)";
  const Case cases[] = {
      {"", 10, false, ""},
      {"a/b", 10, false, ""},
      {"/abs", 10, false, ""},
      {"../x", 10, false, ""},
      {"..", 10, false, ""},
      {std::string("a\0b", 3), 10, false, ""},
      {"negative", -1, false, ""},
      {".", 10, true, "..aes"},       // a file beginning with a dot, in data/local
      {"...", 10, true, "....aes"},   // as above
      {"zero", 0, true, "zero.aes"},  // an item that wants no plinkets
      // The longest name whose staged file fits a file name, one byte more, and a name whose NAME.aes
      // alone would not fit.
      {std::string(230, 'n'), 10, true, std::string(230, 'n') + ".aes"},
      {std::string(231, 'n'), 10, false, "", too_long},
      {std::string(252, 'n'), 10, false, ""},
      // Names are one line of text: a line end would split, or forge, the lines that show the name.
      {"a\n#Error forged", 10, false, "", control("name", "\\n", 1)},
      {"a\rb", 10, false, "", control("name", "\\r", 1)},
      {"tab\tname", 10, false, "", control("name", "\\t", 3)},
      {"esc\x1b[2J", 10, false, "", control("name", "\\x1b", 3)},
      {"del\x7f", 10, false, "", control("name", "\\x7f", 3)},
      {"fine", 10, false, "", control("original file name", "\\n", 4), "file\n#Error forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\" wanted " + std::to_string(c.wanted));
    const std::int64_t before = count("data_owned");
    // The ids handed out so far: a name claimed and given up again uses one.
    const auto ids_used = [&] { return rows("SELECT seq FROM sqlite_sequence WHERE name = 'data_owned'"); };
    const auto ids_before = ids_used();
    std::optional<std::int64_t> id;
    const auto lines =
        output_of([&] { id = create_owned_item(c.name, c.original, to_bytes("x"), c.wanted); });
    EXPECT_EQ(id.has_value(), c.created);
    EXPECT_EQ(count("data_owned"), before + (c.created ? 1 : 0));
    if (!c.created) {
      EXPECT_EQ(ids_used(), ids_before) << "nothing was claimed";
    }
    if (c.created) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(fs::is_regular_file(dirs_.work() / "data/local" / c.file));
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("#Error create_owned_item() ")) << lines[0];
      EXPECT_EQ(lines[0].find('\0'), std::string::npos);
      if (!c.line.empty()) {
        EXPECT_EQ(lines[0], c.line);
      }
    }
  }
  // Nothing refused left a file anywhere under data/.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dirs_.work() / "data"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 4u);
}

TEST_F(OwnedItems, ATakenNameLeavesTheFirstItemAndItsFileAlone) {
  ASSERT_TRUE(create_owned_item("item", "first.txt", to_bytes("first")));
  const std::string file_before = read_text("data/local/item.aes");
  const auto row_before = rows("SELECT id, originalfilename, key, iv FROM data_owned");
  std::optional<std::int64_t> id;
  const auto lines = output_of([&] { id = create_owned_item("item", "second.txt", to_bytes("second")); });
  EXPECT_FALSE(id);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "#Error create_owned_item() the name \"item\" is taken by owned data id 1"});
  EXPECT_EQ(rows("SELECT id, originalfilename, key, iv FROM data_owned"), row_before);
  EXPECT_EQ(read_text("data/local/item.aes"), file_before);
  EXPECT_EQ(decrypted_file("item"), "first");
}

TEST_F(OwnedItems, AFileThatCannotBeWrittenRemovesTheRow) {
  struct Case {
    std::string what;
    std::string name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"data/local is a file", "item",
       [] {
         fs::remove_all("data");
         fs::create_directories("data");
         write_text("data/local", "not a folder");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    std::optional<std::int64_t> id;
    const auto lines = output_of([&] { id = create_owned_item(c.name, "f", to_bytes("x")); });
    EXPECT_FALSE(id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("#Error create_owned_item() cannot write data/local/")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; the item is not kept")) << lines[0];
    EXPECT_EQ(count("data_owned"), 0);
    EXPECT_FALSE(get_link_dataid_by_name(c.name));
  }
  // The name is free again once the folder can take the file.
  fs::remove("data/local");
  EXPECT_TRUE(create_owned_item("item", "f", to_bytes("x")));
}

TEST_F(OwnedItems, ALinkAtTheFileIsReplacedNotFollowed) {
  write_text(dirs_.root() / "outside", "outside");
  fs::create_directories("data/local");
  fs::create_symlink(dirs_.root() / "outside", "data/local/item.aes");
  ASSERT_TRUE(create_owned_item("item", "f", to_bytes("x")));
  EXPECT_EQ(read_text(dirs_.root() / "outside"), "outside");
  EXPECT_FALSE(fs::is_symlink("data/local/item.aes"));
  EXPECT_EQ(decrypted_file("item"), "x");
}

TEST(OwnedItemsWithoutIdentity, EndsWithStatusSevenAndWritesNothing) {
  NodeDirs dirs;
  const auto lines = fatal_output_of(status::kDatabaseMissing, [] { create_owned_item("item", "f", {}); });
  EXPECT_EQ(lines, std::vector<std::string>{"The database does not exist. Try using generate_database"});
  output_of([] { create_software_database(); });
  EXPECT_EQ(fatal_output_of(status::kNoKeypair, [] { create_owned_item("item", "f", {}); }),
            std::vector<std::string>{"#Error: RSA Keypair not found in database!"});
  EXPECT_EQ(fatal_output_of(status::kNoKeypair,
                            [] {
                              verify_address_record(1, AddressRecord{1, "", "", "", {}, ""});
                            }),
            std::vector<std::string>{"#Error: RSA Keypair not found in database!"});
  EXPECT_FALSE(fs::exists(dirs.work() / "data"));
  EXPECT_TRUE(get_owned_item_ids().empty());
}

// Processes racing for the same names: each name has one winner, and its file is the winner's.
TEST_F(OwnedItems, ProcessesRacingForANameLeaveTheWinnersFile) {
  constexpr int kProcesses = 4, kNames = 30;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(spawn(kDriver,
                         {"create-items", dirs_.program().string(), "item", std::to_string(kNames),
                          "tag" + std::to_string(p), kWriterWaitMs},
                         {dirs_.work(), 022, std::nullopt, dirs_.root() / ("out" + std::to_string(p))}));
  }
  std::map<std::string, std::vector<int>> winners;  // name: the processes that report it created
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(wait_for(pids[static_cast<std::size_t>(p)]), 0);
    for (const std::string& line : split_lines(read_text(dirs_.root() / ("out" + std::to_string(p))))) {
      if (line.starts_with("created ")) winners[line.substr(8, line.find(' ', 8) - 8)].push_back(p);
    }
  }
  ASSERT_EQ(winners.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(count("data_owned"), kNames);
  for (const auto& [name, processes] : winners) {
    SCOPED_TRACE(name);
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(decrypted_file(name), "tag" + std::to_string(processes[0]) + " " + name);
  }
}

TEST_F(OwnedItems, ItemAndNodeLists) {
  EXPECT_TRUE(get_owned_item_ids().empty());
  EXPECT_EQ(count_nodes(), 0);
  // Names in the reverse of id order: the list follows ids, not the name index.
  for (const char* name : {"c", "b", "a"})
    sql("INSERT INTO data_owned (name) VALUES (?)", {std::string(name)});
  sql("DELETE FROM data_owned WHERE name = 'b'");
  for (int i = 0; i < 3; ++i) sql("INSERT INTO node (ip) VALUES ('x')");
  EXPECT_EQ(get_owned_item_ids(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(count_nodes(), 3);
}

class AddressRecords : public OwnedItems {
 protected:
  void SetUp() override {
    OwnedItems::SetUp();
    write_text("config.json", "{\"ip\": \"127.0.0.1\", \"port\": 16384}");
    peer_key_ = other_keypair().public_key.key_text();
    sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.7', '17001', ?)", {peer_key_});
    sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.8', '17002', 'k2')");
    item_ = *create_owned_item("item", "item.txt", to_bytes("x"));
    other_ = *create_owned_item("other", "other.txt", to_bytes("y"));
    output_of([&] {
      insert_plinket(1, item_);
      insert_plinket(2, item_);
      insert_plinket(1, other_);
    });
  }
  std::string peer_key_;
  std::int64_t item_ = 0, other_ = 0;
};

TEST_F(AddressRecords, ReadBackAsStored) {
  const auto records = get_address_records(item_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 1);
  EXPECT_EQ(records[1].id, 2);
  EXPECT_EQ(records[0].ip, "10.0.0.7");
  EXPECT_EQ(records[0].port, "17001");
  EXPECT_EQ(records[0].pubkey, peer_key_);
  const auto stored = rows("SELECT digest, encrypted_address FROM address WHERE id = 1")[0];
  EXPECT_EQ(records[0].digest, std::get<Bytes>(stored[0]));
  EXPECT_EQ(records[0].encrypted_address, as_text(stored[1]));
  EXPECT_EQ(records[1].pubkey, "k2");
  EXPECT_TRUE(get_address_records(99).empty());

  // A digest stored as text reads as its bytes, a NULL one as empty.
  sql("UPDATE address SET digest = '0x12' WHERE id = 1");
  sql("UPDATE address SET digest = NULL WHERE id = 2");
  EXPECT_EQ(get_address_records(item_)[0].digest, to_bytes("0x12"));
  EXPECT_TRUE(get_address_records(item_)[1].digest.empty());
}

TEST_F(AddressRecords, VerifiesOnlyARecordThatHoldsTogether) {
  const AddressRecord genuine = get_address_records(item_).at(0);
  const AddressRecord second = get_address_records(item_).at(1);
  struct Case {
    std::string what;
    std::function<void(AddressRecord&, std::int64_t&)> change;
    bool verified;
  };
  const Case cases[] = {
      {"as stored", [](AddressRecord&, std::int64_t&) {}, true},
      {"another ip", [](AddressRecord& r, std::int64_t&) { r.ip = "10.0.0.9"; }, false},
      {"another port", [](AddressRecord& r, std::int64_t&) { r.port = "17009"; }, false},
      {"another key", [](AddressRecord& r, std::int64_t&) { r.pubkey = "k2"; }, false},
      {"another peer's digest", [&](AddressRecord& r, std::int64_t&) { r.digest = second.digest; }, false},
      {"another peer's document",
       [&](AddressRecord& r, std::int64_t&) { r.encrypted_address = second.encrypted_address; }, false},
      {"empty digest", [](AddressRecord& r, std::int64_t&) { r.digest.clear(); }, false},
      {"ciphertext not hex", [](AddressRecord& r, std::int64_t&) { r.encrypted_address = "zz"; }, false},
      {"another item's key", [&](AddressRecord&, std::int64_t& d) { d = other_; }, false},
      {"no such item", [](AddressRecord&, std::int64_t& d) { d = 99; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddressRecord record = genuine;
    std::int64_t dataid = item_;
    c.change(record, dataid);
    EXPECT_TRUE(output_of([&] { EXPECT_EQ(verify_address_record(dataid, record), c.verified); }).empty());
  }
  EXPECT_TRUE(verify_address_record(item_, second));
  EXPECT_TRUE(verify_address_record(other_, get_address_records(other_).at(0)));

  // The digest names no item, so a holder of `other_`'s key can move the second peer's record of `item_`
  // over to `other_`: the document encrypted again, the digest as it is. It verifies only once that peer
  // holds a plinket of `other_`.
  const auto other_key = rows("SELECT key, iv FROM data_owned WHERE id = ?", {other_})[0];
  AddressRecord transplanted = second;
  transplanted.encrypted_address =
      to_hex(CipherHelper(from_hex(as_text(other_key[0])), from_hex(as_text(other_key[1])))
                 .encrypt(*make_address_document(second.ip, second.port, second.pubkey)));
  EXPECT_FALSE(verify_address_record(other_, transplanted));
  output_of([&] { insert_plinket(2, other_); });
  EXPECT_TRUE(verify_address_record(other_, transplanted));

  // A record whose address would sign the address string of another (10.0.0.7 port 17001_80) is no
  // record of a usable address, though its digest and document hold together.
  const std::string ip = "10.0.0.7_17001", port = "80";
  const auto item_key = rows("SELECT key, iv FROM data_owned WHERE id = ?", {item_})[0];
  AddressRecord confusable = genuine;
  confusable.ip = ip;
  confusable.port = port;
  confusable.digest = create_address_digest(small_keypair().private_key, "10.0.0.7", "17001_80", peer_key_);
  confusable.encrypted_address =
      to_hex(CipherHelper(from_hex(as_text(item_key[0])), from_hex(as_text(item_key[1])))
                 .encrypt(*make_address_document(ip, port, peer_key_)));
  ASSERT_TRUE(verify_address_digest(_make_address_string(ip, port, peer_key_), confusable.digest,
                                    small_keypair().public_key));
  EXPECT_FALSE(verify_address_record(item_, confusable));

  // An item whose key material is not usable verifies nothing; a digest made under another identity
  // neither.
  sql("UPDATE data_owned SET key = 'zz' WHERE id = ?", {other_});
  EXPECT_FALSE(verify_address_record(other_, get_address_records(other_).at(0)));
  sql("UPDATE rsa SET pubkey = ?", {other_keypair().public_key.key_text()});
  EXPECT_FALSE(verify_address_record(item_, genuine));
  sql("UPDATE rsa SET pubkey = 'zz'");
  EXPECT_EQ(fatal_output_of(status::kBadStoredKey, [&] { verify_address_record(item_, genuine); }),
            std::vector<std::string>{"#Error: the RSA public key in the database cannot be decoded"});
}

}  // namespace
}  // namespace quorvel::testing
