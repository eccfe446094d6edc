// The store shared between connections, threads and processes: what the last connection to close leaves
// behind, a hot rollback journal left by a killed writer, and writers waiting their turn under load.
#include <SQLiteCpp/Database.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/output.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
#include "store/session.hpp"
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

// Processes that run until the test ends; killed when this goes.
class Background {
 public:
  ~Background() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) wait_for(pid);
  }
  void start(const std::vector<std::string>& args, const fs::path& output = {}) {
    pids_.push_back(spawn(kDriver, args, {".", 022, std::nullopt, output}));
  }

 private:
  std::vector<pid_t> pids_;
};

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
      if (!c.reader_closes_last) reader = ConnectionHandle();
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
  constexpr const char* kReadsOnly =
      "execute runs reading statements only: use update or insert for a statement that writes";
  const Case cases[] = {
      {"INSERT INTO folder (pubkey) VALUES ('b')", kReadsOnly},
      {"PRAGMA user_version = 7", kReadsOnly},
      {"PRAGMA journal_mode = DELETE", kReadsOnly},
      {"PRAGMA query_only = 0", kReadsOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { execute(c.statement); }),
              std::vector<std::string>{c.message});
  }
  // Below that refusal, the reading connection itself refuses what would write or change its settings.
  const Case underneath[] = {
      {"INSERT INTO folder (pubkey) VALUES ('b')", "attempt to write a readonly database"},
      {"PRAGMA journal_mode = DELETE", "not authorized"},
      {"PRAGMA query_only = 0", "not authorized"},
  };
  for (const Case& c : underneath) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(fatal_output_of(status::kStatementRefused,
                              [&] { internal::get_read_connection()->query(c.statement); }),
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
         EXPECT_EQ(run.lines, kCompleteNodeLines);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    make_complete_node();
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

// A writer waits for another connection's lock as long as the bound set for it, then gives up with one
// line naming the store and the wait.
TEST(StoreWait, AWriterWaitsUpToItsBoundThenGivesUpWithALine) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  auto holder = get_connection();

  // Released within the bound: the waiting commit lands when the lock is freed.
  struct Case {
    const char* name;
    std::chrono::milliseconds bound, held;
  };
  const Case cases[] = {
      {"a minute, held for longer than 5 s", std::chrono::minutes(1),
       std::chrono::milliseconds(5500)},
      {"the longest bound there is", std::chrono::milliseconds::max(), std::chrono::milliseconds(300)},
  };
  std::int64_t landed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BusyTimeout bound(c.bound);
    holder->run("BEGIN IMMEDIATE");
    std::thread release([&] {
      std::this_thread::sleep_for(c.held);
      holder->run("COMMIT");
    });
    int status = -1;
    const auto lines =
        output_of([&] { status = status_of([] { insert("INSERT INTO node (ip) VALUES ('waited')"); }); });
    release.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM node"), ++landed);
  }

  // Held past the bound.
  const BusyTimeout bound(std::chrono::milliseconds(300));
  holder->run("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  const auto lines =
      fatal_output_of(status::kStatementRefused, [] { insert("INSERT INTO node (ip) VALUES ('late')"); });
  const auto waited = std::chrono::steady_clock::now() - start;
  holder->run("ROLLBACK");
  EXPECT_EQ(lines, std::vector<std::string>{"Gave up after 0.3 s: another connection still holds a lock on "
                                            "the database " +
                                            get_database_file_path().string()});
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node"), landed);
}

// A deferred transaction reads one state of the store and lets another connection write meanwhile; an
// immediate one takes the write lock at once, so it waits for a connection that holds it.
TEST(StoreWait, ADeferredTransactionReadsOneStateAndAnImmediateOneTakesTheWriteLock) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  const BusyTimeout bound(std::chrono::milliseconds(200));
  using Mode = Connection::Transaction::Mode;
  auto reader = get_connection();
  const auto nodes = [&] { return as_int(reader->query("SELECT COUNT(*) FROM node")[0][0]); };
  {
    Connection::Transaction snapshot(*reader, Mode::kDeferred);
    EXPECT_EQ(nodes(), 0);
    EXPECT_EQ(output_of([] { insert("INSERT INTO node (ip) VALUES ('during')"); }),
              std::vector<std::string>{});
    EXPECT_EQ(nodes(), 0) << "the snapshot's second read sees the first one's state";
    snapshot.commit();
  }
  EXPECT_EQ(nodes(), 1);

  auto holder = get_connection();
  holder->run("BEGIN IMMEDIATE");
  {
    Connection::Transaction snapshot(*reader, Mode::kDeferred);
    EXPECT_EQ(nodes(), 1);
    snapshot.commit();
  }
  EXPECT_EQ(
      fatal_output_of(status::kStatementRefused,
                      [&] { Connection::Transaction write(*reader, Mode::kImmediate); }),
      std::vector<std::string>{"Gave up after 0.2 s: another connection still holds a lock on the database " +
                               get_database_file_path().string()});
  holder->run("ROLLBACK");
}

