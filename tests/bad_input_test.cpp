// Bad input end to end: key files, config.json, stores and working directories that are wrong in the
// ways operators and disks make them. Each case ends with one clear message line and its status, and
// leaves every file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <set>

#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

// Names and contents of every file under `dir` (the lock file aside: taking a lock is no change).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    // The lock file and the write-ahead log files are the store's working files: the log index changes
    // on every read. A commit is in quorvel.db itself once the last read-write connection has closed.
    const std::string file = entry.path().filename().string();
    if (file == "quorvel.db.lock" || file == "quorvel.db-wal" || file == "quorvel.db-shm") continue;
    std::error_code error;
    if (!entry.is_regular_file(error) || entry.is_symlink() || ::access(entry.path().c_str(), R_OK) != 0) {
      files[name] = "<not a readable file>";
    } else {
      const std::string content = read_text(entry.path());
      files[name] = std::to_string(content.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>{}(content));
    }
  }
  return files;
}

enum class Command { kRegister, kSetup, kConfigReader };

struct Case {
  const char* name;
  Command command;
  std::function<void(const NodeDirs&)> prepare;  // from a node with a store, a small keypair and config.json
  int status;
  std::string message;        // the last line
  bool unprivileged = false;  // needs a condition root does not see
};

const std::string kPeerKey = [] { return other_keypair().public_key.key_text(); }();

void store_bytes(const std::string& bytes) { write_text(get_database_file_path(), bytes); }

// Writes the key file of a public key with these numbers (hex).
std::function<void(const NodeDirs&)> weak_key(const std::string& modulus, const std::string& exponent) {
  const std::string text = public_key_text_of(modulus, exponent);
  return [text](const NodeDirs&) { write_text("key", text); };
}

std::string unusable(const std::string& why) { return "Not a usable RSA public key (" + why + "): key"; }

