// Placements that reach an item's wanted count on distinct peers, the failing rule, and the repair calls.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/output.hpp"
#include "store/database_query.hpp"
#include "store/internal/placement.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

struct Peer {
  std::int64_t tries = 0;
  std::int64_t fails = 0;
  bool validated = false;
};

class Repair : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    record_identity();
    write_text("config.json", "{\"ip\": \"127.0.0.1\", \"port\": 16384}");
  }
  // A new peer at 10.0.0.N:17001 with the given contact record, its key text "keyN"; returns its id.
  std::int64_t add_peer(const Peer& peer = {}) {
    const std::int64_t n = ++peers_made_;
    sql("INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails, last_connection_unixtime) "
        "VALUES (?, '17001', ?, ?, ?, ?)",
        {"10.0.0." + std::to_string(n), "key" + std::to_string(n), peer.tries, peer.fails,
         peer.validated ? Value{std::string("2026-01-01 00:00:00")} : Value{std::int64_t{0}}});
    return as_int(rows("SELECT MAX(id) FROM node")[0][0]);
  }
  std::int64_t add_item(const std::string& name, std::int64_t wanted = 10) {
    std::optional<std::int64_t> id;
    output_of([&] { id = create_owned_item(name, name + ".txt", to_bytes(name), wanted); });
    return id.value();
  }
  std::int64_t place(std::int64_t dataid) {
    std::int64_t placed = 0;
    output_of([&] { placed = place_item(dataid); });
    return placed;
  }
  std::int64_t plinket_on(std::int64_t nodeid, std::int64_t dataid) {
    output_of([&] { EXPECT_TRUE(insert_plinket(nodeid, dataid)); });
    return as_int(rows("SELECT MAX(id) FROM plinket")[0][0]);
  }
  // The nodes named by the item's plinkets, one entry per plinket.
  std::multiset<std::int64_t> holders(std::int64_t dataid) {
    std::multiset<std::int64_t> nodes;
    for (const Row& row : rows("SELECT nodeid FROM plinket WHERE dataid = ?", {dataid}))
      nodes.insert(as_int(row[0]));
    return nodes;
  }
  std::int64_t peers_made_ = 0;
  // Every address record of the item verifies and names a peer that holds it, one record per plinket.
  void expect_records_match(std::int64_t dataid) {
    const auto records = get_address_records(dataid);
    EXPECT_EQ(records.size(), holders(dataid).size());
    std::multiset<std::int64_t> named;
    for (const AddressRecord& record : records) {
      EXPECT_TRUE(verify_address_record(dataid, record));
      named.insert(get_nodeid(record.pubkey));
    }
    EXPECT_EQ(named, holders(dataid));
  }
};

