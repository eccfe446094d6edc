// Shared test fixtures: a temporary program directory (where the store lives) and working directory per
// test, small keys, captured output, and a runner for the real executable.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "crypto/internal/key_handle.hpp"
#include "crypto/rsa_helper.hpp"
#include "raw_key.hpp"
#include "setup/internal/program.hpp"
#include "store/database_connection.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/start_switches.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

std::vector<std::string> split_lines(const std::string& text);

// Runs `body` with standard output captured; returns the lines written.
std::vector<std::string> output_of(const std::function<void()>& body);

// Runs `body`, expecting Fatal with `status`; returns the lines written.
std::vector<std::string> fatal_output_of(int status, const std::function<void()>& body);

// The ids that `calls` calls of `draw` drew; a call that draws nothing fails the test. Over enough calls
// each candidate comes out with overwhelming probability (60 calls among 3: a miss once in 10^10).
std::set<std::int64_t> ids_drawn(int calls, const std::function<std::optional<std::int64_t>()>& draw);

// A 1024-bit keypair made once per test process (library tests need no 4096-bit key).
const RsaKeypair& small_keypair();
// A second, different one.
const RsaKeypair& other_keypair();

// Hex digits of a random number of exactly `bits` bits, odd or even.
std::string random_number_hex(int bits, bool odd);
// Key text (SubjectPublicKeyInfo) of an RSA public key whose modulus and exponent are these hex numbers,
// each negative with a leading '-', encoded as given without any check (raw_key.hpp): keys no key
// generator makes.
std::string public_key_text_of(const std::string& modulus_hex, const std::string& exponent_hex);
// Key text (PKCS#1) of an RSA private key assembled from fresh primes of bits/2 bits without any check
// (raw_key.hpp): keys a store may hold but no key generator makes. The flaw, if any, is made in the
// numbers before they are encoded.
enum class KeyFlaw {
  kNone,
  kEvenModulus,       // n + 1 in place of n
  kWrongCrtExponent,  // d mod (p - 1) + 2 in place of d mod (p - 1)
};
std::string unchecked_private_key_text(int bits, KeyFlaw flaw = KeyFlaw::kNone);
// The public key text of a private key text.
std::string public_text_of(const std::string& private_text);
// Key text of `key` as a PKCS#8 PrivateKeyInfo that carries an attribute of `padding` bytes: a sound key
// whose text is as long as a test needs.
std::string padded_pkcs8_key_text(const PrivateKey& key, std::size_t padding);

std::string read_text(const fs::path& path);
// The content of a file of tests/data/ (fixed keys and known answers, tests/data/README.md).
std::string test_data(const std::string& name);
void write_text(const fs::path& path, const std::string& text);
unsigned file_mode(const fs::path& path);
// Whether a new connection to the store could begin a write transaction at once (no connection holds
// its write lock); it does not wait for the lock.
bool writer_could_begin();
// Names in `dir` that start with a dot: where the program's staged and temporary files are.
std::set<std::string> dot_names(const fs::path& dir);
// Leaves a Unix socket's file at `path` (bound, then closed).
void make_socket(const fs::path& path);

// Temporary program and working directories: the library's program directory points at program(), and
// the process works in work() until the fixture ends.
class NodeDirs {
 public:
  NodeDirs();
  ~NodeDirs();
  const fs::path& root() const { return root_; }
  const fs::path& program() const { return program_; }
  const fs::path& work() const { return work_; }

 private:
  fs::path previous_cwd_;
  fs::path root_, program_, work_;
};

// Writes small_keypair()'s key files (secret_key owner-only, public_key) in the working directory.
void write_key_files();
// Creates the store in the current program directory, records small_keypair() as the identity keypair
// and writes its key files in the working directory. Writes no line.
void make_node_store();
// make_node_store() and the default config.json in the working directory: a complete node, which setup
// finds as it is and leaves so. Writes no line.
void make_complete_node();
// The lines of a setup that finds its node complete.
extern const std::vector<std::string> kCompleteNodeLines;

// The three reading helpers by name (execute, query_one, query_all), each running one statement text.
using ReadingHelper = std::pair<const char*, std::function<void(const std::string&)>>;
const std::vector<ReadingHelper>& reading_helpers();

// Sets the store's wait for another connection's lock (set_store_busy_timeout) for one test, and the
// library's default again after it.
class BusyTimeout {
 public:
  explicit BusyTimeout(std::chrono::milliseconds bound) { set_store_busy_timeout(bound); }
  ~BusyTimeout() { set_store_busy_timeout(std::chrono::minutes(2)); }
  BusyTimeout(const BusyTimeout&) = delete;
  BusyTimeout& operator=(const BusyTimeout&) = delete;
};

// The wait for a lock that every test of contending writers sets for itself (BusyTimeout in the test's
// process, WAIT_MS for a driver): long enough for a loaded machine, whatever the library's default.
inline constexpr std::chrono::milliseconds kWriterWait = std::chrono::minutes(10);
// kWriterWait as a driver's WAIT_MS argument.
inline const std::string kWriterWaitMs = std::to_string(kWriterWait.count());

// A fixture with a new store in its own program and working directories.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override;
  void record_identity();  // records small_keypair() in `rsa`
  // Runs SQL directly on the store (fixtures and checks outside the code under test).
  void sql(const std::string& statement, const Params& params = {});
  std::vector<Row> rows(const std::string& statement, const Params& params = {});
  std::int64_t count(const std::string& table);

  NodeDirs dirs_;
};

// The result of running quorvel-setup.
struct RunResult {
  int status;  // the program's status as it returned it (-2, not 254)
  std::vector<std::string> lines;
};

struct ProcessOptions {
  fs::path cwd = ".";
  int umask_value = 022;
  std::optional<uid_t> uid;  // run as this user (and its group) when set
  fs::path output;           // standard output goes to this file
};

// Starts `exe` with `args`; standard input is /dev/null.
pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const ProcessOptions& options);
// Waits for a process; its status as the program returned it (-2, not 254), or 1000 + signal.
int wait_for(pid_t pid);
// Runs a program to its end and returns its status and output lines.
RunResult run_process(const fs::path& exe, const std::vector<std::string>& args, ProcessOptions options = {});

// Copies the built quorvel-setup into `program_dir` (once) and runs it there from `work_dir`. Fails the
// test if any output line holds the private key text of the node (key file or store).
RunResult run_setup(const fs::path& program_dir, const fs::path& work_dir,
                    const std::vector<std::string>& args, int umask_value = 022,
                    std::optional<uid_t> uid = std::nullopt);

// The user id tests drop to for conditions that root would not see (unreadable files); nothing when the
// tests do not run as root (they then are that user already).
std::optional<uid_t> unprivileged_uid();
// Gives the whole tree to `uid`.
void chown_tree(const fs::path& root, uid_t uid);

}  // namespace quorvel::testing
