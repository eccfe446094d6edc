#include "store/database_query.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

class Folders : public StoreTest {};

TEST_F(Folders, OwnKeyIsLocalAndForeignKeysKeepTheirNumber) {
  record_identity();
  EXPECT_EQ(get_folder(small_keypair().public_key.key_text()), "local");
  EXPECT_EQ(count("folder"), 0);
  EXPECT_EQ(get_folder("publisher-a"), "1");
  EXPECT_EQ(get_folder("publisher-a"), "1");
  EXPECT_EQ(get_folder("publisher-b"), "2");
  EXPECT_EQ(count("folder"), 2);
}

// Whatever a crafted folder table holds, a folder is "local", the decimal text of a positive number, or
// "error": never a path or an empty name.
TEST_F(Folders, AFolderIsAPositiveNumberOrError) {
  record_identity();
  struct Case {
    const char* name;
    Value stored;
    std::string folder;
  };
  const Case cases[] = {
      {"a path", std::string("../../../x"), "error"},
      {"NULL", Value{}, "error"},
      {"empty text", std::string(), "error"},
      {"zero", std::int64_t{0}, "error"},
      {"negative", std::int64_t{-3}, "error"},
      {"a real", 2.5, "error"},
      {"a whole real", 7.0, "error"},
      {"a blob", Bytes{'7'}, "error"},
      {"a leading zero", std::string("07"), "error"},
      {"a sign", std::string("+7"), "error"},
      {"a space", std::string(" 7"), "error"},
      {"beyond 64 bits", std::string("9223372036854775808"), "error"},
      {"a number", std::int64_t{7}, "7"},
      {"a number's text", std::string("7"), "7"},
      {"the largest", std::string("9223372036854775807"), "9223372036854775807"},
  };
  for (const char* declared : {"TEXT", ""}) {
    sql("DROP TABLE folder");
    sql(std::string("CREATE TABLE folder (folderid ") + declared + ", pubkey CHAR)");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(declared) + ": " + c.name);
      sql("DELETE FROM folder");
      sql("INSERT INTO folder (folderid, pubkey) VALUES (?, 'publisher')", {c.stored});
      EXPECT_EQ(get_folder("publisher"), c.folder);
    }
    SCOPED_TRACE(declared);
    // A new publisher's row gets no number in such a table.
    EXPECT_EQ(get_folder("new publisher"), "error");
    EXPECT_EQ(get_folder(small_keypair().public_key.key_text()), "local");
  }
}

TEST_F(Folders, TotalsFollowThePathPrefixAndSkipLinks) {
  EXPECT_EQ(get_owned_files_size(), 0u) << "no data directory";
  EXPECT_EQ(get_shared_files_size(), 0u);
  fs::create_directories("data");
  EXPECT_EQ(get_owned_files_size() + get_shared_files_size(), 0u) << "empty data directory";

  fs::create_directories("data/local/sub");
  fs::create_directories("data/local2");
  fs::create_directories("data/3");
  fs::create_directories("outside");
  write_text("data/local/a.aes", std::string(100, 'a'));
  write_text("data/local/sub/b", std::string(10, 'b'));
  write_text("data/local2/c", std::string(1000, 'c'));  // "./data/local2/c" begins with "./data/local"
  write_text("data/localfile", std::string(5, 'd'));    // so does "./data/localfile"
  write_text("data/3/e", std::string(20000, 'e'));
  write_text("data/lo", std::string(7, 'f'));
  write_text("outside/big", std::string(50000, 'g'));
  fs::create_symlink(fs::absolute("outside/big"), "data/3/link-to-file");
  fs::create_symlink(fs::absolute("outside"), "data/local/link-to-dir");
  fs::create_symlink(fs::absolute("outside"), "data/3/link-to-dir");
  EXPECT_EQ(get_owned_files_size(), 100u + 10 + 1000 + 5);
  EXPECT_EQ(get_shared_files_size(), 20000u + 7);
}

TEST_F(Folders, OwnedFileSizeStaysInsideTheLocalFolder) {
  fs::create_directories("data/local");
  write_text("data/local/item.aes", std::string(42, 'x'));
  write_text("data/local/empty.aes", "");
  write_text("secret.aes", "outside");
  write_text("data/secret.aes", "outside too");
  // data/local/ + name + ".aes": "", "." and ".." name the ordinary files .aes, ..aes and ...aes.
  write_text("data/local/.aes", std::string(1, 'x'));
  write_text("data/local/..aes", std::string(2, 'x'));
  write_text("data/local/...aes", std::string(3, 'x'));
  fs::create_directories("data/local/sub");
  write_text("data/local/sub/part.aes", std::string(5, 'x'));
  struct Case {
    std::string name;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"item", 42},
      {"empty", 0},
      {"missing", std::nullopt},
      {"", 1},
      {".", 2},
      {"..", 3},
      {"sub/part", 5},
      {"./sub/part", 5},
      {"../../secret", std::nullopt},  // would leave data/local/
      {"../secret", std::nullopt},
      {"sub/../../secret", std::nullopt},
      {"sub/../item", std::nullopt},  // a ".." component is refused even where it would stay inside
      {std::string("nul\0byte", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM data_owned");
    sql("INSERT INTO data_owned (id, name) VALUES (7, ?)", {c.name});
    EXPECT_EQ(get_owned_file_size(7), c.size);
  }
  EXPECT_EQ(get_owned_file_size(99), 0u) << "no such item: 0, the file system untouched";
}

}  // namespace
}  // namespace quorvel::testing
