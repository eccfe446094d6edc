// The store, key files and configuration under several processes, kills, a full disk, hostile paths and
// bad input. Each test prints the figure it checks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <thread>

#include "common/hex.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

std::string integrity() { return as_text(execute("PRAGMA integrity_check")[0][0]); }

std::int64_t scalar(const std::string& statement, const Params& params = {}) {
  return as_int(execute(statement, params)[0][0]);
}

// Complete lines only: a process killed mid-line leaves its last line unfinished.
std::vector<std::string> complete_lines(const fs::path& file) {
  std::string text = read_text(file);
  if (const auto end = text.rfind('\n'); end != std::string::npos)
    text.resize(end + 1);
  else
    text.clear();
  return split_lines(text);
}

class Reliability : public StoreTest {
 protected:
  fs::path out(const std::string& name) { return dirs_.root() / name; }
  pid_t start_driver(const std::vector<std::string>& args, const std::string& output) {
    return spawn(kDriver, args, {dirs_.work(), 022, std::nullopt, out(output)});
  }
  std::string program() { return dirs_.program().string(); }
};

TEST_F(Reliability, ConcurrentWritersLoseNoCount) {
  sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  constexpr int kProcesses = 8, kEach = 500, kFailEvery = 5;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(start_driver(
        {"quality", program(), "1", std::to_string(kEach), std::to_string(kFailEvery), kWriterWaitMs},
        "quality" + std::to_string(p)));
  }
  int failed = 0, locked = 0;
  for (int p = 0; p < kProcesses; ++p) {
    failed += wait_for(pids[static_cast<std::size_t>(p)]) != 0;
    const std::string output = read_text(out("quality" + std::to_string(p)));
    locked += output.find("database is locked") != std::string::npos;
    EXPECT_EQ(output, "done 500\n");
  }
  const auto row = execute("SELECT connection_tries, connection_fails FROM node")[0];
  std::printf("concurrent writers: tries %lld, fails %lld, failed processes %d, locked %d, integrity %s\n",
              static_cast<long long>(as_int(row[0])), static_cast<long long>(as_int(row[1])), failed, locked,
              integrity().c_str());
  EXPECT_EQ(as_int(row[0]), kProcesses * kEach);
  EXPECT_EQ(as_int(row[1]), kProcesses * (kEach / kFailEvery));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(Reliability, ConcurrentPlacementsEachGetTheirAddress) {
  record_identity();
  sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '17001', ?)",
      {other_keypair().public_key.key_text()});
  sql("INSERT INTO data_owned (name, key, iv) VALUES ('item', ?, ?)",
      {std::string(64, 'a'), std::string(32, 'b')});
  std::vector<pid_t> pids;
  for (int p = 0; p < 4; ++p)
    pids.push_back(
        start_driver({"place", program(), "1", "1", "50", kWriterWaitMs}, "place" + std::to_string(p)));
  int failed = 0;
  for (pid_t pid : pids) failed += wait_for(pid) != 0;
  const std::int64_t plinkets = count("plinket"), addresses = count("address");
  std::printf("concurrent placements: %lld plinkets, %lld address records, failed processes %d\n",
              static_cast<long long>(plinkets), static_cast<long long>(addresses), failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(plinkets, 200);
  EXPECT_EQ(addresses, 200);
  EXPECT_EQ(integrity(), "ok");
}

// Threads asking for the folders of the same new publishers at once, each in its own order: every
// publisher gets one folder, the same on every thread, and no two publishers share one.
TEST_F(Reliability, ThreadsAskingForNewPublishersGetOneFolderEach) {
  const BusyTimeout wait(kWriterWait);
  constexpr int kThreads = 8, kPublishers = 24;
  std::vector<std::vector<std::string>> folders(kThreads, std::vector<std::string>(kPublishers));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&folders, t] {
      std::vector<int> order(kPublishers);
      for (int p = 0; p < kPublishers; ++p) order[static_cast<std::size_t>(p)] = p;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
      for (const int p : order) {
        folders[static_cast<std::size_t>(t)][static_cast<std::size_t>(p)] =
            get_folder("publisher " + std::to_string(p));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (int p = 0; p < kPublishers; ++p) {
    SCOPED_TRACE(p);
    const std::string& first = folders[0][static_cast<std::size_t>(p)];
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(folders[static_cast<std::size_t>(t)][static_cast<std::size_t>(p)], first);
    EXPECT_FALSE(first.empty() || first.find_first_not_of("0123456789") != std::string::npos) << first;
    distinct.insert(first);
  }
  std::printf("%d threads asking for %d new publishers: %zu distinct folders, %lld rows\n", kThreads,
              kPublishers, distinct.size(), static_cast<long long>(count("folder")));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kPublishers));
  EXPECT_EQ(count("folder"), kPublishers);
}

