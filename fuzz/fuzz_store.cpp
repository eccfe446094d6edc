// The store's content: a store filled from the input with rows of any types and values in all seven
// tables (ids included), and a config.json drawn from the input too. The listings, the draws, the lookups,
// a placement and the identity keypair's load then run on it. None of them may crash, hang or trip a
// sanitizer; the only Fatal allowed is a stored keypair that does not decode or hold together
// (kBadStoredKey), an unusable config.json (kBadConfig), or an insert that the store refuses (kStatementRefused: a table
// whose ids reached 2^63 - 1 has no id left to give). Anything else escaping an operation is a fault.
//
// Input layout, read front to back (an exhausted input reads as zero bytes):
//   config byte and its values; then rows, each a table byte (7 ends the rows) followed by one value per
//   column; then the operations' arguments. A value is a tag byte and its payload (see read_value).
#include <fcntl.h>
#include <openssl/bn.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/status.hpp"
#include "crypto/rsa_helper.hpp"
#include "raw_key.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"

namespace {

using quorvel::Bytes;
using quorvel::Value;

// ---- Reading the input -----------------------------------------------------------------------------

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }
  std::string text(std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length && !empty(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

constexpr std::int64_t kEdgeInts[] = {0,
                                      1,
                                      -1,
                                      2,
                                      10,
                                      100,
                                      kInt64Min,
                                      kInt64Max,
                                      kInt64Min + 1,
                                      kInt64Max - 1,
                                      std::int64_t{1} << 31,
                                      -(std::int64_t{1} << 31),
                                      std::int64_t{1} << 53,
                                      2305843009213693953,
                                      -2305843009213693953,
                                      92233720368547758,
                                      65535,
                                      65536,
                                      17001};

const double kEdgeReals[] = {0.0,
                             -0.0,
                             0.5,
                             -1.5,
                             1e300,
                             -1e300,
                             9.2233720368547758e18,
                             -9.2233720368547758e18,
                             1.8446744073709552e19,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};

const char* const kEdgeTexts[] = {"",
                                  "0",
                                  "-0",
                                  "1",
                                  "-1",
                                  " 7",
                                  "7 ",
                                  "0x10",
                                  "1e300",
                                  "-1e300",
                                  "NaN",
                                  "inf",
                                  "9223372036854775807",
                                  "9223372036854775808",
                                  "-9223372036854775808",
                                  "-9223372036854775809",
                                  "18446744073709551615",
                                  "2024-05-01 12:00:00",
                                  "127.0.0.1",
                                  "17001",
                                  "a",
                                  ".",
                                  "..",
                                  "sub/part",
                                  "../a",
                                  "local",
                                  "\xff\xfe",
                                  "\xc3\x28",
                                  "caf\xc3\xa9"};

template <typename T, std::size_t N>
const T& pick(const T (&table)[N], std::uint8_t index) {
  return table[index % N];
}

// ---- Key texts ---------------------------------------------------------------------------------------

struct KeyTexts {
  std::string private_text;
  std::string public_text;
};

// PKCS#1 RSAPrivateKey and SubjectPublicKeyInfo of the eight integers n, e, d, p, q, dP, dQ, qInv, each
// given by its big-endian magnitude bytes; `as_is` takes the bytes unchanged as the INTEGERs' content (a
// high first bit then reads as a negative number, leading zeros stay).
KeyTexts key_texts(const std::vector<Bytes>& fields, bool as_is = false) {
  std::vector<Bytes> integers;
  for (const Bytes& field : fields) {
    if (as_is) {
      integers.push_back(field);
      continue;
    }
    const quorvel::testing::Number number(BN_bin2bn(field.data(), static_cast<int>(field.size()), nullptr));
    integers.push_back(quorvel::testing::integer_content(number.get()));
  }
  return {quorvel::testing::private_key_text(integers),
          quorvel::testing::public_key_text(integers[0], integers[1])};
}

// A key of primes p and q of these sizes (p_bits 2: p is 2, for an even modulus), exponent 65537, with
// its CRT values.
std::optional<KeyTexts> key_of_primes(int p_bits, int q_bits) {
  using quorvel::testing::Number;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const Number p = p_bits == 2 ? Number(BN_new()) : quorvel::testing::fresh_prime(p_bits);
    if (p && p_bits == 2) BN_set_word(p.get(), 2);
    const Number q = quorvel::testing::fresh_prime(q_bits);
    if (!p || !q) continue;
    if (const auto key = quorvel::testing::KeyNumbers::of_primes(p.get(), q.get()))
      return KeyTexts{key->private_text(), key->public_text()};
  }
  return std::nullopt;
}

// Fixed keys made once per process: two sound ones, two under 512 bits, two with an even modulus.
std::vector<KeyTexts> fixed_keys;

KeyTexts read_key(Reader& in) {
  const std::uint8_t kind = in.byte();
  switch (kind % 4) {
    case 0:
    case 1:
      return fixed_keys[(kind / 4) % fixed_keys.size()];
    case 2: {  // any integers, each up to 72 bytes
      std::vector<Bytes> fields;
      for (int i = 0; i < 8; ++i) {
        const std::string field = in.text(in.byte() % 73);
        fields.emplace_back(field.begin(), field.end());
      }
      if (kind & 0x10) fields[0].push_back(fields[0].empty() ? 2 : fields[0].back() & 0xfe);  // even n
      return key_texts(fields, (kind & 0x20) != 0);
    }
    default: {  // a fixed key's texts, cut short or with one character replaced
      KeyTexts key = fixed_keys[in.byte() % fixed_keys.size()];
      std::string& text = (kind & 0x10) ? key.public_text : key.private_text;
      const std::size_t at = static_cast<std::size_t>(in.byte() | (in.byte() << 8)) % (text.size() + 1);
      if (kind & 0x20) {
        text.resize(at);
      } else if (at < text.size()) {
        text[at] = static_cast<char>(in.byte());
      }
      return key;
    }
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- Values ------------------------------------------------------------------------------------------

// Texts already drawn (names, keys, the own address), so that later values can match them.
std::vector<std::string> pool;

// One value; nothing means the column is left out of the insert (it takes its default).
std::optional<Value> read_value(Reader& in) {
  const std::uint8_t tag = in.byte();
  switch (tag % 12) {
    case 0:
      return Value{};
    case 1:
      return Value{std::int64_t{static_cast<std::int8_t>(in.byte())}};
    case 2:
      return Value{static_cast<std::int64_t>(in.u64())};
    case 3:
      return Value{pick(kEdgeInts, in.byte())};
    case 4: {
      const std::uint64_t bits = in.u64();
      double real;
      std::memcpy(&real, &bits, sizeof real);
      return Value{real};
    }
    case 5:
      return Value{pick(kEdgeReals, in.byte())};
    case 6: {
      std::string text = in.text(in.byte());
      pool.push_back(text);
      return Value{std::move(text)};
    }
    case 7: {
      const std::string text = in.text(in.byte());
      return Value{Bytes(text.begin(), text.end())};
    }
    case 8:
      return Value{pool.empty() ? std::string() : pool[in.byte() % pool.size()]};
    case 9:
      return Value{std::string(pick(kEdgeTexts, in.byte()))};
    case 10: {
      const std::uint8_t how = in.byte();
      const KeyTexts key = read_key(in);
      std::string text = (how & 1) ? key.private_text : key.public_text;
      if (how & 2) text = upper(text);
      pool.push_back(text);
      return Value{std::move(text)};
    }
    default:
      return std::nullopt;
  }
}

std::string read_text(Reader& in) {
  const auto value = read_value(in);
  return value ? quorvel::as_text(*value) : std::string();
}

// An id argument: integers as drawn, reals saturated (a real cast out of range is undefined), other
// values as the store reads them.
std::int64_t read_id(Reader& in) {
  const auto value = read_value(in);
  if (!value) return 0;
  if (const auto* real = std::get_if<double>(&*value)) {
    if (std::isnan(*real)) return 0;
    if (*real >= 0x1p63) return kInt64Max;
    if (*real <= -0x1p63) return kInt64Min;
    return static_cast<std::int64_t>(*real);
  }
  return quorvel::as_int(*value);
}

// ---- The store ---------------------------------------------------------------------------------------

struct Table {
  const char* name;
  std::vector<const char*> columns;
};

const Table kTables[] = {
    {"node",
     {"id", "ip", "port", "pubkey", "connection_tries", "connection_fails", "last_connection_unixtime"}},
    {"data_owned",
     {"id", "name", "originalfilename", "key", "iv", "pubkey", "data_version", "wanted_plinkets",
      "address_list", "address_list_epoc_time"}},
    {"data_shared", {"id", "name", "originalfilename", "pubkey", "data_version"}},
    {"plinket",
     {"id", "nodeid", "dataid", "data_version", "connection_tries", "connection_fails",
      "last_connection_unixtime"}},
    {"address", {"id", "pubkey", "ip", "port", "dataid", "digest", "encrypted_address"}},
    {"folder", {"folderid", "pubkey"}},
    {"rsa", {"id", "privkey", "pubkey"}},
};
constexpr std::size_t kRsaTable = 6;
constexpr std::size_t kMaxRows = 64;

// Replaces the store's rows with those of the input, in one transaction.
void fill_store(Reader& in) {
  auto connection = quorvel::get_connection();
  quorvel::Connection::Transaction transaction(*connection);
  for (const Table& table : kTables) connection->run(std::string("DELETE FROM ") + table.name);
  connection->run("DELETE FROM sqlite_sequence");
  for (std::size_t rows = 0; rows < kMaxRows && !in.empty(); ++rows) {
    const std::size_t t = in.byte() % 8;
    if (t == 7) break;
    const Table& table = kTables[t];
    std::vector<std::optional<Value>> values;
    if (t == kRsaTable && (in.byte() & 1)) {  // a keypair rather than two unrelated values
      values.push_back(read_value(in));
      const std::uint8_t how = in.byte();
      const KeyTexts key = read_key(in);
      values.emplace_back(Value{(how & 1) ? upper(key.private_text) : key.private_text});
      values.emplace_back(Value{(how & 2) ? read_key(in).public_text : key.public_text});
      pool.push_back(key.public_text);
    } else {
      for (std::size_t i = 0; i < table.columns.size(); ++i) values.push_back(read_value(in));
    }
    std::string columns, marks;
    quorvel::Params params;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      columns += (columns.empty() ? "" : ", ") + std::string(table.columns[i]);
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(*values[i]);
    }
    const std::string sql = columns.empty()
                                ? std::string("INSERT OR IGNORE INTO ") + table.name + " DEFAULT VALUES"
                                : std::string("INSERT OR IGNORE INTO ") + table.name + " (" + columns +
                                      ") VALUES (" + marks + ")";
    try {
      connection->run(sql, params);
    } catch (const quorvel::Fatal&) {
      // An id that is no integer (a text or a real with a fraction) is refused: the row is not there.
    }
  }
  try {
    transaction.commit();
  } catch (const quorvel::Fatal&) {
    // A row that found its table's keys used up (an id of INT64_MAX, then one left to the table) rolls
    // the whole transaction back; the rows after it were stored one by one.
  }
}

// Writes ./config.json: usually a sound ip and port drawn from the input, sometimes odd types, huge
// numbers or no JSON at all, sometimes no file.
void write_config(Reader& in) {
  const std::uint8_t how = in.byte();
  std::string text;
  const auto json_text = [](const std::string& value) {
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  switch (how % 6) {
    case 0:
      text = R"({"ip": "127.0.0.1", "port": 17001})";
      pool.push_back("127.0.0.1");
      pool.push_back("17001");
      break;
    case 1: {
      const std::string ip = read_text(in);
      const std::int64_t port = read_id(in);
      text = "{\"ip\": " + json_text(ip) + ", \"port\": " + std::to_string(port) + "}";
      pool.push_back(ip);
      pool.push_back(std::to_string(port));
      break;
    }
    case 2: {
      const std::int64_t ip = read_id(in);
      const std::string port = read_text(in);
      text = "{\"ip\": " + std::to_string(ip) + ", \"port\": " + json_text(port) + "}";
      pool.push_back(std::to_string(ip));
      pool.push_back(port);
      break;
    }
    case 3:  // numbers as written, huge or not integers at all
      text = "{\"ip\": \"127.0.0.1\", \"port\": " + std::string(pick(kEdgeTexts, in.byte())) + "}";
      break;
    case 4:
      text = in.text(in.byte());
      break;
    default:
      std::filesystem::remove("config.json");
      return;
  }
  std::ofstream("config.json", std::ios::binary | std::ios::trunc) << text;
}

// Runs one operation; a Fatal other than the two allowed ones, or any other exception, is a fault.
template <typename Operation>
void check(const char* what, Operation operation) {
  try {
    operation();
  } catch (const quorvel::Fatal& fatal) {
    if (fatal.status() == quorvel::status::kBadStoredKey || fatal.status() == quorvel::status::kBadConfig ||
        fatal.status() == quorvel::status::kStatementRefused)
      return;
    std::fprintf(stderr, "fuzz_store: %s threw Fatal(%d): %s\n", what, fatal.status(), fatal.what());
    std::abort();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fuzz_store: %s threw: %s\n", what, error.what());
    std::abort();
  }
}

// The working folder of the operations (config.json, ./data/) and the program directory below it. The
// process stays in its own working directory between inputs, so that the fuzzer's relative paths keep
// working; only an artifact written at a crash lands in the working folder unless its prefix is absolute.
std::filesystem::path work_directory;

class InWorkDirectory {
 public:
  InWorkDirectory() : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || chdir(work_directory.c_str()) != 0) std::abort();
  }
  ~InWorkDirectory() {
    if (fchdir(previous_) != 0) std::abort();
    close(previous_);
  }
  InWorkDirectory(const InWorkDirectory&) = delete;
  InWorkDirectory& operator=(const InWorkDirectory&) = delete;

 private:
  int previous_;
};

std::vector<quorvel::Row> stored(const char* sql) {
  std::vector<quorvel::Row> rows;
  check("reading the store back", [&] { rows = quorvel::query_all(sql); });
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The listings and the operations' lines are not wanted here; FUZZ_STORE_VERBOSE=1 shows them.
  if (!std::getenv("FUZZ_STORE_VERBOSE")) std::cout.setstate(std::ios::badbit);
  namespace fs = std::filesystem;
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // A crashing input ends the process without the exit handler below; the folders of such processes
  // (named by their pid) are removed here once those processes are gone.
  const std::string prefix = "quorvel-fuzz-store-";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string pid = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
    if (!pid.empty() && !fs::exists("/proc/" + pid)) fs::remove_all(entry.path(), error);
  }
  std::string pattern = (base / (prefix + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) std::abort();
  work_directory = pattern;
  const fs::path& work = work_directory;
  fs::create_directories(work / "program");
  fs::create_directories(work / "data" / "local" / "sub");
  fs::create_directories(work / "data" / "3");
  fs::create_directories(work / "data" / "local2");
  std::ofstream(work / "data" / "local" / "a.aes") << "twelve bytes";
  std::ofstream(work / "data" / "local" / ".aes") << "x";
  std::ofstream(work / "data" / "local" / "sub" / "part.aes") << "part";
  std::ofstream(work / "data" / "3" / "shared") << "shared";
  std::ofstream(work / "data" / "local2" / "other") << "other";
  fs::create_symlink("a.aes", work / "data" / "local" / "link.aes");
  quorvel::set_program_directory(work / "program");
  quorvel::create_software_database();

  for (const int bits : {512, 1024}) {
    const auto keypair = quorvel::generate_rsa_keypair(bits);
    fixed_keys.push_back({keypair.private_key.key_text().value(), keypair.public_key.key_text()});
  }
  for (const auto [p_bits, q_bits] : {std::pair{64, 64}, {192, 192}, {2, 511}, {2, 255}}) {
    if (auto key = key_of_primes(p_bits, q_bits)) fixed_keys.push_back(*key);
  }
  std::atexit([] {
    std::error_code error;
    std::filesystem::remove_all(work_directory, error);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InWorkDirectory in_work_directory;
  Reader in(data, size);
  pool.clear();
  for (const KeyTexts& key : fixed_keys) pool.push_back(key.public_text);
  write_config(in);
  fill_store(in);

  // Arguments drawn from the input, and values the store holds.
  const std::string name = read_text(in);
  std::vector<std::int64_t> node_ids = {read_id(in)}, data_ids = {read_id(in)};
  std::vector<std::string> names = {name}, keys = {read_text(in)};
  for (const auto& row : stored("SELECT id, pubkey FROM node LIMIT 3")) {
    node_ids.push_back(quorvel::as_int(row[0]));
    keys.push_back(quorvel::as_text(row[1]));
  }
  for (const auto& row : stored("SELECT id, name, pubkey FROM data_owned LIMIT 3")) {
    data_ids.push_back(quorvel::as_int(row[0]));
    names.push_back(quorvel::as_text(row[1]));
    keys.push_back(quorvel::as_text(row[2]));
  }
  for (const auto& row : stored("SELECT pubkey FROM rsa LIMIT 1")) keys.push_back(quorvel::as_text(row[0]));

  // The listings.
  check("flush_owned_data", [] { quorvel::flush_owned_data(); });
  check("flush_shared_data", [] { quorvel::flush_shared_data(); });
  for (const std::string& n : names) check("flush_plinkets", [&] { quorvel::flush_plinkets(n); });

  // The draws.
  check("get_random_node_id(true)", [&] {
    if (const auto id = quorvel::get_random_node_id(true)) node_ids.push_back(*id);
  });
  check("get_random_node_id(false)", [&] {
    if (const auto id = quorvel::get_random_node_id(false)) node_ids.push_back(*id);
  });
  check("get_random_local_data_id", [&] {
    if (const auto id = quorvel::get_random_local_data_id()) data_ids.push_back(*id);
  });
  check("get_random_plinket_id", [] { quorvel::get_random_plinket_id(); });
  check("get_dataid_needing_plinket", [&] { data_ids.push_back(quorvel::get_dataid_needing_plinket()); });
  check("get_stale_data_plinkets", [] { quorvel::get_stale_data_plinkets(); });

  // The lookups.
  for (const std::int64_t id : node_ids) check("get_node_data", [&] { quorvel::get_node_data(id); });
  for (const std::int64_t id : data_ids) {
    check("get_link_data_by_dataid", [&] { quorvel::get_link_data_by_dataid(id); });
    check("get_wanted_plinkets", [&] { quorvel::get_wanted_plinkets(id); });
    check("get_owned_file_size", [&] { quorvel::get_owned_file_size(id); });
    check("read_owned_item", [&] { quorvel::read_owned_item(id); });
  }
  for (const std::string& key : keys) check("get_folder", [&] { quorvel::get_folder(key); });

  // A placement: the ids drawn from the input, else one of those the store holds.
  const std::uint8_t choice = in.byte();
  const std::int64_t nodeid = node_ids[choice % node_ids.size()];
  const std::int64_t dataid = data_ids[(choice >> 4) % data_ids.size()];
  check("insert_plinket", [&] { quorvel::insert_plinket(nodeid, dataid); });

  check("get_rsa_keypair(true)", [] { quorvel::get_rsa_keypair(true); });
  return 0;
}