TEST_F(Repair, PlacesUntilTheWantedCountOnDistinctPeers) {
  struct Case {
    std::string what;
    int peers;
    std::int64_t wanted;
    std::int64_t placed;
  };
  const Case cases[] = {
      {"more peers than wanted", 14, 10, 10},
      {"as many as wanted", 10, 10, 10},
      {"fewer peers than wanted: all of them", 4, 10, 4},
      {"wants none", 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM node");
    for (int i = 0; i < c.peers; ++i) add_peer();
    const std::int64_t item = add_item("item" + std::to_string(count("data_owned")), c.wanted);
    EXPECT_EQ(place(item), c.placed);
    const auto nodes = holders(item);
    EXPECT_EQ(nodes.size(), static_cast<std::size_t>(c.placed));
    EXPECT_EQ(std::set<std::int64_t>(nodes.begin(), nodes.end()).size(), nodes.size()) << "a peer twice";
    expect_records_match(item);
    EXPECT_EQ(place(item), 0) << "a second call finds the item placed";
    EXPECT_EQ(holders(item).size(), static_cast<std::size_t>(c.placed));
  }
}

TEST_F(Repair, DrawsNeitherItselfNorHoldersNorFailingPeers) {
  sql("INSERT INTO node (ip, port, pubkey) VALUES ('127.0.0.1', '16384', 'me')");  // the node itself
  const std::int64_t holder = add_peer();
  const std::int64_t failing = add_peer({3, 2, true});  // 2 of 3 contacts failed
  const std::int64_t half = add_peer({4, 2, true});     // half failed
  const std::int64_t fresh = add_peer();
  const std::int64_t below_minimum = add_peer({2, 2, false});  // too few contacts to judge
  const std::int64_t good = add_peer({5, 2, true});
  // Node rows with one key text are one peer: another row of the holder's key, and two rows of a new key.
  const auto row_of_key = [&](const std::string& key) {
    sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.1.1', '17001', ?)", {key});
    return as_int(rows("SELECT MAX(id) FROM node")[0][0]);
  };
  const std::int64_t holder_again = row_of_key("key1");
  const std::int64_t twin = row_of_key("twin"), twin_again = row_of_key("twin");
  const std::int64_t item = add_item("item");
  plinket_on(holder, item);
  plinket_on(holder, item);  // a second plinket on one peer still makes one peer
  EXPECT_EQ(place(item), 4);
  auto placed = holders(item);
  EXPECT_EQ(placed.count(twin) + placed.count(twin_again), 1u) << "one row of the twin key";
  placed.erase(twin);
  placed.erase(twin_again);
  EXPECT_EQ(placed, (std::multiset<std::int64_t>{holder, holder, fresh, below_minimum, good}));
  EXPECT_FALSE(holders(item).contains(holder_again));
  EXPECT_FALSE(holders(item).contains(failing));
  EXPECT_FALSE(holders(item).contains(half));
  EXPECT_EQ(get_items_below_wanted(), std::vector<std::int64_t>{item});
  EXPECT_EQ(place(item), 0) << "no peer is left";
}

TEST_F(Repair, PrefersPeersThatAnswer) {
  std::set<std::int64_t> answering, unknown;
  for (int i = 0; i < 4; ++i) answering.insert(add_peer({1, 0, true}));
  for (int i = 0; i < 4; ++i) unknown.insert(add_peer({1, 1, false}));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t item = add_item("item" + std::to_string(round), 6);
    EXPECT_EQ(place(item), 6);
    std::size_t on_answering = 0;
    for (const std::int64_t node : holders(item)) on_answering += answering.contains(node);
    EXPECT_EQ(on_answering, 4u) << "every answering peer before any unknown one";
  }
}