TEST(BadInput, OneMessageAStatusAndNothingChanged) {
  const std::string not_rsa = "Not the key text of an RSA public key: key";
  const Case cases[] = {
      {"key file missing", Command::kRegister, [](const NodeDirs&) {}, status::kBadKeyFile,
       "Cannot read key file key: No such file or directory"},
      {"key file empty", Command::kRegister, [](const NodeDirs&) { write_text("key", ""); },
       status::kBadKeyFile, not_rsa},
      {"key file of text", Command::kRegister, [](const NodeDirs&) { write_text("key", "hello world\n"); },
       status::kBadKeyFile, not_rsa},
      {"key file of odd-length hex", Command::kRegister,
       [](const NodeDirs&) { write_text("key", kPeerKey.substr(1)); }, status::kBadKeyFile, not_rsa},
      {"key file truncated", Command::kRegister,
       [](const NodeDirs&) { write_text("key", kPeerKey.substr(0, 200)); }, status::kBadKeyFile, not_rsa},
      {"key file with trailing data", Command::kRegister,
       [](const NodeDirs&) { write_text("key", kPeerKey + "00"); }, status::kBadKeyFile, not_rsa},
      {"key file with two line ends", Command::kRegister,
       [](const NodeDirs&) { write_text("key", kPeerKey + "\n\n"); }, status::kBadKeyFile, not_rsa},
      {"key file holding a private key", Command::kRegister,
       [](const NodeDirs&) { write_text("key", small_keypair().private_key.key_text().value()); },
       status::kBadKeyFile, not_rsa},
      // Keys that decode but cannot work: no key generator makes them, and with exponent 1 a message
      // "encrypted" to the peer is the message.
      {"key with modulus 0", Command::kRegister, weak_key("0", "10001"), status::kBadKeyFile,
       unusable("its modulus is not positive")},
      {"key with a negative modulus", Command::kRegister,
       weak_key("-" + random_number_hex(1024, true), "10001"), status::kBadKeyFile,
       unusable("its modulus is not positive")},
      {"key with modulus 15", Command::kRegister, weak_key("F", "3"), status::kBadKeyFile,
       unusable("its modulus is shorter than 512 bits")},
      {"key with a 511-bit modulus", Command::kRegister, weak_key(random_number_hex(511, true), "10001"),
       status::kBadKeyFile, unusable("its modulus is shorter than 512 bits")},
      {"key with an even modulus", Command::kRegister, weak_key(random_number_hex(1024, false), "10001"),
       status::kBadKeyFile, unusable("its modulus is even")},
      {"key with exponent 1", Command::kRegister, weak_key(random_number_hex(1024, true), "1"),
       status::kBadKeyFile, unusable("its exponent is below 3")},
      {"key with a negative exponent", Command::kRegister, weak_key(random_number_hex(1024, true), "-3"),
       status::kBadKeyFile, unusable("its exponent is below 3")},
      {"key with exponent 65536", Command::kRegister, weak_key(random_number_hex(1024, true), "10000"),
       status::kBadKeyFile, unusable("its exponent is even")},
      // Larger than any RSA operation of OpenSSL takes, or than any generator makes.
      {"key with a 16385-bit modulus", Command::kRegister, weak_key(random_number_hex(16385, true), "10001"),
       status::kBadKeyFile, unusable("its modulus is longer than 16384 bits")},
      {"key with a 250,000-bit modulus", Command::kRegister,
       weak_key(random_number_hex(250000, true), "10001"), status::kBadKeyFile,
       unusable("its modulus is longer than 16384 bits")},
      {"key whose exponent is its modulus", Command::kRegister,
       [](const NodeDirs&) {
         const std::string n = random_number_hex(1024, true);
         write_text("key", public_key_text_of(n, n));
       },
       status::kBadKeyFile, unusable("its exponent is not below its modulus")},
      {"key whose exponent is larger than its modulus", Command::kRegister,
       weak_key(random_number_hex(1024, true), random_number_hex(1025, true)), status::kBadKeyFile,
       unusable("its exponent is not below its modulus")},
      // Above 3072 bits of modulus OpenSSL's public operations take no exponent of more than 64 bits.
      {"key with a 3073-bit modulus and a 65-bit exponent", Command::kRegister,
       weak_key(random_number_hex(3073, true), random_number_hex(65, true)), status::kBadKeyFile,
       unusable("its exponent is longer than 64 bits, as no modulus longer than 3072 bits takes")},
      {"key file huge", Command::kRegister,
       [](const NodeDirs&) { write_text("key", std::string(200000, 'a')); }, status::kBadKeyFile,
       "Cannot read key file key: File too large"},
      {"key file is a directory", Command::kRegister, [](const NodeDirs&) { fs::create_directory("key"); },
       status::kBadKeyFile, "Cannot read key file key: Is a directory"},
      {"key file unreadable", Command::kRegister,
       [](const NodeDirs&) {
         write_text("key", kPeerKey);
         ::chmod("key", 0);
       },
       status::kBadKeyFile, "Cannot read key file key: Permission denied", true},
      {"config.json empty", Command::kConfigReader, [](const NodeDirs&) { write_text("config.json", ""); },
       status::kBadConfig, "./config.json: not a JSON object"},
      {"config.json not JSON", Command::kConfigReader,
       [](const NodeDirs&) { write_text("config.json", "ip=1.2.3.4\n"); }, status::kBadConfig,
       "./config.json: not a JSON object"},
      {"config.json without ip", Command::kConfigReader,
       [](const NodeDirs&) { write_text("config.json", R"({"port": 16384})"); }, status::kBadConfig,
       "./config.json: \"ip\" is missing"},
      {"config.json without port", Command::kConfigReader,
       [](const NodeDirs&) { write_text("config.json", R"({"ip": "127.0.0.1"})"); }, status::kBadConfig,
       "./config.json: \"port\" is missing"},
      {"config.json with wrong types", Command::kConfigReader,
       [](const NodeDirs&) { write_text("config.json", R"({"ip": true, "port": 16384})"); },
       status::kBadConfig, "./config.json: \"ip\" must be a string or an integer"},
      {"config.json missing", Command::kConfigReader, [](const NodeDirs&) { fs::remove("config.json"); },
       status::kBadConfig, "Cannot read ./config.json: No such file or directory"},
      {"stored key text that is not hex", Command::kSetup,
       [](const NodeDirs&) { update("UPDATE rsa SET privkey = '3082zz'"); }, status::kBadStoredKey,
       "#Error: the RSA private key in the database cannot be decoded"},
      {"stored key text of hex that is no key", Command::kSetup,
       [](const NodeDirs&) { update("UPDATE rsa SET privkey = 'abcd'"); }, status::kBadStoredKey,
       "#Error: the RSA private key in the database cannot be decoded"},
      {"store of random bytes", Command::kSetup,
       [](const NodeDirs&) { store_bytes(std::string(8192, '\x93')); }, status::kDatabaseUnopenable,
       "file is not a database"},
      {"store truncated", Command::kSetup,
       [](const NodeDirs&) { store_bytes(read_text(get_database_file_path()).substr(0, 4096)); },
       status::kDatabaseUnopenable, "database disk image is malformed"},
      {"store empty", Command::kSetup, [](const NodeDirs&) { store_bytes(""); }, status::kStatementRefused,
       "no such table: rsa"},
      {"working directory read-only", Command::kSetup,
       [](const NodeDirs& d) {
         update("DELETE FROM rsa");
         ::chmod(d.work().c_str(), 0555);
       },
       status::kFileWrite, "Cannot write in the working directory: Permission denied", true},
      // Reads open the store read-only: with the write-ahead log files kept beside the store they work
      // in a directory the program cannot write; without them (and no way to make them) the store cannot
      // be opened.
      {"program directory read-only", Command::kConfigReader,
       [](const NodeDirs& d) { ::chmod(d.program().c_str(), 0555); }, 0, "none", true},
      {"program directory read-only, no log files", Command::kConfigReader,
       [](const NodeDirs& d) {
         for (const char* suffix : {"-wal", "-shm"})
           fs::remove(d.program() / (std::string("quorvel.db") + suffix));
         ::chmod(d.program().c_str(), 0555);
       },
       status::kDatabaseUnopenable, "attempt to write a readonly database", true},
      {"directory at secret_key", Command::kSetup,
       [](const NodeDirs&) {
         update("DELETE FROM rsa");
         fs::remove("secret_key");
         fs::create_directory("secret_key");
       },
       status::kFileWrite, "Cannot write secret_key: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    make_complete_node();
    fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
    c.prepare(dirs);
    std::optional<uid_t> uid;
    if (c.unprivileged && (uid = unprivileged_uid())) chown_tree(dirs.root(), *uid);
    if (c.unprivileged && ::geteuid() == 0 && !uid) {
      std::printf("skipped %s: running as root and no unprivileged user to drop to\n", c.name);
      continue;
    }
    const auto program_before = snapshot(dirs.program());
    const auto work_before = snapshot(dirs.work());
    RunResult result;
    switch (c.command) {
      case Command::kRegister:
        result = run_setup(dirs.program(), dirs.work(), {"--test_add_node", "key", "n", "10.0.0.1", "1"}, 022,
                           uid);
        break;
      case Command::kSetup:
        result = run_setup(dirs.program(), dirs.work(), {}, 022, uid);
        break;
      case Command::kConfigReader:
        result = run_process(QUORVEL_DRIVER_EXE, {"random-node", dirs.program().string()},
                             {dirs.work(), 022, uid, {}});
        break;
    }
    EXPECT_EQ(result.status, c.status);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), c.message);
    EXPECT_EQ(snapshot(dirs.program()), program_before);
    EXPECT_EQ(snapshot(dirs.work()), work_before);
  }
}

