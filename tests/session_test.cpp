// Sessions: every operation of the thread on the session's one connection, commits at return, other
// connections' commits seen, a store that is gone refused, and the thread rules.
#include "store/session.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "common/internal/output.hpp"
#include "common/output.hpp"
#include "crypto/rsa_helper.hpp"
#include "setup/internal/program.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/schema.hpp"
#include "store/internal/statements.hpp"
#include "store/locator.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;
const std::string kItemKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kItemIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kPublisher = "30820122aa";
const std::string kMissing = "The database does not exist. Try using generate_database";

std::string own_key() { return small_keypair().public_key.key_text(); }
std::string peer_key() { return other_keypair().public_key.key_text(); }

std::string count_of(const std::string& table) {
  return as_text(query_one("SELECT COUNT(*) FROM " + table).value());
}

// The counts of the store file's own tables, read on a connection of this thread's own (qualified names
// reach past any TEMP table).
std::string main_counts() {
  std::string counts;
  for (std::string_view create : internal::kCreateTables) {
    const std::string table(create.substr(13, create.find(' ', 13) - 13));
    counts +=
        table + "=" + as_text(get_connection()->query("SELECT COUNT(*) FROM main." + table)[0][0]) + " ";
  }
  return counts;
}

// On the session's connection, every table of the store is shadowed by a TEMP table of the same name and
// schema, holding a small node's rows; the store file's own tables stay empty. Unqualified names resolve
// to TEMP tables first, so an operation finds these rows, and writes into them, only when it runs on the
// session's connection.
void shadow_the_store_on_the_session() {
  const ConnectionHandle connection = get_connection();
  for (std::string_view create : internal::kCreateTables) {
    connection->run("CREATE TEMP TABLE" +
                    std::string(create.substr(std::string_view("CREATE TABLE").size())));
  }
  connection->run(
      "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '17001', ?), "
      "('10.0.0.2', '17002', 'other')",
      {peer_key()});
  connection->run(
      "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey, data_version) "
      "VALUES ('item', 'item.txt', ?, ?, ?, 2)",
      {kItemKey, kItemIv, own_key()});
  connection->run(
      "INSERT INTO data_shared (name, originalfilename, pubkey) VALUES ('shared', 'shared.txt', ?)",
      {kPublisher});
  connection->run("INSERT INTO plinket (nodeid, dataid) VALUES (1, 1)");
  connection->run("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
                  {small_keypair().private_key.key_text().release(), own_key()});
}

class SessionTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    write_text("config.json", internal::kDefaultConfig);
    fs::create_directories("data/local");
    write_text("data/local/item.aes", "12345");
  }

 protected:
  // The identity keypair, node 1 (a peer) and owned item 1 with a usable key: insert_plinket(1, 1) places.
  void ready_to_place() {
    record_identity();
    insert("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '17001', ?)", {peer_key()});
    insert("INSERT INTO data_owned (name, originalfilename, key, iv) VALUES ('item', 'f', ?, ?)",
           {kItemKey, kItemIv});
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "|") + line;
  return text;
}