TEST_F(Repair, AStoppedPlacementNeitherCountsNorLoops) {
  struct Case {
    std::string what;
    std::function<void(Repair&)> damage;
    std::int64_t placed;  // of 3 wanted, with 4 peers of which one may not take placements
    std::size_t stop_lines;
    bool gives_up;
  };
  const Case cases[] = {
      // A peer whose address is no usable address (no UTF-8 text) is never drawn: nothing stops.
      {"one peer cannot be placed on",
       [](Repair& t) {
         t.sql("UPDATE node SET ip = CAST(X'ff' AS TEXT) WHERE id = (SELECT MAX(id) FROM node)");
       },
       3, 0, false},
      // Nor are peers whose address would sign the same address string as another's, or is no address,
      // or whose key text is longer than any key's, though they answer and would be drawn first.
      {"answering peers with unusable addresses or keys",
       [](Repair& t) {
         for (const char* address : {"'10.0.0.1_17001', '80', 'key91'", "'10.0.0.1', '17001_80', 'key92'",
                                     "'10.0.0.93', '+80', 'key93'", "'peer\n#Error', '17001', 'key94'",
                                     "'10.0.0.95', '17001', hex(zeroblob(40000))"}) {
           t.sql(
               std::string("INSERT INTO node (ip, port, pubkey, connection_tries, last_connection_unixtime) "
                           "VALUES (") +
               address + ", 1, '2026-01-01 00:00:00')");
         }
       },
       3, 0, false},
      // Stops that are the peers' own, however many, do not end the call: the other peers are used. These
      // answer, so they are drawn first.
      {"three answering peers cannot be placed on",
       [](Repair& t) {
         for (const char* address :
              {"'10.0.0.91', '17001', CAST(X'c0' AS TEXT)", "'10.0.0.92', '17001', CAST(X'c1' AS TEXT)",
               "'10.0.0.93', '17001', CAST(X'c2' AS TEXT)"}) {
           t.sql(
               std::string("INSERT INTO node (ip, port, pubkey, connection_tries, last_connection_unixtime) "
                           "VALUES (") +
               address + ", 1, '2026-01-01 00:00:00')");
         }
       },
       3, 3, false},
      // Without an identity every placement stops: the call gives up after three.
      {"no identity", [](Repair& t) { t.sql("DELETE FROM rsa"); }, 0, 4, true},
      {"the item's key is damaged", [](Repair& t) { t.sql("UPDATE data_owned SET key = 'zz'"); }, 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM node");
    sql("DELETE FROM data_owned");
    sql("DELETE FROM plinket");
    sql("DELETE FROM address");
    sql("DELETE FROM rsa");
    record_identity();
    std::set<std::int64_t> usable;
    for (int i = 0; i < 4; ++i) usable.insert(add_peer());
    const std::int64_t item = add_item("item", 3);
    c.damage(*this);
    // The bad peer may be drawn first or not at all; either way the good ones are used.
    std::int64_t placed = 0;
    const auto lines = output_of([&] { placed = place_item(item); });
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(holders(item).size(), static_cast<std::size_t>(c.placed)) << "a stopped placement's row stays";
    for (const std::int64_t node : holders(item))
      EXPECT_TRUE(usable.contains(node)) << "only usable peers hold it";
    std::size_t stops = 0;
    for (const std::string& line : lines) stops += line.starts_with("#");
    EXPECT_EQ(stops, c.stop_lines);
    if (c.gives_up) {
      EXPECT_EQ(lines.back(), "#Error place_item() gave up on dataid " + std::to_string(item) +
                                  " after 3 stopped placements");
    }
    EXPECT_EQ(count("address"), static_cast<std::int64_t>(c.placed));
  }
}

TEST_F(Repair, WhatPlaceItemNeeds) {
  EXPECT_EQ(place(99), 0) << "an unknown item";
  sql("INSERT INTO data_owned (name, wanted_plinkets) VALUES ('unset', NULL)");
  add_peer();
  EXPECT_EQ(place(1), 0) << "NULL wants none";
  const std::int64_t item = add_item("item");
  fs::remove("config.json");
  EXPECT_EQ(fatal_output_of(status::kBadConfig, [&] { place_item(item); }).size(), 1u);
  NodeDirs elsewhere;
  // Without a store, each call that takes an item's lock fails as every operation does, before the lock
  // file beside the store is made.
  const std::pair<const char*, std::function<void()>> without_store[] = {
      {"place_item", [] { place_item(1); }},
      {"insert_plinket", [] { insert_plinket(1, 1); }},
      {"delete_plinket", [] { delete_plinket(1); }},
      {"drop_failing_plinkets", [] { drop_failing_plinkets(1); }},
  };
  for (const auto& [what, call] : without_store) {
    SCOPED_TRACE(what);
    EXPECT_EQ(fatal_output_of(status::kDatabaseMissing, call),
              std::vector<std::string>{"The database does not exist. Try using generate_database"});
    EXPECT_FALSE(fs::exists(elsewhere.program() / "quorvel.db.place.lock"));
  }
}

// A child forked while an item's lock is held (a placement running on another thread, say) does not keep
// it: once this process lets it go, it is taken again while the child lives on.
TEST_F(Repair, AChildForkedWhileAnItemIsLockedDoesNotKeepTheLock) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::optional<internal::ItemPlacementLock> lock(std::in_place, 7);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    (void)!::read(go[0], &byte, 1);  // lives until the test lets it end
    ::_exit(0);
  }
  ::close(go[0]);
  lock.reset();
  std::future<void> taken =
      std::async(std::launch::async, [] { const internal::ItemPlacementLock again(7); });
  const bool in_time = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(go[1]);
  EXPECT_EQ(wait_for(child), 0);
  EXPECT_TRUE(in_time) << "the lock stayed with the child";
}