// A peer's address must read one way in the address string ip_port_key_end that the node signs: the two
// addresses below sign one string. Each refusal is one line and -5, before the key file is read, and leaves
// every file as it was.
TEST(BadInput, RegistrationRefusesAnAddressThatCanBeTakenForAnother) {
  const std::string ip_rule =
      " must be an IPv4 or IPv6 address or a host name (labels of letters, digits and '-' "
      "joined by '.')";
  const std::string port_rule = " must be a decimal number (digits alone) in 0-65535";
  struct AddressCase {
    std::string ip, port, message;
  };
  const AddressCase cases[] = {
      {"10.0.0.1_17001", "80", "Not a usable peer: the ip \"10.0.0.1_17001\"" + ip_rule},
      {"10.0.0.1", "17001_80", "Not a usable peer: the port \"17001_80\"" + port_rule},
      {"10.0.0.1\n#Error forged", "80", "Not a usable peer: the ip \"10.0.0.1\\n#Error forged\"" + ip_rule},
      {"10.0.0.1", "8e4", "Not a usable peer: the port \"8e4\"" + port_rule},
      {"10.0.0.1", "65536", "Not a usable peer: the port \"65536\" must lie in 0-65535"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.port);
    NodeDirs dirs;
    make_complete_node();
    fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
    write_text("key", kPeerKey);
    const auto program_before = snapshot(dirs.program());
    const auto work_before = snapshot(dirs.work());
    const RunResult result =
        run_setup(dirs.program(), dirs.work(), {"--test_add_node", "key", "n", c.ip, c.port});
    EXPECT_EQ(result.status, status::kBadKeyFile);
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"Load up public key and insert it into our database:", c.message}));
    EXPECT_EQ(snapshot(dirs.program()), program_before);
    EXPECT_EQ(snapshot(dirs.work()), work_before);
  }
}