// Every kind of operation, run under a session: each finds the rows that only the session's connection
// holds, and writes only there.
TEST_F(SessionTest, EveryOperationOfTheThreadRunsOnTheSessionsConnection) {
  struct Case {
    const char* operation;
    std::function<std::string()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"execute", [] { return as_text(execute("SELECT ip FROM node WHERE id = 1")[0][0]); }, "10.0.0.1"},
      {"query_one", [] { return as_text(query_one("SELECT ip FROM node WHERE id = 2").value()); },
       "10.0.0.2"},
      {"query_all", [] { return std::to_string(query_all("SELECT ip FROM node").size()); }, "2"},
      {"update",
       [] {
         update("UPDATE node SET ip = 'x' WHERE id = 2");
         return as_text(query_one("SELECT ip FROM node WHERE id = 2").value());
       },
       "x"},
      {"insert",
       [] {
         insert("INSERT INTO folder (pubkey) VALUES ('p')");
         return count_of("folder");
       },
       "1"},
      {"get_connection", [] { return as_text(get_connection()->query("SELECT COUNT(*) FROM node")[0][0]); },
       "2"},
      {"node_exists", [] { return std::to_string(node_exists(peer_key())); }, "1"},
      {"get_nodeid", [] { return std::to_string(get_nodeid("other")); }, "2"},
      {"get_node_data", [] { return get_node_data(1).value().port; }, "17001"},
      {"get_random_node_id", [] { return std::to_string(get_random_node_id(false).value_or(0) > 0); }, "1"},
      {"update_node_quality",
       [] {
         update_node_quality(1, false);
         return as_text(query_one("SELECT connection_fails FROM node WHERE id = 1").value());
       },
       "1"},
      {"insert_node",
       [] {
         output_of([] { insert_node("10.0.0.3", "17003", "third"); });
         return count_of("node");
       },
       "3"},
      {"get_link_data_by_name_and_rsapub",
       [] { return get_link_data_by_name_and_rsapub("shared", kPublisher).value().originalfilename; },
       "shared.txt"},
      {"get_link_data_by_name", [] { return get_link_data_by_name("item").value().iv; }, kItemIv},
      {"get_link_dataid_by_name", [] { return std::to_string(get_link_dataid_by_name("item").value()); },
       "1"},
      {"get_link_data_by_dataid", [] { return get_link_data_by_dataid(1).value().name; }, "item"},
      {"get_random_local_data_id", [] { return std::to_string(get_random_local_data_id().value()); }, "1"},
      {"get_wanted_plinkets", [] { return std::to_string(get_wanted_plinkets(1).value()); }, "10"},
      {"get_originalfilename_from_data",
       [] { return get_originalfilename_from_data("item", own_key()).value(); }, "item.txt"},
      {"delete_owned_data",
       [] {
         const bool deleted = delete_owned_data("item");
         return std::to_string(deleted) + " " + count_of("data_owned");
       },
       "1 0"},
      {"insert_data_shared",
       [] {
         insert_data_shared("more", "more.txt", kPublisher);
         return count_of("data_shared");
       },
       "2"},
      {"try_update_address_list",
       [] {
         const auto lines = output_of([] { try_update_address_list("item", own_key(), "list", 5); });
         return joined(lines) + " " + as_text(query_one("SELECT address_list FROM data_owned").value());
       },
       "Update address list for name: item list"},
      {"get_number_of_plinkets", [] { return std::to_string(get_number_of_plinkets(1)); }, "1"},
      {"get_all_plinkets", [] { return std::to_string(get_all_plinkets(1).size()); }, "1"},
      {"get_plinket_data", [] { return std::to_string(get_plinket_data(1).value().nodeid); }, "1"},
      {"get_plinket_id", [] { return std::to_string(get_plinket_id(1, 1).value()); }, "1"},
      {"get_random_plinket_id", [] { return std::to_string(get_random_plinket_id().value()); }, "1"},
      {"get_plinkets_node_id", [] { return std::to_string(get_plinkets_node_id(1).value()); }, "1"},
      {"get_node_from_plinket", [] { return std::to_string(get_node_from_plinket(1)); }, "1"},
      {"update_plinket_quality",
       [] {
         update_plinket_quality(1, true);
         return as_text(query_one("SELECT connection_tries FROM plinket").value());
       },
       "1"},
      {"delete_plinkets",
       [] {
         const auto lines = output_of([] { EXPECT_TRUE(delete_plinkets("item")); });
         return joined(lines) + " " + count_of("plinket");
       },
       "Delete plinkets pointing on owned data id 1 0"},
      {"get_dataid_needing_plinket", [] { return std::to_string(get_dataid_needing_plinket()); }, "1"},
      {"get_stale_data_plinkets", [] { return std::to_string(get_stale_data_plinkets().size()); }, "1"},
      {"insert_plinket",
       [] {
         bool placed = false;
         output_of([&] { placed = insert_plinket(2, 1); });
         const std::string plinkets = count_of("plinket");
         return std::to_string(placed) + " " + plinkets + " " +
                std::to_string(get_encrypted_addresses(1).size());
       },
       "1 2 1"},
      {"add_address",
       [] {
         add_address(1, "10.0.0.9", "1", "k", Bytes{1, 2}, "00");
         return std::to_string(get_encrypted_addresses(1).size());
       },
       "1"},
      {"get_folder", [] { return get_folder(kPublisher) + " " + get_folder(own_key()); }, "1 local"},
      {"get_owned_file_size", [] { return std::to_string(get_owned_file_size(1).value()); }, "5"},
      {"flush_owned_data", [] { return output_of(flush_owned_data).back(); }, "[item] item.txt 1/10"},
      {"flush_shared_data", [] { return output_of(flush_shared_data).back(); },
       "Number of shared data: 1   Total size:0 bytes"},
      {"flush_plinkets", [] { return output_of([] { flush_plinkets("item"); }).back(); },
       "item : 1 1 1 0/0 --- 0"},
      {"get_rsa_hex_keys", [] { return std::to_string(get_rsa_hex_keys().second == own_key()); }, "1"},
      {"get_rsa_keypair", [] { return get_rsa_keypair().value().public_key.key_text(); }, own_key()},
      {"set_rsa",
       [] {
         output_of([] { set_rsa(other_keypair().private_key, other_keypair().public_key); });
         return count_of("rsa");
       },
       "2"},
  };
  const std::string empty = main_counts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    {
      const Session session;
      shadow_the_store_on_the_session();
      EXPECT_EQ(c.run(), c.expected);
    }
    EXPECT_FALSE(Session::active());
    EXPECT_EQ(main_counts(), empty) << "nothing reached the store's own tables";
  }
}

// The thread's other connection sees a write at once: it is committed when the call returns. The
// session's reads see what others commit, between any two operations, draws and listings among them.
TEST_F(SessionTest, WritesAreCommittedAtReturnAndOthersCommitsAreSeen) {
  insert("INSERT INTO node (ip, port) VALUES ('10.0.0.1', '17001')");
  const Session session;
  const auto tries_elsewhere = [] {
    std::int64_t tries = -1;
    std::thread([&] { tries = as_int(query_one("SELECT connection_tries FROM node").value()); }).join();
    return tries;
  };
  for (int i = 1; i <= 3; ++i) {
    update_node_quality(1, true);
    EXPECT_EQ(tries_elsewhere(), i);
  }
  for (int round = 1; round <= 3; ++round) {
    EXPECT_TRUE(get_random_node_id(false));
    output_of(flush_owned_data);
    const RunResult other = run_process(kDriver, {"quality", dirs_.program().string(), "1", "5", "1000"});
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 3 + 5 * round);
  }
}

// A writer killed at any moment under a session has every write it acknowledged in the store.
TEST_F(SessionTest, AKilledWriterUnderASessionLosesNoAcknowledgedWrite) {
  std::mt19937 rng(2468);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = "s" + std::to_string(round);
    const fs::path acks = dirs_.root() / ("acks" + tag);
    const pid_t pid =
        spawn(kDriver, {"session-ack", dirs_.program().string(), tag}, {dirs_.work(), 022, {}, acks});
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(5000, 40000)(rng)));
    ::kill(pid, SIGKILL);
    wait_for(pid);
    std::string text = read_text(acks);
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // a line cut by the kill
    const auto acknowledged = static_cast<std::int64_t>(split_lines(text).size());
    EXPECT_GE(as_int(query_one("SELECT COUNT(*) FROM node WHERE ip = ?", {tag}).value()), acknowledged);
  }
  EXPECT_EQ(as_text(query_one("PRAGMA integrity_check").value()), "ok");
}

