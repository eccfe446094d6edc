#include "store/database_connection.hpp"

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/fork_guard.hpp"
#include "store/internal/session.hpp"
#include "store/internal/usable_peer.hpp"
#include "store/locator.hpp"

namespace quorvel {
namespace {

constexpr const char* kStoreFileName = "quorvel.db";
constexpr const char* kLockFileName = "quorvel.db.lock";
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};
// A new store is built under this name (mkstemp's pattern) beside the store.
constexpr std::string_view kNewStorePattern = ".quorvel.db.XXXXXX";
// SQLite opens a database only when its path leaves room for the longest journal suffix, "-journal",
// within its file system layer's path limit.
constexpr std::size_t kJournalSuffixRoom = 8;

std::filesystem::path journal_path(const std::filesystem::path& store, const char* suffix) {
  std::filesystem::path path = store;
  path += suffix;
  return path;
}

void remove_journal_files(const std::filesystem::path& store) {
  for (const char* suffix : kJournalSuffixes) ::unlink(journal_path(store, suffix).c_str());
}

// The setup lock's settings in this process: how long it is waited for.
struct LockState {
  std::mutex mutex;
  std::chrono::milliseconds bound = std::chrono::minutes(10);
};

LockState& lock_state() {
  static LockState state;
  return state;
}

// The setup lock as this thread holds it: its own file lock, shared by the thread's nested holders. Every
// other thread opens the lock file on its own and waits for the file lock as another process does.
struct HeldLock {
  int depth = 0;
  std::optional<internal::FileLock> lock;
};

HeldLock& held_lock() {
  thread_local HeldLock held;
  return held;
}

// The page size of every store this library makes, set before its first table. A node's rows and index
// entries carry key texts of about 1,100 bytes and its address records about 4,450 bytes: on 4 KiB pages
// every entry of a key index spills into an overflow page of its own, three quarters of it unused, and
// every address record into one nearly full. On 32 KiB pages index entries stay in their pages, seven
// address records share a page (on 8 and 16 KiB pages the records would leave much of theirs unused), and
// a key lookup reads 3 to 5 pages instead of 14 to 27. A store keeps the page size it was made with;
// stores made with another one work as they are.
constexpr const char* kNewStorePageSize = "PRAGMA page_size = 32768";

// Bytes of write-ahead log kept after a checkpoint.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 8388608";

// How long one wait for another connection's lock may last (set_store_busy_timeout).
std::atomic<std::int64_t> busy_timeout_ms{std::chrono::milliseconds(std::chrono::minutes(2)).count()};

// The pause between two tries for a lock. Short and fixed: a waiter that backs off (SQLite's own handler
// goes up to 100 ms) tries so seldom that, among several writers in turn, it can miss every gap between
// their transactions until its time is up.
constexpr auto kBusyPause = std::chrono::milliseconds(1);

// One connection's wait for a lock: where it began, and the store it is for (for the line).
struct BusyWait {
  std::string store;
  std::chrono::steady_clock::time_point since;
};

// The line of this thread's last wait that ran out, until the failure it caused reports it.
thread_local std::optional<std::string> gave_up_line;

// SQLite's busy handler for every connection: `tries` is 0 when a wait begins.
int wait_for_lock(void* context, int tries) {
  auto& wait = *static_cast<BusyWait*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    wait.since = now;
    gave_up_line.reset();
  }
  const std::chrono::milliseconds bound(busy_timeout_ms.load());
  if (now - wait.since >= bound) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(bound.count()) / 1000);
    gave_up_line = "Gave up after " + std::string(seconds) +
                   " s: another connection still holds a lock on the database " + wait.store;
    return 0;
  }
  std::this_thread::sleep_for(kBusyPause);
  return 1;
}

// The store's error text; for a wait for a lock that ran out, the line that says so.
std::string error_text(const SQLite::Exception& e) {
  if ((e.getErrorCode() & 0xff) == SQLITE_BUSY && gave_up_line) {
    std::string line = std::move(*gave_up_line);
    gave_up_line.reset();
    return line;
  }
  return e.what();
}

// Reports a statement the store refused; a file that is not a database cannot be opened at all.
[[noreturn]] void refused(const SQLite::Exception& e) {
  const int code = e.getErrorCode();
  internal::fail(code == SQLITE_NOTADB || code == SQLITE_CANTOPEN ? status::kDatabaseUnopenable
                                                                  : status::kStatementRefused,
                 error_text(e));
}

