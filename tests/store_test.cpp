#include <sys/stat.h>

#include <functional>
#include <set>

#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

TEST(Store, CreateWritesThreeLinesAndSevenOwnerOnlyTables) {
  NodeDirs dirs;
  ::umask(0);
  const auto lines = output_of([] { create_software_database(); });
  ::umask(022);
  EXPECT_EQ(lines, (std::vector<std::string>{"Creating database:", "Creating tables:", "Database created."}));
  EXPECT_EQ(file_mode(dirs.program() / "quorvel.db"), 0600u);
  EXPECT_FALSE(fs::exists(dirs.work() / "quorvel.db")) << "the store lives in the program directory";
  const auto tables = execute(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
      "ORDER BY rowid");
  std::vector<std::string> names;
  for (const Row& row : tables) names.push_back(as_text(row[0]));
  EXPECT_EQ(names, (std::vector<std::string>{"node", "data_owned", "data_shared", "plinket", "address",
                                             "folder", "rsa"}));
  for (const auto& name : names) EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM " + name)[0][0]), 0) << name;
  // The lookup indexes are there, and the store keeps its write-ahead log mode.
  std::vector<std::string> indexes;
  for (const Row& row : execute("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                "ORDER BY rowid")) {
    indexes.push_back(as_text(row[0]));
  }
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"node_pubkey_index", "plinket_dataid_index", "address_dataid_index",
                                      "folder_pubkey_index", "data_shared_id_index"}));
  EXPECT_EQ(as_text(execute("PRAGMA journal_mode")[0][0]), "wal");
  // Nothing but the store, its write-ahead log files (they stay between connections) and the setup
  // lock's file is left in the program directory.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dirs.program())) files.insert(entry.path().filename());
  EXPECT_EQ(files,
            (std::set<std::string>{"quorvel.db", "quorvel.db-shm", "quorvel.db-wal", "quorvel.db.lock"}));
}

