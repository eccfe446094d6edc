#include "store/database_query.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

class DataItems : public StoreTest {
 protected:
  std::int64_t add_owned(const std::string& name, const Value& key, const std::string& pub = "pub") {
    sql("INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES (?, ?, ?, ?, ?)",
        {name, name + ".txt", key, std::string("00"), pub});
    return as_int(rows("SELECT id FROM data_owned WHERE name = ?", {name})[0][0]);
  }
};

TEST_F(DataItems, LookupsByNameIdAndKey) {
  const std::int64_t id = add_owned("report", std::string("aa"));
  const auto by_name = get_link_data_by_name("report");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->originalfilename, "report.txt");
  EXPECT_EQ(by_name->key, "aa");
  EXPECT_EQ(by_name->iv, "00");
  EXPECT_EQ(get_link_dataid_by_name("report"), id);
  EXPECT_EQ(get_link_data_by_dataid(id)->name, "report");
  EXPECT_EQ(get_wanted_plinkets(id), 10);
  EXPECT_EQ(get_originalfilename_from_data("report", "pub"), "report.txt");
  EXPECT_FALSE(get_originalfilename_from_data("report", "other"));
  EXPECT_FALSE(get_link_data_by_name("absent"));
  EXPECT_FALSE(get_link_dataid_by_name("absent"));
  EXPECT_FALSE(get_link_data_by_dataid(id + 1));
  EXPECT_FALSE(get_wanted_plinkets(id + 1));
  sql("UPDATE data_owned SET wanted_plinkets = NULL");
  EXPECT_FALSE(get_wanted_plinkets(id));
}

TEST_F(DataItems, SharedTableIsSearchedFirst) {
  add_owned("both", std::string("aa"));
  add_owned("owned only", std::string("aa"));
  insert_data_shared("both", "shared-file", "pub");
  EXPECT_EQ(get_link_data_by_name_and_rsapub("both", "pub")->originalfilename, "shared-file");
  EXPECT_EQ(get_link_data_by_name_and_rsapub("owned only", "pub")->originalfilename, "owned only.txt");
  EXPECT_FALSE(get_link_data_by_name_and_rsapub("both", "other"));
  // A second shared item with the same name and key is refused by the store.
  EXPECT_EQ(fatal_output_of(status::kStatementRefused, [] { insert_data_shared("both", "x", "pub"); }),
            std::vector<std::string>{"UNIQUE constraint failed: data_shared.name, data_shared.pubkey"});
  EXPECT_EQ(count("data_shared"), 1);
}

TEST_F(DataItems, RandomItemNeedsAKey) {
  EXPECT_FALSE(get_random_local_data_id());
  add_owned("null key", Value{});
  add_owned("empty key", std::string(""));
  EXPECT_FALSE(get_random_local_data_id());
  const std::int64_t a = add_owned("a", std::string("aa"));
  const std::int64_t b = add_owned("b", std::string("bb"));
  EXPECT_EQ(ids_drawn(60, get_random_local_data_id), (std::set<std::int64_t>{a, b}));
}

TEST_F(DataItems, DeleteRemovesOnlyTheOwnedRecord) {
  const std::int64_t id = add_owned("gone", std::string("aa"));
  sql("INSERT INTO plinket (nodeid, dataid) VALUES (1, ?)", {id});
  sql("INSERT INTO address (dataid) VALUES (?)", {id});
  EXPECT_FALSE(delete_owned_data("absent"));
  EXPECT_EQ(count("data_owned"), 1);
  EXPECT_TRUE(delete_owned_data("gone"));
  EXPECT_EQ(count("data_owned"), 0);
  EXPECT_EQ(count("plinket"), 1);
  EXPECT_EQ(count("address"), 1);
}

TEST_F(DataItems, AddressListUpdatesOnlyWhenStrictlyNewer) {
  add_owned("a", std::string("aa"));
  add_owned("b", std::string("bb"));
  auto list_of = [&](const std::string& name) {
    return rows("SELECT address_list, address_list_epoc_time FROM data_owned WHERE name = ?", {name})[0];
  };
  EXPECT_EQ(output_of([] { try_update_address_list("a", "pub", "list-1", 1); }),
            std::vector<std::string>{"Update address list for name: a"});
  EXPECT_EQ(list_of("a"), (Row{std::string("list-1"), std::int64_t{1}}));
  for (std::int64_t stale : {1, 0}) {
    EXPECT_EQ(output_of([&] { try_update_address_list("a", "pub", "list-old", stale); }),
              std::vector<std::string>{"Abort insert, data is stale (too old)"});
  }
  EXPECT_EQ(list_of("a"), (Row{std::string("list-1"), std::int64_t{1}}));
  EXPECT_EQ(list_of("b"), (Row{Value{}, std::int64_t{0}})) << "another item is never touched";
  // No owned item with that name and key: nothing written, nothing changed.
  EXPECT_TRUE(output_of([] { try_update_address_list("a", "other", "x", 99); }).empty());
  EXPECT_TRUE(output_of([] { try_update_address_list("absent", "pub", "x", 99); }).empty());
  EXPECT_EQ(list_of("a"), (Row{std::string("list-1"), std::int64_t{1}}));
}

}  // namespace
}  // namespace quorvel::testing