// A connection for reading may run any statement that reads; query_only refuses writes to the store's
// content, and this refuses the settings that query_only lets through and that change the store or undo
// the refusal.
int refuse_setting_changes(void*, int action, const char* name, const char* value, const char*, const char*) {
  if (action == SQLITE_PRAGMA && value != nullptr &&
      (sqlite3_stricmp(name, "journal_mode") == 0 || sqlite3_stricmp(name, "query_only") == 0)) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// The longest text or blob a statement may bind; unset, 2^31 - 1 bytes, the longest SQLite's interface
// takes (SQLite's own compiled limit then stays as it is).
std::atomic<int> value_length_setting{0};

int value_length_bound() {
  const int setting = value_length_setting.load();
  return setting > 0 ? setting : std::numeric_limits<int>::max();
}

// The pragmas a reading helper may run with no value: each only reports a setting or what the store holds.
constexpr const char* kReportingPragmas[] = {
    "application_id", "auto_vacuum", "cache_size",   "collation_list", "compile_options", "data_version",
    "database_list",  "encoding",    "foreign_keys", "freelist_count", "function_list",   "journal_mode",
    "locking_mode",   "module_list", "page_count",   "page_size",      "pragma_list",     "query_only",
    "schema_version", "synchronous", "user_version", "table_list",
};
// The pragmas a reading helper may also give an argument: it names what they report on (a table, an
// index) or bounds the report, and changes nothing.
constexpr const char* kPragmasOfAName[] = {
    "foreign_key_check", "foreign_key_list", "index_info", "index_list",  "index_xinfo",
    "integrity_check",   "quick_check",      "table_info", "table_xinfo",
};

bool listed(const char* name, const auto& list) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](const char* entry) { return sqlite3_stricmp(name, entry) == 0; });
}

// While a reading helper prepares and runs its statement, on any connection (its own or a session's):
// refuses every pragma but those above, and attaching or detaching a database. SQLite applies a pragma's
// value, and some pragmas' work, as it prepares the statement, and reports many of them, and attachments,
// as reading, though they change the connection (a session's, for its later operations too) or the store;
// this refuses them before that. A statement that writes the store's content is found by
// sqlite3_stmt_readonly, as SQLite applies none of it before it runs. The note tells a statement that is
// only an allowed pragma (SQLite counts some of those, journal_mode for one, as writing).
struct ReadingNote {
  bool pragma = false;  // an allowed pragma was authorized
  bool other = false;   // and so was something else
};

int refuse_all_but_reading(void* note, int action, const char* name, const char* value, const char*,
                           const char*) {
  auto& seen = *static_cast<ReadingNote*>(note);
  switch (action) {
    case SQLITE_PRAGMA:
      if (value == nullptr ? listed(name, kReportingPragmas) || listed(name, kPragmasOfAName)
                           : listed(name, kPragmasOfAName)) {
        seen.pragma = true;
        return SQLITE_OK;
      }
      return SQLITE_DENY;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    default:
      seen.other = true;
      return SQLITE_OK;
  }
}

// A longer value would be cut by the interface or refused by SQLite with a less telling line.
[[noreturn]] void too_large(std::size_t size) {
  internal::fail(status::kStatementRefused, "A value of " + std::to_string(size) +
                                                " bytes is too large for the database (the limit is " +
                                                std::to_string(value_length_bound()) + " bytes)");
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
}

// Prepares `sql`, which must be exactly one statement. SQLite compiles the first statement of a text and
// leaves the rest unread, and stops reading at a NUL byte: a text with more than whitespace, comments and
// semicolons after its first statement, one holding a NUL byte and one with no statement at all are refused
// with one line before anything runs.
StatementPtr prepare_one(sqlite3* db, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    internal::fail(status::kStatementRefused, "A statement holding a NUL byte was refused; nothing was run");
  }
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    internal::fail(status::kStatementRefused,
                   "A statement of " + std::to_string(sql.size()) + " bytes is too long for the database");
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StatementPtr statement(raw);
  check(db, rc);
  if (!statement)
    internal::fail(status::kStatementRefused, "An empty statement was refused: there is nothing to run");
  const std::size_t rest = sql.size() - static_cast<std::size_t>(tail - sql.data());
  if (rest > 0) {
    // What SQLite makes of the rest: nothing at all when it is only whitespace, comments and semicolons.
    sqlite3_stmt* next = nullptr;
    const int next_rc = sqlite3_prepare_v2(db, tail, static_cast<int>(rest), &next, nullptr);
    sqlite3_finalize(next);
    if (next_rc != SQLITE_OK || next != nullptr) {
      internal::fail(status::kStatementRefused,
                     "A text of more than one statement was refused; nothing was run");
    }
  }
  return statement;
}

// Text and blobs are bound without a copy: the parameters outlive the statement's run, and a secret
// (a private key's text) then exists nowhere but in its wiped holder and the store itself.
void bind_all(sqlite3* db, sqlite3_stmt* statement, const Params& params) {
  const auto bound = static_cast<std::size_t>(value_length_bound());
  int index = 1;
  for (const Value& value : params) {
    const int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::string>) {
            if (v.size() > bound) too_large(v.size());
            const int size = static_cast<int>(v.size());
            if constexpr (std::is_same_v<T, Bytes>) {
              return sqlite3_bind_blob(statement, index, v.data(), size, SQLITE_STATIC);
            } else {
              return sqlite3_bind_text(statement, index, v.data(), size, SQLITE_STATIC);
            }
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(statement, index, v);
          } else {
            return sqlite3_bind_int64(statement, index, v);
          }
        },
        value);
    check(db, rc);
    ++index;
  }
}

// One step of a statement: true with a row, false when it is done.
bool step(sqlite3* db, sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLite::Exception(db, rc);
}

