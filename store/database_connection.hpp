// The store: one SQLite 3 file "quorvel.db" in the program directory, reached through short-lived
// connections. Every connection waits up to 5 s for another process's lock; every write runs inside
// BEGIN IMMEDIATE ... COMMIT. The write-ahead log files quorvel.db-wal and quorvel.db-shm stay beside
// the store between connections. A statement the store refuses writes the store's error text and throws
// Fatal(kStatementRefused); a file that is not a database gives Fatal(kDatabaseUnopenable).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../common/bytes.hpp"

namespace quorvel {

// One store value: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
using Row = std::vector<Value>;
using Params = std::vector<Value>;

// The value as text: text as is, numbers in decimal (reals as the store writes them), a blob's bytes,
// NULL as "".
std::string as_text(const Value& value);
// The value as an integer: integers as is, reals truncated toward zero (beyond the 64-bit range: its
// nearest end; NaN: 0), text that is wholly a decimal integer parsed; anything else (a time stamp, a
// blob, NULL) 0.
std::int64_t as_int(const Value& value);
bool is_null(const Value& value);

// One open connection to the store. Not copyable; closed when destroyed.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement with `params` bound to its ? placeholders in order; returns its result rows, at most
  // `max_rows` of them.
  std::vector<Row> query(std::string_view sql, const Params& params = {}, std::size_t max_rows = SIZE_MAX);
  // Runs a statement that returns no rows; returns the number of rows it changed.
  int run(std::string_view sql, const Params& params = {});
  std::int64_t last_insert_rowid() const;

  // BEGIN IMMEDIATE on construction; rolls back on destruction unless commit() ran.
  class Transaction {
   public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    Connection& connection_;
    bool done_ = false;
  };

 private:
  friend std::unique_ptr<Connection> open_connection(const std::filesystem::path&, bool, bool);
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program directory joined with "quorvel.db".
std::filesystem::path get_database_file_path();
// True when a regular file is at that path (its content is not examined).
bool database_exists();

// Opens the store. With the check on and no store file: writes "The database does not exist. Try using
// generate_database" and throws Fatal(-2). With it off, a missing file is created owner-only. A store
// that cannot be opened writes the store's error text and throws Fatal(-3); so does a symbolic link at
// the store's own name, which is never followed (the line says so). A text or blob over 2^31 - 1 bytes
// writes a line and throws Fatal(-4).
std::unique_ptr<Connection> get_connection(bool checkifexisting = true);

// Makes the store and its journal files owner-only when they grant any access to group or others,
// writing one line when it does; called before a secret is written into the store. Throws Fatal(-3)
// when the mode cannot be changed.
void make_store_owner_only();

// Removes journal files (-wal, -shm, -journal) that a deleted store left beside its name, so a new
// store moved into place never replays them. Call only while holding StoreLock and with no store file.
void remove_stale_journal_files();

// The node's setup lock: a flock on "quorvel.db.lock" beside the store that serialises the setup
// sequence, store creation and peer registration between processes. Re-entrant within one process
// (nested holders share the lock). When another process holds it, writes one line and waits; after
// the bound (10 minutes unless set_store_lock_timeout changed it) writes a line and throws
// Fatal(kLockBusy).
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// How long StoreLock waits for another process before it gives up.
void set_store_lock_timeout(std::chrono::milliseconds bound);

// Opens the store read-only, for operations that only read: existence check and failures as
// get_connection; a statement that writes is refused (Fatal(kStatementRefused)). It never checkpoints.
std::unique_ptr<Connection> get_read_connection();

// Opens the store file at `path` (no existence check; unless read-only, created owner-only when missing);
// used to build a store in a temporary file before it is moved into place.
std::unique_ptr<Connection> open_connection(const std::filesystem::path& path, bool create,
                                            bool read_only = false);

// The five statement helpers. Each opens its own connection (existence check on), runs the statement
// once with `extra_data` bound in order, and closes it. update and insert commit; the others only read,
// on a read-only connection.
std::vector<Row> execute(std::string_view query, const Params& extra_data = {});
void update(std::string_view query, const Params& extra_data = {});
void insert(std::string_view query, const Params& extra_data = {});
// The first row's only value; nothing when there is no row, the value is NULL, or the row has other
// than exactly one column.
std::optional<Value> query_one(std::string_view query, const Params& extra_data = {});
std::vector<Row> query_all(std::string_view query, const Params& extra_data = {});

}  // namespace quorvel
