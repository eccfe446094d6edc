// The store's files and connections as the library's own store code uses them. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "store/database_connection.hpp"

namespace quorvel::internal {

// Makes Connection objects; the one way to construct one.
struct ConnectionFactory {
  // Opens the store file at `path` (no existence check; unless for reading, created owner-only when
  // missing). A file that cannot be opened writes the store's error text and throws Fatal(-3).
  static std::unique_ptr<Connection> open(const std::filesystem::path& path, bool create, bool reading);
};

// Opens the store for operations that only read: existence check and failures as get_connection; a
// statement that writes, or that changes the journal mode, is refused (Fatal(kStatementRefused)). It is
// read-write underneath (query_only), so it rolls back a hot journal and, when it closes last, copies the
// log into the store; read-only where the store or its directory cannot be written.
// Under a Session, lends the session's (read-write) connection as get_connection does.
ConnectionHandle get_read_connection();

// True when a regular file is at the store's path, false when nothing is there. Anything else there (a
// directory, FIFO, socket, device, or a symbolic link, which is never followed) writes one line naming it
// and throws Fatal(kDatabaseUnopenable).
bool store_file_present();

// Checks the store as every operation does before it opens a connection: missing, the line "The database
// does not exist. Try using generate_database" and Fatal(-2); anything but a regular file, as above.
void require_store();

// The longest program directory path (in bytes) that the store's files fit in: SQLite opens no database
// whose path leaves no room for a journal's suffix within its path limit, and the longest path it is given
// is a new store's temporary name. create_path refuses a longer program directory.
std::size_t longest_program_directory();

// How many times set_program_directory has placed the program directory: a path made from the program
// directory holds while this count is the same.
std::uint64_t program_directory_changes() noexcept;

// The longest text or blob, in bytes, that a statement may bind; a longer one writes a line and throws
// Fatal(kStatementRefused). Unset (nothing), 2^31 - 1, the longest SQLite's interface takes. A setting also
// lowers SQLite's own limit on what a statement makes (SQLITE_LIMIT_LENGTH) on connections opened after
// it. For tests, which show the refusal with small values; not synchronised with open connections.
void set_value_length_limit(std::optional<int> bytes);
int value_length_limit();

// Removes, from the program directory, the regular files an interrupted store creation left: the new
// store's temporary file and its journal files. Only under StoreLock, when no creation is under way.
void remove_new_store_leftovers();

// Runs one statement in its own BEGIN IMMEDIATE ... COMMIT on `connection`; returns the rows it changed.
int run_committed(Connection& connection, std::string_view query, const Params& params = {});

// As run_committed, except that in write-ahead log mode the commit does not wait for the disk
// (synchronous = NORMAL for it alone, the connection's own level again after it, also when it fails): it
// is seen by every connection at once and survives the process, and it reaches the disk with the next
// commit on the store that syncs the log, or sync_log. For a write that the same operation makes durable
// before it returns. In rollback-journal mode (a store made without the log), or on a connection whose
// caller set a level below FULL, it is run_committed.
int run_committed_unsynced(Connection& connection, std::string_view query, const Params& params = {});

// Syncs the write-ahead log of `connection`'s store as a commit syncs it, so that the commits made in it
// unsynced reach the disk; nothing when the store is not in write-ahead log mode. Never throws.
void sync_log(Connection& connection) noexcept;

// How long a setup sequence, store creation or peer registration waits for another thread's or process's
// to finish before it gives up with a line and Fatal(kLockBusy) (StoreLock); 10 minutes unless changed,
// bounded as set_store_busy_timeout's.
// For tests, which show the wait and the refusal with small values.
void set_store_lock_timeout(std::chrono::milliseconds bound);

// Makes sure that every file of the store there is (quorvel.db, its -wal, -shm and -journal) is a regular
// file of this process's user and owner-only; called, with the writing connection open (so that the files
// checked are the ones SQLite writes into), before a secret is written into the store. One that grants
// any access to group or others is made owner-only, with one line for all of them; one of another user,
// or anything but a regular file at those names, writes one line naming it and throws Fatal(-3), as does a
// mode that cannot be changed. No store file is opened for reading or writing here, so no lock of this
// process's connections is dropped. Writes its lines at once: call it with no write lock held.
void make_store_owner_only();

// Whether the file at `path` (links followed) is one of the store's files (quorvel.db, its -wal, -shm or
// -journal), by its identity: a file the library reads outside SQLite must not be one, since closing a
// descriptor of it drops every POSIX lock the process holds on it, its connections' among them. False
// when nothing is at `path`.
bool is_store_file(const std::filesystem::path& path);

// The node's setup lock: a flock on "quorvel.db.lock" beside the store that serialises the setup
// sequence, store creation and peer registration between threads and processes alike. Re-entrant within
// one thread (its nested holders share the lock); another thread of the same process waits as another
// process does. When another holds it, writes one line and waits; after the bound
// (set_store_lock_timeout) writes a line and throws Fatal(kLockBusy).
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
};

// A new store built beside the store's name: an empty owner-only file under a temporary name, removed
// with its journal files when this is destroyed unless place() moved it into place.
class NewStore {
 public:
  NewStore();  // Fatal(-3) when the file cannot be made
  ~NewStore();
  NewStore(const NewStore&) = delete;
  NewStore& operator=(const NewStore&) = delete;

  // A connection to the new file that syncs nothing (no one sees the file before place() syncs it). Once
  // its tables are made, use_write_ahead_log switches the mode, which the file keeps.
  std::unique_ptr<Connection> open() const;
  static void use_write_ahead_log(Connection& connection);

  // Under StoreLock, with every connection to the new file closed: syncs the new file; when no store is at
  // the store's name, removes journal files that a deleted store left there (they would be replayed into
  // the new one), then links the new file into place without replacing anything. False when a store is
  // there already (its journal files are left alone); Fatal(-3) on any other failure.
  bool place();

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::internal
