// A small program that drives the library from separate processes, for the tests of concurrent writers,
// kills and full disks. Each command writes one line per acknowledged step, flushed at once.
//
//   driver quality DIR NODEID COUNT FAIL_EVERY   update_node_quality COUNT times (every FAIL_EVERY-th fails)
//   driver place DIR NODEID DATAID COUNT         insert_plinket COUNT times
//   driver ack DIR ROUND                         insert node rows forever, "ack N" after each commit
//   driver hold DIR SECONDS                      hold a read transaction open
//   driver fill DIR MAX_FILE_BYTES               insert 4 KiB rows under RLIMIT_FSIZE until the store fails
//   driver keyfile PATH                          replace PATH forever with complete 64 KiB versions
//   driver config PATH                           remove and create PATH exclusively forever
//   driver random-node DIR                       get_random_node_id(false), from ./config.json
//   driver create DIR                            create_software_database
//   driver interleave DIR                        library and caller lines in turn, then SIGKILL
//   driver uncaught-fatal DIR                    a Fatal (missing store) that nothing catches
//   driver uncaught-fatal-thread DIR             the same on another thread
//   driver uncaught-other                        after a caught Fatal, another exception uncaught
//   driver uncaught-own-handler                  the same under the program's own terminate handler
//   driver setup-kill DIR STEP                   setup, killed by SIGKILL at STEP of writing its key files
//   driver commit-hold DIR                       commit node rows, "committed", then keep the connection
//   driver lock DIR MILLISECONDS                 hold the setup lock, "locked" once it is held
//   driver create-items DIR PREFIX COUNT TAG     create_owned_item PREFIX0.. with content "TAG PREFIXi":
//                                                "created NAME ID" or "taken NAME" per item
//   driver place-item DIR DATAID                 place_item, then "placed N"
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/internal/files.hpp"
#include "common/output.hpp"
#include "common/status.hpp"
#include "setup/internal/program.hpp"
#include "setup/setup.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/connection.hpp"
#include "store/locator.hpp"

namespace {

using namespace quorvel;

void ack(const std::string& line) {
  say(line);
  flush_output();
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(1);
  if (command == "keyfile" || command == "config") {
    for (long i = 0;; ++i) {
      if (command == "keyfile") {
        if (replace_file(args.at(2), std::string(65536, static_cast<char>('a' + i % 26)), 0600)) return 1;
      } else {
        ::unlink(args.at(2).c_str());
        if (create_file_exclusively(args.at(2), kDefaultConfig, 0644)) return 1;
      }
      ack("ack " + std::to_string(i));
    }
  }
  set_program_directory(args.at(2));
  if (command == "quality") {
    const long count = std::stol(args.at(4)), fail_every = std::stol(args.at(5));
    for (long i = 1; i <= count; ++i) update_node_quality(std::stoll(args.at(3)), i % fail_every != 0);
    ack("done " + args.at(4));
  } else if (command == "place") {
    for (long i = 0; i < std::stol(args.at(5)); ++i)
      insert_plinket(std::stoll(args.at(3)), std::stoll(args.at(4)));
    ack("done " + args.at(5));
  } else if (command == "ack") {
    for (long i = 0;; ++i) {
      insert("INSERT INTO node (ip, port) VALUES (?, ?)", {args.at(3), std::int64_t{i}});
      ack("ack " + std::to_string(i));
    }
  } else if (command == "hold") {
    auto connection = get_connection();
    connection->run("BEGIN");
    connection->query("SELECT COUNT(*) FROM node");
    ack("holding");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args.at(3))));
    connection->run("COMMIT");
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
  } else if (command == "interleave") {
    // Written to a file, stdout is fully buffered: only lines flushed as they are written survive the kill.
    say("library 1");
    std::cout << "caller 2\n";
    say("library 3");
    std::raise(SIGKILL);
  } else if (command == "setup-kill") {
    static std::string kill_at;
    kill_at = args.at(3);
    set_setup_step_hook([](const char* step) {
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
  } else if (command == "create-items") {
    for (long i = 0; i < std::stol(args.at(4)); ++i) {
      const std::string name = args.at(3) + std::to_string(i);
      const auto id = create_owned_item(name, name + ".txt", to_bytes(args.at(5) + " " + name));
      ack(id ? "created " + name + " " + std::to_string(*id) : "taken " + name);
    }
  } else if (command == "place-item") {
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
      fail(status::kInternal, "caught");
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
