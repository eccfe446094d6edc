// The random choices draw by key: every qualifying row equally likely (chi-square tests with a fixed
// bound, at a one-in-a-million chance of a false alarm), on tables with gaps and rows that do not
// qualify, through both the key draw and the scan it falls back to; any key the store can hold.
#include "store/internal/random_draw.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Pearson's statistic of `counts` against equal expected counts over `cells` cells.
double chi_square(const std::map<std::int64_t, int>& counts, std::size_t cells, double draws) {
  const double expected = draws / static_cast<double>(cells);
  double statistic = static_cast<double>(cells - counts.size()) * expected;  // cells never drawn
  for (const auto& [key, count] : counts) statistic += (count - expected) * (count - expected) / expected;
  return statistic;
}

// Upper 1e-6 points of the chi-square distribution.
constexpr double kBound2 = 27.6, kBound11 = 48.9, kBound29 = 80.4;

// Plinket draws among the rows of item 1, with a scan that gives the id -1, which no row has: a draw that
// returns it fell back to the scan.
constexpr internal::Statements kPlinketOrScanMark = [] {
  internal::Statements statements =
      internal::statements_for({.table = "plinket", .columns = "id", .condition = "dataid = 1"});
  statements.scan = "SELECT -1";
  return statements;
}();

class RandomDraws : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    write_text("config.json", R"({"ip": "10.0.0.1", "port": 17001})");
  }
  // Runs `statement` once per parameter list, in one transaction.
  static void sql_rows(const std::string& statement, const std::vector<Params>& params) {
    auto connection = get_connection();
    Connection::Transaction transaction(*connection);
    for (const Params& p : params) connection->run(statement, p);
    transaction.commit();
  }
};

TEST_F(RandomDraws, UniformUpToIsUnbiased) {
  EXPECT_EQ(internal::uniform_up_to(0), 0u);
  std::map<std::int64_t, int> counts;
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i) {
    const auto value = internal::uniform_up_to(2);
    ASSERT_TRUE(value);
    ASSERT_LE(*value, 2u);
    ++counts[static_cast<std::int64_t>(*value)];
  }
  EXPECT_LT(chi_square(counts, 3, kDraws), kBound2);
  EXPECT_TRUE(internal::uniform_up_to(std::numeric_limits<std::uint64_t>::max()));
}

// Twelve rows qualify, spread over keys 1 to 400 with gaps between them and rows that do not qualify
// in the gaps: a key draw hits one in about 33 tries, so draws go both ways, by key and by scan.
TEST_F(RandomDraws, EveryQualifyingRowIsEquallyLikely) {
  struct Case {
    const char* name;
    std::string insert;  // one row
    std::function<Params(std::int64_t id, bool qualifies)> values;
    std::function<std::optional<std::int64_t>()> draw;  // nothing is allowed only where `may_miss`
    bool may_miss;
  };
  const Case cases[] = {
      {"get_random_local_data_id", "INSERT INTO data_owned (id, name, key) VALUES (?, ?, ?)",
       [](std::int64_t id, bool q) -> Params {
         return {id, "item" + std::to_string(id), q ? Value{std::string("k")} : Value{std::string()}};
       },
       [] { return get_random_local_data_id(); }, false},
      {"get_random_node_id(false)", "INSERT INTO node (id, ip, port) VALUES (?, '10.0.0.1', ?)",
       [](std::int64_t id, bool q) -> Params {
         return {id, std::string(q ? "17002" : "17001")};
       },
       [] { return get_random_node_id(false); }, false},
      {"get_random_node_id(true)",
       "INSERT INTO node (id, ip, port, last_connection_unixtime) VALUES (?, '10.0.0.2', '1', ?)",
       [](std::int64_t id, bool q) -> Params {
         return {id, q ? Value{std::string("2026-01-01 00:00:00")} : Value{std::int64_t{0}}};
       },
       [] { return get_random_node_id(true); }, false},
      // Nine draws among all items, so it may find none; the items it finds are equally likely.
      {"get_dataid_needing_plinket", "INSERT INTO data_owned (id, name, wanted_plinkets) VALUES (?, ?, ?)",
       [](std::int64_t id, bool q) -> Params {
         return {id, "item" + std::to_string(id), q ? Value{std::int64_t{1}} : Value{}};
       },
       [] {
         const std::int64_t id = get_dataid_needing_plinket();
         return id == 0 ? std::nullopt : std::optional<std::int64_t>(id);
       },
       true},
  };
  constexpr int kDraws = 1800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"node", "data_owned"}) sql(std::string("DELETE FROM ") + table);
    std::set<std::int64_t> qualifying;
    std::vector<Params> rows;
    for (std::int64_t id = 3; id <= 400; id += 3) {
      const bool q = id % 33 == 0;
      rows.push_back(c.values(id, q));
      if (q) qualifying.insert(id);
    }
    sql_rows(c.insert, rows);
    ASSERT_EQ(qualifying.size(), 12u);
    std::map<std::int64_t, int> counts;
    int found = 0;
    for (int i = 0; i < kDraws; ++i) {
      const auto id = c.draw();
      if (!id && c.may_miss) continue;
      ASSERT_TRUE(id);
      ASSERT_TRUE(qualifying.count(*id)) << *id;
      ++counts[*id];
      ++found;
    }
    EXPECT_GT(found, kDraws / 4);
    EXPECT_LT(chi_square(counts, qualifying.size(), found), kBound11);
  }
}

