// Bad input end to end: key files, config.json, stores and working directories that are wrong in the
// ways operators and disks make them. Each case ends with one clear message line and its status, and
// leaves every file as it was.
#include <sys/stat.h>

#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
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
      {"stored key text that does not decode", Command::kSetup,
       [](const NodeDirs&) { update("UPDATE rsa SET privkey = '3082zz'"); }, status::kBadStoredKey,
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
  ASSERT_GE(std::size(cases), 15u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    make_node_store();
    write_text("config.json", kDefaultConfig);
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

TEST(BadInput, UpperCaseKeyTextIsAValidPeer) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  std::string upper = kPeerKey;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write_text("key", upper);
  const RunResult result =
      run_setup(dirs.program(), dirs.work(), {"--test_add_node", "key", "n", "10.0.0.1", "1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(execute("SELECT pubkey FROM node")[0][0], Value{kPeerKey}) << "stored as the key's own text";
}

TEST(HostilePaths, NothingOutsideTheNodesDirectoriesIsTouched) {
  struct PathCase {
    const char* name;
    std::function<void(const NodeDirs&)> prepare;  // from a node with a store and a small keypair
    int status;
    std::string last_line;
  };
  const PathCase cases[] = {
      {"link at the store path",
       [](const NodeDirs& d) {
         fs::rename(get_database_file_path(), d.root() / "outside.db");
         fs::create_symlink(d.root() / "outside.db", get_database_file_path());
       },
       status::kDatabaseUnopenable, ""},
      {"dangling link at the store path",
       [](const NodeDirs& d) {
         fs::remove(get_database_file_path());
         fs::create_symlink(d.root() / "outside.db", get_database_file_path());
       },
       status::kDatabaseExists, "The database already exists."},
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

}  // namespace
}  // namespace quorvel::testing
