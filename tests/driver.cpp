// A small program that drives the library from separate processes, for the tests of concurrent writers,
// kills and full disks. Each command writes one line per acknowledged step, flushed at once. A WAIT_MS,
// where given, is how long each wait for the store's lock may last (set_store_busy_timeout).
//
//   driver quality DIR NODEID COUNT FAIL_EVERY [WAIT_MS]
//                                                update_node_quality COUNT times (every FAIL_EVERY-th fails)
//   driver place DIR NODEID DATAID COUNT [WAIT_MS]
//                                                insert_plinket COUNT times
//   driver ack DIR ROUND                         insert node rows forever, "ack N" after each commit
//   driver session-ack DIR ROUND                 the same under one Session
//   driver insert DIR IP [WAIT_MS]               insert one node row, "committed" after its commit
//   driver hold DIR FILE                         hold a read transaction open until FILE exists
//   driver fill DIR MAX_FILE_BYTES               insert 4 KiB rows under RLIMIT_FSIZE until the store fails
//   driver keyfile PATH                          replace PATH forever with complete 64 KiB versions
//   driver config PATH                           remove and create PATH exclusively forever
//   driver random-node DIR                       get_random_node_id(false), from ./config.json
//   driver totals MAX_OPEN_FILES                 the owned and the shared total of ./data/, "owned N" and
//                                                "shared N", with the open-file limit lowered first
//   driver create DIR                            create_software_database
//   driver create-kill DIR LINE                  create_software_database, killed by SIGKILL at its LINE
//   driver interleave DIR                        library and caller lines in turn, then SIGKILL
//   driver uncaught-fatal DIR                    a Fatal (missing store) that nothing catches
//   driver uncaught-fatal-thread DIR             the same on another thread
//   driver uncaught-other                        after a caught Fatal, another exception uncaught
//   driver uncaught-own-handler                  the same under the program's own terminate handler
//   driver setup-kill DIR STEP                   setup, killed by SIGKILL at STEP of writing its key files
//   driver commit-hold DIR                       commit node rows, "committed", then keep the connection
//   driver lock DIR MILLISECONDS                 hold the setup lock, "locked" once it is held
//   driver spill DIR                             in a rollback-journal store, write until the transaction
//                                                spills into the store file, "spilled", then keep it open
//   driver burn                                  keep a core busy forever
//   driver disk FILE                             write and sync FILE forever
//   driver create-items DIR PREFIX COUNT TAG [WAIT_MS]
//                                                create_owned_item PREFIX0.. with content "TAG PREFIXi":
//                                                "created NAME ID" or "taken NAME" per item
//   driver create-item-kill DIR NAME STEP        create_owned_item NAME with content "content NAME",
//                                                killed by SIGKILL at its STEP ("claimed", "staged",
//                                                "committed", "placed")
//   driver place-item DIR DATAID [WAIT_MS]       place_item, then "placed N"
//   driver fault DIR MODE N CALL ID [NODEID]     CALL (place-item DATAID, insert DATAID on NODEID, delete
//                                                PLINKETID, drop DATAID) with a fault at its N-th point:
//                                                MODE kill: SIGKILL before the N-th write, sync or
//                                                truncation of a store file; full: that one and every later
//                                                write or truncation fails as on a full disk; sink: the
//                                                N-th line the library writes throws. Ends with "points P"
//                                                (how many points the call passed) when it returns or throws,
//                                                or with "killed at N"
//   driver listing-kill DIR NAME                 flush_owned_data and flush_plinkets(NAME), then SIGKILL
//   driver batch-kill DIR                        in one batch of lines: lines, another thread's, a
//                                                warning, an error; then SIGKILL with the batch open
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "setup/internal/program.hpp"
#include "setup/setup.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/owned_items.hpp"
#include "store/locator.hpp"
#include "store/session.hpp"

