// The store's page size: a store the library makes gets its page size before the first table; a store
// made with another page size (4 KiB, as earlier versions made them) keeps it and works as it is.
#include <sqlite3.h>

#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/schema.hpp"
#include "store/session.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

constexpr int kNewStorePageSize = 32768;

// A key text as long as a 4096-bit key's (1,100 characters), distinct per number: index entries of this
// size spill into overflow pages on 4 KiB pages.
std::string long_key(int number) {
  std::string key(1100, 'a');
  const std::string digits = std::to_string(number);
  key.replace(80, digits.size(), digits);
  return key;
}

// The file's page size and journal mode, read with bare SQLite.
std::pair<int, std::string> page_size_and_mode(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::pair<int, std::string> out{0, ""};
  for (const char* pragma : {"PRAGMA page_size", "PRAGMA journal_mode"}) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      if (out.first == 0) {
        out.first = sqlite3_column_int(statement, 0);
      } else {
        out.second = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

// A store at the store's path as earlier versions made it: 4 KiB pages, the tables and indexes, then the
// write-ahead log, or the rollback journal when `journal_mode` says so.
void make_four_kib_store(const std::string& journal_mode = "WAL") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(get_database_file_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr),
            SQLITE_OK);
  std::string script = "PRAGMA page_size = 4096; BEGIN;";
  for (std::string_view statement : internal::kCreateTables) script += std::string(statement) + ";";
  for (std::string_view statement : internal::kCreateIndexes) script += std::string(statement) + ";";
  script += "COMMIT; PRAGMA journal_mode = " + journal_mode + ";";
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(PageSize, StoresTheLibraryMakesGetItsPageSize) {
  struct Case {
    const char* name;
    void (*make)();
    bool write_ahead_log;  // made by the library's creation, which leaves the store in that mode
  };
  const Case cases[] = {
      {"create_software_database", [] { output_of(create_software_database); }, true},
      {"the sample fill on no store", [] { output_of(test); }, true},
      {"a table made on a file that get_connection(false) creates",
       [] { get_connection(false)->run("CREATE TABLE kept (x)"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeDirs dirs;
    c.make();
    const auto [page_size, mode] = page_size_and_mode(get_database_file_path());
    EXPECT_EQ(page_size, kNewStorePageSize);
    EXPECT_EQ(mode, c.write_ahead_log ? "wal" : "delete");
    EXPECT_EQ(as_int(query_one("PRAGMA page_size").value()), kNewStorePageSize);
  }
}

TEST(PageSize, AStoreWithFourKibPagesKeepsThemAndWorks) {
  const NodeDirs dirs;
  make_four_kib_store();
  // Rows whose key texts overflow 4 KiB pages, written and read by the library, with and without a
  // session, and on a connection from get_connection(false), which sets the page size of files it makes.
  output_of([] {
    for (int i = 1; i <= 50; ++i) insert_node("10.0.0." + std::to_string(i), "17001", long_key(i));
    EXPECT_EQ(get_nodeid(long_key(37)), 37);
    update_node_quality(37, false);
    EXPECT_EQ(get_folder(long_key(1000)), "1");
    insert_data_shared("item", "item.txt", long_key(1000));
    EXPECT_TRUE(get_link_data_by_name_and_rsapub("item", long_key(1000)).has_value());
    {
      const Session session;
      EXPECT_EQ(get_nodeid(long_key(12)), 12);
      update_node_quality(12, true);
      EXPECT_EQ(get_folder(long_key(1001)), "2");
    }
    get_connection(false)->run("UPDATE node SET port = '17002' WHERE id = 5");
  });
  EXPECT_EQ(as_text(query_one("SELECT connection_fails FROM node WHERE id = 37").value()), "1");
  EXPECT_EQ(as_text(query_one("SELECT port FROM node WHERE id = 5").value()), "17002");
  EXPECT_EQ(as_text(query_one("PRAGMA integrity_check").value()), "ok");
  const auto [page_size, mode] = page_size_and_mode(get_database_file_path());
  EXPECT_EQ(page_size, 4096);
  EXPECT_EQ(mode, "wal");
}

// On a store in rollback-journal mode a VACUUM may rebuild the store with another page size: one run on a
// connection from get_connection(false) keeps the store's own.
TEST(PageSize, AVacuumKeepsTheStoresOwnPageSize) {
  const NodeDirs dirs;
  make_four_kib_store("DELETE");
  get_connection(false)->run("VACUUM");
  get_connection()->run("VACUUM");
  const auto [page_size, mode] = page_size_and_mode(get_database_file_path());
  EXPECT_EQ(page_size, 4096);
  EXPECT_EQ(mode, "delete");
}

}  // namespace
}  // namespace quorvel::testing
