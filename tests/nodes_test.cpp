#include "setup/address.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

class Nodes : public StoreTest {
 protected:
  std::int64_t add_node(const std::string& ip, const Value& port, const std::string& key, bool validated) {
    sql("INSERT INTO node (ip, port, pubkey, last_connection_unixtime) VALUES (?, ?, ?, ?)",
        {ip, port, key, validated ? Value{std::string("2026-01-01 00:00:00")} : Value{std::int64_t{0}}});
    return as_int(rows("SELECT MAX(id) FROM node")[0][0]);
  }
  // Every id drawn over 60 calls.
  std::set<std::int64_t> drawn(bool only_validated) {
    return ids_drawn(60, [=] { return get_random_node_id(only_validated); });
  }
};

TEST_F(Nodes, LookupsTellZeroFromNothing) {
  const std::int64_t id = add_node("10.0.0.1", std::string("17001"), "k1", false);
  EXPECT_EQ(get_nodeid("k1"), id);
  EXPECT_EQ(get_nodeid("absent"), 0);
  const auto data = get_node_data(id);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->ip, "10.0.0.1");
  EXPECT_EQ(data->port, "17001");
  EXPECT_EQ(data->pubkey, "k1");
  EXPECT_FALSE(get_node_data(id + 1));
  EXPECT_TRUE(node_exists("k1"));
  EXPECT_FALSE(node_exists("k2"));
}

TEST_F(Nodes, RandomChoiceExcludesOnlyTheNodeItself) {
  write_text("config.json", internal::kDefaultConfig);  // 127.0.0.1 and the number 16384
  const std::int64_t self = add_node("127.0.0.1", std::string("16384"), "self", true);
  EXPECT_FALSE(get_random_node_id(true));
  EXPECT_FALSE(get_random_node_id(false));

  const std::int64_t other_port = add_node("127.0.0.1", std::string("16385"), "a", true);
  const std::int64_t other_ip = add_node("10.0.0.2", std::string("16384"), "b", true);
  const std::int64_t unvalidated = add_node("10.0.0.3", std::string("1"), "c", false);
  EXPECT_EQ(drawn(true), (std::set<std::int64_t>{other_port, other_ip}));
  EXPECT_EQ(drawn(false), (std::set<std::int64_t>{other_port, other_ip, unvalidated}));
  EXPECT_FALSE(drawn(false).contains(self));

  // The configuration is read at every call; text ports compare as text too.
  write_text("config.json", R"({"ip": "10.0.0.2", "port": "16384"})");
  EXPECT_EQ(drawn(true), (std::set<std::int64_t>{self, other_port}));
}

TEST_F(Nodes, ContactStatisticsCountInTheStore) {
  const std::int64_t id = add_node("10.0.0.1", std::string("1"), "k", false);
  update_node_quality(id, true);
  update_node_quality(id, false);
  const auto row = rows(
      "SELECT connection_tries, connection_fails, typeof(last_connection_unixtime), "
      "last_connection_unixtime != 0, last_connection_unixtime FROM node WHERE id = ?",
      {id})[0];
  EXPECT_EQ(as_int(row[0]), 2);
  EXPECT_EQ(as_int(row[1]), 1);
  EXPECT_EQ(as_text(row[2]), "text");
  EXPECT_EQ(as_int(row[3]), 1);
  EXPECT_EQ(as_text(row[4]).size(), 19u);  // YYYY-MM-DD HH:MM:SS

  const std::int64_t failing = add_node("10.0.0.2", std::string("1"), "f", false);
  for (int i = 0; i < 3; ++i) update_node_quality(failing, false);
  EXPECT_EQ(rows("SELECT connection_tries, connection_fails, last_connection_unixtime FROM node WHERE id = ?",
                 {failing})[0],
            (Row{std::int64_t{3}, std::int64_t{3}, std::int64_t{0}}));
  write_text("config.json", internal::kDefaultConfig);
  EXPECT_EQ(drawn(true), std::set<std::int64_t>{id}) << "a node whose contacts all failed stays unvalidated";
  update_node_quality(999, true);  // unknown id: nothing changes
  EXPECT_EQ(count("node"), 2);
}

TEST(LocalAddress, ReadsIpAndPortAsFoundOrFailsClearly) {
  EXPECT_EQ(parse_local_address(internal::kDefaultConfig).ip, Value{std::string("127.0.0.1")});
  EXPECT_EQ(parse_local_address(internal::kDefaultConfig).port, Value{std::int64_t{16384}});
  EXPECT_EQ(parse_local_address(R"({"ip": 9223372036854775807, "port": 65535})").ip,
            Value{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(parse_local_address(R"({"ip": "x", "port": "any text"})").port, Value{std::string("any text")});
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "./config.json: not a JSON object"},
      {"{", "./config.json: not a JSON object"},
      {"[1, 2]", "./config.json: not a JSON object"},
      {R"({"port": 1})", "./config.json: \"ip\" is missing"},
      {R"({"ip": "1.2.3.4"})", "./config.json: \"port\" is missing"},
      {R"({"ip": null, "port": 1})", "./config.json: \"ip\" must be a string or an integer"},
      {R"({"ip": "x", "port": 1.5})", "./config.json: \"port\" must be a string or an integer"},
      {R"({"ip": "x", "port": [1]})", "./config.json: \"port\" must be a string or an integer"},
      {R"({"ip": "x", "port": 18446744073709551615})", "./config.json: \"port\" is too large"},
      {R"({"ip": 9223372036854775808, "port": 1})", "./config.json: \"ip\" is too large"},
      {R"({"ip": "x", "port": 65536})", "./config.json: \"port\" must lie in 0-65535"},
      {R"({"ip": "x", "port": -1})", "./config.json: \"port\" must lie in 0-65535"},
      {R"({"ip": "x", "port": "70000"})", "./config.json: \"port\" must lie in 0-65535"},
      {R"({"ip": "x", "port": "99999999999999999999"})", "./config.json: \"port\" must lie in 0-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fatal_output_of(status::kBadConfig, [&] { parse_local_address(c.text); }),
              std::vector<std::string>{c.message});
  }
  NodeDirs dirs;
  EXPECT_EQ(fatal_output_of(status::kBadConfig, [] { get_local_address(); }),
            std::vector<std::string>{"Cannot read ./config.json: No such file or directory"});
}

}  // namespace
}  // namespace quorvel::testing