// A lock file found open to others (left by an older program, or made under another umask) is made
// owner-only when it is taken, as one made new is.
TEST(Store, LockFilesFoundOpenToOthersAreMadeOwnerOnly) {
  struct Case {
    const char* file;
    std::function<void()> take;
  };
  const Case cases[] = {
      {"quorvel.db.lock", [] { output_of([] { create_software_database(); }); }},
      {"quorvel.db.place.lock",
       [] {
         output_of([] { create_software_database(); });
         EXPECT_EQ(place_item(99), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    NodeDirs dirs;
    const fs::path lock = dirs.program() / c.file;
    write_text(lock, "");
    fs::permissions(
        lock, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
    ASSERT_EQ(file_mode(lock), 0666u);
    c.take();
    EXPECT_EQ(file_mode(lock), 0600u);
  }
}

TEST(Store, SchemaColumnsTypesDefaultsAndConstraints) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  struct Column {
    const char* table;
    std::string columns;  // name:type:default, ...
  };
  const Column expected[] = {
      {"node",
       "id:INTEGER:,ip:CHAR:,port:CHAR:,pubkey:CHAR:,connection_tries:INTEGER:0,connection_fails:INTEGER:0,"
       "last_connection_unixtime:INTEGER:0"},
      {"data_owned",
       "id:INTEGER:,name:CHAR:,originalfilename:CHAR:,key:CHAR:,iv:CHAR:,pubkey:CHAR:,data_version:INTEGER:1,"
       "wanted_plinkets:INTEGER:10,address_list:CHAR:,address_list_epoc_time:INTEGER:0"},
      {"data_shared", "id:INTEGER:,name:CHAR:,originalfilename:CHAR:,pubkey:CHAR:,data_version:INTEGER:1"},
      {"plinket",
       "id:INTEGER:,nodeid:INTEGER:,dataid:INTEGER:,data_version:INTEGER:1,connection_tries:INTEGER:0,"
       "connection_fails:INTEGER:0,last_connection_unixtime:INTEGER:0"},
      {"address",
       "id:INTEGER:,pubkey:CHAR:,ip:CHAR:,port:CHAR:,dataid:INTEGER:,digest:CHAR:,encrypted_address:CHAR:"},
      {"folder", "folderid:INTEGER:,pubkey:CHAR:"},
      {"rsa", "id:INTEGER:,privkey:CHAR:,pubkey:CHAR:"},
  };
  for (const Column& table : expected) {
    SCOPED_TRACE(table.table);
    std::string columns;
    for (const Row& row : execute(std::string("PRAGMA table_info(") + table.table + ")")) {
      if (!columns.empty()) columns += ",";
      columns += as_text(row[1]) + ":" + as_text(row[2]) + ":" + as_text(row[4]);
      EXPECT_EQ(as_int(row[5]), row[0] == Value{std::int64_t{0}} ? 1 : 0)
          << "only the first column is the key";
    }
    EXPECT_EQ(columns, table.columns);
    const std::string create =
        as_text(execute("SELECT sql FROM sqlite_master WHERE name = ?", {table.table})[0][0]);
    EXPECT_NE(create.find("PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  }
  // The two unique constraints, and no other.
  const auto unique = execute(
      "SELECT m.name, group_concat(c.name) FROM sqlite_master m, pragma_index_list(m.name) l, "
      "pragma_index_info(l.name) c WHERE m.type = 'table' AND l.origin = 'u' GROUP BY l.name ORDER BY "
      "m.name");
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(as_text(unique[0][0]) + ":" + as_text(unique[0][1]), "data_owned:name");
  EXPECT_EQ(as_text(unique[1][0]) + ":" + as_text(unique[1][1]), "data_shared:name,pubkey");
}

TEST(Store, CreatingAnExistingStoreIsFatal) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  EXPECT_EQ(fatal_output_of(status::kDatabaseExists, [] { create_software_database(); }),
            std::vector<std::string>{"The database already exists."});
}

TEST(Store, GenerateSwitchOnlyCreatesAMissingStore) {
  NodeDirs dirs;
  EXPECT_EQ(output_of([] { internal::handle_generate_switch({"prog", "--generate"}); }).size(), 3u);
  const auto before = read_text(get_database_file_path());
  EXPECT_TRUE(output_of([] { internal::handle_generate_switch({"prog", "--generate"}); }).empty());
  EXPECT_EQ(read_text(get_database_file_path()), before);
  EXPECT_TRUE(output_of([] { internal::handle_generate_switch({"prog"}); }).empty());
}

TEST(Store, PathDoesNotDependOnTheWorkingDirectory) {
  NodeDirs dirs;
  const auto path = get_database_file_path();
  fs::current_path(dirs.root());
  EXPECT_EQ(get_database_file_path(), path);
  EXPECT_EQ(path, dirs.program() / "quorvel.db");

  // A relative program directory is taken against the working directory of the call, once.
  set_program_directory(fs::path("relative"));
  const fs::path expected = fs::current_path() / "relative";
  fs::current_path(dirs.work());
  EXPECT_EQ(module_path(), expected);
  EXPECT_EQ(get_database_file_path(), expected / "quorvel.db");
}

TEST(Store, MissingStoreIsFatalAndNeverCreated) {
  NodeDirs dirs;
  EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, [] { execute("SELECT 1"); }),
            std::vector<std::string>{"The database does not exist. Try using generate_database"});
  EXPECT_FALSE(fs::exists(get_database_file_path()));
}

TEST(Store, UnusableStoreFilesAreReportedWithTheStoresOwnText) {
  struct Case {
    const char* name;
    std::function<void(const NodeDirs&)> prepare;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"random bytes",
       [](const NodeDirs&) { write_text(get_database_file_path(), std::string(4096, '\x5a')); },
       status::kDatabaseUnopenable, "file is not a database"},
      {"text",
       [](const NodeDirs&) { write_text(get_database_file_path(), "hello, this is no database at all"); },
       status::kDatabaseUnopenable, "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    output_of([] { create_software_database(); });
    c.prepare(dirs);
    EXPECT_EQ(fatal_output_of(c.status, [] { execute("SELECT COUNT(*) FROM node"); }),
              std::vector<std::string>{c.message});
  }
}

TEST(Store, RefusedStatementIsFatalWithTheStoresText) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  const auto lines =
      fatal_output_of(status::kStatementRefused, [] { update("INSERT INTO absent_table VALUES (1)"); });
  EXPECT_EQ(lines, std::vector<std::string>{"no such table: absent_table"});
}

// The reading helpers open the store read-only: a write through them is refused and changes nothing, and
// they read a store whose write-ahead log files are not there yet.
TEST(Store, ReadingHelpersAreReadOnly) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  insert("INSERT INTO folder (pubkey) VALUES ('a')");
  const auto lines =
      fatal_output_of(status::kStatementRefused, [] { execute("INSERT INTO folder (pubkey) VALUES ('b')"); });
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "execute runs reading statements only: use update or insert for a statement that writes"});
  for (const char* suffix : {"-wal", "-shm"})
    fs::remove(dirs.program() / (std::string("quorvel.db") + suffix));
  EXPECT_EQ(as_int(query_one("SELECT COUNT(*) FROM folder").value()), 1);
  EXPECT_EQ(query_all("SELECT pubkey FROM folder").size(), 1u);
  insert("INSERT INTO folder (pubkey) VALUES ('c')");
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM folder")[0][0]), 2);
}

