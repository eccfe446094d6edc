// The store's size per table and index, and the cost of the lookups on a key text, at each page size.
//
// quorvel_store_size [--smoke] [--part sizes|lookups|all] [--million] [--shared N] [--page-sizes A,B,...]
//                    [--dir DIR]
//
// Sizes: a store of 100,000 nodes, 100,000 owned items, 100,000 folders and 1,000,000 placements, each
// with its address record (--shared N adds N shared items), filled with bare SQLite in one transaction,
// once at each page size and once made by the library's own creation; the bytes of every table and index
// come from SQLite's dbstat table. Lookups: get_nodeid, get_folder and get_link_data_by_name_and_rsapub
// through the library on stores of 1,000 to 100,000 rows of each (1,000,000 nodes with --million) at each
// page size, get_nodeid also in a Session, and update_node_quality for the cost of a commit, timed in
// interleaved rounds (the median per call), with the pages each lookup reads from the file on a cold
// connection. --smoke runs all of it on stores a thousand times smaller.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/output.hpp"
#include "crypto/encryption.hpp"
#include "crypto/rsa_helper.hpp"
#include "keys.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/schema.hpp"
#include "store/locator.hpp"
#include "store/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// The page sizes measured (--page-sizes chooses among them); the first is the one the others are set against.
std::vector<int> page_sizes = {4096, 8192, 16384, 32768, 65536};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quorvel_store_size: %s\n", what.c_str());
  std::exit(1);
}

// ---- Bare SQLite ---------------------------------------------------------------------------------------

class Db {
 public:
  explicit Db(const fs::path& file, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) die("cannot open " + file.string());
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* handle() const { return db_; }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      die(sql.substr(0, 80) + ": " + (error ? error : "?"));
    }
  }
  // Runs `sql` with text or blob parameters ?1, ?2, ...; returns the rows' columns as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<std::string>& texts = {},
                                             const std::vector<Bytes>& blobs = {}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      die(sql.substr(0, 80) + ": " + sqlite3_errmsg(db_));
    int index = 1;
    for (const std::string& text : texts)
      sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    for (const Bytes& blob : blobs)
      sqlite3_bind_blob(statement, index++, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    std::vector<std::vector<std::string>> out;
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) die(sql.substr(0, 80) + ": " + sqlite3_errmsg(db_));
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- What the stores hold --------------------------------------------------------------------------------

using bench::identity_key;
using bench::real_key_text;

// The stored keys are the real key text with eight hex digits just inside the modulus replaced by a
// number of the row, scattered (an odd multiplier modulo 2^32), so that rows arrive in the key indexes in
// random order, as real keys do. Number 0 is the node's own key.
std::uint32_t scattered(std::int64_t number) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(number) * 2654435761u) % 4294967296u);
}
std::string key_sql(const std::string& number) {
  return "substr(?1, 1, 80) || printf('%08x', (" + number + ") * 2654435761 % 4294967296) || substr(?1, 89)";
}
std::string key_text(std::int64_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", scattered(number));
  return real_key_text().substr(0, 80) + digits + real_key_text().substr(88);
}

struct Counts {
  std::int64_t nodes = 0, items = 0, folders = 0, placements = 0, shared = 0;
};

std::string count_to(std::int64_t n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
         ") ";
}

// A peer's address as the fixtures store it: ip 10.x.y.z, port 17001 to 18000.
std::string ip_sql(const std::string& n) {
  return "'10.' || ((" + n + ") / 62500 % 250) || '.' || ((" + n + ") / 250 % 250) || '.' || ((" + n +
         ") % 250)";
}
std::string port_sql(const std::string& n) { return "CAST(17001 + (" + n + ") % 1000 AS TEXT)"; }