Value column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      if (text == nullptr) return std::string();
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      return Bytes(data, data + sqlite3_column_bytes(statement, column));
    }
    default:
      return std::monostate{};
  }
}

// How many statements a session's connection keeps prepared (the operations' own are fewer; a caller's
// many texts make the oldest go).
constexpr std::size_t kKeptStatements = 48;

// A statement kept prepared on a session's connection, by its text.
struct Kept {
  Kept(std::string text, bool reading, StatementPtr prepared)
      : sql(std::move(text)), reading(reading), statement(std::move(prepared)) {}
  std::string sql;
  bool reading;  // prepared under the reading helpers' authorizer and found to read only
  bool in_use = false;
  StatementPtr statement;
};

// The statement of one run: prepared for it alone (finalized after it), or a kept one, which the run has
// to itself and leaves reset, its parameters cleared, so that it holds no read transaction, no lock and
// no pointer to the run's values.
class RunStatement {
 public:
  explicit RunStatement(StatementPtr own) noexcept : own_(std::move(own)), raw_(own_.get()) {}
  explicit RunStatement(Kept& kept) noexcept : kept_(&kept), raw_(kept.statement.get()) {
    kept.in_use = true;
  }
  RunStatement(RunStatement&& other) noexcept
      : own_(std::move(other.own_)), kept_(std::exchange(other.kept_, nullptr)), raw_(other.raw_) {}
  RunStatement& operator=(RunStatement&&) = delete;
  ~RunStatement() {
    if (kept_ == nullptr) return;
    sqlite3_reset(raw_);
    sqlite3_clear_bindings(raw_);
    kept_->in_use = false;
  }
  sqlite3_stmt* get() const noexcept { return raw_; }

 private:
  StatementPtr own_;
  Kept* kept_ = nullptr;
  sqlite3_stmt* raw_ = nullptr;
};

}  // namespace

struct Connection::Impl {
  Impl(const std::filesystem::path& path, int flags, bool reading)
      : wait{path.string(), {}}, db(path, flags), reading(reading) {
    sqlite3_busy_handler(db.getHandle(), wait_for_lock, &wait);
    internal::add_usable_peer_function(db.getHandle());  // the peer draws' condition
    if (const int setting = value_length_setting.load(); setting > 0) {
      sqlite3_limit(db.getHandle(), SQLITE_LIMIT_LENGTH, setting);
    }
    if (reading) {
      db.exec("PRAGMA query_only = 1");
      sqlite3_set_authorizer(db.getHandle(), refuse_setting_changes, nullptr);
    }
    // Every commit reaches the disk before it returns, whatever the library's build default. The pragma
    // also reads the schema (rolling back a hot journal that a killed writer left), so a store that
    // cannot be read (malformed, or its log index not to be made) fails here, as one that cannot be opened.
    db.exec("PRAGMA synchronous = FULL");
    // A read-only connection writes nothing and never checkpoints or removes the log.
    if ((flags & SQLite::OPEN_READONLY) != 0) return;
    // The write-ahead log and its index stay beside the store when the last connection closes, so the
    // next connection does not create and size them again; the last connection's close still copies the
    // log into the store and cuts it back to nothing, and the size limit keeps it small between
    // checkpoints.
    int persist = 1;
    sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    db.exec(kJournalSizeLimit);
  }
  // Puts refuse_all_but_reading in place of the connection's own authorizer while `on` calls outnumber the
  // others.
  void reading_only(bool on) noexcept {
    if (on ? reading_only_depth++ > 0 : --reading_only_depth > 0) return;
    if (on) {
      sqlite3_set_authorizer(db.getHandle(), refuse_all_but_reading, &note);
    } else {
      sqlite3_set_authorizer(db.getHandle(), reading ? refuse_setting_changes : nullptr, nullptr);
    }
  }

  // The statement to run `sql` once: one kept prepared on a session's connection (reading: one a reading
  // helper found to read only), or, when none is kept, one prepared for this run and, on a session's
  // connection, kept. A kept statement in use (a run inside a run) is never handed out twice.
  RunStatement statement(std::string_view sql) {
    if (Kept* found = find(sql, false)) return RunStatement(*found);
    StatementPtr prepared = prepare_one(db.getHandle(), sql);
    if (!keeping) return RunStatement(std::move(prepared));
    return RunStatement(keep(sql, false, std::move(prepared)));
  }
  Kept* find(std::string_view sql, bool reading) noexcept {
    if (!keeping) return nullptr;
    for (Kept& entry : kept) {
      if (entry.reading == reading && !entry.in_use && entry.sql == sql) return &entry;
    }
    return nullptr;
  }
  Kept& keep(std::string_view sql, bool reading, StatementPtr prepared) {
    if (kept.size() >= kKeptStatements) {
      const auto idle =
          std::find_if(kept.begin(), kept.end(), [](const Kept& entry) { return !entry.in_use; });
      if (idle != kept.end()) kept.erase(idle);
    }
    return kept.emplace_back(std::string(sql), reading, std::move(prepared));
  }