// No line is written while the store's write lock is held: a standard output that stops draining (here
// a sink that, at each line, has another process write to the store without waiting) holds up no other
// writer.
TEST(StoreWait, NoLineIsWrittenWhileTheWriteLockIsHeld) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string line;
  };
  const std::string key = small_keypair().public_key.key_text();
  const Case cases[] = {
      {"insert_node", [&] { insert_node("10.0.0.1", "17001", key); },
       "Got new node, insert it: INSERT new node:  10.0.0.1 17001 " + key.substr(key.size() - 20)},
      {"try_update_address_list, newer", [] { try_update_address_list("item", "pk", "list", 9); },
       "Update address list for name: item"},
      {"try_update_address_list, stale", [] { try_update_address_list("item", "pk", "list", 3); },
       "Abort insert, data is stale (too old)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    output_of([] { create_software_database(); });
    insert("INSERT INTO data_owned (name, pubkey, address_list_epoc_time) VALUES ('item', 'pk', 5)");
    std::vector<std::string> lines;
    std::vector<int> others;  // the other process's status at each line
    const std::string program = dirs.program().string();
    const LineSink previous = set_line_sink([&](std::string_view line) {
      lines.emplace_back(line);
      others.push_back(run_process(kDriver, {"insert", program, "other", "0"}).status);
    });
    c.write();
    set_line_sink(previous);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(others, std::vector<int>{0}) << "the other process found the store's write lock held";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM node WHERE ip = 'other'"), 1);
  }
}

// Eight writer processes and eight writer threads update one row while other processes keep every core
// busy and write and sync to the same disk: every writer waits its turn and every update is counted.
TEST(StoreUnderLoad, EveryWriterWaitsItsTurnAndEveryCommitLands) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  Background load;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) load.start({"burn"});
  for (int i = 0; i < 4; ++i) load.start({"disk", (dirs.root() / ("disk" + std::to_string(i))).string()});

  constexpr int kWriters = 8, kEach = 500, kFailEvery = 5;
  const BusyTimeout wait(kWriterWait);
  std::vector<pid_t> processes;
  for (int p = 0; p < kWriters; ++p) {
    processes.push_back(
        spawn(kDriver,
              {"quality", dirs.program().string(), "1", std::to_string(kEach), std::to_string(kFailEvery),
               kWriterWaitMs},
              {dirs.work(), 022, std::nullopt, dirs.root() / ("writer" + std::to_string(p))}));
  }
  std::atomic<int> failed_threads = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      try {
        for (int i = 1; i <= kEach; ++i) update_node_quality(1, i % kFailEvery != 0);
      } catch (const Fatal&) {
        ++failed_threads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int failed_processes = 0;
  for (int p = 0; p < kWriters; ++p) {
    failed_processes += wait_for(processes[static_cast<std::size_t>(p)]) != 0;
    EXPECT_EQ(read_text(dirs.root() / ("writer" + std::to_string(p))),
              "done " + std::to_string(kEach) + "\n");
  }
  const auto row = execute("SELECT connection_tries, connection_fails FROM node")[0];
  std::printf("writers under load on %u cores: tries %lld, fails %lld, failed processes %d, threads %d\n",
              cores, static_cast<long long>(as_int(row[0])), static_cast<long long>(as_int(row[1])),
              failed_processes, failed_threads.load());
  EXPECT_EQ(failed_processes, 0);
  EXPECT_EQ(failed_threads.load(), 0);
  EXPECT_EQ(as_int(row[0]), 2 * kWriters * kEach);
  EXPECT_EQ(as_int(row[1]), 2 * kWriters * (kEach / kFailEvery));
  EXPECT_EQ(as_text(execute("PRAGMA integrity_check")[0][0]), "ok");
}

