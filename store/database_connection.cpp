#include "store/database_connection.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "common/status.hpp"
#include "store/locator.hpp"

namespace quorvel {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Bytes of write-ahead log kept after a checkpoint.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 8388608";

// Reports a statement the store refused; a file that is not a database cannot be opened at all.
[[noreturn]] void refused(const SQLite::Exception& e) {
  const int code = e.getErrorCode();
  fail(code == SQLITE_NOTADB || code == SQLITE_CANTOPEN ? status::kDatabaseUnopenable
                                                        : status::kStatementRefused,
       e.what());
}

void bind_all(SQLite::Statement& statement, const Params& params) {
  int index = 1;
  for (const Value& value : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            statement.bind(index);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            statement.bind(index, v.data(), static_cast<int>(v.size()));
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

std::string as_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // The store's own text form of a real: 15 significant digits, ".0" for whole numbers.
          char buffer[32];
          std::snprintf(buffer, sizeof buffer, "%.15g", v);
          std::string text = buffer;
          if (text.find_first_of(".eni") == std::string::npos) text += ".0";
          return text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return std::string(v.begin(), v.end());
        }
      },
      value);
}

std::int64_t as_int(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value))
    return std::isfinite(*d) ? static_cast<std::int64_t>(*d) : 0;
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(s->data(), s->data() + s->size(), out);
    return error == std::errc() && end == s->data() + s->size() ? out : 0;
  }
  return 0;
}

bool is_null(const Value& value) { return std::holds_alternative<std::monostate>(value); }

struct Connection::Impl {
  explicit Impl(const std::filesystem::path& path, int flags) : db(path, flags, kBusyTimeoutMs) {
    // Every commit reaches the disk before it returns, whatever the library's build default.
    db.exec("PRAGMA synchronous = FULL");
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

std::int64_t Connection::last_insert_rowid() const { return impl_->db.getLastInsertRowid(); }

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

std::filesystem::path get_database_file_path() { return create_path("quorvel.db"); }

bool database_exists() {
  std::error_code error;
  return std::filesystem::is_regular_file(get_database_file_path(), error);
}

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path, bool create, bool read_only) {
  if (create && !read_only) {
    // Create the file ourselves so that it is owner-only from its first byte; the store's own
    // journal files copy this mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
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

std::unique_ptr<Connection> get_connection(bool checkifexisting) {
  if (checkifexisting && !database_exists()) {
    fail(status::kDatabaseMissing, "The database does not exist. Try using generate_database");
  }
  return open_connection(get_database_file_path(), !checkifexisting);
}

std::unique_ptr<Connection> get_read_connection() {
  if (!database_exists()) {
    fail(status::kDatabaseMissing, "The database does not exist. Try using generate_database");
  }
  return open_connection(get_database_file_path(), false, true);
}

std::vector<Row> execute(std::string_view query, const Params& extra_data) {
  return get_read_connection()->query(query, extra_data);
}

void update(std::string_view query, const Params& extra_data) {
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  connection->run(query, extra_data);
  transaction.commit();
}

void insert(std::string_view query, const Params& extra_data) { update(query, extra_data); }

std::optional<Value> query_one(std::string_view query, const Params& extra_data) {
  auto rows = get_read_connection()->query(query, extra_data, 1);  // only the first row counts
  if (rows.empty() || rows.front().size() != 1 || is_null(rows.front().front())) return std::nullopt;
  return std::move(rows.front().front());
}

std::vector<Row> query_all(std::string_view query, const Params& extra_data) {
  return get_read_connection()->query(query, extra_data);
}

}  // namespace quorvel
