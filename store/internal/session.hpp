// What the store's connection functions and placements need of the calling thread's Session, and the
// access to a Connection's and a ConnectionHandle's insides that the session code needs. Not installed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "crypto/rsa_helper.hpp"
#include "store/database_connection.hpp"
#include "store/internal/stored_identity.hpp"

namespace quorvel::internal {

// A file's identity: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One session's state, shared by the Session objects of its thread and the handles it has lent.
struct SessionState {
  std::unique_ptr<Connection> connection;  // reset once the store is found gone and nothing is lent
  std::filesystem::path path;              // the store's path when it was opened
  FileIdentity file;                       // the opened store file's identity
  pid_t pid = 0;      // the process that opened it: a forked child never touches the connection
  int lent = 0;       // handles lent and not yet returned
  bool gone = false;  // the store at the path is no longer the opened file
  // The identity keypair decoded and checked at a placement, with the stored texts it came from: used
  // again while the stored texts are the same, decoded and checked again when they change.
  struct CheckedIdentity {
    RsaKeypair keys;
    SecretText private_text;
    std::optional<std::string> public_text;
  };
  std::optional<CheckedIdentity> identity;
};

struct ConnectionAccess {
  // A handle that lends `state`'s connection (the count of lent handles is the caller's to raise).
  static ConnectionHandle lend(const std::shared_ptr<SessionState>& state) noexcept;
  // The connection an owning handle holds, taken out of it.
  static std::unique_ptr<Connection> take(ConnectionHandle&& handle) noexcept;
  // Makes `connection` keep the statements it prepares, by their text, for the later runs of the same
  // text (a session's connection, whose operations run the same few statements again and again).
  static void keep_statements(Connection& connection) noexcept;
  // Whether `connection`'s store is in write-ahead log mode (false when the question fails).
  static bool in_write_ahead_log_mode(Connection& connection) noexcept;
  // `PRAGMA synchronous` of `connection` (0 OFF to 3 EXTRA); -1 when the question fails.
  static int synchronous_level(Connection& connection) noexcept;
  // Sets `PRAGMA synchronous` on `connection` to `level` (a name or its number); false when that failed.
  static bool set_synchronous(Connection& connection, const char* level) noexcept;
  // As internal::sync_log.
  static void sync_log(Connection& connection) noexcept;
  // Rolls back the transaction open on `connection`, if there is one; writes nothing.
  static void end_open_transaction(Connection& connection) noexcept;
  // Runs `sql` as the reading helper `helper` does, prepared once with the reading helpers' authorizer in
  // place while it prepares and runs. A statement that writes (sqlite3_stmt_readonly false, or refused by
  // that authorizer: a pragma given a value but for those whose argument names a table or index to report
  // on, a bare pragma other than those that only report, ATTACH, DETACH, each refused before SQLite
  // applies any of it) writes "<helper> runs reading statements only: use update or insert for a statement
  // that writes" and throws Fatal(kStatementRefused) before anything runs.
  static std::vector<Row> query_reading(Connection& connection, const char* helper, std::string_view sql,
                                        const Params& params, std::size_t max_rows);
  // Runs `sql` as Connection::query does, but hands each result row to `each` as it is stepped, in one
  // Row that the next row overwrites, so that no result set is held however many rows there are.
  static void for_each_row(Connection& connection, std::string_view sql, const Params& params,
                           const std::function<void(const Row&)>& each);
};

// The calling thread's session connection lent for one operation on the store at `path` (checked by the
// caller as without a session, which found the regular file `identity` there); an empty handle when no
// session is in force. In a forked child of the
// process that made the session, writes a line and throws Fatal(-3). When `path` is not the path of the
// store the session opened (the program directory moved), writes a line that says so and throws
// Fatal(-2). When `path` no longer names the file the session opened, or did not at an earlier operation
// (lose_session_store), writes "The database does not exist. Try using generate_database" and throws
// Fatal(-2), for this and every later operation of the session.
ConnectionHandle lend_session_connection(const std::filesystem::path& path,
                                         const std::optional<FileIdentity>& identity);

// Called when the store's `path` holds no regular file: when it is the path of the store the calling
// thread's session opened (in this process), the session's file is gone from it, and every later operation
// of the session fails as lend_session_connection says, though the file comes back. Writes nothing.
void lose_session_store(const std::filesystem::path& path) noexcept;

// The identity keypair for a placement on `connection`: as load_identity, except that under a session
// the keypair decoded and checked at a placement is used again while the stored key texts, read at each
// placement, are the same; texts that changed are decoded and checked again.
std::variant<RsaKeypair, IdentityProblem> identity_for_placement(Connection& connection);

}  // namespace quorvel::internal