// Once the store's path no longer names the file the session opened, its next operation, reading or
// writing, fails as one without a store fails, and so does every later one, though the file comes back
// to the path; nothing is written into the file it held or the one now there. A new session uses what is
// there.
TEST_F(SessionTest, AStoreGoneMidSessionFailsItsOperationsAsAMissingStore) {
  const fs::path store = dirs_.program() / "quorvel.db";
  const fs::path held = dirs_.root() / "held.db";  // another name of the session's file, to look into
  const fs::path away = dirs_.root() / "away.db";
  // A second store, to put in the first one's place.
  const fs::path other_dir = dirs_.root() / "other";
  fs::create_directories(other_dir);
  set_program_directory(other_dir);
  output_of([] { create_software_database(); });
  insert("INSERT INTO node (ip) VALUES ('other')");
  set_program_directory(dirs_.program());
  insert("INSERT INTO node (ip) VALUES ('first')");
  const auto remove_log = [&](const fs::path& base) {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(base.string() + suffix);
  };
  const std::string link_line =
      "The database " + store.string() + " is a symbolic link; the store is never opened through a link";
  struct Case {
    const char* what;
    std::function<void()> make_gone;
    std::function<void()> come_back;  // after the first failure: the session's file at the path again
    int status;                       // of the first failure, which writes `line`
    std::string line;
    bool replaced;
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove(store); }, nullptr, status::kDatabaseMissing, kMissing, false},
      {"replaced",
       [&] {
         fs::copy_file(other_dir / "quorvel.db", dirs_.root() / "copy.db");
         fs::rename(dirs_.root() / "copy.db", store);
       },
       nullptr, status::kDatabaseMissing, kMissing, true},
      {"moved away and back", [&] { fs::rename(store, away); }, [&] { fs::rename(away, store); },
       status::kDatabaseMissing, kMissing, false},
      {"a link in its place, then back",
       [&] {
         fs::rename(store, away);
         fs::create_symlink(away, store);
       },
       [&] { fs::rename(away, store); }, status::kDatabaseUnopenable, link_line, false},
  };
  using Operation = std::function<void()>;
  const std::pair<const char*, Operation> operations[] = {
      {"a write", [] { update_node_quality(1, true); }},
      {"a read", [] { get_node_data(1); }},
  };
  for (const Case& c : cases) {
    for (const auto& [kind, operation] : operations) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind);
      fs::remove(held);
      fs::create_hard_link(store, held);
      {
        const Session session;
        EXPECT_EQ(get_node_data(1).value().ip, "first");
        c.make_gone();
        remove_log(store);
        EXPECT_EQ(fatal_output_of(c.status, operation), std::vector<std::string>{c.line});
        if (c.come_back) c.come_back();
        EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, [] { get_nodeid("x"); }),
                  std::vector<std::string>{kMissing})
            << "and every later operation";
        EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, operation), std::vector<std::string>{kMissing});
        EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, [] { const Session joined; }),
                  std::vector<std::string>{kMissing})
            << "a session joining it";
        if (!c.replaced && !c.come_back) {
          EXPECT_FALSE(fs::exists(store)) << "no store is made";
        }
      }
      if (c.replaced) {
        EXPECT_EQ(get_node_data(1).value().ip, "other") << "without the session, the store that is there";
        EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 0)
            << "the new store is untouched";
      } else if (!c.come_back) {
        EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, operation), std::vector<std::string>{kMissing})
            << "exactly as without a session";
      } else {
        EXPECT_EQ(get_node_data(1).value().ip, "first") << "without the session, the store that is back";
      }
      // The file the session held, unchanged.
      fs::remove(store);
      remove_log(store);
      fs::rename(held, store);
      EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 0);
      EXPECT_EQ(get_node_data(1).value().ip, "first");
    }
  }
  EXPECT_EQ(fatal_output_of(status::kDatabaseMissing,
                            [&] {
                              fs::remove(store);
                              const Session session;
                            }),
            std::vector<std::string>{kMissing})
      << "a session needs a store";
}

// The session stays bound to the store it opened: while the program directory names another, its
// operations fail with a line that says so, as a missing store fails (-2); where the other directory has
// no store, exactly as without a session. Back in the first directory, it goes on.
TEST_F(SessionTest, AnotherProgramDirectoryIsRefusedWithALineThatSaysSo) {
  insert("INSERT INTO node (ip) VALUES ('first')");
  const fs::path other_dir = dirs_.root() / "other";
  const fs::path empty_dir = dirs_.root() / "empty";
  fs::create_directories(other_dir);
  fs::create_directories(empty_dir);
  set_program_directory(other_dir);
  output_of([] { create_software_database(); });
  set_program_directory(dirs_.program());
  const Session session;
  EXPECT_EQ(get_node_data(1).value().ip, "first");
  struct Case {
    fs::path dir;
    std::string line;
  };
  const Case cases[] = {
      {other_dir, "This thread's quorvel::Session is bound to the store it opened in " +
                      dirs_.program().string() + "; the program directory is now " + other_dir.string() +
                      ": end the session and make a new one to use the store there"},
      {empty_dir, kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    set_program_directory(c.dir);
    EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, [] { get_node_data(1); }),
              std::vector<std::string>{c.line});
    EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, [] { update_node_quality(1, true); }),
              std::vector<std::string>{c.line});
    set_program_directory(dirs_.program());
    EXPECT_EQ(get_node_data(1).value().ip, "first");
  }
  set_program_directory(other_dir);
  std::thread([] { EXPECT_EQ(count_of("node"), "0") << "nothing was written into the other store"; }).join();
  set_program_directory(dirs_.program());
  EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 0);
}