TEST_F(RandomDraws, RandomPlinketIsUniformOverAGappyTable) {
  std::set<std::int64_t> ids;
  std::vector<Params> rows;
  for (std::int64_t id = -200; id <= 400; id += 50) {
    rows.push_back({id});
    ids.insert(id);
  }
  sql_rows("INSERT INTO plinket (id, nodeid, dataid) VALUES (?, 1, 1)", rows);
  ASSERT_EQ(ids.size(), 13u);
  sql("DELETE FROM plinket WHERE id = 100");
  ids.erase(100);
  constexpr int kDraws = 1800;
  std::map<std::int64_t, int> counts;
  for (int i = 0; i < kDraws; ++i) {
    const auto id = get_random_plinket_id();
    ASSERT_TRUE(id);
    ASSERT_TRUE(ids.count(*id)) << *id;
    ++counts[*id];
  }
  EXPECT_LT(chi_square(counts, ids.size(), kDraws), kBound11);
}

// Rows far from the others (an id near 2^62, the ends of the key range), qualifying or not, do not send
// the draws to the scan, and every qualifying row stays equally likely: one-row draws and samples of ten.
TEST_F(RandomDraws, FarRowsDoNotSendTheDrawsToTheScan) {
  constexpr std::int64_t kFar = std::int64_t{1} << 62;
  struct Case {
    const char* name;
    std::vector<std::int64_t> qualifying, other;
  };
  std::vector<std::int64_t> many;
  for (std::int64_t id = 1; id <= 2000; ++id) many.push_back(id);
  many.push_back(kFar + 12345);
  std::vector<std::int64_t> dense;
  for (std::int64_t id = 1; id <= 27; ++id) dense.push_back(id);
  std::vector<std::int64_t> spread, between;
  for (std::int64_t id = 0; id < 10; ++id) {
    for (const std::int64_t base : {std::int64_t{1}, std::int64_t{1} << 40, kFar})
      spread.push_back(base + id);
    between.push_back(20 + id);
  }
  for (const std::int64_t id : {std::int64_t{1} << 41, kFar / 2, -kFar, kMax}) between.push_back(id);
  dense.insert(dense.end(), {kFar, -kFar, kMax});
  const Case cases[] = {
      {"2,000 rows and one near 2^62", many, {}},
      {"27 rows and three far ones", dense, {}},
      {"three clusters far apart, with rows that do not qualify between them", spread, between},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM plinket");
    std::vector<Params> rows;
    for (const std::int64_t id : c.qualifying) rows.push_back({id, std::int64_t{1}});
    for (const std::int64_t id : c.other) rows.push_back({id, std::int64_t{2}});
    sql_rows("INSERT INTO plinket (id, nodeid, dataid) VALUES (?, 1, ?)", rows);
    auto connection = internal::get_read_connection();
    std::map<std::int64_t, int> counts;
    int scanned = 0;
    const int draws = c.qualifying.size() > 100 ? 300 : 1800;
    for (int i = 0; i < draws; ++i) {
      const auto row = internal::one(*connection, kPlinketOrScanMark);
      ASSERT_TRUE(row);
      const std::int64_t id = as_int(row->at(0));
      scanned += id == -1;
      ++counts[id];
    }
    EXPECT_EQ(scanned, 0) << "draws that fell back to the scan, of " << draws;
    if (c.qualifying.size() == 30) {
      EXPECT_LT(chi_square(counts, c.qualifying.size(), draws), kBound29);
    }
    if (!c.other.empty()) continue;  // samples are drawn among all rows
    int bad_samples = 0;             // not ten distinct rows of the table
    for (int i = 0; i < 100; ++i) {
      std::set<std::int64_t> distinct;
      for (const Row& row : internal::sample(*connection, kPlinketOrScanMark, 10))
        distinct.insert(as_int(row.at(0)));
      bad_samples += distinct.size() != 10 || distinct.count(-1) != 0;
    }
    EXPECT_EQ(bad_samples, 0) << "samples from the scan, of 100";
  }
}