  // A statement of this connection failed and its line is about to be written: inside a Transaction (not
  // while its BEGIN runs, which leaves an outer one as it is) the transaction is rolled back first, so that
  // no line, which may wait for a standard output that stops draining, is written with the write lock held.
  void end_transaction_before_line() noexcept {
    if (transactions > 0 && !beginning && counted.here() && sqlite3_get_autocommit(db.getHandle()) == 0)
      db.tryExec("ROLLBACK");
  }

  // Refuses a text or blob longer than the bound before the statement runs, as bind_all does, but after
  // the transaction is rolled back (above).
  void check_value_lengths(const Params& params) {
    const auto bound = static_cast<std::size_t>(value_length_bound());
    for (const Value& value : params) {
      const std::size_t size = std::visit(
          [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::string>) {
              return v.size();
            } else {
              return 0;
            }
          },
          value);
      if (size > bound) {
        end_transaction_before_line();
        too_large(size);
      }
    }
  }

  // First: counted from before SQLite opens the connection until after it closes it, and refused in a
  // forked child of a process that had one open (store/internal/fork_guard.hpp).
  internal::CountedConnection counted;
  BusyWait wait;  // before db: the busy handler's state outlives the connection
  SQLite::Database db;
  bool reading;  // opened for reading: query_only, with refuse_setting_changes as its authorizer
  int reading_only_depth = 0;
  ReadingNote note;      // refuse_all_but_reading's, of the statement prepared last
  bool keeping = false;  // a session's connection: statements are kept prepared between operations
  int transactions = 0;   // Transaction objects begun on this connection and not yet ended
  bool beginning = false;  // a Transaction's BEGIN is running
  std::list<Kept> kept;  // after db: finalized before the connection closes
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // A connection a forked child inherited is its parent's: closing it would act on the parent's state.
  if (impl_ && !impl_->counted.here()) (void)impl_.release();
}

