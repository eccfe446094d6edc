#include "store/database_connection.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "common/internal/files.hpp"
#include "common/output.hpp"
#include "common/status.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/session.hpp"
#include "store/locator.hpp"

namespace quorvel {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kStoreFileName = "quorvel.db";
constexpr const char* kLockFileName = "quorvel.db.lock";
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

std::filesystem::path journal_path(const std::filesystem::path& store, const char* suffix) {
  std::filesystem::path path = store;
  path += suffix;
  return path;
}

void remove_journal_files(const std::filesystem::path& store) {
  for (const char* suffix : kJournalSuffixes) ::unlink(journal_path(store, suffix).c_str());
}

// The setup lock's state in this process: one file lock shared by nested holders.
struct LockState {
  std::mutex mutex;
  int depth = 0;
  std::optional<FileLock> lock;
  std::chrono::milliseconds bound = std::chrono::minutes(10);
};

LockState& lock_state() {
  static LockState state;
  return state;
}

// Bytes of write-ahead log kept after a checkpoint.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 8388608";

// Reports a statement the store refused; a file that is not a database cannot be opened at all.
[[noreturn]] void refused(const SQLite::Exception& e) {
  const int code = e.getErrorCode();
  fail(code == SQLITE_NOTADB || code == SQLITE_CANTOPEN ? status::kDatabaseUnopenable
                                                        : status::kStatementRefused,
       e.what());
}

// The store takes a text or blob of up to 2^31 - 1 bytes through its interface; a longer one would be cut.
[[noreturn]] void too_large(std::size_t size) {
  fail(status::kStatementRefused, "A value of " + std::to_string(size) +
                                      " bytes is too large for the database (the limit is " +
                                      std::to_string(std::numeric_limits<int>::max()) + " bytes)");
}

// Text and blobs are bound without a copy: the parameters outlive the statement's run, and a secret
// (a private key's text) then exists nowhere but in its wiped holder and the store itself.
void bind_all(SQLite::Statement& statement, const Params& params) {
  int index = 1;
  for (const Value& value : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            statement.bind(index);
          } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::string>) {
            if (v.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) too_large(v.size());
            if constexpr (std::is_same_v<T, Bytes>) {
              statement.bindNoCopy(index, v.data(), static_cast<int>(v.size()));
            } else {
              statement.bindNoCopy(index, v);
            }
          } else {
            statement.bind(index, v);
          }
        },
        value);
    ++index;
  }
}

