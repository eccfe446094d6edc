#include "store/database_query.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

class Plinkets : public StoreTest {
 protected:
  std::int64_t add_owned(const std::string& name, std::int64_t version = 1,
                         const Value& wanted = std::int64_t{10}) {
    sql("INSERT INTO data_owned (name, data_version, wanted_plinkets) VALUES (?, ?, ?)",
        {name, version, wanted});
    return as_int(rows("SELECT id FROM data_owned WHERE name = ?", {name})[0][0]);
  }
  std::int64_t add_plinket(std::int64_t nodeid, std::int64_t dataid, std::int64_t version = 1) {
    sql("INSERT INTO plinket (nodeid, dataid, data_version) VALUES (?, ?, ?)", {nodeid, dataid, version});
    return as_int(rows("SELECT MAX(id) FROM plinket")[0][0]);
  }
};

TEST_F(Plinkets, LookupsTellZeroFromNothing) {
  const std::int64_t a = add_plinket(7, 1);
  const std::int64_t b = add_plinket(8, 1);
  add_plinket(7, 2);
  EXPECT_EQ(get_number_of_plinkets(1), 2);
  EXPECT_EQ(get_number_of_plinkets(3), 0);
  EXPECT_EQ(get_all_plinkets(1), (std::vector<std::int64_t>{a, b}));
  EXPECT_TRUE(get_all_plinkets(3).empty());
  EXPECT_EQ(get_plinket_data(b)->nodeid, 8);
  EXPECT_EQ(get_plinket_data(b)->dataid, 1);
  EXPECT_FALSE(get_plinket_data(99));
  EXPECT_EQ(get_plinket_id(7, 1), a);
  EXPECT_FALSE(get_plinket_id(8, 2));
  EXPECT_EQ(get_plinkets_node_id(a), 7);
  EXPECT_EQ(get_node_from_plinket(a), 7);
  EXPECT_FALSE(get_plinkets_node_id(0));
  EXPECT_EQ(get_node_from_plinket(0), 0);
}

TEST_F(Plinkets, RandomPlinketAndContactStatistics) {
  EXPECT_FALSE(get_random_plinket_id());
  const std::int64_t a = add_plinket(1, 1);
  const std::int64_t b = add_plinket(2, 1);
  EXPECT_EQ(ids_drawn(60, get_random_plinket_id), (std::set<std::int64_t>{a, b}));
  update_plinket_quality(a, true);
  update_plinket_quality(a, false);
  const auto row = rows(
      "SELECT connection_tries, connection_fails, typeof(last_connection_unixtime) "
      "FROM plinket WHERE id = ?",
      {a})[0];
  EXPECT_EQ(row, (Row{std::int64_t{2}, std::int64_t{1}, std::string("text")}));
}

TEST_F(Plinkets, DeleteByOwnedName) {
  const std::int64_t id = add_owned("item");
  add_owned("bare");
  add_plinket(1, id);
  add_plinket(2, id);
  sql("INSERT INTO address (dataid) VALUES (?)", {id});
  EXPECT_EQ(output_of([] { EXPECT_TRUE(delete_plinkets("item")); }),
            std::vector<std::string>{"Delete plinkets pointing on owned data id " + std::to_string(id)});
  EXPECT_EQ(count("plinket"), 0);
  EXPECT_EQ(count("address"), 1);
  EXPECT_EQ(output_of([] { EXPECT_TRUE(delete_plinkets("bare")); }).size(), 1u);
  EXPECT_TRUE(output_of([] { EXPECT_FALSE(delete_plinkets("absent")); }).empty());
}

TEST_F(Plinkets, ItemNeedingPlinkets) {
  EXPECT_EQ(get_dataid_needing_plinket(), 0);
  const std::int64_t full = add_owned("full");
  for (int i = 0; i < 10; ++i) add_plinket(i, full);
  add_owned("unset", 1, Value{});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get_dataid_needing_plinket(), 0);
  const std::int64_t nine = add_owned("nine");
  for (int i = 0; i < 9; ++i) add_plinket(i, nine);
  std::set<std::int64_t> found = ids_drawn(40, get_dataid_needing_plinket);  // 0: none found
  EXPECT_TRUE(found.contains(nine));
  EXPECT_FALSE(found.contains(full));
  found.erase(0);
  EXPECT_EQ(found, std::set<std::int64_t>{nine});
}

TEST_F(Plinkets, StalePlinketsOfUpToTenItems) {
  const std::int64_t item = add_owned("item", 2);
  const std::int64_t old_one = add_plinket(5, item, 1);
  add_plinket(6, item, 2);
  EXPECT_EQ(get_stale_data_plinkets(), (std::vector<StalePlinket>{{old_one, 5, item, 1, 2}}));

  // Twelve items at version 2, each with one plinket at version 1: one call looks at ten of them.
  for (int i = 0; i < 11; ++i) add_plinket(9, add_owned("more" + std::to_string(i), 2), 1);
  std::set<std::int64_t> seen;
  for (int round = 0; round < 30; ++round) {
    const auto stale = get_stale_data_plinkets();
    EXPECT_EQ(stale.size(), 10u);
    for (const auto& s : stale) {
      EXPECT_EQ(s.plinket_version, 1);
      EXPECT_EQ(s.current_version, 2);
      seen.insert(s.data_id);
    }
  }
  EXPECT_EQ(seen.size(), 12u) << "every item is sampled sometimes";
}

}  // namespace
}  // namespace quorvel::testing