// Thirty items over keys 1 to 44 (every third key missing), each with one outdated plinket: every call lists
// ten distinct items, each item is in a call equally often, and each comes first equally often.
TEST_F(RandomDraws, StaleSampleIsUniformDistinctAndInRandomOrder) {
  std::vector<Params> items, plinkets;
  for (std::int64_t id = 1; id <= 45; ++id) {
    if (id % 3 == 0) continue;
    items.push_back({id, "item" + std::to_string(id)});
    plinkets.push_back({id});
  }
  ASSERT_EQ(items.size(), 30u);
  sql_rows("INSERT INTO data_owned (id, name, data_version) VALUES (?, ?, 2)", items);
  sql_rows("INSERT INTO plinket (nodeid, dataid, data_version) VALUES (1, ?, 1)", plinkets);
  constexpr int kCalls = 900;
  std::map<std::int64_t, int> included, first;
  for (int i = 0; i < kCalls; ++i) {
    const auto stale = get_stale_data_plinkets();
    ASSERT_EQ(stale.size(), 10u);
    std::set<std::int64_t> distinct;
    for (const StalePlinket& s : stale) {
      distinct.insert(s.data_id);
      ++included[s.data_id];
    }
    EXPECT_EQ(distinct.size(), 10u);
    ++first[stale.front().data_id];
  }
  EXPECT_LT(chi_square(included, 30, 10.0 * kCalls), kBound29);
  EXPECT_LT(chi_square(first, 30, kCalls), kBound29);
}

// Keys at the ends of the integer range, negative keys, a single row, and a lone qualifying row among a
// thousand that do not (the draw by key gives up and the scan finds it).
TEST_F(RandomDraws, AnyKeyTheStoreHoldsAndTheFallback) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, bool>> rows;  // id, whether the item's key is set
    std::set<std::int64_t> expected;                  // the ids that may come out; empty: nothing
  };
  std::vector<std::pair<std::int64_t, bool>> lone;
  for (std::int64_t id = 1; id <= 1000; ++id) lone.push_back({id, id == 617});
  const Case cases[] = {
      {"one row at the largest key", {{kMax, true}}, {kMax}},
      {"the smallest and the largest key", {{kMin, true}, {kMax, true}}, {kMin, kMax}},
      {"negative keys", {{-900, true}, {-5, true}, {-3, false}, {40, true}}, {-900, -5, 40}},
      {"no row qualifies", {{1, false}, {500, false}, {kMax, false}}, {}},
      {"an empty table", {}, {}},
      {"one qualifying row among a thousand", lone, {617}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM data_owned");
    std::vector<Params> rows;
    for (const auto& [id, keyed] : c.rows) {
      rows.push_back({id, "item" + std::to_string(id), keyed ? Value{std::string("k")} : Value{}});
    }
    sql_rows("INSERT INTO data_owned (id, name, key) VALUES (?, ?, ?)", rows);
    if (c.expected.empty()) {
      EXPECT_FALSE(get_random_local_data_id());
    } else {
      EXPECT_EQ(ids_drawn(60, get_random_local_data_id), c.expected);  // each possible row, and no other
    }
    EXPECT_LE(get_stale_data_plinkets().size(), 10u);
    get_dataid_needing_plinket();
  }
}

}  // namespace
}  // namespace quorvel::testing