Value column_value(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return column.getInt64();
    case SQLITE_FLOAT:
      return column.getDouble();
    case SQLITE_TEXT:
      return column.getString();
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
      return Bytes(data, data + column.getBytes());
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

struct Connection::Impl {
  Impl(const std::filesystem::path& path, int flags) : db(path, flags, kBusyTimeoutMs) {
    // Every commit reaches the disk before it returns, whatever the library's build default. The pragma
    // also reads the schema, so a store that cannot be read (malformed, or its log index not to be made)
    // fails here, as a store that cannot be opened.
    db.exec("PRAGMA synchronous = FULL");
    // A read-only connection writes nothing and never checkpoints or removes the log: the log settings
    // are for writers.
    if ((flags & SQLite::OPEN_READONLY) != 0) return;
    // The write-ahead log and its index stay beside the store when the last connection closes, so the
    // next connection does not create and size them again; the close still checkpoints and cuts the log
    // back, and the size limit keeps it small between checkpoints.
    int persist = 1;
    sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    db.exec(kJournalSizeLimit);
  }
  SQLite::Database db;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::vector<Row> Connection::query(std::string_view sql, const Params& params, std::size_t max_rows) {
  std::vector<Row> rows;
  try {
    SQLite::Statement statement(impl_->db, std::string(sql));
    bind_all(statement, params);
    const int columns = statement.getColumnCount();
    while (rows.size() < max_rows && statement.executeStep()) {
      Row row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) row.push_back(column_value(statement.getColumn(i)));
      rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& e) {
    refused(e);
  }
  return rows;
}

int Connection::run(std::string_view sql, const Params& params) {
  try {
    SQLite::Statement statement(impl_->db, std::string(sql));
    bind_all(statement, params);
    while (statement.executeStep()) {
    }
    return impl_->db.getChanges();
  } catch (const SQLite::Exception& e) {
    refused(e);
  }
}

Connection::Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.run("BEGIN IMMEDIATE");
}

Connection::Transaction::~Transaction() {
  if (!done_) connection_.impl_->db.tryExec("ROLLBACK");
}

void Connection::Transaction::commit() {
  connection_.run("COMMIT");
  done_ = true;
}

std::filesystem::path get_database_file_path() { return create_path(kStoreFileName); }

bool database_exists() {
  std::error_code error;
  return std::filesystem::is_regular_file(get_database_file_path(), error);
}

std::unique_ptr<Connection> internal::ConnectionFactory::open(const std::filesystem::path& path, bool create,
                                                              bool read_only) {
  if (create && !read_only) {
    // Create the file ourselves so that it is owner-only from its first byte (the store's journal files
    // copy this mode); without blocking, so that a FIFO at the name fails as a store instead of waiting.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnerOnlyMode);
    if (fd >= 0) ::close(fd);
  }
  try {
    const int mode = read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
    return std::unique_ptr<Connection>(
        new Connection(std::make_unique<Connection::Impl>(path, mode | SQLite::OPEN_NOFOLLOW)));
  } catch (const SQLite::Exception& e) {
    fail(status::kDatabaseUnopenable, e.what());
  }
}

namespace {

// The store's own path, refused when it is a symbolic link (the link is never followed), and with
// `must_exist` when no regular file is there; one lstat answers both.
std::filesystem::path checked_store_path(bool must_exist) {
  std::filesystem::path path = get_database_file_path();
  struct stat st {};
  const bool found = ::lstat(path.c_str(), &st) == 0;
  if (found && S_ISLNK(st.st_mode)) {
    fail(status::kDatabaseUnopenable,
         "The database " + path.string() + " is a symbolic link; the store is never opened through a link");
  }
  if (must_exist && !(found && S_ISREG(st.st_mode))) {
    fail(status::kDatabaseMissing, "The database does not exist. Try using generate_database");
  }
  return path;
}

}  // namespace

ConnectionHandle get_connection(bool checkifexisting) {
  const std::filesystem::path path = checked_store_path(checkifexisting);
  if (checkifexisting) {
    if (ConnectionHandle lent = internal::lend_session_connection(path)) return lent;
  }
  return ConnectionHandle(internal::ConnectionFactory::open(path, !checkifexisting, false));
}

void internal::make_store_owner_only() {
  const std::filesystem::path store = get_database_file_path();
  std::vector<std::filesystem::path> files{store};
  for (const char* suffix : kJournalSuffixes) files.push_back(journal_path(store, suffix));
  bool tightened = false;
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a journal file that is not there
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      ok = ::fchmod(fd, st.st_mode & S_IRWXU) == 0;
      tightened = true;
    }
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      fail(status::kDatabaseUnopenable,
           "Cannot make " + file.string() + " owner-only: " + std::string(std::strerror(saved)));
    }
  }
  if (tightened)
    say(LineKind::kWarning,
        "The database " + store.string() + " was readable by others; it is now owner-only");
}

internal::StoreLock::StoreLock() {
  LockState& state = lock_state();
  const std::lock_guard guard(state.mutex);
  if (state.depth == 0) {
    const std::filesystem::path path = create_path(kLockFileName);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(state.bound.count()) / 1000);
    state.lock.emplace(path, state.bound,
                       "Waiting for another setup or registration of this node to finish (" + path.string() +
                           " is locked)...",
                       "Gave up after " + std::string(seconds) +
                           " s: another setup or registration still holds " + path.string());
  }
  ++state.depth;
}

internal::StoreLock::~StoreLock() {
  LockState& state = lock_state();
  const std::lock_guard guard(state.mutex);
  if (--state.depth == 0) state.lock.reset();
}

void set_store_lock_timeout(std::chrono::milliseconds bound) {
  LockState& state = lock_state();
  const std::lock_guard guard(state.mutex);
  state.bound = bound;
}