// Fills a store whose tables exist, in one transaction: what each row holds is what the library writes
// (an address record's digest is a 512-byte signature blob, its encrypted address the hex of the address
// document of a real peer's key, as insert_plinket makes them).
void fill(const fs::path& file, const Counts& counts) {
  Db db(file);
  // The fill needs no journal; the store goes back to its write-ahead log when it is done.
  db.exec("PRAGMA journal_mode = OFF");
  db.exec("PRAGMA synchronous = OFF");
  db.exec("PRAGMA cache_size = -1000000");
  db.exec("BEGIN");
  const std::string& key = real_key_text();
  db.rows("INSERT INTO rsa (privkey, pubkey) VALUES (?1, ?2)",
          {std::string(identity_key().key_text().value()), key_text(0)});
  db.rows(
      count_to(counts.nodes) +
          "INSERT INTO node (ip, port, pubkey, connection_tries, connection_fails, last_connection_unixtime) "
          "SELECT " +
          ip_sql("x") + ", " + port_sql("x") + ", " + key_sql("x") +
          ", x % 7, x % 3, '2026-12-01 10:00:00' FROM c",
      {key});
  db.rows(count_to(counts.items) +
              "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) SELECT 'item' || x, 'file' "
              "|| x || "
              "'.txt', printf('%064x', x), printf('%032x', x), " +
              key_sql("0") + " FROM c",
          {key});
  db.rows(count_to(counts.folders) + "INSERT INTO folder (pubkey) SELECT " + key_sql("1000000000 + x") +
              " FROM c",
          {key});
  db.rows(count_to(counts.shared) +
              "INSERT INTO data_shared (name, originalfilename, pubkey) SELECT 'item' || x, 'file' || x || "
              "'.txt', " +
              key_sql("1000000000 + 1 + x % " + std::to_string(std::max<std::int64_t>(counts.folders, 1))) +
              " FROM c",
          {key});
  if (counts.placements > 0) {
    // Placements of one item follow each other, on peers spread over the nodes.
    const std::string per_item = std::to_string(std::max<std::int64_t>(counts.placements / counts.items, 1));
    const std::string node = "(1 + (x * 7919) % " + std::to_string(counts.nodes) + ")";
    db.exec(count_to(counts.placements) + "INSERT INTO plinket (nodeid, dataid, data_version) SELECT " +
            node + ", 1 + (x - 1) / " + per_item + ", 1 FROM c");
    const std::string peer = key_text(1);
    const std::string document = make_address_document("10.0.0.1", "17001", peer).value();
    const CipherHelper cipher;
    const std::string encrypted = to_hex(cipher.encrypt(document));
    const Bytes digest = create_address_digest(identity_key(), "10.0.0.1", "17001", peer);
    db.rows(count_to(counts.placements) +
                "INSERT INTO address (pubkey, ip, port, dataid, digest, encrypted_address) SELECT " +
                key_sql(node) + ", " + ip_sql(node) + ", " + port_sql(node) + ", 1 + (x - 1) / " + per_item +
                ", ?3, ?2 FROM c",
            {key, encrypted}, {digest});
  }
  db.exec("COMMIT");
  db.exec("PRAGMA journal_mode = WAL");
}

// A store made with bare SQLite at `page_size`: the library's tables and indexes, then the rows.
void bare_store(const fs::path& file, int page_size, const Counts& counts) {
  fs::remove(file);
  {
    Db db(file);
    db.exec("PRAGMA page_size = " + std::to_string(page_size));
    db.exec("BEGIN");
    for (std::string_view statement : internal::kCreateTables) db.exec(std::string(statement));
    for (std::string_view statement : internal::kCreateIndexes) db.exec(std::string(statement));
    db.exec("COMMIT");
  }
  fill(file, counts);
}

// A store made by the library's own creation in `dir`, then filled.
fs::path library_store(const fs::path& dir, const Counts& counts) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  set_program_directory(dir);
  create_software_database();
  fill(get_database_file_path(), counts);
  return get_database_file_path();
}

void remove_store(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
}

// ---- Sizes ---------------------------------------------------------------------------------------------

struct Structure {
  std::int64_t pages = 0, bytes = 0, unused = 0, overflow = 0;
};
struct Measured {
  int page_size = 0;
  std::int64_t file_bytes = 0;
  std::map<std::string, Structure> structures;
};

Measured measure(const fs::path& file) {
  Db db(file, SQLITE_OPEN_READONLY);
  Measured m;
  m.page_size = std::stoi(db.rows("PRAGMA page_size")[0][0]);
  m.file_bytes = std::stoll(db.rows("PRAGMA page_count")[0][0]) * m.page_size;
  for (const auto& row :
       db.rows("SELECT name, COUNT(*), SUM(pgsize), SUM(unused), SUM(pagetype = 'overflow') "
               "FROM dbstat GROUP BY name")) {
    m.structures[row[0]] = {std::stoll(row[1]), std::stoll(row[2]), std::stoll(row[3]), std::stoll(row[4])};
  }
  return m;
}