namespace {

// Binds `params` to a prepared statement and steps it, keeping up to `max_rows` rows.
std::vector<Row> collect_rows(sqlite3* db, sqlite3_stmt* statement, const Params& params,
                              std::size_t max_rows) {
  std::vector<Row> rows;
  bind_all(db, statement, params);
  while (rows.size() < max_rows && step(db, statement)) {
    // Counted once a row is there: a statement that SQLite prepared again at its first step (the schema
    // changed since it was prepared) may have other columns.
    const int columns = sqlite3_column_count(statement);
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.push_back(column_value(statement, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sets `into` to a column's value as column_value makes it, keeping the room a text or blob already has.
void fill_value(sqlite3_stmt* statement, int column, Value& into) {
  const int type = sqlite3_column_type(statement, column);
  if (type == SQLITE_INTEGER) {
    into = static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
  } else if (type == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    std::string* held = std::get_if<std::string>(&into);
    if (held == nullptr) held = &into.emplace<std::string>();
    if (text == nullptr) {
      held->clear();
    } else {
      held->assign(text, size);
    }
  } else if (type == SQLITE_BLOB) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
    Bytes* held = std::get_if<Bytes>(&into);
    if (held == nullptr) held = &into.emplace<Bytes>();
    held->assign(data, data + sqlite3_column_bytes(statement, column));
  } else {
    into = column_value(statement, column);
  }
}

}  // namespace

std::vector<Row> Connection::query(std::string_view sql, const Params& params, std::size_t max_rows) {
  impl_->counted.check();
  impl_->check_value_lengths(params);
  try {
    sqlite3* db = impl_->db.getHandle();
    const RunStatement statement = impl_->statement(sql);
    return collect_rows(db, statement.get(), params, max_rows);
  } catch (const SQLite::Exception& e) {
    impl_->end_transaction_before_line();
    refused(e);
  }
}

int Connection::run(std::string_view sql, const Params& params) {
  impl_->counted.check();
  impl_->check_value_lengths(params);
  try {
    sqlite3* db = impl_->db.getHandle();
    const RunStatement statement = impl_->statement(sql);
    bind_all(db, statement.get(), params);
    while (step(db, statement.get())) {
    }
    return impl_->db.getChanges();
  } catch (const SQLite::Exception& e) {
    impl_->end_transaction_before_line();
    refused(e);
  }
}

Connection::Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
  Impl& impl = *connection_.impl_;
  impl.beginning = true;
  struct Begun {
    Impl& impl;
    ~Begun() { impl.beginning = false; }
  } begun{impl};
  connection_.run(mode == Mode::kDeferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE");
  ++impl.transactions;
}

Connection::Transaction::~Transaction() {
  if (done_) return;
  --connection_.impl_->transactions;
  if (connection_.impl_->counted.here()) connection_.impl_->db.tryExec("ROLLBACK");
}

void Connection::Transaction::commit() {
  connection_.run("COMMIT");
  done_ = true;
  --connection_.impl_->transactions;
}

namespace {

// The store's path, made again only when set_program_directory has placed the program directory since
// it was made on this thread (a path that could not be made is tried again at each call).
const std::filesystem::path& store_file_path() {
  struct Made {
    std::filesystem::path path;
    std::uint64_t changes = 0;
    bool made = false;
  };
  thread_local Made store;
  const std::uint64_t changes = internal::program_directory_changes();
  if (!store.made || store.changes != changes) {
    store.made = false;
    store.path = create_path(kStoreFileName);
    store.changes = changes;
    store.made = true;
  }
  return store.path;
}

}  // namespace

std::filesystem::path get_database_file_path() { return store_file_path(); }

bool database_exists() {
  std::error_code error;
  return std::filesystem::is_regular_file(get_database_file_path(), error);
}

void set_store_busy_timeout(std::chrono::milliseconds bound) {
  busy_timeout_ms.store(std::clamp(bound, std::chrono::milliseconds(0), internal::kLongestWait).count());
}

std::unique_ptr<Connection> internal::ConnectionFactory::open(const std::filesystem::path& path, bool create,
                                                              bool reading) {
  internal::check_connection_allowed();  // a forked child that may not open one makes no file either
  if (create && !reading) {
    // A missing store is created here, owner-only from its first byte (SQLite makes the journal files with
    // the store's mode). Exclusively: closing a descriptor of a file drops every POSIX lock the process
    // holds on that file, SQLite's among them, so an existing store is never opened here, only a file this
    // call makes, on which no connection can hold a lock yet.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, internal::kOwnerOnlyMode);
    if (fd >= 0) ::close(fd);
  }
  const auto connection = [&](int mode) {
    return std::unique_ptr<Connection>(
        new Connection(std::make_unique<Connection::Impl>(path, mode | SQLite::OPEN_NOFOLLOW, reading)));
  };
  if (reading) {
    // Read-write underneath, so that a reader that closes last copies the log into the store as a writer
    // does, and rolls back a hot journal; read-only where the store or its directory cannot be written.
    try {
      return connection(SQLite::OPEN_READWRITE);
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) == SQLITE_BUSY)
        internal::fail(status::kDatabaseUnopenable, error_text(e));
    }
  }
  std::unique_ptr<Connection> made;
  try {
    made = connection(reading ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE);
  } catch (const SQLite::Exception& e) {
    internal::fail(status::kDatabaseUnopenable, error_text(e));
  }
  // The file may be one just made, empty: what its caller creates in it gets the library's page size. On
  // a store that holds anything the setting is left alone: SQLite would not apply it to the store as it
  // is, but a VACUUM on this connection would rebuild the store with it.
  if (create && !reading && as_int(made->query("PRAGMA page_count")[0][0]) == 0) made->run(kNewStorePageSize);
  return made;
}

namespace {

// Whether a regular file is at the store's `path` (false when nothing is), and if so its identity in
// `identity`; anything else there is named in one line and refused with Fatal(-3). A symbolic link is
// never followed.
bool regular_file_at(const std::filesystem::path& path, internal::FileIdentity* identity = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    if (identity != nullptr) *identity = {st.st_dev, st.st_ino};
    return true;
  }
  const std::string name = "The database " + path.string();
  if (S_ISLNK(st.st_mode)) {
    internal::fail(status::kDatabaseUnopenable,
                   name + " is a symbolic link; the store is never opened through a link");
  }
  const char* what = S_ISDIR(st.st_mode)                          ? "a directory"
                     : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "an entry of another kind";
  internal::fail(status::kDatabaseUnopenable, name + " is " + what + ", not a database file");
}

// The store's own path, refused when anything but a regular file is there (a symbolic link is never
// followed), and with `must_exist` when nothing is there; one lstat answers both, and gives the identity
// of the file found (which a session compares with the file it opened).
const std::filesystem::path& checked_store_path(bool must_exist,
                                                std::optional<internal::FileIdentity>& found) {
  const std::filesystem::path& path = store_file_path();
  internal::FileIdentity identity;
  bool present = false;
  try {
    present = regular_file_at(path, &identity);
  } catch (const Fatal&) {
    internal::lose_session_store(path);  // something other than a file is there
    throw;
  }
  if (present) {
    found = identity;
    return path;
  }
  internal::lose_session_store(path);
  if (must_exist) {
    internal::fail(status::kDatabaseMissing, "The database does not exist. Try using generate_database");
  }
  return path;
}

}  // namespace

bool internal::store_file_present() { return regular_file_at(get_database_file_path()); }

void internal::require_store() {
  std::optional<internal::FileIdentity> identity;
  (void)checked_store_path(true, identity);
}

std::size_t internal::longest_program_directory() {
  // The longest path SQLite opens is the new store's: the directory, a separator and kNewStorePattern.
  static const std::size_t longest = [] {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const std::size_t limit = vfs != nullptr ? static_cast<std::size_t>(vfs->mxPathname) : 512;
    return limit - kJournalSuffixRoom - 1 - kNewStorePattern.size();
  }();
  return longest;
}

void internal::set_value_length_limit(std::optional<int> bytes) { value_length_setting = bytes.value_or(0); }

int internal::value_length_limit() { return value_length_bound(); }