TEST(HostilePaths, NothingOutsideTheNodesDirectoriesIsTouched) {
  struct PathCase {
    const char* name;
    std::function<void(const NodeDirs&)> prepare;  // from a node with a store and a small keypair
    int status;
    std::string last_line;
  };
  const PathCase cases[] = {
      {"dangling link at config.json",
       [](const NodeDirs& d) { fs::create_symlink(d.root() / "outside.json", d.work() / "config.json"); },
       status::kFileWrite, "Cannot write ./config.json: File exists"},
      {"link at config.json to a file",
       [](const NodeDirs& d) {
         write_text(d.root() / "outside.json", "{}");
         fs::create_symlink(d.root() / "outside.json", d.work() / "config.json");
       },
       0, "setup: load RSA keys"},
      {"directory at config.json", [](const NodeDirs& d) { fs::create_directory(d.work() / "config.json"); },
       status::kFileWrite, "Cannot write ./config.json: File exists"},
      {"existing config.json",
       [](const NodeDirs& d) { write_text(d.work() / "config.json", "{\"ip\": 1}\n"); }, 0,
       "setup: load RSA keys"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    make_node_store();
    c.prepare(dirs);
    auto outside_before = snapshot(dirs.root());
    outside_before.erase("program/quorvel.db.lock");
    const RunResult result = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(result.status, c.status);
    if (!c.last_line.empty()) {
      EXPECT_EQ(result.lines.back(), c.last_line);
    }
    // Nothing changed anywhere, but for the copied program, its lock file and a config.json where none was.
    auto outside_after = snapshot(dirs.root());
    outside_after.erase("program/quorvel-setup");
    outside_after.erase("program/quorvel.db.lock");
    EXPECT_EQ(outside_after, outside_before);
  }
}

// Something other than a file at the store's name, on a node whose store is not there but whose key files
// are: setup (and --generate) name what is there in one line and end -3 before they make or move
// anything, and never open a store through a link; reads name it the same way.
TEST(HostilePaths, AStorePathThatIsNotAFileIsNamedBeforeAnythingIsMade) {
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string what;  // the line after the store's path
    // A store is there behind the link: --generate finds nothing missing and runs the setup sequence.
    bool store_behind = false;
  };
  const Entry entries[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       " is a directory, not a database file"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a FIFO, not a database file"},
      {"socket", make_socket, " is a socket, not a database file"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone.db", p); },
       " is a symbolic link; the store is never opened through a link"},
      {"link to a store outside",
       [](const fs::path& p) {
         make_node_store();
         const fs::path outside = p.parent_path().parent_path() / "outside.db";
         fs::rename(p, outside);
         fs::create_symlink(outside, p);
       },
       " is a symbolic link; the store is never opened through a link", true},
  };
  for (const Entry& entry : entries) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--generate"}}) {
      SCOPED_TRACE(std::string(entry.name) + (args.empty() ? "" : " --generate"));
      NodeDirs dirs;
      write_key_files();
      entry.make(get_database_file_path());
      fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
      const auto before = snapshot(dirs.root());
      const std::string line = "The database " + get_database_file_path().string() + entry.what;
      const RunResult result = run_setup(dirs.program(), dirs.work(), args);
      EXPECT_EQ(result.status, status::kDatabaseUnopenable);
      const std::vector<std::string> expected =
          args.empty() || entry.store_behind
              ? std::vector<std::string>{"[setup]", "Welcome to the quorvel setup!", line}
              : std::vector<std::string>{line};
      EXPECT_EQ(result.lines, expected);
      EXPECT_EQ(snapshot(dirs.root()), before);
      EXPECT_EQ(fatal_output_of(status::kDatabaseUnopenable, [] { execute("SELECT 1"); }),
                std::vector<std::string>{line});
    }
  }
}

