// A session: one store connection held by the caller for the operations of one thread. While a Session
// lives on a thread, every store operation on that thread (the statement helpers, the record operations,
// draws, listings and placements) runs on the session's one connection instead of opening its own. Each
// operation behaves as without a session: every write commits before its call returns, and no read
// transaction outlives an operation, so each operation sees every commit of other connections and
// processes made before it. Without a session nothing changes.
//
// Ownership and threads, as with a database handle: a Session holds its connection from the moment it
// exists and closes it when destroyed (never throwing). It belongs to the thread that made it: operations
// on other threads do not see it and open their own connections, and sessions on different threads are
// independent. Make it where the thread's work runs (a local of the thread's function, or an object that
// function owns), not in static or thread-local storage. It is neither copyable nor movable; destroying
// it on another thread is a misuse that writes one line and ends the process (std::terminate), since its
// own thread would otherwise go on with a connection closed under it. A second Session made on a thread that
// has one joins it and shares its connection; the connection is closed when the thread's last Session ends
// (and no handle it lent through get_connection() lives on).
//
// Not across fork. SQLite keeps the state of an open store file (its locks, the mapped log index
// quorvel.db-shm) once per process, shared by all the process's connections to it, and a forked child's copy
// of that state is not the child's own: a connection the child opened would take it up, and once the parent's
// connections end, another process that opens the store cuts the index under the child. So a child forked
// while any of the library's connections was open in the parent (a Session's, on any thread, one an operation
// was using at that moment, or one a ConnectionHandle held), and any child forked from such a child, never
// uses the store: every store operation there, on every thread, writes one line and throws Fatal(-3) before
// calling SQLite, and makes no store file (after the check for a missing store, which fails as ever). On the
// forking thread, while the Session it inherited lives, the line is "This thread's quorvel::Session was made
// in process P, not in this forked child (process C): a session cannot be used across fork"; everywhere else,
// a Session made there and a Connection inherited through a handle among them, "This process (C) was forked
// while a store connection of process P was open: a forked child cannot use the store (fork with no store
// connection open, or exec)". What it inherited is left alone: the inherited Session ending there, or a
// handle dying, closes nothing. A child forked while no connection of the library was open (every Session
// ended, no operation running on another thread) uses the store as any process does, with Sessions of its
// own; otherwise exec in the child.
//
// On the session's connection, which is read-write, the reading helpers still refuse a statement that
// writes (store/database_connection.hpp). A transaction the caller begins on the connection that
// get_connection() lends is rolled back when the last handle lent on the thread is gone, unless committed;
// while it is open, the thread's operations run inside it: reads see its rows, and a write, which would
// begin a transaction of its own, is refused (Fatal(-4)). The session's connection keeps the statements
// it prepares (up to 48 texts, the oldest going first) for later runs of the same text; each is reset
// after its run, so that it holds no read transaction. Placements read the stored identity at each one and
// decode and check it only when its texts differ from those checked last; the keypair is kept (a
// PrivateKey, whose numbers are wiped when freed) until the session ends.
#pragma once

#include <memory>
#include <thread>

namespace quorvel {

namespace internal {
struct SessionState;
}

class Session {
 public:
  // Opens the store read-write, failing as get_connection() does: no store writes "The database does not
  // exist. Try using generate_database" and throws Fatal(-2); a store that cannot be opened, Fatal(-3).
  // Joining a thread's session checks the store as an operation does (see below).
  //
  // The session is bound to the store file it opened. When, at an operation, the store's path no longer
  // names that file (deleted, moved away, or another file put in its place), the operation fails before
  // running any statement, so nothing is written into a file that is no longer the store: with the
  // missing-store line above and Fatal(-2), or, where the path holds a symbolic link or another entry that
  // is not a file, as without a session (a line naming it, Fatal(-3)). Every later operation under this
  // session, and a Session joining it, writes the missing-store line and throws Fatal(-2), also once the
  // file is back at the path: what was done to it and its log while it was away is not known. End the
  // session and make a new one to use the store that is there now. A file moved away and back between two
  // operations of the session is the session's file at each of them: it goes on.
  // It is bound as well to the program directory it opened the store in: while set_program_directory()
  // names another directory that holds a store, each operation writes "This thread's quorvel::Session is
  // bound to the store it opened in DIR; the program directory is now NEW: end the session and make a new
  // one to use the store there" and throws Fatal(-2) (where NEW holds no store, the missing-store line, as
  // without a session). With the directory set back, the session goes on.
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;

  // Whether a Session is in force on the calling thread.
  static bool active() noexcept;

 private:
  std::thread::id owner_;
  std::shared_ptr<internal::SessionState> state_;
};

}  // namespace quorvel
