// The store's files and connections as the library's own store code uses them. Not installed.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "store/database_connection.hpp"

namespace quorvel::internal {

// Makes Connection objects; the one way to construct one.
struct ConnectionFactory {
  // Opens the store file at `path` (no existence check; unless read-only, created owner-only when
  // missing). A file that cannot be opened writes the store's error text and throws Fatal(-3).
  static std::unique_ptr<Connection> open(const std::filesystem::path& path, bool create, bool read_only);
};

// Opens the store read-only, for operations that only read: existence check and failures as
// get_connection; a statement that writes is refused (Fatal(kStatementRefused)). It never checkpoints.
// Under a Session, lends the session's (read-write) connection as get_connection does.
ConnectionHandle get_read_connection();

// Runs one statement in its own BEGIN IMMEDIATE ... COMMIT on `connection`; returns the rows it changed.
int run_committed(Connection& connection, std::string_view query, const Params& params = {});

// Makes the store and its journal files owner-only when they grant any access to group or others,
// writing one line when it does; called before a secret is written into the store. Throws Fatal(-3)
// when the mode cannot be changed.
void make_store_owner_only();

// The node's setup lock: a flock on "quorvel.db.lock" beside the store that serialises the setup
// sequence, store creation and peer registration between processes. Re-entrant within one process
// (nested holders share the lock). When another process holds it, writes one line and waits; after
// the bound (set_store_lock_timeout) writes a line and throws Fatal(kLockBusy).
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

  // A connection to the new file. Once its tables are made, use_write_ahead_log switches the mode.
  std::unique_ptr<Connection> open() const;
  static void use_write_ahead_log(Connection& connection);

  // Under StoreLock, with every connection to the new file closed: removes journal files that a deleted
  // store left at the store's name (they would be replayed into the new one), then links the new file
  // into place without replacing anything. False when a store is there already; Fatal(-3) on any other
  // failure.
  bool place();

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::internal