// A placement cut after its plinket row (a kill, a full disk or a throwing sink before its address record
// is committed), and a record that no longer verifies: neither plinket makes its peer a holder, and the
// repair and the next place_item bring the item back to its count, each plinket with a verifying record.
TEST_F(Repair, AHalfDonePlacementIsNoHolderAndIsRedone) {
  const std::int64_t a = add_peer(), b = add_peer(), c = add_peer();
  add_peer();
  const std::int64_t item = add_item("item", 3);
  plinket_on(a, item);
  sql("INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)", {b, item});  // the row, not the record
  plinket_on(c, item);
  sql("UPDATE address SET encrypted_address = '00' || encrypted_address WHERE pubkey = 'key3'");
  EXPECT_EQ(get_items_below_wanted(), std::vector<std::int64_t>{item}) << "the cut placement holds nothing";
  std::int64_t dropped = 0;
  EXPECT_TRUE(output_of([&] { dropped = drop_failing_plinkets(item); }).empty());
  EXPECT_EQ(dropped, 2) << "the plinket without a record and the one whose record does not verify";
  EXPECT_EQ(holders(item), std::multiset<std::int64_t>{a});
  EXPECT_EQ(place(item), 2);
  EXPECT_EQ(holders(item).size(), 3u);
  expect_records_match(item);
  EXPECT_TRUE(get_items_below_wanted().empty());

  // place_item alone finishes the job when the repair was not called.
  const std::int64_t other = add_item("other", 2);
  plinket_on(a, other);
  sql("INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)", {b, other});
  EXPECT_EQ(place(other), 1);
  EXPECT_EQ(holders(other).size(), 2u);
  expect_records_match(other);

  // delete_plinkets leaves the records; placing the item again does not double them.
  EXPECT_EQ(output_of([] { EXPECT_TRUE(delete_plinkets("other")); }).size(), 1u);
  EXPECT_EQ(place(other), 2);
  expect_records_match(other);
}