// A forked child inherits the thread's session but never uses its connection: an operation there, and a
// session made there, write one line and fail; ending the session there leaves the parent's connection
// alone, and the parent goes on with it. So for a child made by _Fork, which runs no fork handlers, and
// after a session on another thread of the child, which fails as well (the parent's connection was open).
TEST_F(SessionTest, AForkedChildDoesNotUseTheParentsSession) {
  insert("INSERT INTO node (ip) VALUES ('first')");
  struct Case {
    const char* how;
    pid_t (*fork)();
  };
  const Case cases[] = {{"fork", ::fork}, {"_Fork", ::_Fork}};
  int tries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto session = std::make_unique<Session>();
    EXPECT_EQ(get_node_data(1).value().ip, "first");
    const fs::path report = dirs_.root() / (std::string("child-") + c.how);
    const pid_t parent = ::getpid();
    const pid_t pid = c.fork();
    if (pid == 0) {
      std::ofstream out(report);
      set_line_sink([&](std::string_view line) { out << line << "\n"; });
      const auto refusals = [&] {
        for (const auto& operation : std::vector<std::function<void()>>{
                 [] { get_node_data(1); }, [] { update_node_quality(1, true); }, [] { const Session another; }}) {
          try {
            operation();
            out << "no failure\n";
          } catch (const Fatal& fatal) {
            out << fatal.status() << "\n";
          }
        }
      };
      refusals();
      std::thread([&] {
        try {
          const Session own;
          out << get_node_data(1).value().ip << "\n";
        } catch (const Fatal& fatal) {
          out << fatal.status() << "\n";
        }
      }).join();
      refusals();
      session.reset();
      out << "ended\n";
      out.close();
      ::_exit(0);
    }
    ASSERT_EQ(wait_for(pid), 0);
    const std::string line = "This thread's quorvel::Session was made in process " + std::to_string(parent) +
                             ", not in this forked child (process " + std::to_string(pid) +
                             "): a session cannot be used across fork";
    const std::string refused = line + "\n" + std::to_string(status::kDatabaseUnopenable) + "\n";
    const std::string refusals = refused + refused + refused;
    const std::string inherited = "This process (" + std::to_string(pid) +
                                  ") was forked while a store connection of process " +
                                  std::to_string(parent) +
                                  " was open: a forked child cannot use the store (fork with no store "
                                  "connection open, or exec)\n" +
                                  std::to_string(status::kDatabaseUnopenable) + "\n";
    EXPECT_EQ(read_text(report), refusals + inherited + refusals + "ended\n");
    update_node_quality(1, true);
    ++tries;
    EXPECT_EQ(get_node_data(1).value().ip, "first");
    session.reset();
    EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), tries);
  }
}

// The outcomes of operations run in turn on one thread, counted as they repeat: "ok x3", or a failure's
// status and lines ("-3 LINE x2"); a crash leaves none.
class Outcomes {
 public:
  void run(const std::function<void()>& operation) {
    lines_of_this_thread().clear();
    std::string outcome = "ok";
    try {
      operation();
    } catch (const Fatal& fatal) {
      outcome = std::to_string(fatal.status());
    } catch (const std::exception& e) {
      outcome = std::string("exception ") + e.what();
    }
    for (const std::string& line : lines_of_this_thread()) outcome += " " + line;
    if (outcomes_.empty() || outcomes_.back().first != outcome) outcomes_.emplace_back(outcome, 0);
    ++outcomes_.back().second;
  }
  std::string text() const {
    std::string text;
    for (const auto& [outcome, times] : outcomes_) text += outcome + " x" + std::to_string(times) + "\n";
    return text;
  }
  // The lines the library writes on this thread, once this sink is in place.
  static void collect_lines() {
    set_line_sink([](std::string_view line) { lines_of_this_thread().emplace_back(line); });
  }

 private:
  static std::vector<std::string>& lines_of_this_thread() {
    thread_local std::vector<std::string> lines;
    return lines;
  }
  std::vector<std::pair<std::string, int>> outcomes_;
};

// Blocks until the other end of a pipe writes a byte (or closes).
void await(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}
void signal_other_end(int fd) {
  const char byte = 1;
  ASSERT_EQ(::write(fd, &byte, 1), 1);
}