void internal::remove_new_store_leftovers() {
  internal::remove_leftover_files(get_database_file_path().parent_path(), [](std::string_view name) {
    if (internal::is_unique_name(name, kNewStorePattern)) return true;
    for (const char* suffix : kJournalSuffixes) {
      if (name.ends_with(suffix) &&
          internal::is_unique_name(name.substr(0, name.size() - std::strlen(suffix)), kNewStorePattern)) {
        return true;
      }
    }
    return false;
  });
}

ConnectionHandle get_connection(bool checkifexisting) {
  std::optional<internal::FileIdentity> identity;
  const std::filesystem::path& path = checked_store_path(checkifexisting, identity);
  if (checkifexisting) {
    if (ConnectionHandle lent = internal::lend_session_connection(path, identity)) return lent;
  }
  return ConnectionHandle(internal::ConnectionFactory::open(path, !checkifexisting, false));
}

namespace {

// fchmodat2 (Linux 6.6), the one call that changes the mode of the file an O_PATH descriptor names without
// /proc; its number is the same on every architecture.
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;
#endif

// Gives the file that the O_PATH descriptor `fd` names the mode `mode`: by fchmodat2, or where the kernel
// has none (or a filter refuses it), through /proc/self/fd, which needs /proc mounted. False with errno
// set: fchmodat2's when the kernel has it, otherwise the /proc path's.
bool change_mode_of(int fd, mode_t mode) {
  if (::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return true;
  const int direct = errno;
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(by_descriptor.c_str(), mode) == 0) return true;
  if (direct != ENOSYS && direct != EPERM) errno = direct;
  return false;
}

// Checks the regular file at `path`, if any, as make_store_owner_only does: the line that refuses it, or
// nothing; `tightened` is set when its mode was narrowed. The file is reached through an O_PATH
// descriptor, which opens it for neither reading nor writing: closing one releases no lock (Linux drops a
// process's POSIX locks on a file only when a descriptor opened for I/O is closed), so the connections of
// this process keep theirs. Its mode is changed through that descriptor, on the very file examined
// (change_mode_of).
std::optional<std::string> refusal_of_store_file(const std::filesystem::path& path, bool& tightened) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return "Cannot examine the database file " + path.string() + ": " + std::strerror(errno);
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return "Cannot examine the database file " + path.string() + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "The database file " + path.string() + " is not a regular file";
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return "The database file " + path.string() + " belongs to user " + std::to_string(st.st_uid) +
           ", not to this user (" + std::to_string(self) + "); nothing is written into it";
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  if (!change_mode_of(fd, st.st_mode & S_IRWXU))
    return "Cannot make " + path.string() + " owner-only: " + std::strerror(errno);
  tightened = true;
  return std::nullopt;
}

}  // namespace

void internal::make_store_owner_only() {
  const std::filesystem::path store = get_database_file_path();
  std::vector<std::filesystem::path> files{store};
  for (const char* suffix : kJournalSuffixes) files.push_back(journal_path(store, suffix));
  bool tightened = false;
  std::optional<std::string> refusal;
  for (const auto& file : files) {
    if ((refusal = refusal_of_store_file(file, tightened))) break;
  }
  if (tightened)
    internal::say(LineKind::kWarning,
                  "The database " + store.string() + " was readable by others; it is now owner-only");
  if (refusal) internal::fail(status::kDatabaseUnopenable, *refusal);
}

bool internal::is_store_file(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  const std::filesystem::path store = get_database_file_path();
  const auto is_target = [&](const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
  };
  if (is_target(store)) return true;
  return std::any_of(std::begin(kJournalSuffixes), std::end(kJournalSuffixes),
                     [&](const char* suffix) { return is_target(journal_path(store, suffix)); });
}

internal::StoreLock::StoreLock() {
  HeldLock& held = held_lock();
  if (held.depth == 0) {
    std::chrono::milliseconds bound;
    {
      LockState& state = lock_state();
      const std::lock_guard guard(state.mutex);
      bound = state.bound;
    }
    const std::filesystem::path path = create_path(kLockFileName);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(bound.count()) / 1000);
    held.lock.emplace(path, bound,
                      "Waiting for another setup or registration of this node to finish (" + path.string() +
                          " is locked)...",
                      "Gave up after " + std::string(seconds) +
                          " s: another setup or registration still holds " + path.string());
  }
  ++held.depth;
}

internal::StoreLock::~StoreLock() {
  HeldLock& held = held_lock();
  if (--held.depth == 0) held.lock.reset();
}

void internal::set_store_lock_timeout(std::chrono::milliseconds bound) {
  LockState& state = lock_state();
  const std::lock_guard guard(state.mutex);
  state.bound = std::clamp(bound, std::chrono::milliseconds(0), internal::kLongestWait);
}

ConnectionHandle internal::get_read_connection() {
  std::optional<FileIdentity> identity;
  const std::filesystem::path& path = checked_store_path(true, identity);
  if (ConnectionHandle lent = lend_session_connection(path, identity)) return lent;
  return ConnectionHandle(internal::ConnectionFactory::open(path, false, true));
}

void internal::ConnectionAccess::keep_statements(Connection& connection) noexcept {
  connection.impl_->keeping = true;
}