// The address records: the address table and its index.
bool of_address_records(const std::string& name) {
  return name == "address" || name == "address_dataid_index";
}

std::int64_t all_but_address(const Measured& m) {
  std::int64_t bytes = m.file_bytes;
  for (const auto& [name, s] : m.structures)
    if (of_address_records(name)) bytes -= s.bytes;
  return bytes;
}

std::string megabytes(std::int64_t bytes) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return buffer;
}

std::string kib(int page_size) { return std::to_string(page_size / 1024) + " KiB"; }

void print_sizes(const std::vector<std::pair<std::string, Measured>>& runs, const Counts& counts) {
  std::printf(
      "\nStore of %lld nodes, %lld owned items, %lld folders, %lld placements with their address records, "
      "%lld shared items: bytes per structure (in brackets: against the first page size)\n\n| Structure |",
      static_cast<long long>(counts.nodes), static_cast<long long>(counts.items),
      static_cast<long long>(counts.folders), static_cast<long long>(counts.placements),
      static_cast<long long>(counts.shared));
  for (const auto& [label, m] : runs) std::printf(" %s |", label.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < runs.size(); ++i) std::printf("---|");
  std::printf("\n");
  const Measured& base = runs.front().second;
  const auto cell = [&](std::int64_t bytes, std::int64_t base_bytes) {
    if (base_bytes > 0) {
      std::printf(" %s (%.0f%%) |", megabytes(bytes).c_str(),
                  100.0 * static_cast<double>(bytes) / static_cast<double>(base_bytes));
    } else {
      std::printf(" %s |", megabytes(bytes).c_str());
    }
  };
  for (const auto& [name, s] : base.structures) {
    std::printf("| %s |", name.c_str());
    for (const auto& [label, m] : runs) {
      const auto it = m.structures.find(name);
      cell(it == m.structures.end() ? 0 : it->second.bytes, s.bytes);
    }
    std::printf("\n");
  }
  std::printf("| **all but the address records** |");
  for (const auto& [label, m] : runs) cell(all_but_address(m), all_but_address(base));
  std::printf("\n| **whole store** |");
  for (const auto& [label, m] : runs) cell(m.file_bytes, base.file_bytes);
  std::printf("\n\nPages (overflow pages, unused share of their bytes) per structure\n\n| Structure |");
  for (const auto& [label, m] : runs) std::printf(" %s |", label.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < runs.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& [name, s0] : base.structures) {
    std::printf("| %s |", name.c_str());
    for (const auto& [label, m] : runs) {
      const auto it = m.structures.find(name);
      const Structure s = it == m.structures.end() ? Structure{} : it->second;
      std::printf(" %lld (%lld, %.0f%%) |", static_cast<long long>(s.pages),
                  static_cast<long long>(s.overflow),
                  s.bytes > 0 ? 100.0 * static_cast<double>(s.unused) / static_cast<double>(s.bytes) : 0.0);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void sizes(const fs::path& root, const Counts& counts) {
  std::vector<std::pair<std::string, Measured>> runs;
  const fs::path file = root / "sizes.db";
  for (const int page_size : page_sizes) {
    std::fprintf(stderr, "sizes: %d-byte pages\n", page_size);
    bare_store(file, page_size, counts);
    runs.emplace_back(kib(page_size), measure(file));
    remove_store(file);
  }
  std::fprintf(stderr, "sizes: the library's creation\n");
  const fs::path made = library_store(root / "library", counts);
  Measured m = measure(made);
  runs.emplace_back("library (" + kib(m.page_size) + ")", std::move(m));
  remove_store(made);
  print_sizes(runs, counts);
}

// ---- Lookups -------------------------------------------------------------------------------------------

// The pages a statement reads from the file on a cold connection, once the schema is read.
std::int64_t pages_read(const fs::path& file, const std::string& sql, const std::vector<std::string>& texts) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("cannot open");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  int index = 1;
  for (const std::string& text : texts)
    sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  int current = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  if (sqlite3_step(statement) != SQLITE_ROW) die("a lookup found nothing");
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return current;
}

struct Lookup {
  const char* name;
  const char* sql;  // the statement the library runs, for the count of pages (none for a write)
  bool in_session;  // run under a Session held across the batch (after one call that is not timed)
  bool of_nodes;    // looks up nodes only (the stores of a million rows hold no others)
  // The lookup of row `n` through the library, and the texts bound to its statement.
  void (*run)(std::int64_t n);
  std::vector<std::string> (*texts)(std::int64_t n);
};

std::string shared_name(std::int64_t n) { return "item" + std::to_string(n); }
std::string publisher_of_shared(std::int64_t n, std::int64_t folders) {
  return key_text(1000000000 + 1 + n % folders);
}

std::int64_t lookup_rows = 0;  // the rows of each kind in the store being looked up

void node_lookup(std::int64_t n) {
  if (get_nodeid(key_text(n)) != n) die("get_nodeid found another row");
}
std::vector<std::string> node_key(std::int64_t n) { return {key_text(n)}; }

const Lookup kLookups[] = {
    {"get_nodeid", "SELECT id FROM node WHERE pubkey = ? LIMIT 1", false, true, node_lookup, node_key},
    {"get_nodeid, in a Session", "SELECT id FROM node WHERE pubkey = ? LIMIT 1", true, true, node_lookup,
     node_key},
    {"update_node_quality (committed write)", nullptr, false, true,
     [](std::int64_t n) { update_node_quality(n, false); }, node_key},
    {"get_folder", "SELECT folderid FROM folder WHERE pubkey = ? LIMIT 1", false, false,
     [](std::int64_t n) {
       if (get_folder(key_text(1000000000 + n)) != std::to_string(n)) die("get_folder found another row");
     },
     [](std::int64_t n) { return std::vector<std::string>{key_text(1000000000 + n)}; }},
    {"get_link_data_by_name_and_rsapub",
     "SELECT name, originalfilename FROM data_shared WHERE name = ? AND pubkey = ? LIMIT 1", false, false,
     [](std::int64_t n) {
       if (!get_link_data_by_name_and_rsapub(shared_name(n), publisher_of_shared(n, lookup_rows)))
         die("get_link_data_by_name_and_rsapub found nothing");
     },
     [](std::int64_t n) {
       return std::vector<std::string>{shared_name(n), publisher_of_shared(n, lookup_rows)};
     }},
};

bool lookup_has_pages(const Lookup& lookup) { return lookup.sql != nullptr; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Stores of more rows than this hold nodes only.
constexpr std::int64_t kLargestOfAll = 100000;

void lookups(const fs::path& root, const std::vector<std::int64_t>& row_counts, int rounds, int batch) {
  struct Store {
    int page_size;
    std::int64_t rows;
    fs::path dir;
  };
  std::vector<Store> stores;
  for (const std::int64_t rows : row_counts) {
    for (const int page_size : page_sizes) {
      std::fprintf(stderr, "lookups: %lld rows, %d-byte pages\n", static_cast<long long>(rows), page_size);
      const fs::path dir = root / ("lookup" + std::to_string(rows) + "-" + std::to_string(page_size));
      fs::create_directories(dir);
      const std::int64_t others = rows > kLargestOfAll ? 0 : rows;
      bare_store(dir / "quorvel.db", page_size, {rows, 0, others, 0, others});
      stores.push_back({page_size, rows, dir});
    }
  }
  // Rounds over every store in turn, a batch of each lookup on each, on rows spread over the store.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> times;  // (lookup, store) -> per round
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> pages;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the file system's cache
    for (std::size_t s = 0; s < stores.size(); ++s) {
      set_program_directory(stores[s].dir);
      lookup_rows = stores[s].rows;
      for (std::size_t l = 0; l < std::size(kLookups); ++l) {
        const Lookup& lookup = kLookups[l];
        if (!lookup.of_nodes && stores[s].rows > kLargestOfAll) continue;
        const auto row = [&](int i) {
          return 1 + (static_cast<std::int64_t>(round + 1) * 104729 + static_cast<std::int64_t>(i) * 7919) %
                         stores[s].rows;
        };
        std::optional<Session> session;
        if (lookup.in_session) {
          session.emplace();
          lookup.run(row(batch));
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i) lookup.run(row(i));
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
            batch;
        session.reset();
        if (round < 0) continue;
        times[{l, s}].push_back(ns);
        for (int i = 0; lookup.sql != nullptr && i < 3; ++i) {
          pages[{l, s}].push_back(static_cast<double>(
              pages_read(stores[s].dir / "quorvel.db", lookup.sql, lookup.texts(row(i)))));
        }
      }
    }
  }
  std::printf(
      "\nKey-text lookups through the library (median per call over %d rounds of %d; in brackets the "
      "median pages the statement reads from the file on a cold connection)\n\n| Lookup | Page size |",
      rounds, batch);
  for (const std::int64_t rows : row_counts) std::printf(" %lld rows |", static_cast<long long>(rows));
  std::printf(" each size / the smallest (median of the rounds' ratios) |\n|---|---|");
  for (std::size_t i = 0; i <= row_counts.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (std::size_t l = 0; l < std::size(kLookups); ++l) {
    for (const int page_size : page_sizes) {
      std::printf("| %s | %s |", kLookups[l].name, kib(page_size).c_str());
      std::vector<std::size_t> measured;  // the stores of this page size with this lookup, smallest first
      for (std::size_t s = 0; s < stores.size(); ++s) {
        if (stores[s].page_size != page_size) continue;
        const std::vector<double>& t = times[{l, s}];
        if (t.empty()) {
          std::printf(" - |");
          continue;
        }
        measured.push_back(s);
        if (lookup_has_pages(kLookups[l])) {
          std::printf(" %.1f us (%.0f) |", median(t) / 1e3, median(pages[{l, s}]));
        } else {
          std::printf(" %.1f us |", median(t) / 1e3);
        }
      }
      std::string ratios;
      for (std::size_t i = 1; i < measured.size(); ++i) {
        std::vector<double> per_round;
        const std::vector<double>&first = times[{l, measured[0]}], &at = times[{l, measured[i]}];
        for (std::size_t r = 0; r < first.size(); ++r) per_round.push_back(at[r] / first[r]);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%.2fx", ratios.empty() ? "" : ", ", median(per_round));
        ratios += buffer;
      }
      std::printf(" %s |\n", ratios.c_str());
    }
  }
  std::fflush(stdout);
  for (const Store& store : stores) fs::remove_all(store.dir);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false, million = false;
  std::string part = "all";
  std::int64_t shared = 0;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--million") {
      million = true;
    } else if (arg == "--part") {
      part = value();
      if (part != "sizes" && part != "lookups" && part != "all") die("--part is sizes, lookups or all");
    } else if (arg == "--shared") {
      shared = std::stoll(value());
    } else if (arg == "--page-sizes") {
      page_sizes.clear();
      const std::string list = value();
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const int size = std::stoi(list.substr(at, comma - at));
        if (size < 512 || size > 65536 || (size & (size - 1)) != 0)
          die("a page size is a power of two, 512 to 65536");
        page_sizes.push_back(size);
        at = comma + 1;
      }
    } else if (arg == "--dir") {
      dir = value();
    } else {
      die("unknown argument " + arg +
          " (usage: quorvel_store_size [--smoke] [--part sizes|lookups|all] [--million] [--shared N] "
          "[--page-sizes A,B,...] [--dir DIR])");
    }
  }
  set_line_sink([](std::string_view) {});
  std::string pattern =
      ((dir.empty() ? fs::temp_directory_path() : dir) / "quorvel-store-size-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a directory for the stores");
  const fs::path root = pattern;
  const std::int64_t scale = smoke ? 1000 : 1;
  if (part != "lookups") {
    sizes(root, {100000 / scale, 100000 / scale, 100000 / scale, 1000000 / scale, shared / scale});
  }
  if (part != "sizes") {
    std::vector<std::int64_t> rows = {1000 / scale * 10, 10000 / scale * 10, 100000 / scale * 10};
    if (!smoke) rows = {1000, 10000, 100000};
    if (million && !smoke) rows.push_back(1000000);
    lookups(root, rows, smoke ? 1 : 15, smoke ? 2 : 40);
  }
  std::error_code error;
  fs::remove_all(root, error);
  return 0;
}