namespace {

using namespace quorvel;

void ack(const std::string& line) {
  internal::say(line);
  internal::flush_output();
}

// A VFS in front of the default one that counts the points at which a store file changes (writes, syncs,
// truncations) and puts a fault at one of them: a kill before it, or a full disk from it on.
namespace fault {

enum class Mode { kKill, kFull };
Mode mode = Mode::kKill;
long fault_at = 0;  // 0: no fault
long points = 0;
sqlite3_vfs* below = nullptr;
sqlite3_vfs shim_vfs;
sqlite3_io_methods shim_methods;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

// Counts one point; true when it is to fail as a full disk does (a kill does not return).
bool point(bool fails_when_full) {
  ++points;
  if (fault_at == 0 || points < fault_at) return false;
  if (mode == Mode::kKill && points == fault_at) {
    ack("killed at " + std::to_string(points));
    ::raise(SIGKILL);
  }
  return mode == Mode::kFull && fails_when_full;
}

int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (point(true)) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (point(true)) return SQLITE_FULL;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int sync(sqlite3_file* f, int flags) {
  point(false);
  return real(f)->pMethods->xSync(real(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<File*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->base.pMethods = nullptr;
  const int rc = below->xOpen(below, name, shim->real, flags, out_flags);
  if (shim->real->pMethods != nullptr) {
    // The same version as the file below, so that SQLite asks only for what that file has.
    shim_methods.iVersion = shim->real->pMethods->iVersion;
    shim->base.pMethods = &shim_methods;
  }
  return rc;
}

// Puts the shim in front of the default VFS, as the default; before any store is opened.
void install(Mode chosen, long at) {
  mode = chosen;
  fault_at = at;
  below = sqlite3_vfs_find(nullptr);
  shim_vfs = *below;
  shim_vfs.zName = "fault";
  shim_vfs.szOsFile = static_cast<int>(sizeof(File)) + below->szOsFile;
  shim_vfs.xOpen = open;
  shim_methods = {3,         close,     read,   write,   truncate,      sync,
                  file_size, lock,      unlock, check_reserved, file_control, sector_size,
                  device,    shm_map,   shm_lock, shm_barrier, shm_unmap, fetch,
                  unfetch};
  sqlite3_vfs_register(&shim_vfs, 1);
}

}  // namespace fault

// Takes args[index], when given, as the WAIT_MS of the store's lock.
void wait_ms_at(const std::vector<std::string>& args, std::size_t index) {
  if (args.size() > index) set_store_busy_timeout(std::chrono::milliseconds(std::stol(args[index])));
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(1);
  if (command == "burn") {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }
  if (command == "disk") {
    const int fd = ::open(args.at(2).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const std::string block(1 << 20, 'd');
    for (long i = 0;; ++i) {
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % 16) * 1048576) < 0) return 1;
      ::fdatasync(fd);
    }
  }
  if (command == "keyfile" || command == "config") {
    for (long i = 0;; ++i) {
      if (command == "keyfile") {
        if (internal::replace_file(args.at(2), std::string(65536, static_cast<char>('a' + i % 26)), 0600))
          return 1;
      } else {
        ::unlink(args.at(2).c_str());
        if (internal::create_file_exclusively(args.at(2), internal::kDefaultConfig, 0644)) return 1;
      }
      ack("ack " + std::to_string(i));
    }
  }
  set_program_directory(args.at(2));
  if (command == "quality") {
    const long count = std::stol(args.at(4)), fail_every = std::stol(args.at(5));
    wait_ms_at(args, 6);
    for (long i = 1; i <= count; ++i) update_node_quality(std::stoll(args.at(3)), i % fail_every != 0);
    ack("done " + args.at(4));
  } else if (command == "place") {
    wait_ms_at(args, 6);
    for (long i = 0; i < std::stol(args.at(5)); ++i)
      insert_plinket(std::stoll(args.at(3)), std::stoll(args.at(4)));
    ack("done " + args.at(5));
  } else if (command == "ack" || command == "session-ack") {
    std::optional<Session> session;
    if (command == "session-ack") session.emplace();
    for (long i = 0;; ++i) {
      insert("INSERT INTO node (ip, port) VALUES (?, ?)", {args.at(3), std::int64_t{i}});
      ack("ack " + std::to_string(i));
    }
  } else if (command == "insert") {
    wait_ms_at(args, 4);
    insert("INSERT INTO node (ip) VALUES (?)", {args.at(3)});
    ack("committed");
  } else if (command == "hold") {
    auto connection = get_connection();
    Connection::Transaction snapshot(*connection, Connection::Transaction::Mode::kDeferred);
    connection->query("SELECT COUNT(*) FROM node");
    ack("holding");
    while (::access(args.at(3).c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    snapshot.commit();
    ack("released");
  } else if (command == "fill") {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing us
    const rlimit limit{std::stoul(args.at(3)), std::stoul(args.at(3))};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (long i = 0;; ++i) {
      insert("INSERT INTO data_shared (name, originalfilename) VALUES (?, ?)",
             {std::string("row") + std::to_string(i), std::string(4096, 'x')});
      ack("ack " + std::to_string(i));
    }
  } else if (command == "create") {
    create_software_database();
  } else if (command == "create-kill") {
    static std::string kill_at;
    kill_at = args.at(3);
    set_line_sink([](std::string_view line) {
      if (line == kill_at) ::raise(SIGKILL);
    });
    create_software_database();
  } else if (command == "interleave") {
    // Written to a file, stdout is fully buffered: only lines flushed as they are written survive the kill.
    internal::say("library 1");
    std::cout << "caller 2\n";
    internal::say("library 3");
    std::raise(SIGKILL);
  } else if (command == "listing-kill") {
    // Written to a file, stdout is fully buffered: the listings' lines survive the kill only if each
    // listing has written all of them out when it returns.
    flush_owned_data();
    flush_plinkets(args.at(3));
    std::raise(SIGKILL);
  } else if (command == "batch-kill") {
    const internal::BatchedLines batch;
    internal::say("listed 1");
    std::thread([] { internal::say("other thread 2"); }).join();
    internal::say("listed 3");
    internal::say("Warning 4");
    internal::say("listed 5");
    internal::say(LineKind::kError, "error 6");
    std::raise(SIGKILL);
  } else if (command == "setup-kill") {
    static std::string kill_at;
    kill_at = args.at(3);
    internal::set_setup_step_hook([](const char* step) {
      if (kill_at == step) ::raise(SIGKILL);
    });
    setup();
  } else if (command == "commit-hold") {
    auto connection = get_connection();
    Connection::Transaction transaction(*connection);
    for (int i = 0; i < 5; ++i) connection->run("INSERT INTO node (ip) VALUES ('old')");
    transaction.commit();
    ack("committed");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else if (command == "lock") {
    const internal::StoreLock lock;
    ack("locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args.at(3))));
  } else if (command == "spill") {
    auto connection = get_connection();
    connection->run("PRAGMA cache_size = 10");
    Connection::Transaction transaction(*connection);
    for (int i = 0; i < 400; ++i)
      connection->run("INSERT INTO data_shared (name, originalfilename) VALUES ('spill', ?)",
                      {std::string(4000, 's')});
    ack("spilled");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else if (command == "totals") {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::stoul(args.at(2));
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    ack("owned " + std::to_string(get_owned_files_size()));
    ack("shared " + std::to_string(get_shared_files_size()));
  } else if (command == "create-items") {
    wait_ms_at(args, 6);
    for (long i = 0; i < std::stol(args.at(4)); ++i) {
      const std::string name = args.at(3) + std::to_string(i);
      const auto id = create_owned_item(name, name + ".txt", to_bytes(args.at(5) + " " + name));
      ack(id ? "created " + name + " " + std::to_string(*id) : "taken " + name);
    }
  } else if (command == "fault") {
    const std::string& mode = args.at(3);
    const long at = std::stol(args.at(4));
    const std::string& call = args.at(5);
    static long lines = 0;
    static long throw_at = 0;
    if (mode == "sink") {
      throw_at = at;
      fault::install(fault::Mode::kKill, 0);
      set_line_sink([](std::string_view) {
        if (++lines == throw_at) throw std::runtime_error("the line sink failed");
      });
    } else {
      fault::install(mode == "kill" ? fault::Mode::kKill : fault::Mode::kFull, at);
    }
    const auto report = [&] {
      set_line_sink(nullptr);
      ack("points " + std::to_string(mode == "sink" ? lines : fault::points));
    };
    try {
      const std::int64_t id = std::stoll(args.at(6));
      if (call == "place-item") {
        place_item(id);
      } else if (call == "insert") {
        insert_plinket(std::stoll(args.at(7)), id);
      } else if (call == "delete") {
        delete_plinket(id);
      } else if (call == "drop") {
        drop_failing_plinkets(id);
      } else {
        return 2;
      }
    } catch (...) {
      report();
      return 1;
    }
    report();
  } else if (command == "create-item-kill") {
    static std::string kill_at;
    kill_at = args.at(4);
    internal::set_owned_item_step_hook([](const char* step) {
      if (kill_at == step) ::raise(SIGKILL);
    });
    create_owned_item(args.at(3), "f", to_bytes("content " + args.at(3)));
  } else if (command == "place-item") {
    wait_ms_at(args, 4);
    ack("placed " + std::to_string(place_item(std::stoll(args.at(3)))));
  } else if (command == "random-node") {
    const auto id = get_random_node_id(false);
    ack(id ? std::to_string(*id) : "none");
  } else {
    return 2;
  }
  return 0;
}

// Ends by an exception that nothing catches; the status is what the terminate handlers make of it.
int run_uncaught(const std::vector<std::string>& args) {
  const std::string& command = args[1];
  if (command == "uncaught-fatal") {
    set_program_directory(args.at(2));
    get_connection();  // no store there: its line, then Fatal(-2)
  } else if (command == "uncaught-fatal-thread") {
    set_program_directory(args.at(2));
    std::thread([] { get_connection(); }).join();
  } else if (command == "uncaught-other" || command == "uncaught-own-handler") {
    if (command == "uncaught-own-handler") {
      std::set_terminate([] {
        ack("own handler");
        std::_Exit(3);
      });
    }
    try {
      internal::fail(status::kInternal, "caught");
    } catch (const Fatal&) {
    }
    throw std::logic_error("not a Fatal");
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1].starts_with("uncaught")) return run_uncaught(args);
  try {
    return run(args);
  } catch (const Fatal& fatal) {
    return fatal.status();
  }
}