// A directory of exactly `length` characters (its path with links resolved) under `base`, made.
fs::path directory_of_length(const fs::path& base, std::size_t length) {
  fs::path dir = fs::canonical(base);
  while (dir.native().size() < length) {
    const std::size_t room = length - dir.native().size() - 1;  // less the separator
    std::size_t part = std::min<std::size_t>(room, 200);
    if (room > 200 && room - 200 < 2) part = 150;  // leave room for one more separator and name
    dir /= std::string(part, 'd');
  }
  fs::create_directories(dir);
  return dir;
}

// SQLite opens no database whose path leaves no room for its journal's suffix within its path limit (512
// here); the longest name the store takes is a new store's temporary name. A program directory too long
// for that is named in one line, -3, before anything is made; so is one too long even to be read.
TEST(HostilePaths, AProgramDirectoryTooLongForTheStoreIsNamed) {
  const auto too_long = [](const fs::path& dir) {
    return "The path of the program directory " + dir.string() +
           " is too long for the store: " + std::to_string(dir.native().size()) +
           " characters, at most 485 fit";
  };
  {
    NodeDirs dirs;
    const fs::path longest = directory_of_length(dirs.root(), 485);
    const RunResult result = run_setup(longest, dirs.work(), {});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(fs::is_regular_file(longest / "quorvel.db"));
  }
  {
    NodeDirs dirs;
    const fs::path program = directory_of_length(dirs.root(), 486);
    const RunResult result = run_setup(program, dirs.work(), {});
    EXPECT_EQ(result.status, status::kDatabaseUnopenable);
    EXPECT_EQ(result.lines, std::vector<std::string>{too_long(program)});
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(program)) made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<fs::path>{"quorvel-setup"});
    EXPECT_TRUE(fs::is_empty(dirs.work()));

    // The library, placed there or further off (a path no file call could take), says the same.
    for (const fs::path& dir : {program, dirs.root() / std::string(250, 'x') / std::string(4000, 'y')}) {
      set_program_directory(dir);
      EXPECT_EQ(fatal_output_of(status::kDatabaseUnopenable, [] { create_software_database(); }),
                std::vector<std::string>{too_long(module_path())});
    }
  }
  {
    // An executable whose directory's path is longer than PATH_MAX: reached step by step, run relative.
    NodeDirs dirs;
    fs::current_path(dirs.root());
    const std::string part(200, 'p');
    std::size_t length = fs::canonical(dirs.root()).native().size();
    int depth = 0;
    for (; length <= PATH_MAX; length += part.size() + 1, ++depth) {
      fs::create_directory(part);
      fs::current_path(part);
    }
    fs::copy_file(QUORVEL_SETUP_EXE, "quorvel-setup");
    const RunResult result = run_process("./quorvel-setup", {}, {".", 022, std::nullopt, {}});
    EXPECT_EQ(result.status, status::kDatabaseUnopenable);
    EXPECT_EQ(result.lines, std::vector<std::string>{"The path of the program directory is too long to be "
                                                     "read, and too long for the store: at most 485 "
                                                     "characters fit"});
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(".")) made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<fs::path>{"quorvel-setup"});
    // Removed level by level: no file call takes the whole path.
    fs::remove("quorvel-setup");
    for (; depth > 0; --depth) {
      fs::current_path("..");
      fs::remove(part);
    }
    fs::current_path(dirs.work());
  }
}

