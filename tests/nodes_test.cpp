#include <sqlite3.h>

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

// A peer's ip is an IPv4 or IPv6 address or a host name, and its port decimal text in 0-65535, so that
// the address string ip_port_key_end that the node signs names one address only; its key text is no
// longer than a key's. Anything else is refused with one line and -5, and stored nowhere.
TEST_F(Nodes, RegistrationTakesOnlyAddressesThatReadOneWay) {
  const std::string key = other_keypair().public_key.key_text();
  const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd');  // 253 characters
  struct Case {
    std::string ip, port;
    bool taken;
  };
  const Case cases[] = {
      {"10.0.0.1", "17001", true},
      {"0.0.0.0", "0", true},
      {"255.255.255.255", "65535", true},
      {"::1", "80", true},
      {"2001:DB8::a:1", "80", true},
      {"::ffff:10.0.0.1", "80", true},
      {"localhost", "80", true},
      {"peer-1.Example.org", "80", true},
      {"0xdead.example", "1", true},
      {"xn--bcher-kva.example", "1", true},
      {"3com.example", "1", true},
      {longest_name, "1", true},
      // The two addresses whose address strings are one: neither is taken.
      {"10.0.0.1_17001", "80", false},
      {"10.0.0.1", "17001_80", false},
      {"", "80", false},
      {"10.0.0.256", "80", false},
      {"10.0.0", "80", false},
      {"010.0.0.1", "80", false},
      {"1.2.3.4.5", "80", false},
      {"123", "80", false},
      {"peer.123", "80", false},
      // A last label of hex digits after "0x" is a number too: resolvers read these as 127.0.0.1,
      // 0.0.0.127 and 1.2.3.255.
      {"0x7f000001", "80", false},
      {"127.0.0.0x1", "80", false},
      {"0X7F", "80", false},
      {"1.2.3.0xff", "80", false},
      {"-peer", "80", false},
      {"peer-", "80", false},
      {"a..b", "80", false},
      {"peer.", "80", false},
      {"peer 1", "80", false},
      {"b\xc3\xbc"
       "cher.example",
       "80", false},
      {"[::1]", "80", false},
      {"fe80::1%eth0", "80", false},
      {"1::2::3", "80", false},
      {"10.0.0.1\n#Error forged", "80", false},
      {std::string(64, 'a'), "80", false},
      {longest_name + "d", "80", false},
      {std::string("10.0.0.1\0junk", 13), "80", false},
      {"10.0.0.1", "", false},
      {"10.0.0.1", "+99999", false},
      {"10.0.0.1", "0x10000", false},
      {"10.0.0.1", "8e4", false},
      {"10.0.0.1", "1e9", false},
      {"10.0.0.1", " 80", false},
      {"10.0.0.1", "80 ", false},
      {"10.0.0.1", "-1", false},
      {"10.0.0.1", "65536", false},
      {"10.0.0.1", "99999999999999999999", false},
      {"10.0.0.1", "80\n#Error forged", false},
      // One spelling per port: "080" is port 64 to a reader of C's base prefixes, and "016384" would not
      // compare equal to the node's own 16384; leading zeros would also let a port grow without bound.
      {"10.0.0.1", "080", false},
      {"10.0.0.1", "00", false},
      {"10.0.0.1", std::string(100, '0') + "80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ip \"" + c.ip + "\" port \"" + c.port + "\"");
    sql("DELETE FROM node");
    if (c.taken) {
      EXPECT_EQ(output_of([&] { insert_node(c.ip, c.port, key); }).size(), 1u);
      EXPECT_EQ(rows("SELECT ip, port FROM node"), (std::vector<Row>{{c.ip, c.port}}));
      continue;
    }
    const auto lines = fatal_output_of(status::kBadKeyFile, [&] { insert_node(c.ip, c.port, key); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Not a usable peer: the ")) << lines[0];
    EXPECT_EQ(count("node"), 0);
  }
  EXPECT_EQ(
      fatal_output_of(status::kBadKeyFile, [&] { insert_node("10.0.0.1_17001", "80", key); }),
      std::vector<std::string>{"Not a usable peer: the ip \"10.0.0.1_17001\" must be an IPv4 or IPv6 "
                               "address or a host name (labels of letters, digits and '-' joined by '.')"});
  EXPECT_EQ(fatal_output_of(status::kBadKeyFile, [&] { insert_node("10.0.0.1", "+99999", key); }),
            std::vector<std::string>{
                "Not a usable peer: the port \"+99999\" must be a decimal number (digits alone) in 0-65535"});

  // A key text far beyond any key's is refused before it is looked up or stored.
  EXPECT_EQ(
      fatal_output_of(status::kBadKeyFile,
                      [&] { insert_node("10.0.0.1", "80", std::string(64 * 1024 + 1, 'a')); }),
      std::vector<std::string>{
          "Not a usable peer: its key text is 65537 bytes long, longer than any key's (at most 65536)"});
  EXPECT_EQ(count("node"), 0);
  output_of([&] { insert_node("10.0.0.1", "80", std::string(64 * 1024, 'a')); });
  EXPECT_EQ(count("node"), 1);
}

// Rows that registration would refuse (stored by an earlier version or by hand) are never drawn.
TEST_F(Nodes, RandomChoiceSkipsRowsThatCannotBePlacedOn) {
  write_text("config.json", internal::kDefaultConfig);
  const std::int64_t usable = add_node("10.0.0.1", std::string("17001"), "k", true);
  add_node("10.0.0.1_17001", std::string("80"), "k1", true);
  add_node("10.0.0.1", std::string("17001_80"), "k2", true);
  add_node("10.0.0.2", Value{}, "k3", true);
  add_node("10.0.0.3\n#Error", std::string("1"), "k4", true);
  add_node("10.0.0.4", std::string("1"), std::string(64 * 1024 + 1, 'a'), true);
  EXPECT_EQ(drawn(true), std::set<std::int64_t>{usable});
  EXPECT_EQ(drawn(false), std::set<std::int64_t>{usable});
}

// The draws' condition usable_peer exists only on the library's own connections. A caller's statement
// cannot build it into the schema (an index, a CHECK, a generated column, a view or a trigger), where every
// other program that opens the store, without the function, would fail to write or read the node table.
TEST_F(Nodes, TheDrawsConditionCannotEnterTheSchema) {
  const std::string schema_before = as_text(rows("SELECT group_concat(sql, ';') FROM sqlite_schema")[0][0]);
  const char* const statements[] = {
      "CREATE INDEX node_usable ON node (ip) WHERE usable_peer(ip, port, pubkey)",
      "CREATE TABLE peer_check (ip TEXT CHECK (usable_peer(ip, '1', '')))",
      "CREATE TABLE peer_column (ip TEXT, usable INTEGER AS (usable_peer(ip, '1', '')))",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(fatal_output_of(status::kStatementRefused, [&] { update(statement); }).size(), 1u);
  }
  EXPECT_EQ(as_text(rows("SELECT group_concat(sql, ';') FROM sqlite_schema")[0][0]), schema_before);

  // A view or trigger that calls it is refused where it runs, on the library's connections too.
  update("CREATE VIEW usable_nodes AS SELECT id FROM node WHERE usable_peer(ip, port, pubkey)");
  EXPECT_EQ(
      fatal_output_of(status::kStatementRefused, [] { query_all("SELECT id FROM usable_nodes"); }).size(),
      1u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(get_database_file_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.1', '1', 'k')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  EXPECT_EQ(count("node"), 1);
}

TEST(LocalAddress, ReadsIpAndPortAsFoundOrFailsClearly) {
  EXPECT_EQ(parse_local_address(internal::kDefaultConfig).ip, Value{std::string("127.0.0.1")});
  EXPECT_EQ(parse_local_address(internal::kDefaultConfig).port, Value{std::int64_t{16384}});
  EXPECT_EQ(parse_local_address(R"({"ip": 9223372036854775807, "port": 65535})").ip,
            Value{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(parse_local_address(R"({"ip": "x", "port": "16384"})").port, Value{std::string("16384")});
  EXPECT_EQ(parse_local_address(R"({"ip": "x", "port": "0"})").port, Value{std::string("0")});
  struct Case {
    const char* text;
    const char* message;
  };
  const char* const kNotDecimal =
      "./config.json: \"port\" must be a decimal number (digits alone) in 0-65535";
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
      // Text is a port only when it is wholly a decimal number: no sign, space, base or exponent.
      {R"({"ip": "x", "port": "+99999"})", kNotDecimal},
      {R"({"ip": "x", "port": "-1"})", kNotDecimal},
      {R"({"ip": "x", "port": "0x10000"})", kNotDecimal},
      {R"({"ip": "x", "port": "8e4"})", kNotDecimal},
      {R"({"ip": "x", "port": "1e9"})", kNotDecimal},
      {R"({"ip": "x", "port": " 80"})", kNotDecimal},
      {R"({"ip": "x", "port": "80 "})", kNotDecimal},
      {R"({"ip": "x", "port": ""})", kNotDecimal},
      {R"({"ip": "x", "port": "016384"})",
       "./config.json: \"port\" must be a decimal number in 0-65535 without a leading zero"},
      {R"({"ip": "x", "port": "any text"})", kNotDecimal},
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