// A child forked while this process has a store connection open (a session's, on the forking thread or
// another, or one of its own) shares SQLite's state for that connection: its locks and the mapped log
// index, which are this process's. The child never uses it: every operation on every thread there, a
// session made on a new thread among them, writes one line and fails, while this process ends its
// connection and another process opens the store, which would cut the index under a connection of the
// child's. A child forked with no connection open uses the store as any process does.
TEST_F(SessionTest, AChildForkedWhileAConnectionIsOpenFailsEveryOperationCleanly) {
  insert("INSERT INTO node (ip) VALUES ('first')");
  const BusyTimeout wait(kWriterWait);
  constexpr int kWrites = 100;
  const std::string kOpenerWrites = "50";
  enum class Held { kForkingThreadsSession, kOtherThreadsSession, kOwnConnection, kNothing };
  struct Case {
    const char* what;
    Held held;
    pid_t (*fork)();
  };
  const Case cases[] = {
      {"a session on the forking thread", Held::kForkingThreadsSession, ::fork},
      {"a session on another thread", Held::kOtherThreadsSession, ::fork},
      {"a session on another thread, _Fork", Held::kOtherThreadsSession, ::_Fork},
      {"a connection of its own", Held::kOwnConnection, ::fork},
      {"nothing", Held::kNothing, ::fork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Session> session;
    ConnectionHandle own;
    std::promise<void> other_holds, other_may_end;
    std::thread other;
    if (c.held == Held::kForkingThreadsSession) {
      session.emplace();
      update_node_quality(1, true);
    } else if (c.held == Held::kOtherThreadsSession) {
      other = std::thread([&] {
        const Session its_own;
        update_node_quality(1, true);
        other_holds.set_value();
        other_may_end.get_future().wait();
      });
      other_holds.get_future().wait();
    } else if (c.held == Held::kOwnConnection) {
      own = get_connection();
      own->run("UPDATE node SET connection_tries = connection_tries + 1");
    }
    const std::int64_t tries = as_int(query_one("SELECT connection_tries FROM node").value());
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const fs::path report = dirs_.root() / "child";
    const pid_t parent = ::getpid();
    const pid_t pid = c.fork();
    if (pid == 0) {
      Outcomes::collect_lines();
      Outcomes main_thread, new_thread;
      std::thread([&] {
        std::optional<Session> its_own;
        new_thread.run([&] { its_own.emplace(); });
        new_thread.run([] { update_node_quality(1, true); });
        signal_other_end(ready[1]);
        await(go[0]);  // this process's connection is ended and another process has opened the store
        for (int i = 0; i < kWrites; ++i) new_thread.run([] { update_node_quality(1, true); });
      }).join();
      main_thread.run([] { update_node_quality(1, true); });
      if (own) main_thread.run([&] { own->query("SELECT COUNT(*) FROM node"); });
      std::ofstream(report) << main_thread.text() << "-\n" << new_thread.text();
      ::_exit(0);
    }
    await(ready[0]);
    session.reset();
    if (other.joinable()) {
      other_may_end.set_value();
      other.join();
    }
    own = {};
    // Another process writes, opening the store at each write, while the child writes.
    const fs::path opener_output = dirs_.root() / "opener";
    const pid_t opener =
        spawn(kDriver, {"quality", dirs_.program().string(), "1", kOpenerWrites, "1000", kWriterWaitMs},
              {dirs_.work(), 022, {}, opener_output});
    signal_other_end(go[1]);
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    EXPECT_EQ(wait_for(opener), 0);
    EXPECT_EQ(read_text(opener_output), "done " + kOpenerWrites + "\n");
    EXPECT_EQ(wait_for(pid), 0) << "the child ended by a signal (1000 + its number) or a failure";
    const std::string inherited = "This process (" + std::to_string(pid) +
                                  ") was forked while a store connection of process " +
                                  std::to_string(parent) +
                                  " was open: a forked child cannot use the store (fork with no store "
                                  "connection open, or exec)";
    const std::string refused = std::to_string(status::kDatabaseUnopenable) + " ";
    std::string expected;
    if (c.held == Held::kNothing) {
      expected = "ok x1\n-\nok x" + std::to_string(kWrites + 2) + "\n";
    } else {
      if (c.held == Held::kForkingThreadsSession) {
        expected = refused + "This thread's quorvel::Session was made in process " + std::to_string(parent) +
                   ", not in this forked child (process " + std::to_string(pid) +
                   "): a session cannot be used across fork x1\n";
      } else {
        expected = refused + inherited + (c.held == Held::kOwnConnection ? " x2\n" : " x1\n");
      }
      expected += "-\n" + refused + inherited + " x" + std::to_string(kWrites + 2) + "\n";
    }
    EXPECT_EQ(read_text(report), expected);
    EXPECT_EQ(as_text(query_one("PRAGMA integrity_check").value()), "ok");
    EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()),
              tries + std::stoi(kOpenerWrites) + (c.held == Held::kNothing ? kWrites + 2 : 0))
        << "the child's writes, if any, and the other process's";
  }
}

// A child forked with no connection open uses the store, and its own child, forked while it holds a
// session, is refused as any child of a process with a connection open, and makes no store where it is
// refused.
TEST_F(SessionTest, AChildOfAForkedChildIsRefusedAndMakesNothing) {
  insert("INSERT INTO node (ip) VALUES ('first')");
  const fs::path empty_dir = dirs_.root() / "empty";
  fs::create_directories(empty_dir);
  const fs::path child_report = dirs_.root() / "child", grandchild_report = dirs_.root() / "grandchild";
  const pid_t child = ::fork();
  if (child == 0) {
    Outcomes::collect_lines();
    Outcomes outcomes;
    std::optional<Session> session;
    outcomes.run([&] { session.emplace(); });
    outcomes.run([] { update_node_quality(1, true); });
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      Outcomes refused;
      std::thread([&] {
        refused.run([] { update_node_quality(1, true); });
        set_program_directory(empty_dir);
        refused.run([] { get_connection(false); });
        refused.run([] { create_software_database(); });
      }).join();
      std::ofstream(grandchild_report) << ::getpid() << "\n" << refused.text();
      ::_exit(0);
    }
    outcomes.run([&] {
      if (wait_for(grandchild) != 0) throw std::runtime_error("the grandchild failed");
    });
    outcomes.run([] { update_node_quality(1, true); });
    std::ofstream(child_report) << outcomes.text();
    ::_exit(0);
  }
  ASSERT_EQ(wait_for(child), 0);
  EXPECT_EQ(read_text(child_report), "ok x4\n");
  const std::string grandchild_text = read_text(grandchild_report);
  const std::string grandchild = grandchild_text.substr(0, grandchild_text.find('\n'));
  const std::string line = "This process (" + grandchild +
                           ") was forked while a store connection of process " + std::to_string(child) +
                           " was open: a forked child cannot use the store (fork with no store connection "
                           "open, or exec)";
  const std::string refused = std::to_string(status::kDatabaseUnopenable) + " ";
  EXPECT_EQ(grandchild_text,
            grandchild + "\n" + refused + line + " x2\n" + refused + "Creating database: " + line + " x1\n");
  EXPECT_FALSE(fs::exists(empty_dir / "quorvel.db")) << "no store made";
  EXPECT_EQ(dot_names(empty_dir), std::set<std::string>{}) << "no new store left half-made";
  EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 2);
}

