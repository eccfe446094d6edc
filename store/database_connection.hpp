// The store: one SQLite 3 file "quorvel.db" in the program directory, reached through short-lived
// connections. A connection that finds another's lock waits for it (see set_store_busy_timeout); every
// write runs inside BEGIN IMMEDIATE ... COMMIT. The write-ahead log files quorvel.db-wal and
// quorvel.db-shm stay beside the store between connections, the log empty: the connection that closes
// last copies it into the store. A statement the store refuses writes the store's error text and throws
// Fatal(kStatementRefused); a file that is not a database gives Fatal(kDatabaseUnopenable). Every text
// given as a statement must be exactly one statement: one with more than whitespace, comments and
// semicolons after its first statement, an empty one (nothing but those) and one holding a NUL byte each
// write one line and throw Fatal(kStatementRefused) before any of it runs.
// While a Session (store/session.hpp) lives on a thread, that thread's operations share its connection.
// In a child forked while the library had a connection open, every operation fails with one line and
// Fatal(kDatabaseUnopenable), as store/session.hpp says.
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

#include "../common/value.hpp"

namespace quorvel {

namespace internal {
struct ConnectionFactory;
struct ConnectionAccess;
struct SessionState;
}  // namespace internal

// One open connection to the store. Not copyable; closed when destroyed. In a forked child that inherited
// it, every use of it fails as store/session.hpp says, and destroying it there closes nothing.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with `params` bound to its ? placeholders in order; returns its result rows, at
  // most `max_rows` of them. A text that is not exactly one statement is refused as the header says.
  std::vector<Row> query(std::string_view sql, const Params& params = {}, std::size_t max_rows = SIZE_MAX);
  // Runs one statement that returns no rows; returns the number of rows it changed.
  int run(std::string_view sql, const Params& params = {});

  // A transaction on the connection, begun on construction; rolls back on destruction unless commit() ran.
  // A statement that the store refuses while it is open (COMMIT among them; not its own BEGIN), a value
  // too large for the store, and a reading helper's statement refused on the connection (a session's),
  // roll it back before the failure's line is written and Fatal is thrown, so that no line waits for its
  // sink with the store's write lock held.
  class Transaction {
   public:
    // kDeferred (BEGIN DEFERRED), for reads: takes no lock until its first statement, and its reads until
    // commit() see one state of the store while other connections go on writing. kImmediate (BEGIN
    // IMMEDIATE), for writes: takes the store's write lock at once, waiting for it as a statement waits
    // for a lock (set_store_busy_timeout), so that no other writer comes between its reads and its writes.
    enum class Mode { kDeferred, kImmediate };
    explicit Transaction(Connection& connection, Mode mode = Mode::kImmediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    Connection& connection_;
    bool done_ = false;
  };

 private:
  friend struct internal::ConnectionFactory;
  friend struct internal::ConnectionAccess;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The connection one operation runs on: either opened for its holder alone and closed when the handle
// dies, or the connection of the calling thread's Session (store/session.hpp), lent to the handle until it
// dies. Used like a pointer; empty only when default-made or moved from. Move-only. A lent handle is used
// on the thread that got it; it keeps the session's connection open while it lives, and when the thread's
// last lent handle dies, a transaction left open on that connection is rolled back (as closing an own
// connection would).
class ConnectionHandle {
 public:
  ConnectionHandle() noexcept = default;
  explicit ConnectionHandle(std::unique_ptr<Connection> owned) noexcept
      : owned_(std::move(owned)), connection_(owned_.get()) {}
  ConnectionHandle(ConnectionHandle&& other) noexcept;
  ConnectionHandle& operator=(ConnectionHandle&& other) noexcept;
  ~ConnectionHandle();

  Connection* get() const noexcept { return connection_; }
  Connection& operator*() const noexcept { return *connection_; }
  Connection* operator->() const noexcept { return connection_; }
  explicit operator bool() const noexcept { return connection_ != nullptr; }

 private:
  friend struct internal::ConnectionAccess;
  void reset() noexcept;
  std::unique_ptr<Connection> owned_;
  std::shared_ptr<internal::SessionState> lender_;
  Connection* connection_ = nullptr;
};

// The program directory joined with "quorvel.db".
std::filesystem::path get_database_file_path();
// True when a regular file is at that path (its content is not examined).
bool database_exists();

// Opens the store. With the check on and no store file: writes "The database does not exist. Try using
// generate_database" and throws Fatal(-2). With it off, a missing file is created owner-only, and what
// is made in it gets the library's page size (32 KiB). A store that cannot be opened writes the store's
// error text and throws Fatal(-3); anything but a regular file at the store's own name (a symbolic link,
// which is never followed, a directory, FIFO, socket or device) writes a line naming it and throws
// Fatal(-3). A text or blob over 2^31 - 1 bytes writes a line and throws Fatal(-4).
// With the check on and a Session in force on the calling thread, the same checks run and the session's
// connection is lent instead (a store that is no longer the file the session opened fails as a missing
// one, -2); with it off, the connection is always one of its own.
ConnectionHandle get_connection(bool checkifexisting = true);

// How long a connection waits for another connection's lock on the store, trying every millisecond, before
// it gives up with "Gave up after N s: another connection still holds a lock on the database PATH" and
// Fatal(kStatementRefused) (Fatal(kDatabaseUnopenable) while it opens); 2 minutes unless changed. Takes
// effect at once, on every thread. A negative bound is taken as 0, one over 100 years (up to
// std::chrono::milliseconds::max()) as 100 years: a wait for good.
void set_store_busy_timeout(std::chrono::milliseconds bound);

// The five statement helpers. Each opens its own connection (existence check on), runs the statement
// (exactly one, as the header says) once with `extra_data` bound in order, and closes it; under a Session
// each runs on the session's connection instead. update and insert commit. The others only read (on a
// connection of their own, opened with writes refused, or the session's) and
// refuse, alike with or without a session, a statement that would write or change a setting: one that
// writes the store, ATTACH and DETACH, a pragma given a value (but for those whose argument names what
// they report on: table_info, table_xinfo, index_info, index_xinfo, index_list, foreign_key_list,
// foreign_key_check, integrity_check, quick_check), and a bare pragma other than those that only report
// (the ones above and application_id, auto_vacuum, cache_size, collation_list, compile_options,
// data_version, database_list, encoding, foreign_keys, freelist_count, function_list, journal_mode,
// locking_mode, module_list, page_count, page_size, pragma_list, query_only, schema_version, synchronous,
// table_list, user_version). Before anything of it runs or applies, they write "<helper> runs reading
// statements only: use update or insert for a statement that writes" (helper: execute, query_one or
// query_all) and throw Fatal(-4).
std::vector<Row> execute(std::string_view query, const Params& extra_data = {});
void update(std::string_view query, const Params& extra_data = {});
void insert(std::string_view query, const Params& extra_data = {});
// The first row's only value; nothing when there is no row, the value is NULL, or the row has other
// than exactly one column.
std::optional<Value> query_one(std::string_view query, const Params& extra_data = {});
std::vector<Row> query_all(std::string_view query, const Params& extra_data = {});

}  // namespace quorvel