// delete_plinket called while a placement of the item is between its plinket row and its address record
// waits for the placement: it never leaves that record behind, and place_item never places past the count.
TEST_F(Repair, DeletingAPlinketDuringAPlacementLeavesNoRecord) {
  add_peer();
  add_peer();
  const std::int64_t item = add_item("item", 1);
  std::thread remover;
  std::atomic<bool> removed{false};
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  const auto before = set_line_sink([&](std::string_view line) {
    {
      const std::lock_guard guard(lines_mutex);
      lines.emplace_back(line);
    }
    if (line != "Store the address" || remover.joinable()) return;
    remover = std::thread([this, &removed] {
      delete_plinket(as_int(rows("SELECT MAX(id) FROM plinket")[0][0]));
      removed = true;
    });
    // Give the removal the time to run inside the placement, were it let in.
    for (int i = 0; i < 50 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  std::int64_t placed = 0;
  try {
    placed = place_item(item);
  } catch (...) {
    set_line_sink(before);
    if (remover.joinable()) remover.join();
    throw;
  }
  set_line_sink(before);
  ASSERT_TRUE(remover.joinable());
  remover.join();
  EXPECT_EQ(placed, 1) << "never past the wanted count";
  EXPECT_TRUE(holders(item).empty());
  expect_records_match(item);
}

// Concurrent placements of one item (threads of one process, and processes) end on distinct peers at
// exactly the wanted count: the callers take turns.
TEST_F(Repair, ConcurrentPlacementsOfOneItemReachTheCountOnce) {
  for (int i = 0; i < 30; ++i) add_peer();
  const std::int64_t by_threads = add_item("threads");
  const std::int64_t by_processes = add_item("processes");
  const BusyTimeout wait(kWriterWait);
  std::vector<std::int64_t> placed(4);
  output_of([&] {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < placed.size(); ++t)
      threads.emplace_back([&, t] { placed[t] = place_item(by_threads); });
    for (auto& thread : threads) thread.join();
  });
  std::vector<pid_t> pids;
  for (int p = 0; p < 4; ++p) {
    pids.push_back(
        spawn(kDriver, {"place-item", dirs_.program().string(), std::to_string(by_processes), kWriterWaitMs},
              {dirs_.work(), 022, std::nullopt, dirs_.root() / ("out" + std::to_string(p))}));
  }
  std::int64_t by_process_total = 0;
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(wait_for(pids[static_cast<std::size_t>(p)]), 0);
    for (const std::string& line : split_lines(read_text(dirs_.root() / ("out" + std::to_string(p)))))
      if (line.starts_with("placed ")) by_process_total += std::stoll(line.substr(7));
  }
  EXPECT_EQ(placed[0] + placed[1] + placed[2] + placed[3], 10);
  EXPECT_EQ(by_process_total, 10);
  for (const std::int64_t item : {by_threads, by_processes}) {
    SCOPED_TRACE(item);
    const auto nodes = holders(item);
    EXPECT_EQ(nodes.size(), 10u);
    EXPECT_EQ(std::set<std::int64_t>(nodes.begin(), nodes.end()).size(), 10u);
    expect_records_match(item);
  }
  EXPECT_TRUE(get_items_below_wanted().empty());
}

TEST_F(Repair, ItemsBelowTheirWantedCount) {
  std::vector<std::int64_t> peers;
  for (int i = 0; i < 10; ++i) peers.push_back(add_peer());
  // Another node row of peer 0's key text: the same peer.
  sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.1.1', '17001', 'key1')");
  peers.push_back(as_int(rows("SELECT MAX(id) FROM node")[0][0]));
  struct Case {
    std::string name;
    Value wanted;
    std::vector<std::size_t> on;  // indexes of the peers its plinkets name, each with its address record
    bool below;
    std::vector<std::size_t> cut = {};  // peers of plinkets whose placement was cut before the record
  };
  const Case cases[] = {
      {"full", std::int64_t{3}, {0, 1, 2}, false},
      {"more than wanted", std::int64_t{2}, {0, 1, 2}, false},
      {"one short", std::int64_t{3}, {0, 1}, true},
      {"one peer twice", std::int64_t{3}, {0, 1, 1}, true},
      {"a peer that is gone", std::int64_t{3}, {0, 1, 9}, true},
      {"two rows of one peer's key", std::int64_t{3}, {0, 1, 10}, true},
      {"full with a peer's second row", std::int64_t{3}, {0, 1, 2, 10}, false},
      {"none placed", std::int64_t{1}, {}, true},
      {"wants none", std::int64_t{0}, {}, false},
      // Peer 2 has a record of the first item, not of this one.
      {"full but one placement cut before its record", std::int64_t{3}, {0, 1}, true, {2}},
      {"NULL wants none", Value{}, {}, false},
  };
  std::vector<std::int64_t> expected;
  for (const Case& c : cases) {
    sql("INSERT INTO data_owned (name, wanted_plinkets) VALUES (?, ?)", {c.name, c.wanted});
    const std::int64_t item = as_int(rows("SELECT MAX(id) FROM data_owned")[0][0]);
    for (const std::size_t p : c.on) {
      sql("INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)", {peers[p], item});
      sql("INSERT INTO address (pubkey, ip, port, dataid) SELECT pubkey, ip, port, ? FROM node WHERE id = ?",
          {item, peers[p]});
    }
    for (const std::size_t p : c.cut)
      sql("INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)", {peers[p], item});
    if (c.below) expected.push_back(item);
  }
  sql("DELETE FROM node WHERE id = ?", {peers[9]});
  EXPECT_EQ(get_items_below_wanted(), expected);
}

TEST_F(Repair, DeletesOnePlinketWithItsAddressRecord) {
  const std::int64_t a = add_peer(), b = add_peer(), c = add_peer(), d = add_peer(), e = add_peer();
  const std::int64_t item = add_item("item"), other = add_item("other"), moved = add_item("moved");
  const std::int64_t on_a = plinket_on(a, item);
  const std::int64_t on_a_again = plinket_on(a, item);
  const std::int64_t on_b = plinket_on(b, item);
  const std::int64_t on_c = plinket_on(c, item);
  const std::int64_t other_on_a = plinket_on(a, other);
  // A peer placed on before and after its address changed, and a peer with a stopped placement's plinket
  // (no record) after a whole one.
  const std::int64_t on_d_before = plinket_on(d, moved);
  sql("UPDATE node SET ip = '10.9.9.9' WHERE id = ?", {d});
  const std::int64_t on_d_after = plinket_on(d, moved);
  plinket_on(e, moved);
  sql("INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)", {e, moved});
  const std::int64_t on_e_stopped = as_int(rows("SELECT MAX(id) FROM plinket")[0][0]);
  struct Case {
    std::string what;
    std::int64_t plinket;
    bool existed;
    std::int64_t dataid;
    std::multiset<std::int64_t> left;    // the item's plinkets' nodes afterwards
    std::multiset<std::string> records;  // the ips of its address records afterwards
  };
  const Case cases[] = {
      {"one of two on a peer", on_a, true, item, {a, b, c}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"the last on a peer", on_a_again, true, item, {b, c}, {"10.0.0.2", "10.0.0.3"}},
      {"already deleted", on_a, false, item, {b, c}, {"10.0.0.2", "10.0.0.3"}},
      {"no such plinket", 999, false, item, {b, c}, {"10.0.0.2", "10.0.0.3"}},
      // Its node row is gone: the record cannot be told apart and stays.
      {"peer gone", on_c, true, item, {b}, {"10.0.0.2", "10.0.0.3"}},
      // The record of the address the peer no longer has goes; the one of its present address stays.
      {"the earlier of a peer that moved", on_d_before, true, moved, {d, e, e}, {"10.9.9.9", "10.0.0.5"}},
      // Its records do not outnumber the plinkets left on it: the one record is the other plinket's.
      {"a stopped placement's", on_e_stopped, true, moved, {d, e}, {"10.9.9.9", "10.0.0.5"}},
      {"the later of a peer that moved", on_d_after, true, moved, {e}, {"10.0.0.5"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    if (t.plinket == on_c) sql("DELETE FROM node WHERE id = ?", {c});
    EXPECT_TRUE(output_of([&] { EXPECT_EQ(delete_plinket(t.plinket), t.existed); }).empty());
    EXPECT_EQ(holders(t.dataid), t.left);
    std::multiset<std::string> ips;
    for (const AddressRecord& record : get_address_records(t.dataid)) ips.insert(record.ip);
    EXPECT_EQ(ips, t.records);
  }
  EXPECT_EQ(holders(other), std::multiset<std::int64_t>{a}) << "another item's plinket on the peer stays";
  EXPECT_EQ(get_address_records(other).size(), 1u);
  EXPECT_TRUE(get_plinket_data(on_b));
  EXPECT_TRUE(get_plinket_data(other_on_a));
}

TEST_F(Repair, DropsFailingPlinketsWithTheirRecords) {
  struct Case {
    std::string what;
    Peer node;
    Peer plinket;
    bool dropped;
  };
  const Case cases[] = {
      {"answering", {5, 0, true}, {5, 0, true}, false},
      {"never contacted", {}, {}, false},
      {"two of two failed: too few to judge", {}, {2, 2, false}, false},
      {"two of three failed", {}, {3, 2, true}, true},
      {"half of four failed", {}, {4, 2, true}, true},
      {"two of five failed", {}, {5, 2, true}, false},
      {"its peer fails", {3, 3, false}, {}, true},
      {"its peer fails half", {6, 3, true}, {1, 0, true}, true},
      {"its peer is gone", {}, {}, true},
  };
  const std::int64_t item = add_item("item", 20);
  const std::int64_t other = add_item("other");
  std::vector<std::int64_t> kept_nodes;
  std::int64_t expected_drops = 0;
  for (const Case& c : cases) {
    const std::int64_t node = add_peer(c.node);
    const std::int64_t plinket = plinket_on(node, item);
    sql("UPDATE plinket SET connection_tries = ?, connection_fails = ? WHERE id = ?",
        {c.plinket.tries, c.plinket.fails, plinket});
    // Another item's failing plinket on the same peer is that item's business.
    const std::int64_t others = plinket_on(node, other);
    sql("UPDATE plinket SET connection_tries = 3, connection_fails = 3 WHERE id = ?", {others});
    if (c.what == "its peer is gone") sql("DELETE FROM node WHERE id = ?", {node});
    if (!c.dropped) kept_nodes.push_back(node);
    expected_drops += c.dropped;
  }
  // A record that names a peer holding nothing (left by delete_plinkets, say) goes too.
  sql("INSERT INTO address (pubkey, ip, port, dataid) VALUES ('key99', '10.0.0.99', '17001', ?)", {item});
  const std::size_t other_records = get_address_records(other).size();

  std::int64_t dropped = 0;
  EXPECT_TRUE(output_of([&] { dropped = drop_failing_plinkets(item); }).empty());
  EXPECT_EQ(dropped, expected_drops);
  EXPECT_EQ(holders(item), std::multiset<std::int64_t>(kept_nodes.begin(), kept_nodes.end()));
  expect_records_match(item);
  EXPECT_EQ(get_address_records(other).size(), other_records);
  EXPECT_EQ(drop_failing_plinkets(item), 0);
  EXPECT_EQ(drop_failing_plinkets(99), 0);
}

// A placement reads a peer's columns whatever they hold (a blob as its bytes, NULL as "") and writes them
// as text into its record: such a peer holds the item as any other does, counts toward its wanted count,
// and neither the start of the next placement nor drop_failing_plinkets takes it for a holder without a
// record. The node itself is told by its address read the same way.
TEST_F(Repair, APeerWhoseColumnsAreStoredAsBlobsHoldsTheItem) {
  const char* peers[] = {
      "CAST('10.0.0.81' AS BLOB), '17001', 'key81'",
      "'10.0.0.82', CAST('17001' AS BLOB), 'key82'",
      "'10.0.0.83', '17001', CAST('key83' AS BLOB)",
      "'10.0.0.84', '17001', NULL",
  };
  for (const char* columns : peers) {
    SCOPED_TRACE(columns);
    sql("DELETE FROM node");
    sql("DELETE FROM data_owned");
    sql("DELETE FROM plinket");
    sql("DELETE FROM address");
    sql(std::string("INSERT INTO node (ip, port, pubkey) VALUES (") + columns + ")");
    const std::int64_t peer = as_int(rows("SELECT MAX(id) FROM node")[0][0]);
    // The node itself, its address stored as blobs: no peer, neither drawn nor placed on.
    sql("INSERT INTO node (ip, port, pubkey) "
        "VALUES (CAST('127.0.0.1' AS BLOB), CAST('16384' AS BLOB), 'me')");
    for (int draw = 0; draw < 8; ++draw) EXPECT_EQ(get_random_node_id(false), peer);
    const std::int64_t item = add_item("item", 1);
    EXPECT_EQ(place(item), 1);
    EXPECT_EQ(holders(item), std::multiset<std::int64_t>{peer});
    EXPECT_TRUE(get_items_below_wanted().empty()) << "the holder counts";
    EXPECT_EQ(place(item), 0) << "the item has its count";
    std::int64_t dropped = -1;
    output_of([&] { dropped = drop_failing_plinkets(item); });
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(holders(item).size(), 1u) << "the sound holder stays";
    EXPECT_EQ(count("address"), 1) << "with its record";
    for (const AddressRecord& record : get_address_records(item))
      EXPECT_TRUE(verify_address_record(item, record));
  }
  // The record's own columns stored as blobs are read as their text too: it still verifies, and is kept.
  sql("UPDATE address SET pubkey = CAST(pubkey AS BLOB), ip = CAST(ip AS BLOB), port = CAST(port AS BLOB)");
  const std::int64_t item = as_int(rows("SELECT id FROM data_owned")[0][0]);
  for (const AddressRecord& record : get_address_records(item))
    EXPECT_TRUE(verify_address_record(item, record));
  EXPECT_TRUE(get_items_below_wanted().empty());
  std::int64_t dropped = -1;
  output_of([&] { dropped = drop_failing_plinkets(item); });
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(count("address"), 1);
  EXPECT_EQ(place(item), 0);
  EXPECT_EQ(count("address"), 1);
  EXPECT_EQ(holders(item).size(), 1u);
}

TEST_F(Repair, RecordsContactsAsTheSingleUpdatesCountThem) {
  // Twin rows: one set counted one call at a time, the other in one record_contacts.
  for (int i = 0; i < 4; ++i) sql("INSERT INTO node (ip) VALUES ('x')");
  for (int i = 0; i < 4; ++i) sql("INSERT INTO plinket (nodeid, dataid) VALUES (1, 1)");
  using Kind = Contact::Kind;
  const std::vector<Contact> contacts = {
      {Kind::kNode, 3, true},     {Kind::kNode, 3, false},    {Kind::kNode, 3, false},
      {Kind::kPlinket, 3, false}, {Kind::kPlinket, 3, true},  {Kind::kNode, 4, false},
      {Kind::kPlinket, 4, true},  {Kind::kPlinket, 99, true}, {Kind::kNode, 99, false},
  };
  for (const Contact& c : contacts) {
    const std::int64_t twin = c.id == 99 ? 98 : c.id - 2;
    if (c.kind == Kind::kNode) update_node_quality(twin, c.success);
    if (c.kind == Kind::kPlinket) update_plinket_quality(twin, c.success);
  }
  record_contacts(contacts);
  for (const std::string table : {"node", "plinket"}) {
    SCOPED_TRACE(table);
    const auto counted = rows(
        "SELECT connection_tries, connection_fails, typeof(last_connection_unixtime) "
        "FROM " +
        table + " ORDER BY id");
    EXPECT_EQ(counted[0], counted[2]);
    EXPECT_EQ(counted[1], counted[3]);
    EXPECT_NE(counted[0], (Row{std::int64_t{0}, std::int64_t{0}, std::string("integer")}));
  }
  EXPECT_EQ(count("node"), 4);
  EXPECT_EQ(count("plinket"), 4);
}

TEST_F(Repair, RecordsAllContactsOrNone) {
  sql("INSERT INTO node (ip) VALUES ('x')");
  sql("INSERT INTO node (ip) VALUES ('y')");
  // The store refuses any update of node 2: the whole list is refused, node 1's contacts with it.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON node WHEN NEW.id = 2 BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  using Kind = Contact::Kind;
  const auto lines = fatal_output_of(status::kStatementRefused, [] {
    record_contacts({{Kind::kNode, 1, true}, {Kind::kNode, 1, false}, {Kind::kNode, 2, true}});
  });
  EXPECT_EQ(lines, std::vector<std::string>{"refused"});
  EXPECT_EQ(rows("SELECT connection_tries FROM node WHERE id = 1")[0][0], Value{std::int64_t{0}});

  // A kind that is neither is refused before anything is recorded; it is no plinket contact.
  sql("INSERT INTO plinket (nodeid, dataid) VALUES (1, 1)");
  EXPECT_TRUE(output_of([] {
                EXPECT_THROW(record_contacts({{Kind::kNode, 1, true}, {static_cast<Kind>(2), 1, true}}),
                             std::invalid_argument);
              }).empty());
  EXPECT_EQ(rows("SELECT connection_tries FROM node WHERE id = 1")[0][0], Value{std::int64_t{0}});
  EXPECT_EQ(rows("SELECT connection_tries FROM plinket WHERE id = 1")[0][0], Value{std::int64_t{0}});

  NodeDirs no_store;
  EXPECT_TRUE(output_of([] { record_contacts({}); }).empty()) << "nothing to record opens no store";
}

}  // namespace
}  // namespace quorvel::testing
