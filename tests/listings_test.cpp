#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "common/internal/output.hpp"
#include "common/output.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const std::string kOwnedHeader =
    "<Name>      <Original file/folder name>  <actual plinkets / wanted plinkets>  ";
const std::string kPlinketHeader =
    "name id  nodeid  version   tries/fails [%]   <last successful plinket connection>";

class Listings : public StoreTest {};

TEST_F(Listings, EmptyStore) {
  EXPECT_EQ(output_of([] { flush_owned_data(); }), (std::vector<std::string>{"Owned data: 0", kOwnedHeader}));
  EXPECT_EQ(output_of([] { flush_shared_data(); }),
            std::vector<std::string>{"Number of shared data: 0   Total size:0 bytes"});
  EXPECT_EQ(output_of([] { flush_plinkets("absent"); }), std::vector<std::string>{"Unknown data: absent"});
}

TEST_F(Listings, OwnedSharedAndPlinketLines) {
  sql("INSERT INTO data_owned (name, originalfilename) VALUES ('report', 'report.txt')");
  sql("INSERT INTO data_owned (name, originalfilename, wanted_plinkets) VALUES ('bare', 'dir/', 3)");
  sql("INSERT INTO plinket (nodeid, dataid) VALUES (1, 1)");
  sql("INSERT INTO plinket (nodeid, dataid, data_version, connection_tries, connection_fails) "
      "VALUES (2, 1, 1, 3, 3)");
  sql("INSERT INTO plinket (nodeid, dataid, data_version, connection_tries, connection_fails, "
      "last_connection_unixtime) VALUES (3, 1, 2, 3, 1, '2026-12-24 10:00:00')");
  sql("INSERT INTO plinket (nodeid, dataid, connection_tries, last_connection_unixtime) "
      "VALUES (4, 1, 1, '2026-12-24 11:00:00')");
  EXPECT_EQ(output_of([] { flush_owned_data(); }),
            (std::vector<std::string>{"Owned data: 2", kOwnedHeader, "[report] report.txt 4/10",
                                      "[bare] dir/ 0/3"}));
  EXPECT_EQ(output_of([] { flush_plinkets("report"); }),
            (std::vector<std::string>{kPlinketHeader, "report : 1 1 1 0/0 --- 0", "report : 2 2 1 3/3 0% 0",
                                      "report : 3 3 2 3/1 66% 2026-12-24 10:00:00",
                                      "report : 4 4 1 1/0 100% 2026-12-24 11:00:00"}));
  EXPECT_EQ(output_of([] { flush_plinkets("bare"); }), std::vector<std::string>{kPlinketHeader});

  insert_data_shared("s1", "f1", "p");
  insert_data_shared("s2", "f2", "p");
  fs::create_directories("data/1");
  fs::create_directories("data/local");
  write_text("data/1/x", std::string(4000, 'x'));
  write_text("data/1/y", std::string(96, 'y'));
  write_text("data/local/z", std::string(10, 'z'));
  EXPECT_EQ(output_of([] { flush_shared_data(); }),
            std::vector<std::string>{"Number of shared data: 2   Total size:4096 bytes"});
}

// The shared count is the number of rows, not the last id, read through the smallest b-tree that holds
// every row; a store made without that index counts the same.
TEST_F(Listings, TheSharedCountIsEveryRowThroughTheSmallIndex) {
  const auto plan = execute("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM data_shared");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(as_text(plan[0].back()).find("COVERING INDEX data_shared_id_index"), std::string::npos)
      << as_text(plan[0].back());
  for (const char* name : {"a", "b", "c", "d", "e"}) insert_data_shared(name, "f", "p");
  sql("DELETE FROM data_shared WHERE name IN ('b', 'd')");
  const std::vector<std::string> expected = {"Number of shared data: 3   Total size:0 bytes"};
  EXPECT_EQ(output_of([] { flush_shared_data(); }), expected);
  sql("DROP INDEX data_shared_id_index");
  EXPECT_EQ(output_of([] { flush_shared_data(); }), expected);
}