// A child forked while another thread of this process is writing a line (its sink runs) still writes its
// own refusal line and fails: the child does not wait for the output of a thread it does not have.
TEST_F(SessionTest, AChildForkedWhileAnotherThreadWritesALineWritesItsRefusal) {
  insert("INSERT INTO node (ip) VALUES ('first')");
  ConnectionHandle own = get_connection();  // a connection is open at the fork
  const fs::path report = dirs_.root() / "child";
  std::promise<void> in_sink;
  std::atomic<bool> first{true};
  set_line_sink([&](std::string_view line) {
    if (first.exchange(false)) {  // the other thread's line, which takes a while; the fork is meanwhile
      in_sink.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return;
    }
    std::ofstream(report, std::ios::app) << line << "\n";
  });
  std::thread writer([] { internal::say("a line of another thread"); });
  in_sink.get_future().wait();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a child that waits for the output ends by SIGALRM
    int status = 0;
    try {
      update_node_quality(1, true);
    } catch (const Fatal& fatal) {
      status = fatal.status();
    }
    std::ofstream(report, std::ios::app) << status << "\n";
    ::_exit(0);
  }
  writer.join();
  set_line_sink(nullptr);
  own = {};
  EXPECT_EQ(wait_for(pid), 0) << "the child ended by a signal (1000 + its number)";
  EXPECT_EQ(read_text(report), "This process (" + std::to_string(pid) +
                                   ") was forked while a store connection of process " +
                                   std::to_string(::getpid()) +
                                   " was open: a forked child cannot use the store (fork with no store "
                                   "connection open, or exec)\n" +
                                   std::to_string(status::kDatabaseUnopenable) + "\n");
}

// Operations on another thread do not see the session: they open their own connections. Sessions on two
// threads are independent, and their writers wait for each other.
TEST_F(SessionTest, OtherThreadsDoNotSeeItAndTwoThreadsSessionsAreIndependent) {
  {
    const Session session;
    shadow_the_store_on_the_session();
    EXPECT_EQ(count_of("node"), "2");
    std::string seen;
    std::thread([&] { seen = std::to_string(Session::active()) + " " + count_of("node"); }).join();
    EXPECT_EQ(seen, "0 0");
  }
  insert("INSERT INTO node (ip) VALUES ('both')");
  const BusyTimeout wait(kWriterWait);  // the two threads' writes wait for each other
  constexpr int kWrites = 100;
  std::vector<std::string> seen(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const Session session;
      const std::string mine = "thread " + std::to_string(t);
      get_connection()->run("CREATE TEMP TABLE mine (tag)");
      insert("INSERT INTO mine (tag) VALUES (?)", {mine});
      for (int i = 0; i < kWrites; ++i) update_node_quality(1, i % 2 == 0);
      seen[t] = as_text(query_one("SELECT group_concat(tag) FROM mine").value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"thread 0", "thread 1"}));
  EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 2 * kWrites);
  EXPECT_EQ(as_int(query_one("SELECT connection_fails FROM node").value()), kWrites);
}

TEST_F(SessionTest, DestroyedOnAnotherThreadItEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto session = std::make_unique<Session>();
        std::thread([&] { session.reset(); }).join();
      },
      "");
}

// A second session on the thread shares the first one's connection; the connection lives until the
// thread's last session and the last handle it lent are gone.
TEST_F(SessionTest, NestedSessionsShareOneConnection) {
  ConnectionHandle kept;
  {
    const Session outer;
    shadow_the_store_on_the_session();
    {
      const Session inner;
      EXPECT_EQ(count_of("node"), "2");
      kept = get_connection();
    }
    EXPECT_TRUE(Session::active());
    EXPECT_EQ(count_of("node"), "2");
  }
  EXPECT_FALSE(Session::active());
  EXPECT_EQ(count_of("node"), "0") << "operations open their own connections again";
  EXPECT_EQ(as_int(kept->query("SELECT COUNT(*) FROM node")[0][0]), 2) << "a lent handle keeps it open";
}

// A transaction that a caller or a stopped operation leaves open on the session's connection is rolled
// back once the operation's handles are back, as closing a connection of its own would.
TEST_F(SessionTest, ATransactionLeftOpenOnTheSessionsConnectionIsRolledBack) {
  const Session session;
  {
    const ConnectionHandle connection = get_connection();
    connection->run("BEGIN IMMEDIATE");
    connection->run("INSERT INTO folder (pubkey) VALUES ('left')");
    EXPECT_EQ(count_of("folder"), "1") << "inside the transaction";
  }
  EXPECT_EQ(count_of("folder"), "0");
  insert("INSERT INTO folder (pubkey) VALUES ('next')");
  EXPECT_EQ(count_of("folder"), "1");
  EXPECT_EQ(fatal_output_of(status::kStatementRefused, [] { execute("DELETE FROM folder"); }),
            std::vector<std::string>{
                "execute runs reading statements only: use update or insert for a statement that writes"})
      << "the reading helpers read only on the session's read-write connection too";
  EXPECT_EQ(count_of("folder"), "1");
}

// A caller's Connection::Transaction on the session's connection holds the write lock once it has
// written; a reading helper's statement that the store or the reading rule refuses there rolls it back
// before its line, as any statement refused inside a Transaction does, so that no line waits with the
// write lock held.
TEST_F(SessionTest, AReadingHelperRefusedInsideACallersTransactionWritesItsLineAfterTheRollback) {
  const Session session;
  struct Case {
    const char* what;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"a statement that writes", [] { execute("DELETE FROM folder"); }},
      {"a statement the store refuses", [] { query_all("SELECT nosuch FROM folder"); }},
      {"a refused statement of query_one", [] { query_one("SELECT nosuch FROM folder"); }},
  };
  static std::vector<bool> began;  // for each line, whether another connection could begin a writer
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    began.clear();
    {
      const ConnectionHandle connection = get_connection();
      Connection::Transaction transaction(*connection);
      connection->run("INSERT INTO folder (pubkey) VALUES ('left')");
      const LineSink previous =
          set_line_sink([](std::string_view) { began.push_back(writer_could_begin()); });
      std::optional<int> failed;
      try {
        c.read();
      } catch (const Fatal& fatal) {
        failed = fatal.status();
      }
      set_line_sink(previous);
      EXPECT_EQ(failed, status::kStatementRefused);
    }
    ASSERT_EQ(began.size(), 1u);
    EXPECT_TRUE(began[0]) << "the line was written with the write lock held";
    EXPECT_EQ(count_of("folder"), "0");
  }
}