// A line end in a path (the program directory's, a key file's) stays inside its line: no line is split,
// none is forged.
TEST(HostilePaths, APathWithALineEndStaysOnItsLine) {
  NodeDirs dirs;
  const fs::path program = dirs.root() / "bin\n#Error forged";
  fs::create_directory(program);
  const RunResult help = run_setup(program, dirs.work(), {"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string shown = (dirs.root() / "bin\\n#Error forged").string();
  EXPECT_NE(std::find(help.lines.begin(), help.lines.end(),
                      "The store, quorvel.db, is kept beside this program, in " + shown +
                          " (every node set up by this copy shares it);"),
            help.lines.end());
  EXPECT_EQ(help.lines.size(), run_setup(dirs.program(), dirs.work(), {"--help"}).lines.size());

  const RunResult registration =
      run_setup(program, dirs.work(), {"--test_add_node", "key\n#Error forged", "n", "10.0.0.1", "1"});
  EXPECT_EQ(registration.status, status::kBadKeyFile);
  EXPECT_EQ(registration.lines, (std::vector<std::string>{
                                    "Load up public key and insert it into our database:",
                                    "Cannot read key file key\\n#Error forged: No such file or directory"}));
}

// Where the program's own path cannot be read (/proc/self/exe, here hidden under a mount namespace of its
// own), setup says so in one line and ends -3 before it makes anything, as with a path too long to read.
// Skipped where no mount namespace can be made (it takes root), and under the address sanitizer, which
// cannot find its stack without /proc.
TEST(HostilePaths, AProgramWhosePathCannotBeReadSaysSo) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer needs /proc";
#endif
  const fs::path unshare = "/usr/bin/unshare";
  const auto with_proc_hidden = [](const std::string& program) {
    return std::vector<std::string>{"--mount", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\"",
                                    program};
  };
  if (!fs::exists(unshare) || run_process(unshare, with_proc_hidden("/bin/true")).status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  NodeDirs dirs;
  const fs::path exe = dirs.program() / "quorvel-setup";
  fs::copy_file(QUORVEL_SETUP_EXE, exe);
  const RunResult result =
      run_process(unshare, with_proc_hidden(exe.string()), {dirs.work(), 022, std::nullopt, {}});
  EXPECT_EQ(result.status, status::kDatabaseUnopenable);
  EXPECT_EQ(result.lines, std::vector<std::string>{"The path of the program directory cannot be read "
                                                   "(/proc/self/exe: No such file or directory)"});
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dirs.program()), fs::directory_iterator()),
            std::vector<fs::path>{exe});
  EXPECT_TRUE(fs::is_empty(dirs.work()));
}

