// The store shared between connections, threads and processes: what the last connection to close leaves
// behind, and a hot rollback journal left by a killed writer.
#include <SQLiteCpp/Database.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

std::int64_t scalar(const std::string& statement) { return as_int(execute(statement)[0][0]); }

// The status of the Fatal that `body` ends with, 0 when it returns.
int status_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Fatal& fatal) {
    return fatal.status();
  }
  return 0;
}

void wait_for_line(const fs::path& output, const std::string& line) {
  while (read_text(output).find(line) == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Whichever connection closes last leaves every commit in quorvel.db itself and the log empty, so that
// the store file, copied alone, is whole.
TEST(StoreAtRest, TheLastConnectionToCloseLeavesEveryCommitInTheStoreFile) {
  struct Case {
    const char* name;
    bool reader_closes_last;
  };
  for (const Case& c : {Case{"a writer closes last", false}, Case{"a reader closes last", true}}) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    output_of([] { create_software_database(); });
    {
      auto reader = internal::get_read_connection();
      reader->query("SELECT COUNT(*) FROM node");
      if (!c.reader_closes_last) reader.reset();
      for (int i = 0; i < 3; ++i) insert("INSERT INTO node (ip) VALUES ('10.0.0.1')");
    }
    EXPECT_EQ(fs::file_size(dirs.program() / "quorvel.db-wal"), 0u);
    const fs::path copy = dirs.root() / "copy";
    fs::create_directory(copy);
    fs::copy_file(dirs.program() / "quorvel.db", copy / "quorvel.db");
    set_program_directory(copy);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM node"), 3);
  }
}

// A reading helper's connection is read-write underneath; it still refuses every write, and the settings
// that would change the store or lift the refusal.
TEST(StoreAtRest, ReadingHelpersRefuseWritesAndSettingChanges) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  struct Case {
    const char* statement;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO folder (pubkey) VALUES ('b')", "attempt to write a readonly database"},
      {"PRAGMA user_version = 7", "attempt to write a readonly database"},
      {"PRAGMA journal_mode = DELETE", "not authorized"},
      {"PRAGMA query_only = 0", "not authorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { execute(c.statement); }),
              std::vector<std::string>{c.message});
  }
  EXPECT_EQ(as_text(query_one("PRAGMA journal_mode").value()), "wal");
  EXPECT_EQ(scalar("PRAGMA user_version"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder"), 0);
}

// A store kept in rollback-journal mode whose writer was killed mid-transaction, after the transaction
// spilled into the store file: the next operation rolls the journal back and goes on.
TEST(StoreHotJournal, AnOperationRollsAHotJournalBackAndGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const NodeDirs&)> operation;
  };
  const Case cases[] = {
      {"a read",
       [](const NodeDirs&) {
         std::int64_t rows = -1;
         EXPECT_EQ(status_of([&] { rows = as_int(query_one("SELECT COUNT(*) FROM data_shared").value()); }),
                   0);
         EXPECT_EQ(rows, 1) << "the killed transaction's rows are gone, the committed one is there";
       }},
      {"setup on a complete node",
       [](const NodeDirs& d) {
         const RunResult run = run_setup(d.program(), d.work(), {});
         EXPECT_EQ(run.status, 0);
         EXPECT_EQ(run.lines, (std::vector<std::string>{"[setup]", "Welcome to the quorvel setup!",
                                                        "setup: load RSA keys"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    make_node_store();
    write_text("config.json", kDefaultConfig);
    {
      SQLite::Database db(get_database_file_path(), SQLite::OPEN_READWRITE);
      db.exec("PRAGMA journal_mode = DELETE");
      db.exec("INSERT INTO data_shared (name) VALUES ('kept')");
    }
    const fs::path acks = dirs.root() / "acks";
    const pid_t writer =
        spawn(kDriver, {"spill", dirs.program().string()}, {dirs.work(), 022, std::nullopt, acks});
    wait_for_line(acks, "spilled");
    ::kill(writer, SIGKILL);
    wait_for(writer);
    const fs::path journal = dirs.program() / "quorvel.db-journal";
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_GT(fs::file_size(journal), 0u);

    c.operation(dirs);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(as_text(execute("PRAGMA integrity_check")[0][0]), "ok");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM data_shared"), 1);
  }
}

}  // namespace
}  // namespace quorvel::testing