// A reading helper runs the same statements with or without a session. A pragma given a value (SQLite
// applies many as it prepares them), one that writes though it takes none, and an attachment are each
// refused before anything happens, and the session's connection keeps its settings, so another process
// still writes beside it; the pragmas that only report run.
TEST_F(SessionTest, ReadingHelpersChangeNoSettingWithOrWithoutASession) {
  insert("INSERT INTO node (ip, port) VALUES ('10.0.0.1', '17001')");
  const char* refused[] = {
      "PRAGMA locking_mode = EXCLUSIVE",
      "PRAGMA synchronous = OFF",
      "PRAGMA query_only = 1",
      "PRAGMA busy_timeout = 5",
      "pragma Cache_Size = 7",
      "PRAGMA main.foreign_keys = ON",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA user_version(7)",
      "PRAGMA optimize",
      "PRAGMA incremental_vacuum",
      "PRAGMA wal_checkpoint",
      "PRAGMA wal_checkpoint(TRUNCATE)",
      "PRAGMA shrink_memory",
      "ATTACH ':memory:' AS extra",
      "EXPLAIN PRAGMA synchronous = OFF",
      "DETACH main",
      "CREATE TEMP TABLE t (x)",
      "PRAGMA temp.user_version = 1",
      "INSERT INTO folder (pubkey) SELECT name FROM pragma_table_list",
  };
  const char* reporting[] = {
      "PRAGMA journal_mode",
      "PRAGMA main.user_version",
      "PRAGMA page_size",
      "PRAGMA synchronous",
      "PRAGMA locking_mode",
      "PRAGMA table_info(node)",
      "PRAGMA integrity_check",
      "PRAGMA quick_check(node)",
      "PRAGMA foreign_keys",
      "PRAGMA database_list",
      "SELECT name FROM pragma_table_info('node')",
      "SELECT 1",
  };
  // The settings as the connection an operation gets reports them.
  const auto settings = [] {
    std::string text;
    const ConnectionHandle connection = get_connection();
    for (const char* pragma : {"locking_mode", "synchronous", "query_only", "busy_timeout", "cache_size",
                               "foreign_keys", "journal_mode", "user_version"}) {
      text +=
          std::string(pragma) + "=" + as_text(connection->query(std::string("PRAGMA ") + pragma)[0][0]) + " ";
    }
    return text + as_text(connection->query("SELECT group_concat(name) FROM pragma_database_list "
                                            "WHERE name <> 'temp'")[0][0]);
  };
  for (const bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "with a session" : "without a session");
    std::optional<Session> session;
    if (in_session) session.emplace();
    const std::string before = settings();
    for (const auto& [name, run] : reading_helpers()) {
      for (const char* sql : refused) {
        SCOPED_TRACE(std::string(name) + ": " + sql);
        EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { run(sql); }),
                  std::vector<std::string>{std::string(name) +
                                           " runs reading statements only: use update or insert for a "
                                           "statement that writes"});
        EXPECT_EQ(settings(), before);
      }
      for (const char* sql : reporting) {
        SCOPED_TRACE(std::string(name) + ": " + sql);
        EXPECT_TRUE(output_of([&] { run(sql); }).empty());
      }
    }
    update_node_quality(1, true);
    const RunResult other =
        run_process(kDriver, {"quality", dirs_.program().string(), "1", "2", "1000", "2000"});
    EXPECT_EQ(other.status, 0) << "another process writes beside the session";
  }
  EXPECT_EQ(as_int(query_one("SELECT connection_tries FROM node").value()), 6);
}

// A session's connection keeps its statements prepared between operations: the same statement run
// again sees what other connections committed in between, a change of the schema, and runs after a run
// of it that failed.
TEST_F(SessionTest, KeptStatementsSeeOtherCommitsAndSchemaChanges) {
  const Session session;
  const std::string key = "30" + std::string(40, 'a');
  EXPECT_EQ(get_nodeid(key), 0);
  std::thread([&] { insert_node("10.0.0.1", "17001", key); }).join();
  const std::int64_t id = get_nodeid(key);
  EXPECT_NE(id, 0);
  const std::string all = "SELECT * FROM node WHERE id = ?";
  const std::size_t columns = query_all(all, {id}).at(0).size();
  std::thread([] { update("ALTER TABLE node ADD COLUMN remark TEXT DEFAULT 'new'"); }).join();
  const auto rows = query_all(all, {id});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), columns + 1);
  EXPECT_EQ(as_text(rows[0].back()), "new");
  update_node_quality(id, false);
  EXPECT_EQ(fatal_output_of(status::kStatementRefused,
                            [&] { update(internal::contact_statement(Contact::Kind::kNode, false), {"x", 1}); })
                .size(),
            1u);
  update_node_quality(id, false);
  EXPECT_EQ(as_int(query_one("SELECT connection_fails FROM node WHERE id = ?", {id}).value()), 2);
  // A setting given again takes effect again (SQLite applies this one as it prepares the statement).
  auto connection = get_connection();
  for (const auto& [level, value] : {std::pair{"NORMAL", 1}, {"FULL", 2}, {"NORMAL", 1}, {"FULL", 2}}) {
    SCOPED_TRACE(level);
    connection->query(std::string("PRAGMA synchronous = ") + level);
    EXPECT_EQ(as_int(connection->query("PRAGMA synchronous")[0][0]), value);
  }
}