// A store creation killed before its store is in place, or just after, leaves its temporary store (and
// the store's log files under that name); the next setup removes them.
TEST(Leftovers, TheNextSetupRemovesWhatAKilledCreationLeft) {
  for (const char* kill_at : {"Creating tables:", "Database created."}) {
    SCOPED_TRACE(kill_at);
    NodeDirs dirs;
    EXPECT_EQ(run_process(QUORVEL_DRIVER_EXE, {"create-kill", dirs.program().string(), kill_at},
                          {dirs.work(), 022, std::nullopt, {}})
                  .status,
              1000 + SIGKILL);
    ASSERT_FALSE(dot_names(dirs.program()).empty()) << "the kill left the temporary store";
    const RunResult result = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dot_names(dirs.program()), std::set<std::string>{});
    EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM rsa")[0][0]), 1);
  }
}

// Only regular files whose names are exactly those the program gives its temporary files are removed:
// never a link (nor what it points to), a directory, or a name that merely looks alike.
TEST(Leftovers, OnlyTheProgramsOwnTemporaryFilesAreRemoved) {
  NodeDirs dirs;
  make_complete_node();
  write_text(dirs.root() / "outside", "keep");
  const std::vector<std::string> program_removed = {".quorvel.db.Ab3xY9", ".quorvel.db.Ab3xY9-journal",
                                                    ".quorvel.db.000000-wal", ".quorvel.db.zzZZ00-shm"};
  const std::vector<std::string> work_removed = {".config.json.tmp0123456789abcdef",
                                                 ".quorvel-write-check-Qw3rT1"};
  const std::vector<std::string> program_kept = {".quorvel.db.Ab3xY",   ".quorvel.db.Ab3xY90",
                                                 ".quorvel.db.Ab3x-9",  ".quorvel.db.Ab3xY9-journal2",
                                                 ".quorvel.db.Ab3xY9-", ".quorvel.db.lock"};
  const std::vector<std::string> work_kept = {".config.json.tmp0123456789ABCDEF", ".config.json.tmp0123",
                                              ".secret_key.tmp0123456789abcdef", ".quorvel-write-check-Qw3rT",
                                              ".quorvel-write-check-Qw3rT1x"};
  for (const auto& name : program_removed) write_text(dirs.program() / name, "x");
  for (const auto& name : work_removed) write_text(dirs.work() / name, "x");
  for (const auto& name : program_kept) write_text(dirs.program() / name, "x");
  for (const auto& name : work_kept) write_text(dirs.work() / name, "x");
  // Links and a directory under removable names.
  fs::create_symlink(dirs.root() / "outside", dirs.program() / ".quorvel.db.L1nk00");
  fs::create_symlink(dirs.root() / "outside", dirs.work() / ".config.json.tmpaaaaaaaaaaaaaaaa");
  fs::create_directory(dirs.program() / ".quorvel.db.D1r000");
  fs::create_directory(dirs.work() / ".quorvel-write-check-D1r000");

  const RunResult result = run_setup(dirs.program(), dirs.work(), {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.lines, kCompleteNodeLines);
  std::set<std::string> program_left(program_kept.begin(), program_kept.end());
  program_left.insert({".quorvel.db.L1nk00", ".quorvel.db.D1r000"});
  std::set<std::string> work_left(work_kept.begin(), work_kept.end());
  work_left.insert({".config.json.tmpaaaaaaaaaaaaaaaa", ".quorvel-write-check-D1r000"});
  EXPECT_EQ(dot_names(dirs.program()), program_left);
  EXPECT_EQ(dot_names(dirs.work()), work_left);
  EXPECT_EQ(read_text(dirs.root() / "outside"), "keep");
}

}  // namespace
}  // namespace quorvel::testing