TEST_F(Reliability, AnOpenReaderBlocksNoWriter) {
  sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')");
  // The reader holds its transaction until every writer has ended; a writer that waited for it would wait
  // out its bound and fail.
  const fs::path release = out("release");
  const pid_t reader = start_driver({"hold", program(), release.string()}, "reader");
  while (read_text(out("reader")).find("holding") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<pid_t> writers;
  for (int p = 0; p < 4; ++p) {
    writers.push_back(
        start_driver({"quality", program(), "1", "100", "2", "60000"}, "w" + std::to_string(p)));
  }
  int failed = 0;
  for (pid_t pid : writers) failed += wait_for(pid) != 0;
  const bool reader_still_holding = read_text(out("reader")).find("released") == std::string::npos;
  write_text(release, "");
  EXPECT_EQ(wait_for(reader), 0);
  std::printf("writers during an open read: %d of 4 failed, reader still open when they finished: %s\n",
              failed, reader_still_holding ? "yes" : "no");
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(reader_still_holding);
  EXPECT_EQ(scalar("SELECT connection_tries FROM node"), 400);
}

TEST(ReliabilitySetup, TwoSetupsAndTwoRegistrationsAtOnce) {
  NodeDirs dirs;
  fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
  const fs::path exe = dirs.program() / "quorvel-setup";
  const pid_t a = spawn(exe, {}, {dirs.work(), 022, std::nullopt, dirs.root() / "a"});
  const pid_t b = spawn(exe, {}, {dirs.work(), 022, std::nullopt, dirs.root() / "b"});
  EXPECT_EQ(wait_for(a), 0);
  EXPECT_EQ(wait_for(b), 0);
  auto outputs =
      std::vector{split_lines(read_text(dirs.root() / "a")), split_lines(read_text(dirs.root() / "b"))};
  // The run that waited for the other says so first.
  for (auto& lines : outputs) {
    if (!lines.empty() && lines.front().starts_with("Waiting for another setup")) lines.erase(lines.begin());
  }
  const int completes = std::count(outputs.begin(), outputs.end(), kCompleteNodeLines);
  const auto keys = execute("SELECT privkey, pubkey FROM rsa");
  std::printf("two setups at once: %zu keypair(s), %d run(s) found the node complete\n", keys.size(),
              completes);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(read_text(dirs.work() / "secret_key"), as_text(keys[0][0]));
  EXPECT_EQ(read_text(dirs.work() / "public_key"), as_text(keys[0][1]));

  write_text(dirs.work() / "peer", other_keypair().public_key.key_text());
  std::vector<pid_t> registrations;
  for (int i = 0; i < 2; ++i) {
    registrations.push_back(spawn(exe, {"--test_add_node", "peer", "n", "10.0.0." + std::to_string(i), "1"},
                                  {dirs.work(), 022, std::nullopt, {}}));
  }
  for (pid_t pid : registrations) EXPECT_EQ(wait_for(pid), 0);
  std::printf("two registrations at once: %lld node row(s)\n",
              static_cast<long long>(scalar("SELECT COUNT(*) FROM node")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM node"), 1);
}

TEST(ReliabilitySetup, TwoThreadsRunningSetupMakeOneIdentity) {
  struct Case {
    const char* name;
    bool store;  // a store without a keypair is there at the start
  };
  const Case cases[] = {{"a node without a store", false}, {"a store without a keypair", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    if (c.store) output_of([] { create_software_database(); });
    std::array<int, 2> statuses{};
    output_of([&] {
      std::vector<std::thread> threads;
      for (int& status : statuses) {
        threads.emplace_back([&status] {
          try {
            setup();
            status = 0;
          } catch (const Fatal& fatal) {
            status = fatal.status();
          } catch (const std::exception&) {
            status = status::kInternal;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
    });
    const auto keys = execute("SELECT privkey, pubkey FROM rsa");
    std::printf("two threads running setup on %s: statuses %d and %d, %zu keypair(s)\n", c.name, statuses[0],
                statuses[1], keys.size());
    EXPECT_EQ(statuses, (std::array<int, 2>{0, 0}));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(read_text(dirs.work() / "secret_key"), as_text(keys[0][0]));
    EXPECT_EQ(read_text(dirs.work() / "public_key"), as_text(keys[0][1]));
  }
}

TEST_F(Reliability, KilledWritersLoseNoAcknowledgedWrite) {
  std::mt19937 rng(12345);
  constexpr int kRounds = 100;
  int lost = 0, bad_integrity = 0;
  std::int64_t acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = "r" + std::to_string(round);
    // A file of its own per round: a driver killed before it opened its output must not be credited with
    // the previous round's acknowledgements.
    const std::string acks_file = "acks" + tag;
    const pid_t pid = start_driver({"ack", program(), tag}, acks_file);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
    ::kill(pid, SIGKILL);
    wait_for(pid);
    const auto acks = complete_lines(out(acks_file));
    acknowledged += static_cast<std::int64_t>(acks.size());
    const std::int64_t stored = scalar("SELECT COUNT(*) FROM node WHERE ip = ?", {tag});
    if (stored < static_cast<std::int64_t>(acks.size())) ++lost;
    if (integrity() != "ok") ++bad_integrity;
  }
  std::printf(
      "kill -9 of a writer, %d rounds: %lld writes acknowledged, %d round(s) lost one, integrity failed %d "
      "time(s)\n",
      kRounds, static_cast<long long>(acknowledged), lost, bad_integrity);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(bad_integrity, 0);
}

TEST_F(Reliability, KilledFileWritersNeverLeaveATornFile) {
  std::mt19937 rng(54321);
  int torn = 0, rounds = 0;
  for (const char* mode : {"keyfile", "config"}) {
    const fs::path target = dirs_.work() / (std::string(mode) + ".out");
    for (int round = 0; round < 50; ++round, ++rounds) {
      const pid_t pid = start_driver({mode, target.string()}, "files");
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(rng)));
      ::kill(pid, SIGKILL);
      wait_for(pid);
      if (!fs::exists(target)) continue;
      const std::string content = read_text(target);
      const bool complete =
          std::string(mode) == "config"
              ? content == internal::kDefaultConfig
              : content.size() == 65536 && content.find_first_not_of(content[0]) == std::string::npos;
      torn += !complete;
    }
  }
  std::printf("kill -9 of key-file and config writers, %d rounds: %d torn file(s)\n", rounds, torn);
  EXPECT_EQ(torn, 0);
}

// Every placement and repair call, in a process with a fault at each point where it changes a store file
// (killed before the point, or a full disk from the point on) and at each line it writes (a sink that
// throws): in the store it leaves, a plinket without its record is no holder, and the repair calls and
// place_item then bring each item back to its count, every plinket with a record of its peer's key that
// verifies, and no record without its plinket.
TEST_F(Reliability, CutPlacementsAndRepairsLeaveEveryItemWhole) {
  record_identity();
  write_text("config.json", "{\"ip\": \"127.0.0.1\", \"port\": 16384}");
  for (int n = 1; n <= 7; ++n) {
    sql("INSERT INTO node (ip, port, pubkey) VALUES (?, '17001', ?)",
        {"10.0.0." + std::to_string(n), "key" + std::to_string(n)});
  }
  std::optional<std::int64_t> placed_id, empty_id;
  output_of([&] {
    placed_id = create_owned_item("placed", "placed.txt", to_bytes("placed"), 3);
    empty_id = create_owned_item("empty", "empty.txt", to_bytes("empty"), 3);
  });
  const std::int64_t placed = placed_id.value(), empty = empty_id.value();
  output_of([&] { place_item(placed); });
  const std::int64_t failing = as_int(rows("SELECT MIN(id) FROM plinket WHERE dataid = ?", {placed})[0][0]);
  sql("UPDATE plinket SET connection_tries = 3, connection_fails = 3 WHERE id = ?", {failing});
  const fs::path store = dirs_.program() / "quorvel.db";
  const fs::path pristine = dirs_.root() / "pristine.db";
  fs::copy_file(store, pristine);
  const auto restore = [&] {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(store.string() + suffix);
    fs::copy_file(pristine, store, fs::copy_options::overwrite_existing);
  };
  // Holders as the items' wanted counts see them: distinct keys of existing nodes named by a plinket that
  // have a record of the item that verifies.
  const auto verified_holders = [&](std::int64_t item) {
    std::set<std::string> verified;
    for (const AddressRecord& record : get_address_records(item))
      if (verify_address_record(item, record)) verified.insert(record.pubkey);
    std::set<std::string> holders;
    for (const Row& row : rows("SELECT node.pubkey FROM plinket JOIN node ON node.id = plinket.nodeid "
                               "WHERE plinket.dataid = ?",
                               {item}))
      if (verified.contains(as_text(row[0]))) holders.insert(as_text(row[0]));
    return holders.size();
  };
  // The item at its count: one plinket per peer, each with exactly one record of its key, all verifying.
  const auto whole = [&](std::int64_t item) {
    std::multiset<std::string> plinket_keys, record_keys;
    for (const Row& row : rows("SELECT node.pubkey FROM plinket LEFT JOIN node ON node.id = plinket.nodeid "
                               "WHERE plinket.dataid = ?",
                               {item}))
      plinket_keys.insert(is_null(row[0]) ? "(gone)" : as_text(row[0]));
    for (const AddressRecord& record : get_address_records(item)) {
      if (!verify_address_record(item, record)) return false;
      record_keys.insert(record.pubkey);
    }
    return plinket_keys.size() == 3 && plinket_keys == record_keys &&
           std::set<std::string>(plinket_keys.begin(), plinket_keys.end()).size() == 3;
  };
  struct Call {
    std::string name;
    std::vector<std::string> args;
  };
  const Call calls[] = {
      {"place_item", {"place-item", std::to_string(empty)}},
      {"insert_plinket", {"insert", std::to_string(empty), "5"}},
      {"delete_plinket", {"delete", std::to_string(failing + 1)}},
      {"drop_failing_plinkets", {"drop", std::to_string(placed)}},
  };
  int tried = 0, held = 0, cut = 0;  // cut: left a plinket without its record
  for (const Call& call : calls) {
    for (const std::string mode : {"kill", "full", "sink"}) {
      for (long at = 1;; ++at) {
        SCOPED_TRACE(call.name + " " + mode + " at " + std::to_string(at));
        restore();
        std::vector<std::string> args = {"fault", program(), mode, std::to_string(at)};
        args.insert(args.end(), call.args.begin(), call.args.end());
        const RunResult run = run_process(kDriver, args, {dirs_.work(), 022, std::nullopt, {}});
        ASSERT_FALSE(run.lines.empty());
        const std::string& last = run.lines.back();
        if (last.starts_with("killed at ")) {
          ASSERT_EQ(last, "killed at " + std::to_string(at)) << "the kill landed at its point";
          ASSERT_EQ(run.status, 1000 + SIGKILL);
        } else {
          ASSERT_TRUE(last.starts_with("points ")) << last;
          // A full disk after the call's last commit (a checkpoint as its connection closes) fails nothing.
          if (std::stol(last.substr(7)) < at) {
            EXPECT_EQ(run.status, 0);
            break;  // the call passed fewer points: every one has been tried
          }
        }
        ++tried;
        cut += scalar("SELECT COUNT(*) FROM plinket JOIN node ON node.id = plinket.nodeid WHERE NOT EXISTS "
                      "(SELECT 1 FROM address WHERE address.dataid = plinket.dataid AND address.pubkey = "
                      "node.pubkey)") > 0;
        bool ok = integrity() == "ok";
        // Before any repair, the counts see only verifying holders.
        std::vector<std::int64_t> below;
        for (const std::int64_t item : {placed, empty})
          if (verified_holders(item) < 3) below.push_back(item);
        ok = ok && get_items_below_wanted() == below;
        output_of([&] {
          for (const std::int64_t item : {placed, empty}) drop_failing_plinkets(item);
          for (const std::int64_t item : {placed, empty}) place_item(item);
        });
        ok = ok && whole(placed) && whole(empty) && get_items_below_wanted().empty();
        EXPECT_TRUE(ok);
        held += ok;
      }
    }
  }
  std::printf(
      "faults in placements and repairs: %d points tried, %d left a plinket without its record, %d held\n",
      tried, cut, held);
  EXPECT_EQ(held, tried);
  EXPECT_GT(tried, 40);
}

TEST_F(Reliability, FullDiskFailsOneOperationAndKeepsTheRest) {
  const std::uintmax_t limit = fs::file_size(get_database_file_path()) + 300 * 1024;
  const pid_t pid = start_driver({"fill", program(), std::to_string(limit)}, "fill");
  const int status = wait_for(pid);
  const auto lines = complete_lines(out("fill"));
  ASSERT_FALSE(lines.empty());
  const std::int64_t acknowledged = static_cast<std::int64_t>(lines.size()) - 1;
  const std::int64_t stored = count("data_shared");
  std::printf(
      "full disk (%ju byte file limit): status %d, message \"%s\", %lld acknowledged, %lld stored, integrity "
      "%s\n",
      limit, status, lines.back().c_str(), static_cast<long long>(acknowledged),
      static_cast<long long>(stored), integrity().c_str());
  EXPECT_EQ(status, status::kStatementRefused);
  EXPECT_TRUE(lines.back() == "database or disk is full" || lines.back() == "disk I/O error") << lines.back();
  EXPECT_GT(acknowledged, 10);
  EXPECT_EQ(stored, acknowledged);
  EXPECT_EQ(integrity(), "ok");
}

TEST(ReliabilityCreate, RacingCreatorsMakeOneStore) {
  NodeDirs dirs;
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    pids.push_back(spawn(kDriver, {"create", dirs.program().string()}, {dirs.work(), 022, std::nullopt, {}}));
  }
  int created = 0, refused = 0;
  for (pid_t pid : pids) {
    const int status = wait_for(pid);
    created += status == 0;
    refused += status == status::kDatabaseExists;
  }
  std::printf("8 racing creators: %d created the store, %d were told it exists\n", created, refused);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"),
            7);
}

TEST(ReliabilityCreate, AKilledCreatorNeverLeavesAHalfMadeStore) {
  std::mt19937 rng(777);
  int half_made = 0, complete = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    NodeDirs dirs;
    const pid_t pid =
        spawn(kDriver, {"create", dirs.program().string()}, {dirs.work(), 022, std::nullopt, {}});
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
    ::kill(pid, SIGKILL);
    wait_for(pid);
    if (!fs::exists(get_database_file_path())) continue;
    const bool whole =
        integrity() == "ok" &&
        scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'") == 7;
    complete += whole;
    half_made += !whole;
  }
  std::printf("kill -9 of a store creator, %d rounds: %d complete store(s), %d half-made\n", kRounds,
              complete, half_made);
  EXPECT_EQ(half_made, 0);
}

class FileModes : public ::testing::TestWithParam<int> {};

TEST_P(FileModes, StoreJournalAndSecretKeyAreOwnerOnly) {
  NodeDirs dirs;
  const RunResult run = run_setup(dirs.program(), dirs.work(), {}, GetParam());
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(file_mode(dirs.program() / "quorvel.db"), 0600u);
  EXPECT_EQ(file_mode(dirs.work() / "secret_key"), 0600u);
  // The journal files exist while a connection writes.
  const mode_t previous = ::umask(static_cast<mode_t>(GetParam()));
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  connection->run("INSERT INTO folder (pubkey) VALUES ('x')");
  transaction.commit();
  ::umask(previous);
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path journal = dirs.program() / (std::string("quorvel.db") + suffix);
    ASSERT_TRUE(fs::exists(journal)) << suffix;
    EXPECT_EQ(file_mode(journal), 0600u) << suffix;
  }
  std::printf("umask %03o: store %03o, secret_key %03o\n", GetParam(),
              file_mode(dirs.program() / "quorvel.db"), file_mode(dirs.work() / "secret_key"));
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileModes, ::testing::Values(0000, 0022, 0077));

}  // namespace
}  // namespace quorvel::testing