// SQLite alone opens and closes the store's files while this process may hold a connection: on Linux,
// closing any descriptor of a file drops every lock the process holds on it, SQLite's among them, and
// another process then goes on as if this one held none. Each step runs under a Session; whatever another
// process or the session was told was committed must be there afterwards.
TEST(StoreFiles, NoStepOfTheLibraryDropsTheLocksOfTheConnectionsItHolds) {
  struct Case {
    const char* name;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"set_rsa", [] { set_rsa(small_keypair().private_key, small_keypair().public_key); }},
      {"get_connection(false)", [] { get_connection(false)->query("SELECT COUNT(*) FROM node"); }},
  };
  const auto count_of = [](const char* ip) {
    std::int64_t count = -1;  // on a thread of its own: a connection of its own, not the session's
    std::thread([&] {
      status_of([&] { count = as_int(query_one("SELECT COUNT(*) FROM node WHERE ip = ?", {ip}).value()); });
    }).join();
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The sqlite3 tool, closing as the store's last connection when it finds no lock of this process,
      // copies the log in and removes it and its index under the session.
      NodeDirs dirs;
      output_of([] { create_software_database(); });
      const Session session;
      EXPECT_EQ(as_int(query_one("SELECT COUNT(*) FROM node").value()), 0);
      for (const char* name : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"})
        ::chmod((dirs.program() / name).c_str(), 0644);  // set_rsa makes them owner-only under the session
      output_of([&] { c.step(); });
      const RunResult tool = run_process(
          "/usr/bin/sqlite3", {get_database_file_path().string(), "INSERT INTO node (ip) VALUES ('tool')"});
      ASSERT_EQ(tool.status, 0);
      std::vector<std::string> lines;
      const int written =
          status_of([&] { lines = output_of([] { insert("INSERT INTO node (ip) VALUES ('session')"); }); });
      EXPECT_EQ(written, 0) << ::testing::PrintToString(lines);
      EXPECT_EQ(count_of("tool"), 1);
      EXPECT_EQ(count_of("session"), 1);
      EXPECT_TRUE(fs::exists(dirs.program() / "quorvel.db-wal"));
    }
    {
      // Another process's write waits for the session's write transaction, however the step ends.
      NodeDirs dirs;
      output_of([] { create_software_database(); });
      const Session session;
      auto connection = get_connection();
      Connection::Transaction transaction(*connection);
      connection->run("INSERT INTO node (ip) VALUES ('session')");
      output_of([&] {
        try {
          c.step();
        } catch (const Fatal&) {  // set_rsa: a write while the caller's transaction is open is refused
        }
      });
      const RunResult other = run_process(kDriver, {"insert", dirs.program().string(), "other", "0"});
      EXPECT_EQ(other.status, status::kStatementRefused) << "the session holds the write lock";
      transaction.commit();
      const bool acknowledged = other.status == 0;
      EXPECT_EQ(count_of("other"), acknowledged ? 1 : 0);
      EXPECT_EQ(count_of("session"), 1);
    }
  }
  // The same on two threads: set_rsa on one, once it has made the store owner-only (its line says so),
  // waits for the other's write transaction, and so does another process.
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  ::chmod(get_database_file_path().c_str(), 0644);
  const Session session;
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  connection->run("INSERT INTO node (ip) VALUES ('session')");
  std::promise<void> checked;
  const LineSink previous = set_line_sink([&](std::string_view line) {
    if (line.starts_with("The database ")) checked.set_value();
  });
  std::thread recorder([] { set_rsa(small_keypair().private_key, small_keypair().public_key); });
  checked.get_future().wait();
  const RunResult other = run_process(kDriver, {"insert", dirs.program().string(), "other", "0"});
  transaction.commit();
  recorder.join();
  set_line_sink(previous);
  EXPECT_EQ(other.status, status::kStatementRefused) << "the session holds the write lock";
  EXPECT_EQ(count_of("other"), other.status == 0 ? 1 : 0);
  EXPECT_EQ(count_of("session"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rsa"), 1);
}

}  // namespace
}  // namespace quorvel::testing