// A statement that writes is refused by each reading helper before it runs, with a line that names the
// helpers that write; one that only reads runs, whatever its form.
TEST(Store, ReadingHelpersRefuseAWritingStatementBeforeRunningIt) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  insert("INSERT INTO folder (pubkey) VALUES ('a')");
  const char* writing[] = {
      "INSERT INTO folder (pubkey) VALUES ('b')",
      "UPDATE folder SET pubkey = 'c'",
      "DELETE FROM folder",
      "CREATE TABLE extra (x)",
      "PRAGMA user_version = 7",
      "WITH k(v) AS (SELECT 'd') INSERT INTO folder (pubkey) SELECT v FROM k",
  };
  for (const auto& [name, run] : reading_helpers()) {
    for (const char* sql : writing) {
      SCOPED_TRACE(std::string(name) + ": " + sql);
      const auto lines = fatal_output_of(status::kStatementRefused, [&] { run(sql); });
      EXPECT_EQ(lines, std::vector<std::string>{std::string(name) +
                                                " runs reading statements only: use update or insert for a "
                                                "statement that writes"});
    }
    for (const char* sql : {"SELECT pubkey FROM folder", "PRAGMA user_version", "PRAGMA table_info(folder)",
                            "WITH k(v) AS (SELECT 1) SELECT v FROM k", "EXPLAIN SELECT 1"}) {
      SCOPED_TRACE(std::string(name) + ": " + sql);
      EXPECT_TRUE(output_of([&] { run(sql); }).empty());
    }
  }
  EXPECT_EQ(execute("SELECT pubkey FROM folder"), std::vector<Row>{{Value{std::string("a")}}});
  EXPECT_EQ(as_int(execute("PRAGMA user_version")[0][0]), 0);
  EXPECT_TRUE(execute("SELECT name FROM sqlite_master WHERE name = 'extra'").empty());
}

TEST(Store, HelpersBindInOrderAndFollowTheAffinityRules) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  insert("INSERT INTO node (ip, port, pubkey) VALUES (?, ?, ?)",
         {std::string("1.2.3.4"), std::int64_t{16384}, Value{}});
  EXPECT_EQ(query_one("SELECT port FROM node"), Value{std::string("16384")});
  EXPECT_EQ(query_one("SELECT id FROM node WHERE port = ?", {std::int64_t{16384}}), Value{std::int64_t{1}});
  EXPECT_FALSE(query_one("SELECT pubkey FROM node")) << "NULL is nothing";
  EXPECT_FALSE(query_one("SELECT ip, port FROM node")) << "two columns are nothing";
  EXPECT_FALSE(query_one("SELECT ip FROM node WHERE id = 2")) << "no row is nothing";
  EXPECT_EQ(query_one("SELECT ip FROM node WHERE id = 1"), Value{std::string("1.2.3.4")});
  EXPECT_EQ(query_all("SELECT id, ip FROM node").size(), 1u);

  update("UPDATE node SET pubkey = ? WHERE id = 1", {Bytes{0x61, 0x00}});
  EXPECT_EQ(query_one("SELECT typeof(pubkey) FROM node"), Value{std::string("blob")});
  EXPECT_EQ(query_one("SELECT pubkey FROM node"), (Value{Bytes{0x61, 0x00}}));
  EXPECT_EQ(query_one("SELECT 2.5"), Value{2.5});
  EXPECT_EQ(as_text(Value{2.0}), "2.0");
  EXPECT_EQ(as_int(Value{std::string("17001")}), 17001);
  EXPECT_EQ(as_int(Value{std::string("2026-12-24 10:00:00")}), 0) << "a time stamp is not a number";
}

TEST(Store, RealsOfAnySizeReadAsBoundedIntegers) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<double, std::int64_t> cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {1e300, kMax},
      {-1e300, kMin},
      {9.3e18, kMax},
      {-9223372036854775808.0, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [real, expected] : cases) {
    SCOPED_TRACE(real);
    EXPECT_EQ(as_int(Value{real}), expected);
  }
  // A stored wanted count of 1e300 wants more plinkets than any item has.
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  insert("INSERT INTO data_owned (name, wanted_plinkets) VALUES ('x', 1e300)");
  EXPECT_EQ(get_wanted_plinkets(1), kMax);
  EXPECT_EQ(get_dataid_needing_plinket(), 1);
}

