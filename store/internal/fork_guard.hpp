// What a forked child may do with the store. SQLite keeps the state of an open database file (its locks
// and the mapped log index, quorvel.db-shm) once per process, shared by every connection of the process
// to that file, and a connection opened later in the process takes it up. A forked child inherits a copy
// of that state that is not its own: the kernel's locks stay the parent's, so another process that opens
// the store once the parent's connections end finds the index unused and cuts it under the child's
// mapping (SIGBUS), or writes beside the child's commits. The library's connections are therefore counted
// from before SQLite opens one until after it closes it, and a child forked while the count was not zero
// never calls SQLite. Not installed.
#pragma once

#include <sys/types.h>

namespace quorvel::internal {

// This process's id, read from a page the kernel empties in a forked child (MADV_WIPEONFORK, whatever
// made the child: fork, _Fork, clone), where it is asked once again; getpid() at each call where no such
// page can be had.
pid_t this_process() noexcept;

// Writes the line below and throws Fatal(-3) where a CountedConnection cannot be made; nothing elsewhere.
// For a step that would change the store's files before its connection opens.
void check_connection_allowed();

// One of the library's connections, counted while it lives: a member of the connection made before it
// opens and destroyed after it closes. Made in a forked child of a process that had a connection counted
// at fork (or in a child of such a child), it writes "This process (C) was forked while a store
// connection of process P was open: a forked child cannot use the store (fork with no store connection
// open, or exec)" and throws Fatal(-3).
class CountedConnection {
 public:
  CountedConnection();
  ~CountedConnection();
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

  // Whether the connection was opened in this process: false in a forked child, which inherited it and
  // must neither use nor close it.
  bool here() const noexcept { return process_ == this_process(); }
  // In a forked child, writes the line above and throws Fatal(-3); nothing in the process that opened it.
  void check() const;

 private:
  pid_t process_;
};

}  // namespace quorvel::internal
