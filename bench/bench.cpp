// Benchmarks of the costly operations, each beside its floor: the same work done with bare OpenSSL or
// SQLite calls in the same program. At the end a table gives each operation's time, its floor's time and
// the ratio. Benchmarks are named "<operation>/ours" and "<operation>/floor".
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/output.hpp"
#include "crypto/encryption.hpp"
#include "crypto/keygen.hpp"
#include "crypto/rsa_helper.hpp"
#include "setup/setup.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// ---- Places ------------------------------------------------------------------------------------------

const fs::path& bench_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

// The library's output (listings, placement lines) goes to a file while benchmarks run.
std::ofstream& output_sink() {
  static std::ofstream sink(bench_root() / "output.txt");
  return sink;
}

// Makes `dir` the program and working directory of what follows.
void enter(const fs::path& dir) {
  fs::create_directories(dir);
  set_program_directory(dir);
  fs::current_path(dir);
}

fs::path new_store(const std::string& name) {
  const fs::path dir = bench_root() / name;
  enter(dir);
  create_software_database();
  return dir;
}

// ---- Bare SQLite, for floors and for filling stores fast ---------------------------------------------

class BareDb {
 public:
  explicit BareDb(const fs::path& dir) {
    if (sqlite3_open_v2((dir / "quorvel.db").c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_busy_timeout(db_, 5000);
  }
  ~BareDb() { sqlite3_close(db_); }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // Runs a statement with integer or text parameters; returns the number of rows and sums the first column.
  template <typename... Args>
  std::int64_t rows(const char* sql, const Args&... args) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    int index = 1;
    (bind(statement, index++, args), ...);
    std::int64_t count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++count;
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return count;
  }
  // The first row's columns as text.
  std::vector<std::string> row(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    std::vector<std::string> out;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  static void bind(sqlite3_stmt* s, int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  static void bind(sqlite3_stmt* s, int i, int v) { sqlite3_bind_int64(s, i, v); }
  static void bind(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  sqlite3* db_ = nullptr;
};

// ---- Fixtures, built once ------------------------------------------------------------------------------

const PrivateKey& identity_key() {
  static const PrivateKey key(ossl::share(keygen::generate(4096)));
  return key;
}

// 100,000 nodes.
const fs::path& nodes_store() {
  static const fs::path dir = [] {
    const fs::path d = new_store("nodes");
    BareDb db(d);
    db.exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
        "INSERT INTO node (ip, port, pubkey) SELECT '10.0.0.1', x, printf('%0588d', x) FROM c");
    return d;
  }();
  return dir;
}

// `count` plinkets; data id 1 has 100 of them in both sizes, the rest are spread over other items.
fs::path plinkets_store(int count) {
  static std::map<int, fs::path> made;
  if (const auto it = made.find(count); it != made.end()) return it->second;
  const fs::path d = made[count] = new_store("plinkets" + std::to_string(count));
  BareDb db(d);
  db.exec(("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
           std::to_string(count) +
           ") INSERT INTO plinket (nodeid, dataid) SELECT x, CASE WHEN x <= 100 THEN 1 ELSE 2 + x % 9973 END "
           "FROM c")
              .c_str());
  return d;
}

// 10,000 owned items at version 2, each with 10 plinkets (100,000), one in ten of them at version 1.
const fs::path& listing_store() {
  static const fs::path dir = [] {
    const fs::path d = new_store("listing");
    BareDb db(d);
    db.exec("BEGIN");
    db.exec(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
        "INSERT INTO data_owned (name, originalfilename, key, iv, data_version) "
        "SELECT 'item' || x, 'file' || x || '.txt', 'aa', 'bb', 2 FROM c");
    db.exec(
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 99999) "
        "INSERT INTO plinket (nodeid, dataid, data_version, connection_tries, connection_fails) "
        "SELECT x % 1000, 1 + x / 10, CASE WHEN x % 10 = 0 THEN 1 ELSE 2 END, x % 7, x % 3 FROM c");
    db.exec("COMMIT");
    return d;
  }();
  return dir;
}

// The identity keypair, one peer node and one owned item with a 32-byte key.
const fs::path& placement_store() {
  static const fs::path dir = [] {
    const fs::path d = new_store("placement");
    set_rsa(identity_key(), identity_key().public_key());
    insert("INSERT INTO node (ip, port, pubkey) VALUES ('127.0.0.1', '17001', ?)",
           {identity_key().public_key().key_text()});
    const CipherHelper cipher;
    insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES ('item', 'item.txt', ?, ?, "
        "'me')",
        {to_hex(cipher.aes_key()), to_hex(cipher.raw_iv())});
    return d;
  }();
  return dir;
}

// 10,000 files of 1 KiB under ./data/ in 100 publisher folders, and the own folder.
const fs::path& files_tree() {
  static const fs::path dir = [] {
    const fs::path d = new_store("files");
    const std::string content(1024, 'x');
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path sub = d / "data" / (folder == 0 ? std::string("local") : std::to_string(folder));
      fs::create_directories(sub);
      for (int file = 0; file < 100; ++file) std::ofstream(sub / std::to_string(file)) << content;
    }
    return d;
  }();
  return dir;
}

// ---- Digest and placement ----------------------------------------------------------------------------

const std::string kIp = "127.0.0.1", kPort = "17001";

void digest_ours(benchmark::State& state) {
  const PrivateKey& key = identity_key();
  const std::string peer = key.public_key().key_text();
  for (auto _ : state) benchmark::DoNotOptimize(create_address_digest(key, kIp, kPort, peer));
}

// The raw RSA private operation on a modulus-sized block: EVP_PKEY_sign with padding "none".
void raw_rsa(EVP_PKEY* key, const unsigned char* block, std::size_t k, unsigned char* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  std::size_t length = k;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  EVP_PKEY_sign(ctx, out, &length, block, k);
  EVP_PKEY_CTX_free(ctx);
}

void digest_floor(benchmark::State& state) {
  EVP_PKEY* key = identity_key().handle();
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  std::vector<unsigned char> block(k, 0), out(k);
  std::memset(block.data() + k - 64, 'a', 64);
  for (auto _ : state) {
    raw_rsa(key, block.data(), k, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void placement_ours(benchmark::State& state) {
  enter(placement_store());
  for (auto _ : state) insert_plinket(1, 1);
}

// Hex with OpenSSL's own helpers, so that the floor uses none of ours.
std::string openssl_hex(const unsigned char* data, std::size_t size) {
  std::string out(2 * size + 1, '\0');
  std::size_t length = 0;
  OPENSSL_buf2hexstr_ex(out.data(), out.size(), &length, data, size, '\0');
  out.resize(length > 0 ? length - 1 : 0);
  return out;
}

std::vector<unsigned char> openssl_unhex(const std::string& text) {
  long length = 0;
  unsigned char* data = OPENSSL_hexstr2buf(text.c_str(), &length);
  std::vector<unsigned char> out(data, data + length);
  OPENSSL_free(data);
  return out;
}

void placement_floor(benchmark::State& state) {
  const fs::path dir = placement_store();
  for (auto _ : state) {
    {
      BareDb db(dir);
      db.exec("BEGIN IMMEDIATE");
      db.rows("INSERT INTO plinket (nodeid, dataid) VALUES (1, 1)");
      db.exec("COMMIT");
    }
    const auto node = BareDb(dir).row("SELECT ip, port, pubkey FROM node WHERE id = 1");
    const std::string &ip = node[0], &port = node[1], &peer = node[2];
    std::string private_text = BareDb(dir).row("SELECT privkey, pubkey FROM rsa LIMIT 2")[0];
    long der_length = 0;
    unsigned char* der = OPENSSL_hexstr2buf(private_text.c_str(), &der_length);
    const unsigned char* p = der;
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, der_length);
    OPENSSL_clear_free(der, static_cast<std::size_t>(der_length));
    const std::string address = ip + "_" + port + "_" + peer + "_end";
    unsigned char hash[32];
    EVP_Digest(address.data(), address.size(), hash, nullptr, EVP_sha256(), nullptr);
    const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    std::vector<unsigned char> block(k, 0), signature(k);
    const std::string hash_hex = openssl_hex(hash, 32);
    std::memcpy(block.data() + k - 64, hash_hex.data(), 64);
    raw_rsa(key, block.data(), k, signature.data());
    EVP_PKEY_free(key);
    const std::string name = BareDb(dir).row("SELECT name, originalfilename FROM data_owned WHERE id = 1")[0];
    const auto item =
        BareDb(dir).row("SELECT name, originalfilename, key, iv FROM data_owned WHERE name = 'item'");
    const std::string &key_hex = item[2], &iv_hex = item[3];
    const std::string document =
        "{\"ip\": \"" + ip + "\", \"port\": \"" + port + "\", \"rsa_pub\": \"" + peer + "\"}";
    const std::vector<unsigned char> aes_key = openssl_unhex(key_hex), iv = openssl_unhex(iv_hex);
    std::vector<unsigned char> encrypted(document.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_ctr(), aes_key.data(), iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, encrypted.data(), &length, reinterpret_cast<const unsigned char*>(document.data()),
                      static_cast<int>(document.size()));
    EVP_CIPHER_CTX_free(ctx);
    {
      BareDb db(dir);
      db.exec("BEGIN IMMEDIATE");
      db.rows(
          "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address) VALUES (?, ?, ?, 1, ?, "
          "?)",
          peer, ip, port, openssl_hex(signature.data(), signature.size()),
          openssl_hex(encrypted.data(), encrypted.size()));
      db.exec("COMMIT");
    }
  }
}

// ---- Cipher --------------------------------------------------------------------------------------------

void cipher_ours(benchmark::State& state, std::size_t size) {
  const CipherHelper cipher;
  const Bytes message(size, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void cipher_floor(benchmark::State& state, std::size_t size) {
  const Bytes key(32, 1), iv(16, 2);
  const std::vector<unsigned char> message(size, 0x5a);
  for (auto _ : state) {
    std::vector<unsigned char> out(message.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_ctr(), key.data(), iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &length, message.data(), static_cast<int>(message.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// ---- Lookups at scale ----------------------------------------------------------------------------------

void nodeid_ours(benchmark::State& state) {
  enter(nodes_store());
  const std::string key = std::string(583, '0') + "54321";
  for (auto _ : state) benchmark::DoNotOptimize(get_nodeid(key));
}

void nodeid_floor(benchmark::State& state) {
  const std::string key = std::string(583, '0') + "54321";
  for (auto _ : state) {
    BareDb db(nodes_store());
    benchmark::DoNotOptimize(db.rows("SELECT id FROM node WHERE pubkey = ? LIMIT 1", key));
  }
}

void plinket_count(benchmark::State& state, int plinkets) {
  enter(plinkets_store(plinkets));
  for (auto _ : state) benchmark::DoNotOptimize(get_number_of_plinkets(1));
}
void plinket_count_large(benchmark::State& state) { plinket_count(state, 1000000); }
void plinket_count_small(benchmark::State& state) { plinket_count(state, 1000); }

// ---- Listings and searches at scale -------------------------------------------------------------------

void owned_listing_ours(benchmark::State& state) {
  enter(listing_store());
  for (auto _ : state) flush_owned_data();
}

void owned_listing_floor(benchmark::State& state) {
  for (auto _ : state) {
    BareDb db(listing_store());
    benchmark::DoNotOptimize(
        db.rows("SELECT d.name, d.originalfilename, COUNT(p.id), d.wanted_plinkets FROM data_owned d "
                "LEFT JOIN plinket p ON p.dataid = d.id GROUP BY d.id"));
  }
}

void plinket_listing_ours(benchmark::State& state) {
  enter(listing_store());
  for (auto _ : state) flush_plinkets("item5000");
}

void plinket_listing_floor(benchmark::State& state) {
  for (auto _ : state) {
    BareDb db(listing_store());
    db.rows("SELECT id FROM data_owned WHERE name = ? LIMIT 1", std::string("item5000"));
    db.rows(
        "SELECT id, nodeid, data_version, connection_tries, connection_fails, last_connection_unixtime "
        "FROM plinket WHERE dataid = ?",
        5000);
  }
}

void stale_ours(benchmark::State& state) {
  enter(listing_store());
  for (auto _ : state) benchmark::DoNotOptimize(get_stale_data_plinkets());
}

void stale_floor(benchmark::State& state) {
  for (auto _ : state) {
    BareDb db(listing_store());
    db.rows("SELECT id, data_version FROM data_owned ORDER BY RANDOM() LIMIT 10");
    for (int i = 0; i < 10; ++i) {
      db.rows("SELECT id, nodeid, dataid, data_version FROM plinket WHERE dataid = ? AND data_version < ?",
              1 + i * 997, 2);
    }
  }
}

// Every item has its 10 plinkets, so the search always makes its 9 draws.
void needing_ours(benchmark::State& state) {
  enter(listing_store());
  for (auto _ : state) benchmark::DoNotOptimize(get_dataid_needing_plinket());
}

// The draw, the wanted count and the plinket count as three statements per attempt.
void needing_floor(benchmark::State& state) {
  for (auto _ : state) {
    BareDb db(listing_store());
    for (int i = 0; i < 9; ++i) {
      db.rows("SELECT id FROM data_owned ORDER BY RANDOM() LIMIT 1");
      db.rows("SELECT wanted_plinkets FROM data_owned WHERE id = ?", 1 + i * 997);
      db.rows("SELECT COUNT(*) FROM plinket WHERE dataid = ?", 1 + i * 997);
    }
  }
}

// ---- Files and setup ----------------------------------------------------------------------------------

void shared_size_ours(benchmark::State& state) {
  enter(files_tree());
  for (auto _ : state) benchmark::DoNotOptimize(get_shared_files_size());
}

void shared_size_floor(benchmark::State& state) {
  enter(files_tree());
  for (auto _ : state) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator("./data/")) {
      if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    }
    benchmark::DoNotOptimize(total);
  }
}

void setup_ours(benchmark::State& state) {
  static int round = 0;  // a new node directory for every run, across repetitions
  for (auto _ : state) {
    enter(bench_root() / ("setup" + std::to_string(round++)));
    setup();
  }
}

// What the setup sequence does besides generating the key: the store, the keypair's row, both key files
// (keeping the old ones) and config.json. The setup's ratio to key generation is 1 + this / key generation.
void setup_steps_ours(benchmark::State& state) {
  const PrivateKey& key = identity_key();
  static int round = 0;  // a new node directory for every run, across repetitions
  for (auto _ : state) {
    enter(bench_root() / ("steps" + std::to_string(round++)));
    create_software_database();
    set_rsa(key, key.public_key());
    for (const auto& [name, text, mode] : {std::tuple{"secret_key", key.key_text().value(), 0600},
                                           std::tuple{"public_key", key.public_key().key_text(), 0644}}) {
      std::error_code error;
      keep_previous(name, mode == 0600, error);
      replace_file(name, text, static_cast<mode_t>(mode));
    }
    create_file_exclusively("./config.json", kDefaultConfig, 0644);
  }
}

void setup_floor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keygen::generate(4096));
}

// ---- The table ----------------------------------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median of the repetitions stands for the benchmark.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const double ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
                                                     : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                                : 1.0);
      const std::string name = run.benchmark_name();
      for (const char* kind : {"ours", "floor"}) {
        const auto at = name.find(std::string("/") + kind);
        if (at == std::string::npos) continue;
        const std::string op = name.substr(0, at);
        times_[op][kind] = ns;
        if (std::find(order_.begin(), order_.end(), op) == order_.end()) order_.push_back(op);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n| Operation | Ours | Floor | Ratio |\n|---|---|---|---|\n");
    for (const std::string& op : order_) {
      const auto& t = times_[op];
      if (!t.count("ours")) continue;
      if (!t.count("floor")) {
        std::printf("| %s | %s | - | - |\n", op.c_str(), human(t.at("ours")).c_str());
        continue;
      }
      std::printf("| %s | %s | %s | %.2fx |\n", op.c_str(), human(t.at("ours")).c_str(),
                  human(t.at("floor")).c_str(), t.at("ours") / t.at("floor"));
    }
    std::fflush(stdout);
  }

 private:
  static std::string human(double ns) {
    char buffer[32];
    if (ns >= 1e9)
      std::snprintf(buffer, sizeof buffer, "%.2f s", ns / 1e9);
    else if (ns >= 1e6)
      std::snprintf(buffer, sizeof buffer, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3)
      std::snprintf(buffer, sizeof buffer, "%.1f us", ns / 1e3);
    else
      std::snprintf(buffer, sizeof buffer, "%.0f ns", ns);
    return buffer;
  }
  std::map<std::string, std::map<std::string, double>> times_;
  std::vector<std::string> order_;
};

void register_all() {
  using benchmark::RegisterBenchmark;
  // Key generation is random: the setup pair needs many runs for a steady figure, a smoke run needs one.
  const int setup_runs = std::getenv("QUORVEL_BENCH_SMOKE") ? 1 : 20;
  RegisterBenchmark("create_address_digest (4096-bit)/ours", digest_ours)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("create_address_digest (4096-bit)/floor", digest_floor)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("insert_plinket, end to end/ours", placement_ours)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("insert_plinket, end to end/floor", placement_floor)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("CipherHelper encrypt 700 B/ours", cipher_ours, 700);
  RegisterBenchmark("CipherHelper encrypt 700 B/floor", cipher_floor, 700);
  RegisterBenchmark("CipherHelper encrypt 1 MiB/ours", cipher_ours, 1 << 20)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("CipherHelper encrypt 1 MiB/floor", cipher_floor, 1 << 20)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_nodeid, 100,000 nodes/ours", nodeid_ours)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_nodeid, 100,000 nodes/floor", nodeid_floor)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_number_of_plinkets, 1,000,000 vs 1,000 plinkets/ours", plinket_count_large)
      ->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_number_of_plinkets, 1,000,000 vs 1,000 plinkets/floor", plinket_count_small)
      ->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("flush_owned_data, 10,000 items, 100,000 plinkets/ours", owned_listing_ours)
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("flush_owned_data, 10,000 items, 100,000 plinkets/floor", owned_listing_floor)
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("flush_plinkets, same store/ours", plinket_listing_ours)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("flush_plinkets, same store/floor", plinket_listing_floor)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_stale_data_plinkets, same store/ours", stale_ours)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_stale_data_plinkets, same store/floor", stale_floor)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_dataid_needing_plinket, same store/ours", needing_ours)
      ->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_dataid_needing_plinket, same store/floor", needing_floor)
      ->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_shared_files_size, 10,000 files/ours", shared_size_ours)
      ->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("get_shared_files_size, 10,000 files/floor", shared_size_floor)
      ->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("setup sequence, new node/ours", setup_ours)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(setup_runs)
      ->Repetitions(1);
  RegisterBenchmark("setup steps besides key generation/ours", setup_steps_ours)
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("setup sequence, new node/floor", setup_floor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(setup_runs)
      ->Repetitions(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::ostream console(std::cout.rdbuf(output_sink().rdbuf()));
  // The library's lines go to the same file, buffered as the floors' are: the operations are timed, not
  // the flush of every line that a console run gets.
  set_line_sink([](std::string_view line) { output_sink() << line << '\n'; });
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  reporter.SetOutputStream(&console);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code error;
  fs::current_path("/", error);
  fs::remove_all(bench_root(), error);
  return 0;
}