namespace {

// Runs the pragma `sql` on `db` and hands its first row to `read`, which is not called when the pragma
// gives none or fails.
template <typename Read>
void read_pragma(sqlite3* db, const char* sql, Read&& read) noexcept {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK && sqlite3_step(raw) == SQLITE_ROW)
    read(raw);
  sqlite3_finalize(raw);
}

}  // namespace

bool internal::ConnectionAccess::in_write_ahead_log_mode(Connection& connection) noexcept {
  // Asked each time: a caller may switch the journal mode on a connection it holds (a session's).
  bool wal = false;
  read_pragma(connection.impl_->db.getHandle(), "PRAGMA journal_mode", [&](sqlite3_stmt* row) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    wal = mode != nullptr && sqlite3_stricmp(mode, "wal") == 0;
  });
  return wal;
}

int internal::ConnectionAccess::synchronous_level(Connection& connection) noexcept {
  int level = -1;
  read_pragma(connection.impl_->db.getHandle(), "PRAGMA synchronous",
              [&](sqlite3_stmt* row) { level = sqlite3_column_int(row, 0); });
  return level;
}

bool internal::ConnectionAccess::set_synchronous(Connection& connection, const char* level) noexcept {
  const std::string pragma = std::string("PRAGMA synchronous = ") + level;
  return sqlite3_exec(connection.impl_->db.getHandle(), pragma.c_str(), nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}

void internal::ConnectionAccess::sync_log(Connection& connection) noexcept {
  sqlite3* db = connection.impl_->db.getHandle();
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr || sqlite3_get_autocommit(db) == 0) {
    return;
  }
  // With no transaction open the log is not being written; the flags of a commit's sync.
  log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

void internal::ConnectionAccess::end_open_transaction(Connection& connection) noexcept {
  if (sqlite3_get_autocommit(connection.impl_->db.getHandle()) == 0) connection.impl_->db.tryExec("ROLLBACK");
}

std::vector<Row> internal::ConnectionAccess::query_reading(Connection& connection, const char* helper,
                                                           std::string_view sql, const Params& params,
                                                           std::size_t max_rows) {
  Connection::Impl& impl = *connection.impl_;
  const auto reads_only = [helper, &impl] {
    impl.end_transaction_before_line();
    internal::fail(status::kStatementRefused,
                   std::string(helper) +
                       " runs reading statements only: use update or insert for a statement that writes");
  };
  // Prepared once, under the reading helpers' authorizer, which refuses the pragmas that SQLite would apply
  // while preparing them, and attachments, before SQLite applies them; a statement that writes the store's
  // content is refused by its prepared form before it runs. Inside a Transaction (a caller's, on a
  // session's connection) a refusal rolls it back before its line, as Connection::query's does.
  impl.counted.check();
  impl.check_value_lengths(params);
  // A statement found to read only when it was first prepared, kept on a session's connection, runs as it
  // is: the same text compiles to a statement that reads (checked again, as SQLite prepares it again after
  // a change of the schema), and installing the authorizer would make SQLite prepare every kept statement
  // again.
  if (Kept* found = impl.find(sql, true)) {
    try {
      const RunStatement statement(*found);
      if (sqlite3_stmt_readonly(statement.get()) != 0)
        return collect_rows(impl.db.getHandle(), statement.get(), params, max_rows);
    } catch (const SQLite::Exception& e) {
      impl.end_transaction_before_line();
      refused(e);
    }
    found->reading = false;  // never again taken as reading; the check below runs
  }
  impl.reading_only(true);
  struct Restore {
    Connection::Impl& impl;
    ~Restore() { impl.reading_only(false); }
  } restore{impl};
  impl.note = {};
  sqlite3* db = impl.db.getHandle();
  try {
    StatementPtr statement;
    try {
      statement = prepare_one(db, sql);
    } catch (const SQLite::Exception& e) {
      if (e.getErrorCode() == SQLITE_AUTH) reads_only();
      throw;
    }
    // SQLite counts some pragmas that only report as writing (journal_mode, for one), because the same
    // pragma given a value changes the store.
    const bool only_reporting = impl.note.pragma && !impl.note.other;
    if (!only_reporting && sqlite3_stmt_readonly(statement.get()) == 0) reads_only();
    // Pragmas are prepared each time under the authorizer; other reading statements are kept.
    if (!impl.keeping || impl.note.pragma) return collect_rows(db, statement.get(), params, max_rows);
    const RunStatement kept(impl.keep(sql, true, std::move(statement)));
    return collect_rows(db, kept.get(), params, max_rows);
  } catch (const SQLite::Exception& e) {
    impl.end_transaction_before_line();
    refused(e);
  }
}

void internal::ConnectionAccess::for_each_row(Connection& connection, std::string_view sql,
                                              const Params& params,
                                              const std::function<void(const Row&)>& each) {
  const internal::CountedConnection& counted = connection.impl_->counted;
  counted.check();
  try {
    sqlite3* db = connection.impl_->db.getHandle();
    StatementPtr statement = prepare_one(db, sql);
    bind_all(db, statement.get(), params);
    Row row;
    while (step(db, statement.get())) {
      // Counted once a row is there, as collect_rows does.
      row.resize(static_cast<std::size_t>(sqlite3_column_count(statement.get())));
      for (std::size_t i = 0; i < row.size(); ++i) fill_value(statement.get(), static_cast<int>(i), row[i]);
      each(row);
      if (!counted.here()) {  // `each` forked, and this is the child: the statement is the parent's
        (void)statement.release();
        counted.check();
      }
    }
  } catch (const SQLite::Exception& e) {
    connection.impl_->end_transaction_before_line();
    refused(e);
  }
}

namespace {

// A reading helper's statement, on its own reading connection or the session's.
std::vector<Row> run_reading(const char* helper, std::string_view query, const Params& params,
                             std::size_t max_rows = SIZE_MAX) {
  return internal::ConnectionAccess::query_reading(*internal::get_read_connection(), helper, query, params,
                                                   max_rows);
}

}  // namespace

std::vector<Row> execute(std::string_view query, const Params& extra_data) {
  return run_reading("execute", query, extra_data);
}

int internal::run_committed(Connection& connection, std::string_view query, const Params& params) {
  Connection::Transaction transaction(connection);
  const int changed = connection.run(query, params);
  transaction.commit();
  return changed;
}

int internal::run_committed_unsynced(Connection& connection, std::string_view query, const Params& params) {
  // The connection's own level again before anything else runs on it, so that no later commit on it (a
  // session's) goes unsynced, nor other than its caller set it. The pragma only sets the connection's
  // level: once the store is open it does not fail.
  struct LevelAgain {
    Connection& connection;
    const std::string level;
    ~LevelAgain() { ConnectionAccess::set_synchronous(connection, level.c_str()); }
  };
  // Only with the write-ahead log: there a commit without its sync is lost, if at all, only to a crash of
  // the system before the next sync, and never damages the store; with a rollback journal it could. A
  // level a caller set below FULL is left as it is.
  const int level = ConnectionAccess::in_write_ahead_log_mode(connection)
                        ? ConnectionAccess::synchronous_level(connection)
                        : -1;
  if (level < 2 || !ConnectionAccess::set_synchronous(connection, "NORMAL")) {
    return run_committed(connection, query, params);
  }
  const LevelAgain level_again{connection, std::to_string(level)};
  return run_committed(connection, query, params);
}

void internal::sync_log(Connection& connection) noexcept { ConnectionAccess::sync_log(connection); }

void update(std::string_view query, const Params& extra_data) {
  internal::run_committed(*get_connection(), query, extra_data);
}

void insert(std::string_view query, const Params& extra_data) { update(query, extra_data); }

std::optional<Value> query_one(std::string_view query, const Params& extra_data) {
  auto rows = run_reading("query_one", query, extra_data, 1);  // the first row counts
  if (rows.empty() || rows.front().size() != 1 || is_null(rows.front().front())) return std::nullopt;
  return std::move(rows.front().front());
}

std::vector<Row> query_all(std::string_view query, const Params& extra_data) {
  return run_reading("query_all", query, extra_data);
}

namespace internal {

NewStore::NewStore() {
  // mkstemp makes the file owner-only; the store's journal files copy that mode.
  std::string pattern = (get_database_file_path().parent_path() / kNewStorePattern).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    internal::fail(status::kDatabaseUnopenable,
                   "Cannot create the database: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  path_ = pattern;
}

NewStore::~NewStore() {
  ::unlink(path_.c_str());
  remove_journal_files(path_);
}

std::unique_ptr<Connection> NewStore::open() const {
  auto connection = ConnectionFactory::open(path_, false, false);
  connection->run(kNewStorePageSize);  // before the first table: the file keeps it
  // Until place() links it, the file is this process's alone and a crash leaves only a temporary file to
  // remove: its commits need not reach the disk one by one; place() syncs the whole once.
  connection->query("PRAGMA synchronous = OFF");
  return connection;
}

void NewStore::use_write_ahead_log(Connection& connection) {
  // Readers never block a writer's commit, and each commit syncs once. The mode is kept in the file; a
  // store made without it keeps working in its own mode.
  connection.query("PRAGMA journal_mode = WAL");
}

bool NewStore::place() {
  // The whole file reaches the disk before its name can: a store that is in place is never half-made.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!synced) {
    internal::fail(status::kDatabaseUnopenable,
                   "Cannot create the database: " + std::string(std::strerror(saved)));
  }
  const std::filesystem::path store = get_database_file_path();
  // A store that appeared meanwhile (get_connection(false) makes one without the setup lock) is the store,
  // and its journal files are live: its log may hold acknowledged commits not yet in the file.
  if (regular_file_at(store)) return false;
  // A -wal left by a writer of a store that was deleted since would be replayed into the new one.
  remove_journal_files(store);
  if (::link(path_.c_str(), store.c_str()) == 0) return true;
  if (errno == EEXIST) {
    regular_file_at(store);  // what else appeared there meanwhile is named, as at the start
    return false;
  }
  internal::fail(status::kDatabaseUnopenable,
                 "Cannot create the database: " + std::string(std::strerror(errno)));
}

}  // namespace internal
}  // namespace quorvel