TEST_F(Listings, PercentagesAreExactForAnyStoredCounts) {
  struct Case {
    Value tries, fails;
    std::string percent;
  };
  const Case cases[] = {
      {std::int64_t{3}, std::int64_t{1}, "66%"},
      {std::int64_t{1}, std::int64_t{0}, "100%"},
      {std::int64_t{-1}, std::int64_t{-2305843009213693953}, "-230584300921369395200%"},
      {std::numeric_limits<std::int64_t>::max(), std::int64_t{0}, "100%"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "199%"},
      {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, "99%"},
      {1e300, std::int64_t{0}, "100%"},  // reals beyond the integer range read as its nearest end
      {std::string("2026-12-24 10:00:00"), std::int64_t{0}, "---"},
  };
  sql("INSERT INTO data_owned (name) VALUES ('item')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    sql("DELETE FROM plinket");
    sql("INSERT INTO plinket (id, nodeid, dataid, connection_tries, connection_fails) VALUES (1, 2, 1, ?, ?)",
        {c.tries, c.fails});
    const auto lines = output_of([] { flush_plinkets("item"); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "item : 1 2 1 " + as_text(c.tries) + "/" + as_text(c.fails) + " " + c.percent + " 0");
  }
}

// Items named item1 ... itemN, each name padded to a length of its own, with N plinkets on item1; the
// lines the two listings give for them.
struct ManyRows {
  std::vector<std::string> owned, plinkets;
};

ManyRows fill_many_rows(StoreTest& store, int n) {
  store.sql(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
      "INSERT INTO data_owned (name, originalfilename, wanted_plinkets) "
      "SELECT 'item' || x || substr('-------------------------------------', 1, x % 37), 'f' || x, x % 11 "
      "FROM c",
      {std::int64_t{n}});
  store.sql(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
      "INSERT INTO plinket (nodeid, dataid, connection_tries, connection_fails) SELECT x, 1, x % 5, x % 3 "
      "FROM c",
      {std::int64_t{n}});
  ManyRows lines;
  lines.owned = {"Owned data: " + std::to_string(n), kOwnedHeader};
  lines.plinkets = {kPlinketHeader};
  for (int x = 1; x <= n; ++x) {
    const std::string name = "item" + std::to_string(x) + std::string(static_cast<std::size_t>(x % 37), '-');
    lines.owned.push_back("[" + name + "] f" + std::to_string(x) + " " + (x == 1 ? std::to_string(n) : "0") +
                          "/" + std::to_string(x % 11));
    const int tries = x % 5, fails = x % 3;
    const std::string percent = tries == 0 ? "---" : std::to_string(100 * (tries - fails) / tries) + "%";
    lines.plinkets.push_back("item1- : " + std::to_string(x) + " " + std::to_string(x) + " 1 " +
                             std::to_string(tries) + "/" + std::to_string(fails) + " " + percent + " 0");
  }
  return lines;
}

// Listings far longer than one block of output: every line arrives whole and in order, alike on standard
// output and in a sink of either type.
TEST_F(Listings, ManyRowsArriveWholeAndInOrderThroughEverySink) {
  const ManyRows expected = fill_many_rows(*this, 6000);
  struct Case {
    const char* sink;
    std::function<std::vector<std::string>(const std::function<void()>&)> lines_of;
  };
  const Case cases[] = {
      {"standard output", [](const std::function<void()>& listing) { return output_of(listing); }},
      {"line sink",
       [](const std::function<void()>& listing) {
         std::vector<std::string> routed;
         set_line_sink([&](std::string_view line) { routed.emplace_back(line); });
         listing();
         set_line_sink(nullptr);
         return routed;
       }},
      {"kinded sink",
       [](const std::function<void()>& listing) {
         std::vector<std::string> routed;
         set_line_sink([&](LineKind kind, std::string_view line) {
           EXPECT_EQ(kind, LineKind::kInformation);
           routed.emplace_back(line);
         });
         listing();
         set_line_sink(nullptr);
         return routed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    EXPECT_EQ(c.lines_of([] { flush_owned_data(); }), expected.owned);
    EXPECT_EQ(c.lines_of([] { flush_plinkets("item1-"); }), expected.plinkets);
  }
}

// A listing has written out every line when it returns: the process, its standard output a file, is
// killed right after the two listings.
TEST_F(Listings, EveryLineIsOutWhenTheListingReturns) {
  const ManyRows expected = fill_many_rows(*this, 6000);
  const RunResult run = run_process(QUORVEL_DRIVER_EXE, {"listing-kill", dirs_.program().string(), "item1-"});
  EXPECT_EQ(run.status, 1000 + SIGKILL);
  std::vector<std::string> both = expected.owned;
  both.insert(both.end(), expected.plinkets.begin(), expected.plinkets.end());
  EXPECT_EQ(run.lines, both);
}

// The count line is the number of rows listed while another process adds items (the listing's count and
// rows are read in one state of the store).
TEST_F(Listings, TheCountIsTheNumberOfRowsListedWhileItemsAreAdded) {
  record_identity();
  const pid_t writer = spawn(QUORVEL_DRIVER_EXE,
                             {"create-items", dirs_.program().string(), "added", "200", "tag", kWriterWaitMs},
                             {dirs_.work(), 022, std::nullopt, dirs_.root() / "writer"});
  const BusyTimeout wait(kWriterWait);
  for (int listing = 0; listing < 40; ++listing) {
    const auto lines = output_of([] { flush_owned_data(); });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Owned data: " + std::to_string(lines.size() - 2));
  }
  EXPECT_EQ(wait_for(writer), 0);
}

// Standard output a pipe that is read only at the end: the listing, its lines more than the pipe holds,
// waits for its reader with its statement done, holding no read transaction. Another connection meanwhile
// writes to a store in rollback-journal mode, and a checkpoint of one in write-ahead log mode completes;
// the lines then arrive whole.
TEST_F(Listings, AListingWaitingForItsReaderHoldsNoTransaction) {
  const ManyRows expected = fill_many_rows(*this, 20000);
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    sql(std::string("PRAGMA journal_mode = ") + mode);
    internal::flush_output();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    // Nothing but the listing writes to standard output until it is put back.
    std::thread listing([] { flush_owned_data(); });
    for (int held = 0; held == 0;) {  // from its first bytes on, the listing waits for the reader
      ::ioctl(pipe_ends[0], FIONREAD, &held);
      if (held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(get_database_file_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 1000);
    const int written = sqlite3_exec(db, "INSERT INTO node (ip, port, pubkey) VALUES ('a', 'b', 'c')",
                                     nullptr, nullptr, nullptr);
    int log_frames = -1, copied_frames = -1;
    const int checkpointed =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied_frames);
    sqlite3_close(db);
    std::string listed;
    std::thread reader([&] {
      char block[4096];
      for (ssize_t got; (got = ::read(pipe_ends[0], block, sizeof block)) > 0;) {
        listed.append(block, static_cast<std::size_t>(got));
      }
    });
    listing.join();
    internal::flush_output();
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(pipe_ends[1]);
    reader.join();
    ::close(pipe_ends[0]);
    EXPECT_EQ(opened, SQLITE_OK);
    EXPECT_EQ(written, SQLITE_OK);
    EXPECT_EQ(checkpointed, SQLITE_OK);
    EXPECT_EQ(split_lines(listed), expected.owned);
    sql("DELETE FROM node");
  }
}

// With std::cout's exceptions set, standard output that fails fails the listing with std::cout's
// exception, as it failed a line before the listing gathered its lines; no line of it comes out later.
TEST_F(Listings, AFailingStandardOutputThrowsToTheCaller) {
  sql("INSERT INTO data_owned (name, originalfilename) VALUES ('report', 'report.txt')");
  struct Refusing : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } refusing;
  std::streambuf* const previous = std::cout.rdbuf(&refusing);
  std::cout.exceptions(std::ios::badbit);
  bool thrown = false;
  try {
    flush_owned_data();
  } catch (const std::ios_base::failure&) {
    thrown = true;
  }
  std::cout.exceptions(std::ios::goodbit);
  std::cout.clear();
  std::cout.rdbuf(previous);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(output_of([] { internal::say("next"); }), std::vector<std::string>{"next"});
}

const std::vector<std::string> kMissingNode = {"", "#Error insert_plinket() cannot find nodeid", ""};

std::vector<std::string> expected_fill(const std::string& first_placement) {
  std::vector<std::string> lines = {"[generate_database] Testrun",
                                    "Insert some fake data in the database:", first_placement};
  for (int i = 0; i < 6; ++i) lines.insert(lines.end(), kMissingNode.begin(), kMissingNode.end());
  lines.push_back("dataid 1 has nof plinkets: 1");
  lines.push_back("dataid 2 has nof plinkets: 3");
  return lines;
}

TEST(SampleFill, OnANewStoreThenIntoTheSetupSequence) {
  NodeDirs dirs;
  const RunResult run = run_setup(dirs.program(), dirs.work(), {"--testrun"});
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> fill = expected_fill("#Error insert_plinket() RSA Keypair not found in database");
  fill.insert(fill.begin() + 1, {"Creating database:", "Creating tables:", "Database created."});
  ASSERT_GT(run.lines.size(), fill.size());
  EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.begin() + static_cast<long>(fill.size())),
            fill);
  const std::vector<std::string> rest(run.lines.begin() + static_cast<long>(fill.size()), run.lines.end());
  ASSERT_GE(rest.size(), 5u);
  EXPECT_EQ(rest[0], "[setup]");
  EXPECT_EQ(rest[2], "setup: generate RSA keys") << "the setup sequence goes on, making the keypair";
  EXPECT_TRUE(fs::exists(dirs.work() / "config.json"));

  const auto nodes = execute("SELECT id, ip, port, pubkey FROM node");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0][2], Value{std::string("17001")});
  EXPECT_EQ(nodes[1][2], Value{std::string("17002")});
  EXPECT_EQ(nodes[0][3], nodes[1][3]);
  const auto key = PublicKey::from_key_text(as_text(nodes[0][3]));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bits(), 2048);
  EXPECT_EQ(as_text(nodes[0][3]).size(), 588u);
  EXPECT_EQ(execute("SELECT nodeid, dataid FROM plinket").size(), 7u);

  // A second fill: the sample item is refused, nothing of it stays, and no placement runs.
  const RunResult again = run_setup(dirs.program(), dirs.work(), {"--testrun"});
  EXPECT_EQ(again.status, status::kStatementRefused);
  EXPECT_EQ(again.lines,
            (std::vector<std::string>{"[generate_database] Testrun", "Insert some fake data in the database:",
                                      "UNIQUE constraint failed: data_owned.name"}));
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM node")[0][0]), 2);
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM plinket")[0][0]), 7);
}

TEST(SampleFill, OnASetUpNode) {
  NodeDirs dirs;
  make_complete_node();
  const RunResult run = run_setup(dirs.program(), dirs.work(), {"--testrun"});
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> expected = expected_fill("#get_link_data_by_dataid error, dataid: 2");
  expected.insert(expected.end(), kCompleteNodeLines.begin(), kCompleteNodeLines.end());
  EXPECT_EQ(run.lines, expected);
}

}  // namespace
}  // namespace quorvel::testing