// A text is run only when it is one statement: what follows the first statement may be whitespace,
// comments and semicolons alone. Anything more, an empty statement and a NUL byte (SQLite stops reading
// there) are refused with one line before anything runs.
TEST(Store, StatementsAreRunWholeOrNotAtAll) {
  const std::string insert_a = "INSERT INTO folder (pubkey) VALUES ('a')";
  const std::string more = "A text of more than one statement was refused; nothing was run";
  const std::string empty = "An empty statement was refused: there is nothing to run";
  const std::string nul = "A statement holding a NUL byte was refused; nothing was run";
  struct Case {
    std::string sql;
    std::string refusal;  // empty: the statement runs
  };
  const Case cases[] = {
      {insert_a, ""},
      {insert_a + ";", ""},
      {insert_a + "; ", ""},
      {insert_a + ";\n\t-- done\n", ""},
      {insert_a + "; /* done */ ;;", ""},
      {insert_a + " -- a comment with ; inside", ""},
      {insert_a + "; " + insert_a, more},
      {insert_a + "; INSERT INTO folder (pubkey) VALUES ('b')", more},
      {insert_a + "; not sql at all", more},
      {insert_a + "; SELECT 1", more},
      {insert_a + std::string(1, '\0') + "; " + insert_a, nul},
      {insert_a + std::string(1, '\0'), nul},
      {"", empty},
      {" \n\t", empty},
      {"-- only a comment", empty},
      {"/* only a comment */", empty},
      {";", empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sql));
    NodeDirs dirs;
    output_of([] { create_software_database(); });
    if (c.refusal.empty()) {
      EXPECT_TRUE(output_of([&] { update(c.sql); }).empty());
      EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM folder")[0][0]), 1);
      continue;
    }
    for (auto run : std::initializer_list<std::function<void(const std::string&)>>{
             [](const std::string& sql) { update(sql); }, [](const std::string& sql) { insert(sql); },
             [](const std::string& sql) { get_connection()->run(sql); }}) {
      EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { run(c.sql); }),
                std::vector<std::string>{c.refusal});
    }
    EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM folder")[0][0]), 0) << "nothing ran";
  }
  // The reading helpers refuse the same texts.
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  const std::string select = "SELECT COUNT(*) FROM folder";
  EXPECT_EQ(as_int(query_one(select + ";").value()), 0);
  for (const auto& read : std::initializer_list<std::function<void(const std::string&)>>{
           [](const std::string& sql) { execute(sql); }, [](const std::string& sql) { query_one(sql); },
           [](const std::string& sql) { query_all(sql); }}) {
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { read(select + "; " + select); }),
              std::vector<std::string>{more});
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { read(""); }), std::vector<std::string>{empty});
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { read(select + std::string(1, '\0')); }),
              std::vector<std::string>{nul});
  }
}

// A path holding a NUL byte names no directory: the program directory stays where it was.
TEST(Store, AProgramDirectoryWithANulByteIsRefused) {
  NodeDirs dirs;
  const fs::path before = module_path();
  EXPECT_EQ(fatal_output_of(
                status::kDatabaseUnopenable,
                [&] { set_program_directory(fs::path(dirs.root().string() + std::string(1, '\0') + "x")); }),
            std::vector<std::string>{"The program directory's path holds a NUL byte; it names no directory"});
  EXPECT_EQ(module_path(), before);
  output_of([] { create_software_database(); });
  EXPECT_TRUE(fs::is_regular_file(dirs.program() / "quorvel.db"));
  EXPECT_FALSE(fs::exists(dirs.root() / "quorvel.db"));
}

// A relative program directory is made absolute against the working directory; one that was removed
// makes it name nothing, which is refused as a NUL byte is.
TEST(Store, ARelativeProgramDirectoryWithoutAWorkingDirectoryIsRefused) {
  NodeDirs dirs;
  const fs::path before = module_path();
  const fs::path gone = dirs.root() / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  const auto lines =
      fatal_output_of(status::kDatabaseUnopenable, [] { set_program_directory(fs::path("relative")); });
  fs::current_path(dirs.work());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("The program directory relative cannot be made absolute: ")) << lines[0];
  EXPECT_EQ(module_path(), before);
}

}  // namespace
}  // namespace quorvel::testing
