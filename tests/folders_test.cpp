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
  for (const char* name : {"item", "empty", "missing", "../../secret", "..", ".", "", "a/b"}) {
    sql("INSERT INTO data_owned (name) VALUES (?)", {std::string(name)});
  }
  sql("INSERT INTO data_owned (name) VALUES (?)", {std::string("nul\0byte", 8)});
  struct Case {
    std::int64_t dataid;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {{1, 42},           {2, 0},
                        {3, std::nullopt}, {4, std::nullopt},
                        {5, std::nullopt}, {6, std::nullopt},
                        {7, std::nullopt}, {8, std::nullopt},
                        {9, std::nullopt}, {99, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataid);
    EXPECT_EQ(get_owned_file_size(c.dataid), c.size);
  }
}

}  // namespace
}  // namespace quorvel::testing