ConnectionHandle internal::get_read_connection() {
  const std::filesystem::path path = checked_store_path(true);
  if (ConnectionHandle lent = lend_session_connection(path)) return lent;
  return ConnectionHandle(internal::ConnectionFactory::open(path, false, true));
}

void internal::ConnectionAccess::end_open_transaction(Connection& connection) noexcept {
  if (sqlite3_get_autocommit(connection.impl_->db.getHandle()) == 0) connection.impl_->db.tryExec("ROLLBACK");
}

bool internal::ConnectionAccess::writes(Connection& connection, std::string_view sql) {
  // Texts found to read are remembered, so that a statement run again and again is prepared once per call,
  // not twice: whether a text writes does not depend on what the store holds.
  constexpr std::size_t kRemembered = 256;
  constexpr std::size_t kLongestRemembered = 4096;
  thread_local std::unordered_set<std::string> reading;
  if (reading.find(std::string(sql)) != reading.end()) return false;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(connection.impl_->db.getHandle(), sql.data(),
                                          static_cast<int>(sql.size()), &statement, nullptr);
  const bool reads = prepared != SQLITE_OK || statement == nullptr || sqlite3_stmt_readonly(statement) != 0;
  sqlite3_finalize(statement);
  if (prepared == SQLITE_OK && statement != nullptr && reads && sql.size() <= kLongestRemembered) {
    if (reading.size() >= kRemembered) reading.clear();
    reading.emplace(sql);
  }
  return !reads;
}

namespace {

// A reading helper's connection, after refusing a statement that would write.
ConnectionHandle reading_connection(const char* helper, std::string_view query) {
  ConnectionHandle connection = internal::get_read_connection();
  if (internal::ConnectionAccess::writes(*connection, query)) {
    fail(status::kStatementRefused,
         std::string(helper) +
             " runs reading statements only: use update or insert for a statement that writes");
  }
  return connection;
}

}  // namespace

std::vector<Row> execute(std::string_view query, const Params& extra_data) {
  return reading_connection("execute", query)->query(query, extra_data);
}

int internal::run_committed(Connection& connection, std::string_view query, const Params& params) {
  Connection::Transaction transaction(connection);
  const int changed = connection.run(query, params);
  transaction.commit();
  return changed;
}

void update(std::string_view query, const Params& extra_data) {
  internal::run_committed(*get_connection(), query, extra_data);
}

void insert(std::string_view query, const Params& extra_data) { update(query, extra_data); }

std::optional<Value> query_one(std::string_view query, const Params& extra_data) {
  auto rows = reading_connection("query_one", query)->query(query, extra_data, 1);  // the first row counts
  if (rows.empty() || rows.front().size() != 1 || is_null(rows.front().front())) return std::nullopt;
  return std::move(rows.front().front());
}

std::vector<Row> query_all(std::string_view query, const Params& extra_data) {
  return reading_connection("query_all", query)->query(query, extra_data);
}

namespace internal {

NewStore::NewStore() {
  // mkstemp makes the file owner-only; the store's journal files copy that mode.
  std::string pattern = (get_database_file_path().parent_path() / ".quorvel.db.XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    fail(status::kDatabaseUnopenable, "Cannot create the database: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  path_ = pattern;
}

NewStore::~NewStore() {
  ::unlink(path_.c_str());
  remove_journal_files(path_);
}

std::unique_ptr<Connection> NewStore::open() const { return ConnectionFactory::open(path_, false, false); }

void NewStore::use_write_ahead_log(Connection& connection) {
  // Readers never block a writer's commit, and each commit syncs once. The mode is kept in the file; a
  // store made without it keeps working in its own mode.
  connection.query("PRAGMA journal_mode = WAL");
}

bool NewStore::place() {
  const std::filesystem::path store = get_database_file_path();
  // A -wal left by a writer of a store that was deleted since would be replayed into the new one.
  remove_journal_files(store);
  if (::link(path_.c_str(), store.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  fail(status::kDatabaseUnopenable, "Cannot create the database: " + std::string(std::strerror(errno)));
}

}  // namespace internal
}  // namespace quorvel
