// Benchmarks of the costly operations, each beside a reference measured in the same rounds: its floor (the
// same work with bare OpenSSL or SQLite calls), or for the draws a keyed lookup through the library on the
// same store, or for a scaling check the same call on a small store. Each round times a batch of ours and
// a batch of the reference back to back, in alternating order, so that drift in the machine's speed hits
// both alike; the table gives the medians, the median of the rounds' ratios with its spread (first to
// third quartile), and the limit: the irreducible part of the work (the statement on a warm connection,
// one fdatasync, one RSA private operation), measured in the same rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "common/hex.hpp"
#include "common/internal/files.hpp"
#include "common/output.hpp"
#include "crypto/encryption.hpp"
#include "crypto/internal/key_handle.hpp"
#include "crypto/internal/keygen.hpp"
#include "crypto/rsa_helper.hpp"
#include "keys.hpp"
#include "setup/address.hpp"
#include "setup/internal/program.hpp"
#include "setup/setup.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
#include "store/session.hpp"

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

// A naive connection: open (read-write unless told), busy timeout, synchronous = FULL; closed when
// destroyed.
class BareDb {
 public:
  explicit BareDb(const fs::path& dir, bool read_only = false) {
    if (sqlite3_open_v2((dir / "quorvel.db").c_str(), &db_,
                        read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA synchronous = FULL");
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
  sqlite3* handle() const { return db_; }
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

 static void bind(sqlite3_stmt* s, int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  static void bind(sqlite3_stmt* s, int i, int v) { sqlite3_bind_int64(s, i, v); }
  static void bind(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A held connection with the library's settings (busy timeout, synchronous = FULL, the write-ahead log
// kept between connections and its size bounded), each statement prepared once and reset after its run.
class HeldDb {
 public:
  explicit HeldDb(const fs::path& dir) : db_(dir) {
    int persist = 1;
    sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    db_.exec("PRAGMA journal_size_limit = 8388608");
  }
  ~HeldDb() {
    for (auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
  }
  HeldDb(const HeldDb&) = delete;
  HeldDb& operator=(const HeldDb&) = delete;
  // Runs the statement with integer or text parameters; returns the number of rows.
  template <typename... Args>
  std::int64_t rows(const char* sql, const Args&... args) {
    sqlite3_stmt*& statement = prepared_[sql];
    if (statement == nullptr && sqlite3_prepare_v3(db_.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                                                   &statement, nullptr) != SQLITE_OK)
      std::abort();
    int index = 1;
    (BareDb::bind(statement, index++, args), ...);
    std::int64_t count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++count;
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return count;
  }

 private:
  BareDb db_;
  std::map<const char*, sqlite3_stmt*> prepared_;
};

// The held floors' connections, kept for the rounds of a comparison under a Session (which holds the
// store open as well) and closed after it.
std::map<fs::path, std::unique_ptr<HeldDb>>& held_connections() {
  static std::map<fs::path, std::unique_ptr<HeldDb>> open;
  return open;
}

HeldDb& held(const fs::path& dir) {
  auto& db = held_connections()[dir];
  if (!db) db = std::make_unique<HeldDb>(dir);
  return *db;
}

// ---- Fixtures, built once ------------------------------------------------------------------------------

bool smoke() { return std::getenv("QUORVEL_BENCH_SMOKE") != nullptr; }

using bench::identity_key;
using bench::real_key_text;

// Stored keys are the real key text with eight hex digits just inside the modulus replaced by the row
// number, so that each is distinct where real keys differ.
std::string stored_key_sql(const char* number) {
  return std::string("substr(?1, 1, 80) || printf('%08x', ") + number + ") || substr(?1, 89)";
}
std::string stored_key(std::int64_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(number));
  return real_key_text().substr(0, 80) + digits + real_key_text().substr(88);
}

// 100,000 nodes with real key texts (their ports in 1-65535, as a peer's port must be).
const fs::path& nodes_store() {
  static const fs::path dir = [] {
    const fs::path d = new_store("nodes");
    BareDb db(d);
    db.rows(("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
             "INSERT INTO node (ip, port, pubkey) SELECT '10.0.0.1', 1 + x % 65535, " +
             stored_key_sql("x") + " FROM c")
                .c_str(),
            real_key_text());
    return d;
  }();
  return dir;
}

// `count` nodes, owned items and plinkets: every tenth item keyed, items 1 to count/10 with 10 plinkets
// each, and the nodes' key texts real (their ports in 1-65535, so that every node can be drawn). Nodes are
// not the node itself (config.json says 10.0.0.9). With `far`, each table also has one row at an id near
// 2^62 (the item keyed, the node validated).
fs::path scale_store(int count, bool far = false) {
  static std::map<std::pair<int, bool>, fs::path> made;
  if (const auto it = made.find({count, far}); it != made.end()) return it->second;
  const fs::path d = made[{count, far}] = new_store("scale" + std::to_string(count) + (far ? "far" : ""));
  std::ofstream(d / "config.json") << "{\"ip\": \"10.0.0.9\", \"port\": 17001}";
  BareDb db(d);
  const std::string n = std::to_string(count);
  db.exec("BEGIN");
  db.rows(("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + n +
           ") INSERT INTO node (ip, port, pubkey, last_connection_unixtime) "
           "SELECT '10.0.0.1', 1 + x % 65535, " +
           stored_key_sql("x") + ", '2026-01-01 00:00:00' FROM c")
              .c_str(),
          real_key_text());
  db.exec(("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + n +
           ") INSERT INTO data_owned (name, originalfilename, key, iv, pubkey, data_version) "
           "SELECT 'item' || x, 'file' || x || '.txt', CASE WHEN x % 10 = 0 THEN printf('%064x', x) ELSE '' "
           "END, printf('%032x', x), NULL, 2 FROM c")
              .c_str());
  db.exec(("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < " + n +
           " - 1) INSERT INTO plinket (nodeid, dataid, data_version) SELECT 1 + x, 1 + x / 10, "
           "CASE WHEN x % 10 = 0 THEN 1 ELSE 2 END FROM c")
              .c_str());
  if (far) {
    const std::string id = std::to_string((std::int64_t{1} << 62) + 12345);
    db.rows(("INSERT INTO node (id, ip, port, pubkey, last_connection_unixtime) VALUES (" + id +
             ", '10.0.0.1', 1, ?, '2026-01-01 00:00:00')")
                .c_str(),
            stored_key(0));
    db.exec(("INSERT INTO data_owned (id, name, key, iv, data_version) VALUES (" + id +
             ", 'far', printf('%064x', 1), "
             "printf('%032x', 1), 2)")
                .c_str());
    db.exec(("INSERT INTO plinket (id, nodeid, dataid, data_version) VALUES (" + id + ", 1, 1, 2)").c_str());
  }
  db.exec("COMMIT");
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
    insert("INSERT INTO node (ip, port, pubkey) VALUES ('127.0.0.1', '17001', ?)", {stored_key(1)});
    const CipherHelper cipher;
    insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES ('item', 'item.txt', ?, ?, "
        "?)",
        {to_hex(cipher.aes_key()), to_hex(cipher.raw_iv()), real_key_text()});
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

// 1,000 own files in ./data/local among 100,000 others in 100 publisher folders (100 in ./data/local
// and 10 folders of 100 for a smoke run).
const fs::path& own_files_tree() {
  static const fs::path dir = [] {
    const fs::path d = new_store("ownfiles");
    const int folders = smoke() ? 10 : 100, files = smoke() ? 100 : 1000;
    const std::string content(100, 'x');
    for (int folder = 0; folder <= folders; ++folder) {
      const fs::path sub = d / "data" / (folder == 0 ? std::string("local") : std::to_string(folder));
      fs::create_directories(sub);
      for (int file = 0; file < files; ++file) std::ofstream(sub / std::to_string(file)) << content;
    }
    return d;
  }();
  return dir;
}

// 100,000 kept items of other publishers with real key texts (1,000 for a smoke run).
const fs::path& shared_store() {
  static const fs::path dir = [] {
    const fs::path d = new_store("shared");
    BareDb db(d);
    db.rows(("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
             std::string(smoke() ? "1000" : "100000") +
             ") INSERT INTO data_shared (name, originalfilename, pubkey) SELECT 'item' || x, 'file' || x, " +
             stored_key_sql("x % 1000") + " FROM c")
                .c_str(),
            real_key_text());
    return d;
  }();
  return dir;
}

// Another process that holds the store open (a read-only connection that has read once) while it lives.
class Holder {
 public:
  explicit Holder(const fs::path& dir) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      sqlite3_open_v2((dir / "quorvel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_exec(db, "SELECT COUNT(*) FROM rsa", nullptr, nullptr, nullptr);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      while (::read(release[0], &byte, 1) > 0) {
      }
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~Holder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// ---- Limits --------------------------------------------------------------------------------------------

// The raw RSA private operation on a modulus-sized block: EVP_PKEY_sign with padding "none".
void raw_rsa(EVP_PKEY* key, const unsigned char* block, std::size_t k, unsigned char* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  std::size_t length = k;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  EVP_PKEY_sign(ctx, out, &length, block, k);
  EVP_PKEY_CTX_free(ctx);
}

// One RSA private operation with the identity key.
void one_rsa_operation() {
  static std::vector<unsigned char> block(512, 0), out(512);
  block[511] = 7;
  raw_rsa(internal::KeyHandle::of(identity_key()), block.data(), block.size(), out.data());
}

// One page written and fdatasync'd, in the bench's directory (the same file system as the stores).
void one_fdatasync() {
  static const int fd = ::open((bench_root() / "sync").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  static char page[4096] = {1};
  if (::pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page) || ::fdatasync(fd) != 0)
    std::abort();
}

// Connections kept open for the limit's batch only: held longer, they would hold the store open for the
// rounds of ours and the floor too.
std::map<fs::path, std::unique_ptr<BareDb>>& warm_connections() {
  static std::map<fs::path, std::unique_ptr<BareDb>> open;
  return open;
}

// The statement on a warm connection (kept open across the batch), prepared and stepped to its end.
template <typename... Args>
void warm_statement(const fs::path& dir, const char* sql, const Args&... args) {
  auto& db = warm_connections()[dir];
  if (!db) db = std::make_unique<BareDb>(dir);
  benchmark::DoNotOptimize(db->rows(sql, args...));
}

// ---- Standard output to a pipe ---------------------------------------------------------------------------

// C's standard output as main found it, before std::cout was pointed at the output file.
std::streambuf*& stdout_buffer() {
  static std::streambuf* buffer = nullptr;
  return buffer;
}

// The floors' standard output while a ToPipe lives: fully buffered, as a program's stdout to a pipe is.
FILE*& pipe_stdout() {
  static FILE* out = nullptr;
  return out;
}

// While it lives, file descriptor 1 is a pipe that a thread reads and throws away (as `| cat >/dev/null`
// would), std::cout writes to it through C's stdout, and the library's lines go to the default sink, as in
// a console run of a listing piped into another program.
class ToPipe {
 public:
  ToPipe() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2];
    if (saved_ < 0 || ::pipe(fds) != 0) std::abort();
    drain_ = std::thread([fd = fds[0]] {
      static char buffer[1 << 16];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    pipe_stdout() = ::fdopen(::dup(STDOUT_FILENO), "w");
    file_buffer_ = std::cout.rdbuf(stdout_buffer());
    sink_ = set_line_sink(nullptr);
  }
  ~ToPipe() {
    set_line_sink(std::move(sink_));
    std::cout.flush();
    std::fflush(stdout);
    std::cout.rdbuf(file_buffer_);
    std::fclose(pipe_stdout());
    pipe_stdout() = nullptr;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    drain_.join();
  }
  ToPipe(const ToPipe&) = delete;
  ToPipe& operator=(const ToPipe&) = delete;

 private:
  int saved_ = -1;
  std::thread drain_;
  std::streambuf* file_buffer_ = nullptr;
  LineSink sink_;
};

// The growth of the resident set, in MB, while `work` runs once in a child process (its standard output
// /dev/null): the peak, read from VmHWM after clearing it.
double peak_growth_mb(const std::function<void()>& work) {
  int result[2];
  if (::pipe(result) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::cout.rdbuf(stdout_buffer());
    const auto status_kb = [](const char* field) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field)));
      return 0.0;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_kb("VmRSS:");
    work();
    std::cout.flush();
    const double growth = (status_kb("VmHWM:") - before) / 1024;
    if (::write(result[1], &growth, sizeof growth) != sizeof growth) ::_exit(1);
    ::_exit(0);
  }
  ::close(result[1]);
  double growth = -1;
  if (::read(result[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

// ---- The paired runner ---------------------------------------------------------------------------------

using Work = std::function<void()>;

struct Comparison {
  std::string name;       // the operation, as the table shows it
  std::string reference;  // what the ratio is against, its kind: "bare SQLite, held connection", ...
  Work ours, other, limit;
  std::function<void()> prepare;  // run once before the rounds (enter the store, ...)
  // What the limit is. Without a limit to time, the reference is the limit (limit_is_reference: the
  // work itself, bare), or this says why there is none below the row.
  std::string limit_kind;
  bool limit_is_reference = false;
  bool session = false;  // ours runs under a Session held for the rounds
};

// The references' kinds.
constexpr const char* kNaiveFloor = "bare SQLite, naive connection per call, read-write";
constexpr const char* kNaiveReadOnlyFloor = "bare SQLite, naive connection per call, read-only";
constexpr const char* kNaiveStepsFloor = "bare SQLite and OpenSSL, naive connection per step, read-write";
constexpr const char* kHeldFloor = "bare SQLite, held connection, statement prepared once";
constexpr const char* kOpenSslFloor = "bare OpenSSL";
constexpr const char* kOneRsaOperation = "one RSA-4096 private operation, bare OpenSSL";
constexpr const char* kWalkFloor = "bare walk, std::filesystem";
constexpr const char* kOwnWalkFloor = "bare walk of data/local alone, std::filesystem";
constexpr const char* kBufferedFloor =
    "bare SQLite, naive connection, the same lines printf'd to a fully buffered stdout";
constexpr const char* kLastIdFloor = "bare SQLite, naive connection per call, the last id read (max(id))";
// The limits' kinds.
constexpr const char* kWarmStatement = "the statement, prepared on a warm connection";
constexpr const char* kOneSync = "one fdatasync";
constexpr const char* kRsaAndOneSync = "one RSA private operation and one fdatasync";

struct Result {
  double ours_ns = 0, other_ns = 0, ratio = 0, ratio_q1 = 0, ratio_q3 = 0, limit_ns = 0;
  int rounds = 0;
};

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (at - static_cast<double>(low)) * (values[high] - values[low]);
}

double batch_ns(const Work& work, int batch) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) work();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / batch;
}

std::vector<std::pair<Comparison, Result>>& results() {
  static std::vector<std::pair<Comparison, Result>> all;
  return all;
}

// One benchmark iteration is one round: a batch of ours and a batch of the reference, in alternating
// order, then a batch of the limit. A batch lasts about 2 ms (at least one call).
void run_comparison(benchmark::State& state, const Comparison& c) {
  if (c.prepare) c.prepare();
  const double first = batch_ns(c.ours, 1);  // also warms caches, as do the next two
  batch_ns(c.other, 1);
  if (c.limit) batch_ns(c.limit, 1);
  warm_connections().clear();
  const int batch = smoke() ? 1 : static_cast<int>(std::clamp(2e6 / std::max(first, 1.0), 1.0, 2000.0));
  std::vector<double> ours, other, ratios, limits;
  bool ours_first = true;
  for (auto _ : state) {
    double o = 0, r = 0;
    if (ours_first) {
      o = batch_ns(c.ours, batch);
      r = batch_ns(c.other, batch);
    } else {
      r = batch_ns(c.other, batch);
      o = batch_ns(c.ours, batch);
    }
    ours_first = !ours_first;
    ours.push_back(o);
    other.push_back(r);
    ratios.push_back(o / r);
    if (c.limit) {
      c.limit();  // opens the warm connection, untimed
      limits.push_back(batch_ns(c.limit, batch));
      warm_connections().clear();
    }
    state.SetIterationTime((o + r) * batch / 1e9);
  }
  Result result;
  result.ours_ns = quantile(ours, 0.5);
  result.other_ns = quantile(other, 0.5);
  result.ratio = quantile(ratios, 0.5);
  result.ratio_q1 = quantile(ratios, 0.25);
  result.ratio_q3 = quantile(ratios, 0.75);
  result.limit_ns = c.limit ? quantile(limits, 0.5) : 0;
  result.rounds = static_cast<int>(ours.size());
  state.counters["ratio"] = result.ratio;
  results().emplace_back(c, result);
}

// ---- Digest, placement, cipher --------------------------------------------------------------------------

const std::string kIp = "127.0.0.1", kPort = "17001";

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

// The address signature with bare calls: the SHA-256 hex digest, right-aligned in a modulus-sized block,
// through the raw private-key operation.
std::vector<unsigned char> floor_signature(EVP_PKEY* key, const std::string& address) {
  unsigned char hash[32];
  EVP_Digest(address.data(), address.size(), hash, nullptr, EVP_sha256(), nullptr);
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  std::vector<unsigned char> block(k, 0), signature(k);
  const std::string hash_hex = openssl_hex(hash, 32);
  std::memcpy(block.data() + k - 64, hash_hex.data(), 64);
  raw_rsa(key, block.data(), k, signature.data());
  return signature;
}

void digest_floor() {
  const auto signature = floor_signature(internal::KeyHandle::of(identity_key()),
                                         kIp + "_" + kPort + "_" + real_key_text() + "_end");
  benchmark::DoNotOptimize(openssl_hex(signature.data(), signature.size()));
}

// insert_plinket's work with bare calls, each step on a naive connection of its own (the library runs
// them all on one connection).
void placement_floor() {
  const fs::path& dir = placement_store();
  {
    BareDb db(dir);
    db.exec("BEGIN IMMEDIATE");
    db.rows("INSERT INTO plinket (nodeid, dataid) VALUES (?, ?)", 1, 1);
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
  const auto signature = floor_signature(key, ip + "_" + port + "_" + peer + "_end");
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
        "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address) VALUES (?, ?, ?, 1, ?, ?)",
        peer, ip, port, openssl_hex(signature.data(), signature.size()),
        openssl_hex(encrypted.data(), encrypted.size()));
    db.exec("COMMIT");
  }
}

// AES-256-CTR with the cipher fetched once, as CipherHelper does, and a context per message.
void cipher_floor(const std::vector<unsigned char>& message) {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  static const Bytes key(32, 1), iv(16, 2);
  std::vector<unsigned char> out(message.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &length, message.data(), static_cast<int>(message.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out.data());
}

// ---- Registration ---------------------------------------------------------------------------------------

// The statements of the library's listings, run by the floors as they are.
constexpr const char* kOwnedListing =
    "SELECT (SELECT COUNT(*) FROM data_owned), name, originalfilename, "
    "(SELECT COUNT(*) FROM plinket WHERE plinket.dataid = data_owned.id), wanted_plinkets FROM data_owned";

// flush_owned_data's floor: a naive connection steps the listing's statement, and its lines, formatted
// with printf, go to a fully buffered stdout (the pipe's, while a ToPipe lives), flushed at the end.
void owned_listing_floor(const fs::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "quorvel.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  FILE* out = pipe_stdout() != nullptr ? pipe_stdout() : stdout;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, kOwnedListing, -1, &statement, nullptr);
  const auto text = [&](int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value != nullptr ? reinterpret_cast<const char*>(value) : "";
  };
  bool first = true;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (first) {
      std::fprintf(out,
                   "Owned data: %s\n<Name>      <Original file/folder name>  <actual plinkets / wanted "
                   "plinkets>  \n",
                   text(0));
      first = false;
    }
    std::fprintf(out, "[%s] %s %s/%s\n", text(1), text(2), text(3), text(4));
  }
  if (first) std::abort();
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::fflush(out);
}

// The names of the comparisons that run with standard output a pipe and the default sink (ToPipe).
constexpr const char* kToPipe = "to a pipe";
constexpr const char* kPlinketListing =
    "SELECT id, nodeid, data_version, connection_tries, connection_fails, last_connection_unixtime FROM "
    "plinket "
    "WHERE dataid = ?";

std::vector<Comparison> comparisons() {
  std::vector<Comparison> all;
  const auto key = [] { return stored_key(54321); };
  constexpr const char* kSelectNodeId = "SELECT id FROM node WHERE pubkey = ? LIMIT 1";
  constexpr const char* kUpdateNode =
      "UPDATE node SET connection_tries = connection_tries + 1, connection_fails = connection_fails + 1 WHERE "
      "id = ?";
  all.push_back(
      {"create_address_digest (4096-bit)", kOpenSslFloor,
       [] { benchmark::DoNotOptimize(create_address_digest(identity_key(), kIp, kPort, real_key_text())); },
       digest_floor, one_rsa_operation, nullptr, "one RSA private operation"});
  for (const bool held : {false, true}) {
    const std::string suffix = held ? ", store held by another process" : "";
    all.push_back({"insert_plinket, end to end" + suffix, kNaiveStepsFloor, [] { insert_plinket(1, 1); },
                   placement_floor,
                   [] {
                     one_rsa_operation();
                     one_fdatasync();
                   },
                   [] { enter(placement_store()); }, kRsaAndOneSync});
    for (const bool read_only : {false, true}) {
      all.push_back(
          {"get_nodeid (keyed read), 100,000 nodes" + suffix, read_only ? kNaiveReadOnlyFloor : kNaiveFloor,
           [key] { benchmark::DoNotOptimize(get_nodeid(key())); },
           [key, read_only] {
             BareDb db(nodes_store(), read_only);
             benchmark::DoNotOptimize(db.rows(kSelectNodeId, key()));
           },
           [key] { warm_statement(nodes_store(), kSelectNodeId, key()); }, [] { enter(nodes_store()); },
           kWarmStatement});
    }
    all.push_back({"update_node_quality (committed write)" + suffix, kNaiveFloor,
                   [] { update_node_quality(777, false); },
                   [] {
                     BareDb db(nodes_store());
                     db.exec("BEGIN IMMEDIATE");
                     db.rows(kUpdateNode, 777);
                     db.exec("COMMIT");
                   },
                   one_fdatasync, [] { enter(nodes_store()); }, kOneSync});
  }
  // Under a Session, against the same statements on a connection held as long, prepared once.
  all.push_back({"get_nodeid (keyed read), 100,000 nodes, under a Session", kHeldFloor,
                 [key] { benchmark::DoNotOptimize(get_nodeid(key())); },
                 [key] { benchmark::DoNotOptimize(held(nodes_store()).rows(kSelectNodeId, key())); }, nullptr,
                 [] { enter(nodes_store()); }, "the floor: the statement alone, prepared once", true, true});
  all.push_back({"update_node_quality (committed write), under a Session", kHeldFloor,
                 [] { update_node_quality(777, false); },
                 [] {
                   HeldDb& db = held(nodes_store());
                   db.rows("BEGIN IMMEDIATE");
                   db.rows(kUpdateNode, 777);
                   db.rows("COMMIT");
                 },
                 one_fdatasync, [] { enter(nodes_store()); }, kOneSync, false, true});
  all.push_back({"insert_plinket, end to end, under a Session", kOneRsaOperation, [] { insert_plinket(1, 1); },
                 one_rsa_operation,
                 [] {
                   one_rsa_operation();
                   one_fdatasync();
                 },
                 [] { enter(placement_store()); }, kRsaAndOneSync, false, true});
  for (const std::size_t size : {std::size_t{700}, std::size_t{1} << 20}) {
    auto message = std::make_shared<Bytes>(size, 0x5a);
    auto cipher = std::make_shared<CipherHelper>();
    all.push_back({std::string("CipherHelper encrypt ") + (size == 700 ? "700 B" : "1 MiB"), kOpenSslFloor,
                   [message, cipher] { benchmark::DoNotOptimize(cipher->encrypt(*message)); },
                   [message] { cipher_floor(*message); }, nullptr, nullptr,
                   "the floor: bare OpenSSL's cipher is the work itself", true});
  }
  all.push_back({std::string("flush_owned_data ") + kToPipe + ", 10,000 items, 100,000 plinkets",
                 kBufferedFloor, [] { flush_owned_data(); }, [] { owned_listing_floor(listing_store()); },
                 [] { warm_statement(listing_store(), kOwnedListing); }, [] { enter(listing_store()); },
                 kWarmStatement});
  {
    const int items = smoke() ? 10000 : 1000000;  // a store of the scaling table
    all.push_back(
        {std::string("flush_owned_data ") + kToPipe + (smoke() ? ", 10,000 items" : ", 1,000,000 items"),
         kBufferedFloor, [] { flush_owned_data(); }, [items] { owned_listing_floor(scale_store(items)); },
         [items] { warm_statement(scale_store(items), kOwnedListing); }, [items] { enter(scale_store(items)); },
         kWarmStatement});
  }
  all.push_back({"flush_plinkets, same store", kNaiveFloor, [] { flush_plinkets("item5000"); },
                 [] {
                   BareDb db(listing_store());
                   db.rows("SELECT id FROM data_owned WHERE name = ? LIMIT 1", std::string("item5000"));
                   db.rows(kPlinketListing, 5000);
                 },
                 [] { warm_statement(listing_store(), kPlinketListing, 5000); },
                 [] { enter(listing_store()); }, kWarmStatement});
  all.push_back({"get_shared_files_size, 10,000 files", kWalkFloor,
                 [] { benchmark::DoNotOptimize(get_shared_files_size()); },
                 [] {
                   std::uintmax_t total = 0;
                   for (const auto& entry : fs::recursive_directory_iterator("./data/")) {
                     if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
                   }
                   benchmark::DoNotOptimize(total);
                 },
                 nullptr, [] { enter(files_tree()); }, "the floor: the walk's syscalls", true});
  all.push_back({std::string("get_owned_files_size, ") +
                     (smoke() ? "100 own files among 1,000" : "1,000 own files among 100,000"),
                 kOwnWalkFloor, [] { benchmark::DoNotOptimize(get_owned_files_size()); },
                 [] {
                   std::uintmax_t total = 0;
                   for (const auto& entry : fs::recursive_directory_iterator("./data/local")) {
                     if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
                   }
                   benchmark::DoNotOptimize(total);
                 },
                 nullptr, [] { enter(own_files_tree()); },
                 "not timed: the walk of data/local's own syscalls, which the floor makes more of"});
  all.push_back({std::string("flush_shared_data, ") + (smoke() ? "1,000" : "100,000") + " kept items",
                 kLastIdFloor, [] { flush_shared_data(); },
                 [] { BareDb(shared_store()).rows("SELECT max(id) FROM data_shared"); },
                 [] { warm_statement(shared_store(), "SELECT COUNT(*) FROM data_shared"); },
                 [] { enter(shared_store()); }, kWarmStatement});
  return all;
}

// The scaling table: lookups, draws and listings on stores of each size, each against a keyed lookup
// through the library on the same store (get_plinket_data), which is also the draws' goal's measure.
std::vector<int> scale_sizes() {
  if (smoke()) return {1000, 10000};
  return {1000, 10000, 100000, 1000000};
}

constexpr const char* kFarSuffix = ", one id near 2^62";

std::vector<Comparison> scaling() {
  std::vector<Comparison> all;
  for (const int size : scale_sizes()) {
    const std::string rows = std::to_string(size);
    const auto at = [size] { enter(scale_store(size)); };
    const Work lookup = [size] { benchmark::DoNotOptimize(get_plinket_data(size / 2)); };
    const Work warm = [size] {
      warm_statement(scale_store(size), "SELECT nodeid, dataid FROM plinket WHERE id = ?", size / 2);
    };
    const std::pair<const char*, Work> ops[] = {
        {"get_plinket_data", lookup},
        {"get_node_data", [size] { benchmark::DoNotOptimize(get_node_data(size / 3)); }},
        {"get_nodeid", [size] { benchmark::DoNotOptimize(get_nodeid(stored_key(size / 3))); }},
        {"get_number_of_plinkets", [size] { benchmark::DoNotOptimize(get_number_of_plinkets(size / 20)); }},
        {"get_random_plinket_id", [] { benchmark::DoNotOptimize(get_random_plinket_id()); }},
        {"get_random_local_data_id", [] { benchmark::DoNotOptimize(get_random_local_data_id()); }},
        {"get_random_node_id", [] { benchmark::DoNotOptimize(get_random_node_id(true)); }},
        {"get_dataid_needing_plinket", [] { benchmark::DoNotOptimize(get_dataid_needing_plinket()); }},
        {"get_stale_data_plinkets", [] { benchmark::DoNotOptimize(get_stale_data_plinkets()); }},
        {"flush_plinkets", [size] { flush_plinkets("item" + std::to_string(size / 20)); }},
    };
    for (const auto& [name, work] : ops) {
      all.push_back({std::string(name) + " @" + rows, "keyed lookup", work, lookup, warm, at, kWarmStatement});
    }
    // The draws on the same store with one row at an id near 2^62 in each table.
    const auto at_far = [size] { enter(scale_store(size, true)); };
    const Work warm_far = [size] {
      warm_statement(scale_store(size, true), "SELECT nodeid, dataid FROM plinket WHERE id = ?", size / 2);
    };
    for (const auto& [name, work] : ops) {
      if (!std::string_view(name).starts_with("get_random") &&
          std::string_view(name) != "get_dataid_needing_plinket" &&
          std::string_view(name) != "get_stale_data_plinkets")
        continue;
      all.push_back({std::string(name) + kFarSuffix + " @" + rows, "keyed lookup", work, lookup, warm_far,
                     at_far, kWarmStatement});
    }
  }
  return all;
}

// The setup sequence against key generation alone, and the steps around the key.
std::vector<Comparison> setup_comparisons() {
  static int round = 0;  // a new node directory for every run
  const Work setup_once = [] {
    enter(bench_root() / ("setup" + std::to_string(round++)));
    setup();
  };
  const Work keygen_once = [] { benchmark::DoNotOptimize(internal::generate(4096)); };
  const Work steps = [] {
    const PrivateKey& key = identity_key();
    enter(bench_root() / ("steps" + std::to_string(round++)));
    create_software_database();
    set_rsa(key, key.public_key());
    for (const auto& [name, text, mode] : {std::tuple{"secret_key", key.key_text().value(), 0600},
                                           std::tuple{"public_key", key.public_key().key_text(), 0644}}) {
      std::error_code error;
      internal::keep_previous(name, mode == 0600, error);
      internal::replace_file(name, text, static_cast<mode_t>(mode));
    }
    internal::create_file_exclusively("./config.json", internal::kDefaultConfig, 0644);
  };
  constexpr const char* kKeygen = "the library's 4096-bit key generation alone";
  return {{"setup sequence, new node", kKeygen, setup_once, keygen_once, nullptr, nullptr,
           "key generation: the rest is a few ms", true},
          {"setup steps besides key generation", kKeygen, steps, keygen_once, nullptr, nullptr,
           "none timed: the row is the steps' share of key generation"}};
}

// ---- The table ----------------------------------------------------------------------------------------

std::string human(double ns) {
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

void print_tables() {
  std::printf(
      "| Operation | Ours | Against (its kind) | Its time | Ratio (median) | Spread (q1-q3) | Limit (its kind) | "
      "Its time | Ours / limit |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [c, r] : results()) {
    if (c.name.find(" @") != std::string::npos) continue;  // the scaling table's
    const double limit_ns = c.limit ? r.limit_ns : c.limit_is_reference ? r.other_ns : 0;
    std::string limit_time = "not timed", over = "not timed";
    if (limit_ns > 0) {
      limit_time = human(limit_ns);
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.1fx", r.ours_ns / limit_ns);
      over = buffer;
    }
    std::printf("| %s | %s | %s | %s | %.2fx | %.2f-%.2f | %s | %s | %s |\n", c.name.c_str(),
                human(r.ours_ns).c_str(), c.reference.c_str(), human(r.other_ns).c_str(), r.ratio, r.ratio_q1,
                r.ratio_q3, c.limit_kind.c_str(), limit_time.c_str(), over.c_str());
  }
  // The scaling check: each operation on the largest store against the smallest.
  const auto find = [](const std::string& name) -> const Result* {
    for (const auto& [c, r] : results())
      if (c.name == name) return &r;
    return nullptr;
  };
  const auto sizes = scale_sizes();
  std::printf(
      "\nScaling (median per call; in brackets its ratio to get_plinket_data on the same store)\n\n| "
      "Operation |");
  for (const int size : sizes) std::printf(" %d rows |", size);
  std::printf(" largest / smallest |\n|---|");
  for (std::size_t i = 0; i <= sizes.size(); ++i) std::printf("---|");
  std::printf("\n");
  std::vector<std::string> ops = {"get_plinket_data",
                                  "get_node_data",
                                  "get_nodeid",
                                  "get_number_of_plinkets",
                                  "get_random_plinket_id",
                                  "get_random_local_data_id",
                                  "get_random_node_id",
                                  "get_dataid_needing_plinket",
                                  "get_stale_data_plinkets",
                                  "flush_plinkets"};
  for (std::size_t i = 4; i < 9; ++i) ops.push_back(ops[i] + kFarSuffix);
  for (const std::string& op : ops) {
    std::printf("| %s |", op.c_str());
    const Result *first = nullptr, *last = nullptr;
    for (const int size : sizes) {
      const Result* r = find(op + " @" + std::to_string(size));
      if (!r) {
        std::printf(" - |");
        continue;
      }
      if (!first) first = r;
      last = r;
      std::printf(" %s (%.2fx) |", human(r->ours_ns).c_str(), r->ratio);
    }
    if (first && last) std::printf(" %.2fx |", last->ours_ns / first->ours_ns);
    std::printf("\n");
  }
  std::fflush(stdout);
}

void register_all() {
  const int rounds = smoke() ? 1 : 21;
  const int setup_rounds = smoke() ? 1 : 15;
  for (auto list : {comparisons(), scaling()}) {
    for (const Comparison& c : list) {
      benchmark::RegisterBenchmark(c.name.c_str(),
                                   [c](benchmark::State& state) {
                                     if (c.name.find("held by another process") != std::string::npos) {
                                       c.prepare();
                                       const Holder holder(get_database_file_path().parent_path());
                                       run_comparison(state, c);
                                     } else if (c.name.find(kToPipe) != std::string::npos) {
                                       {
                                         const ToPipe to_pipe;
                                         run_comparison(state, c);
                                       }
                                       // The listing's memory: the growth of the resident set during one.
                                       state.counters["peak_MB"] = peak_growth_mb([] {
                                         set_line_sink(nullptr);
                                         flush_owned_data();
                                       });
                                       state.counters["floor_peak_MB"] =
                                           peak_growth_mb([dir = get_database_file_path().parent_path()] {
                                             owned_listing_floor(dir);
                                           });
                                     } else if (c.session) {
                                       c.prepare();
                                       {
                                         const Session session;
                                         run_comparison(state, c);
                                       }
                                       held_connections().clear();
                                     } else {
                                       run_comparison(state, c);
                                     }
                                   })
          ->Iterations(rounds)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const Comparison& c : setup_comparisons()) {
    benchmark::RegisterBenchmark(c.name.c_str(), [c](benchmark::State& state) { run_comparison(state, c); })
        ->Iterations(setup_rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  stdout_buffer() = std::cout.rdbuf();
  // Whatever the library writes to std::cout goes to the file; Google Benchmark's report goes to stderr and
  // the tables to standard output.
  std::cout.rdbuf(output_sink().rdbuf());
  // The library's lines go to the same file, buffered as the floors' are: the operations are timed, not
  // the flush of every line that a console run gets.
  set_line_sink([](std::string_view line) { output_sink() << line << '\n'; });
  register_all();
  // The reporter is ours, so it takes the colour choice from here: a terminal, unless told otherwise.
  bool color = ::isatty(STDERR_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--benchmark_color=false" || arg == "--benchmark_color=no") color = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(color ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cerr.flush();
  print_tables();
  benchmark::Shutdown();
  std::error_code error;
  fs::current_path("/", error);
  fs::remove_all(bench_root(), error);
  return 0;
}