// A placement commits its plinket row without waiting for the disk when its address record's commit, which
// syncs, follows: the session's connection is at synchronous = FULL again after every placement, one that
// stops and one whose address record the store refuses among them, and the row is kept in each.
TEST_F(SessionTest, PlacementsLeaveTheConnectionSyncingEveryCommit) {
  ready_to_place();
  const Session session;
  const auto synchronous = [] { return as_int(query_one("PRAGMA synchronous").value()); };
  ASSERT_EQ(synchronous(), 2);
  EXPECT_TRUE(output_of([] { EXPECT_TRUE(insert_plinket(1, 1)); }).size() > 0);
  EXPECT_EQ(synchronous(), 2);
  output_of([] { EXPECT_FALSE(insert_plinket(7, 1)); });  // no node 7
  EXPECT_EQ(synchronous(), 2);
  update("CREATE TRIGGER refuse_address BEFORE INSERT ON address BEGIN SELECT RAISE(ABORT, 'refused'); END");
  fatal_output_of(status::kStatementRefused, [] { insert_plinket(1, 1); });
  EXPECT_EQ(synchronous(), 2);
  EXPECT_EQ(as_int(query_one("SELECT COUNT(*) FROM plinket").value()), 3);
  EXPECT_EQ(as_int(query_one("SELECT COUNT(*) FROM address").value()), 1);
}

// A placement's plinket row goes unsynced only while the store is in write-ahead log mode: on a session
// whose connection a caller switched to a rollback journal after a placement, the next row's commit syncs.
// (A trigger notes the connection's level as each row is inserted.)
TEST_F(SessionTest, APlacementSyncsItsRowOnceTheSessionLeavesTheLog) {
  ready_to_place();
  update("CREATE TABLE noted (level INTEGER)");
  update("CREATE TRIGGER note_level AFTER INSERT ON plinket BEGIN "
         "INSERT INTO noted SELECT synchronous FROM pragma_synchronous; END");
  const Session session;
  output_of([] { EXPECT_TRUE(insert_plinket(1, 1)); });
  EXPECT_EQ(as_text(get_connection()->query("PRAGMA journal_mode = DELETE").at(0).at(0)), "delete");
  output_of([] { EXPECT_TRUE(insert_plinket(1, 1)); });
  const auto levels = query_all("SELECT level FROM noted ORDER BY rowid");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(as_int(levels[1][0]), 2) << "the row's commit in rollback-journal mode is synced";
}

// A placement gives the session's connection back at the synchronous level it found, whichever a caller
// set on it.
TEST_F(SessionTest, PlacementsKeepTheLevelACallerSet) {
  ready_to_place();
  const Session session;
  for (const auto& [level, value] : {std::pair{"OFF", 0}, {"NORMAL", 1}, {"EXTRA", 3}, {"FULL", 2}}) {
    SCOPED_TRACE(level);
    get_connection()->query(std::string("PRAGMA synchronous = ") + level);
    output_of([] { EXPECT_TRUE(insert_plinket(1, 1)); });
    EXPECT_EQ(as_int(get_connection()->query("PRAGMA synchronous").at(0).at(0)), value);
  }
}

// A kept statement is reset after its run, also one whose rows were not all read: it holds no read
// transaction, so another connection's checkpoint takes the whole log and later reads see its commits.
TEST_F(SessionTest, KeptStatementsHoldNoReadTransactionBetweenRuns) {
  const Session session;
  for (int i = 0; i < 3; ++i) insert("INSERT INTO folder (pubkey) VALUES ('p')");
  const std::string first = "SELECT rowid FROM folder ORDER BY rowid";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(query_one(first).has_value());
    EXPECT_EQ(get_connection()->query(first, {}, 1).size(), 1u);
    std::vector<Row> checkpoint;
    std::thread([&] { checkpoint = get_connection()->query("PRAGMA wal_checkpoint(TRUNCATE)"); }).join();
    ASSERT_EQ(checkpoint.size(), 1u);
    EXPECT_EQ(as_int(checkpoint[0][0]), 0) << "the checkpoint was not blocked";
    std::thread([] { insert("INSERT INTO folder (pubkey) VALUES ('q')"); }).join();
    EXPECT_EQ(as_int(query_one("SELECT COUNT(*) FROM folder").value()), 4 + round);
  }
}

// Under a session the identity decoded and checked at a placement is used again while the stored key
// texts stay the same; texts that change are checked again at the next placement, so a stored key that
// stops decoding stops placements at once, and placements go on once it is put back.
TEST_F(SessionTest, PlacementsCheckTheIdentityAgainWhenItsStoredTextsChange) {
  ready_to_place();
  const auto place = [] {
    bool placed = false;
    const auto lines = output_of([&] { placed = insert_plinket(1, 1); });
    return std::to_string(placed) + " " + lines.back();
  };
  const std::string stored = as_text(query_one("SELECT privkey FROM rsa").value());
  {
    const Session session;
    EXPECT_EQ(place(), "1 Store the address");
    EXPECT_EQ(place(), "1 Store the address");
    std::thread([] { update("UPDATE rsa SET privkey = '3082zz'"); }).join();
    EXPECT_EQ(place(), "0 #Error insert_plinket() the RSA private key in the database cannot be decoded");
    std::thread([&] { update("UPDATE rsa SET privkey = ?", {stored}); }).join();
    EXPECT_EQ(place(), "1 Store the address");
    std::thread([] { update("UPDATE rsa SET privkey = NULL"); }).join();
    EXPECT_EQ(place(), "0 #Error insert_plinket() the RSA private key in the database cannot be decoded");
    std::thread([&] { update("UPDATE rsa SET privkey = ?", {stored}); }).join();
    EXPECT_EQ(place(), "1 Store the address");
  }
  update("UPDATE rsa SET privkey = '3082zz'");
  EXPECT_EQ(place(), "0 #Error insert_plinket() the RSA private key in the database cannot be decoded");
  const Session session;
  EXPECT_EQ(place(), "0 #Error insert_plinket() the RSA private key in the database cannot be decoded");
}

}  // namespace
}  // namespace quorvel::testing
