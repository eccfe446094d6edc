// The node's identity and store off the happy path: key files that cannot be written, setups killed at
// each step, racing creators, a busy lock, stale journals, widened modes, linked folders.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "common/output.hpp"
#include "crypto/rsa_helper.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/connection.hpp"
#include "store/locator.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

struct StoredKeys {
  std::string private_text, public_text;
};

std::vector<StoredKeys> stored_keys() {
  std::vector<StoredKeys> keys;
  for (const Row& row : execute("SELECT privkey, pubkey FROM rsa"))
    keys.push_back({as_text(row[0]), as_text(row[1])});
  return keys;
}

// The node is whole: one keypair, and both key files hold exactly its texts.
void expect_whole_node(const NodeDirs& dirs) {
  const auto keys = stored_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(read_text(dirs.work() / "secret_key"), keys[0].private_text);
  EXPECT_EQ(read_text(dirs.work() / "public_key"), keys[0].public_text);
  EXPECT_EQ(file_mode(dirs.work() / "secret_key"), 0600u);
  EXPECT_EQ(dot_names(dirs.work()), std::set<std::string>{}) << "staged or temporary files left";
}

// Setup on a complete node that `prepare` changed (in its working directory): it ends 0 after the lines of
// a complete node and then `extra_lines`, and leaves the node whole.
void expect_setup_makes_whole(const NodeDirs& dirs, const std::function<void()>& prepare,
                              const std::vector<std::string>& extra_lines) {
  make_complete_node();
  prepare();
  const RunResult run = run_setup(dirs.program(), dirs.work(), {});
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> expected = kCompleteNodeLines;
  expected.insert(expected.end(), extra_lines.begin(), extra_lines.end());
  EXPECT_EQ(run.lines, expected);
  expect_whole_node(dirs);
}

// Which kept file (NAME.N) holds `text`; nothing when none does.
std::optional<std::string> kept_copy_of(const fs::path& dir, const std::string& name,
                                        const std::string& text) {
  for (int n = 1; n < 10; ++n) {
    const fs::path copy = dir / (name + "." + std::to_string(n));
    if (fs::exists(copy) && read_text(copy) == text) return copy.filename().string();
  }
  return std::nullopt;
}

TEST(Identity, ASetupKilledAtAnyStepOfTheKeyFilesIsCompletedByTheNext) {
  for (const char* step : {"staged", "kept", "committed", "secret_key placed", "public_key placed"}) {
    SCOPED_TRACE(step);
    NodeDirs dirs;
    // Key files of an earlier identity, whose store was deleted: they must survive as NAME.N.
    write_text(dirs.work() / "secret_key", "old secret");
    write_text(dirs.work() / "public_key", "old public");
    const pid_t pid =
        spawn(kDriver, {"setup-kill", dirs.program().string(), step}, {dirs.work(), 022, std::nullopt, {}});
    ASSERT_EQ(wait_for(pid), 1000 + SIGKILL);
    const bool committed = std::string(step) != "staged" && std::string(step) != "kept";
    EXPECT_EQ(stored_keys().size(), committed ? 1u : 0u);

    const RunResult next = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(next.status, 0);
    expect_whole_node(dirs);
    EXPECT_TRUE(kept_copy_of(dirs.work(), "secret_key", "old secret"));
    EXPECT_TRUE(kept_copy_of(dirs.work(), "public_key", "old public"));
    std::printf("killed at \"%s\": the next setup wrote %zu lines and left the node whole\n", step,
                next.lines.size());
  }
}

TEST(Identity, KeyFilesThatCannotBeReplacedLeaveNoKeypairInTheStore) {
  const auto uid = unprivileged_uid();
  if (!uid) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    std::function<void(const NodeDirs&)> prepare;  // after the tree was given to the unprivileged user
  };
  const Case cases[] = {
      {"old secret_key of another user (its mode cannot be narrowed)",
       [](const NodeDirs& d) {
         write_text(d.work() / "secret_key", "root's secret");
         ::chmod((d.work() / "secret_key").c_str(), 0644);
       }},
      {"old public_key of another user in a shared sticky folder",
       [](const NodeDirs& d) {
         write_text(d.work() / "public_key", "root's public");
         ::chown(d.work().c_str(), 0, 0);
         ::chmod(d.work().c_str(), 01777);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    output_of([] { create_software_database(); });
    write_text(dirs.work() / "config.json", internal::kDefaultConfig);
    fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
    chown_tree(dirs.root(), *uid);
    c.prepare(dirs);
    const RunResult run = run_setup(dirs.program(), dirs.work(), {}, 022, uid);
    EXPECT_EQ(run.status, status::kFileWrite);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(run.lines.back().starts_with("Cannot ")) << run.lines.back();
    EXPECT_EQ(stored_keys().size(), 0u) << "no keypair whose files were never written";
    EXPECT_EQ(dot_names(dirs.work()), std::set<std::string>{}) << "staged or temporary files left";
  }
}

TEST(Identity, EverySetupChecksTheKeyFilesAgainstTheStore) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // on a complete node, in its working directory
    std::vector<std::string> extra_lines;
  };
  const std::string wrong = other_keypair().public_key.key_text();
  const Case cases[] = {
      {"both match", [] {}, {}},
      {"secret_key missing",
       [] { fs::remove("secret_key"); },
       {"setup: secret_key was missing; it was written again from the database"}},
      {"public_key of another key",
       [&] { write_text("public_key", wrong); },
       {"setup: public_key did not hold the identity key in the database; it was kept as public_key.1 and "
        "written again from the database"}},
      {"secret_key with a line end",
       [] { write_text("secret_key", small_keypair().private_key.key_text().value() + "\n"); },
       {"setup: secret_key did not hold the identity key in the database; it was kept as secret_key.1 and "
        "written again from the database"}},
      {"a staged file of no committed keypair", [&] { write_text(".public_key.staged", wrong); }, {}},
      {"a staged file of the stored keypair, killed before its rename",
       [] {
         write_text(".secret_key.staged", small_keypair().private_key.key_text().value());
         fs::remove("secret_key");
       },
       {"setup: secret_key was completed from an interrupted setup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    expect_setup_makes_whole(dirs, c.prepare, c.extra_lines);
  }
}

TEST(Identity, KeyFilesThatStayUnwritableEndEverySetupWithAFailure) {
  NodeDirs dirs;
  make_complete_node();
  fs::remove("public_key");
  fs::create_directory("public_key");
  for (int run = 0; run < 2; ++run) {
    const RunResult result = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(result.status, status::kFileWrite);
    EXPECT_EQ(result.lines.back(), "Cannot write public_key: Is a directory");
  }
  EXPECT_EQ(dot_names(dirs.work()), std::set<std::string>{}) << "staged or temporary files left";
}

TEST(Identity, AStoredIdentityThatDoesNotHoldTogetherIsNeitherExportedNorUsed) {
  struct Case {
    const char* name;
    Value private_text, public_text;
    std::string line;
  };
  const std::string undecodable = "#Error: the RSA private key in the database cannot be decoded";
  const std::string unsound =
      "#Error: the RSA private key in the database does not hold together (it cannot sign)";
  const std::string even = unchecked_private_key_text(1024, KeyFlaw::kEvenModulus);
  const std::string wrong_crt = unchecked_private_key_text(1024, KeyFlaw::kWrongCrtExponent);
  const std::string small = unchecked_private_key_text(384);
  const Case cases[] = {
      {"the public key of another node", small_keypair().private_key.key_text().value(),
       other_keypair().public_key.key_text(),
       "#Error: the RSA public key in the database is not the private key's own"},
      {"an even modulus", even, public_text_of(even), unsound},
      {"a CRT exponent that does not fit", wrong_crt, public_text_of(wrong_crt), unsound},
      {"a modulus under 512 bits", small, public_text_of(small), unsound},
      // A row is there, so the identity is not missing: nothing is generated in its place.
      {"a NULL private key", Value{}, small_keypair().public_key.key_text(), undecodable},
      {"a NULL private key and a NULL public key", Value{}, Value{}, undecodable},
      {"an empty private key", std::string(), small_keypair().public_key.key_text(), undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    output_of([] { create_software_database(); });
    update("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)", {c.private_text, c.public_text});
    const RunResult run = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(run.status, status::kBadStoredKey);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"[setup]", "Welcome to the quorvel setup!", c.line}));
    EXPECT_EQ(dot_names(dirs.work()), std::set<std::string>{}) << "staged or temporary files left";
    EXPECT_TRUE(fs::is_empty(dirs.work())) << "nothing is exported";
    EXPECT_EQ(execute("SELECT COUNT(*) FROM rsa"), (std::vector<Row>{{std::int64_t{1}}})) << "nothing added";
    EXPECT_EQ(fatal_output_of(status::kBadStoredKey, [] { get_rsa_keypair(true); }),
              std::vector<std::string>{c.line});
    EXPECT_EQ(fatal_output_of(status::kBadStoredKey, [] { get_rsa_keypair(); }),
              std::vector<std::string>{c.line});
  }
}

// A stored identity that `openssl genrsa` made is the node's identity: setup checks the key files against
// it and ends 0, whether a prime lacks its second-highest bit or d was taken modulo (p - 1)(q - 1).
TEST(Identity, AStoredIdentityThatOpenSslMadeIsUsed) {
  for (const char* name : {"genrsa_2048_short_prime", "genrsa_1024_phi"}) {
    SCOPED_TRACE(name);
    NodeDirs dirs;
    const std::string private_text = test_data(std::string(name) + ".private");
    const std::string public_text = test_data(std::string(name) + ".public");
    output_of([] { create_software_database(); });
    update("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)", {private_text, public_text});
    write_text("config.json", internal::kDefaultConfig);
    const RunResult run = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected = kCompleteNodeLines;
    expected.push_back("setup: secret_key was missing; it was written again from the database");
    expected.push_back("setup: public_key was missing; it was written again from the database");
    EXPECT_EQ(run.lines, expected);
    expect_whole_node(dirs);
    EXPECT_EQ(read_text("public_key"), public_text);
    std::optional<RsaKeypair> keys;
    EXPECT_TRUE(output_of([&] { keys = get_rsa_keypair(); }).empty());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->public_key.key_text(), public_text);
  }
}

TEST(Identity, KeyFilesHoldingPrivateKeyTextEndOwnerOnly) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // on a complete node, in its working directory
    std::vector<std::string> extra_lines;
    std::vector<std::pair<std::string, unsigned>> modes;
  };
  const std::string own = small_keypair().private_key.key_text().value();
  const std::string other = other_keypair().private_key.key_text().value();
  auto planted = [](const char* name, const std::string& text) {
    return [=] {
      write_text(name, text);
      fs::permissions(name, static_cast<fs::perms>(0644));
    };
  };
  const std::string kept_public =
      "setup: public_key did not hold the identity key in the database; it was kept as public_key.1 and "
      "written again from the database";
  const Case cases[] = {
      {"secret_key of the identity, open to others",
       planted("secret_key", own),
       {"setup: secret_key was readable by others; it is now owner-only"},
       {{"secret_key", 0600}}},
      {"secret_key of another key, open to others",
       planted("secret_key", other),
       {"setup: secret_key was readable by others; it is now owner-only",
        "setup: secret_key did not hold the identity key in the database; it was kept as secret_key.1 and "
        "written again from the database"},
       {{"secret_key.1", 0600}}},
      {"public_key holding the identity's private key text",
       planted("public_key", own),
       {"setup: public_key was readable by others; it is now owner-only", kept_public},
       {{"public_key.1", 0600}, {"public_key", 0644}}},
      {"public_key holding another private key's text, in upper case with a line end",
       planted("public_key",
               [&] {
                 std::string upper = other + "\n";
                 std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                 return upper;
               }()),
       {"setup: public_key was readable by others; it is now owner-only", kept_public},
       {{"public_key.1", 0600}}},
      {"public_key of another node",
       planted("public_key", other_keypair().public_key.key_text()),
       {kept_public},
       {{"public_key.1", 0644}}},
      // A link at a key file's name never matches, whatever it points to: the link is replaced (never
      // followed, never kept as a copy) and the file written again; what it points to is left as it is.
      {"secret_key a link to a file open to others that holds the identity",
       [&] {
         planted("../elsewhere", own)();
         fs::remove("secret_key");
         fs::create_symlink("../elsewhere", "secret_key");
       },
       {"setup: secret_key was a symbolic link (to ../elsewhere), not a file; it was replaced by a file "
        "written again from the database"},
       {{"secret_key", 0600}, {"../elsewhere", 0644}}},
      {"public_key a link to a file that holds the identity's public key",
       [] {
         write_text("../elsewhere", small_keypair().public_key.key_text());
         fs::remove("public_key");
         fs::create_symlink("../elsewhere", "public_key");
       },
       {"setup: public_key was a symbolic link (to ../elsewhere), not a file; it was replaced by a file "
        "written again from the database"},
       {{"public_key", 0644}}},
      // Copies that an earlier version kept open to others: every secret_key.N, and every public_key.N
      // holding private key text, is made owner-only; a link among them is not followed.
      {"copies kept open to others by an earlier version",
       [&] {
         planted("secret_key.1", other)();
         planted("secret_key.3", "old secret")();
         planted("public_key.1", own)();
         planted("public_key.2", other_keypair().public_key.key_text())();
         planted("../elsewhere", own)();
         fs::create_symlink("../elsewhere", "secret_key.4");
       },
       {"setup: secret_key.1 was readable by others; it is now owner-only",
        "setup: secret_key.3 was readable by others; it is now owner-only",
        "setup: public_key.1 was readable by others; it is now owner-only"},
       {{"secret_key.1", 0600},
        {"secret_key.3", 0600},
        {"public_key.1", 0600},
        {"public_key.2", 0644},
        {"../elsewhere", 0644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    expect_setup_makes_whole(dirs, c.prepare, c.extra_lines);
    for (const auto& [name, mode] : c.modes) EXPECT_EQ(file_mode(dirs.work() / name), mode) << name;
    EXPECT_EQ(run_setup(dirs.program(), dirs.work(), {}).lines, kCompleteNodeLines) << "once is enough";
  }
}

TEST(Identity, OldKeyFilesHoldingPrivateKeyTextAreKeptOwnerOnly) {
  NodeDirs dirs;
  for (const char* name : {"secret_key", "public_key", "public_key.5"}) {
    write_text(name, other_keypair().private_key.key_text().value());
    fs::permissions(name, static_cast<fs::perms>(0644));
  }
  const RunResult run = run_setup(dirs.program(), dirs.work(), {});
  EXPECT_EQ(run.status, 0);
  // A copy that an earlier version kept open to others.
  EXPECT_EQ(file_mode(dirs.work() / "public_key.5"), 0600u);
  EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(),
                       "setup: public_key.5 was readable by others; it is now owner-only"),
            1);
  for (const char* name : {"secret_key", "public_key"}) {
    SCOPED_TRACE(name);
    const std::string kept = std::string(name) + ".1";
    EXPECT_EQ(file_mode(dirs.work() / kept), 0600u);
    EXPECT_EQ(read_text(dirs.work() / kept), other_keypair().private_key.key_text().value());
    const std::vector<std::string> lines = {
        "setup: " + std::string(name) + " was readable by others; it is now owner-only",
        "setup: the previous " + std::string(name) + " was kept as " + kept};
    const bool said =
        std::search(run.lines.begin(), run.lines.end(), lines.begin(), lines.end()) != run.lines.end();
    EXPECT_TRUE(said) << "expected, one after the other: " << lines[0] << " / " << lines[1];
  }
  expect_whole_node(dirs);
}

TEST(Identity, AStoredKeyTextOfAnySizeIsComparedWhole) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  // A sound key whose text is longer than any key file that is read elsewhere (64 KiB).
  const std::string private_text = padded_pkcs8_key_text(small_keypair().private_key, 40000);
  ASSERT_GT(private_text.size(), 64u * 1024);
  ASSERT_TRUE(PrivateKey::from_key_text(private_text));
  update("INSERT INTO rsa (privkey, pubkey) VALUES (?, ?)",
         {private_text, small_keypair().public_key.key_text()});
  write_text("config.json", internal::kDefaultConfig);
  write_text("public_key", small_keypair().public_key.key_text());
  struct Case {
    const char* name;
    std::optional<std::string> secret_key;  // nothing: the file is left as the run before left it
    std::vector<std::string> extra_lines;
  };
  const std::string kept =
      "setup: secret_key did not hold the identity key in the database; it was kept as secret_key.N and "
      "written again from the database";
  const Case cases[] = {
      {"missing", std::nullopt, {"setup: secret_key was missing; it was written again from the database"}},
      {"the whole text", std::nullopt, {}},
      {"the whole text again", std::nullopt, {}},
      {"another last digit", private_text.substr(0, private_text.size() - 1) + "f", {kept}},
      {"a line end more", private_text + "\n", {kept}},
      {"one digit less", private_text.substr(0, private_text.size() - 1), {kept}},
  };
  int kept_files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.secret_key) {
      write_text("secret_key", *c.secret_key);
      fs::permissions("secret_key", static_cast<fs::perms>(0600));
    }
    const RunResult run = run_setup(dirs.program(), dirs.work(), {});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected = kCompleteNodeLines;
    for (std::string line : c.extra_lines) {
      if (const auto n = line.find(".N"); n != std::string::npos)
        line.replace(n, 2, "." + std::to_string(++kept_files));
      expected.push_back(line);
    }
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(read_text("secret_key"), private_text);
  }
  EXPECT_FALSE(fs::exists("secret_key." + std::to_string(kept_files + 1)));
}

TEST(StoreIntegrity, ANewStoreNeverReplaysTheJournalOfADeletedOne) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  // A writer killed after its commit leaves it in the write-ahead log, not yet in the store file.
  const fs::path acks = dirs.root() / "acks";
  const pid_t pid =
      spawn(kDriver, {"commit-hold", dirs.program().string()}, {dirs.work(), 022, std::nullopt, acks});
  while (read_text(acks).find("committed") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(pid, SIGKILL);
  wait_for(pid);
  ASSERT_TRUE(fs::exists(dirs.program() / "quorvel.db-wal"));
  fs::remove(get_database_file_path());  // the operator starts the node afresh

  output_of([] { create_software_database(); });
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM node")[0][0]), 0) << "rows of the deleted store came back";
  EXPECT_EQ(as_text(execute("PRAGMA integrity_check")[0][0]), "ok");
}

// A store that another process made while a new one was being built (get_connection(false) makes one
// without the setup lock) is the store: the new one is not put in place, and the live store's log, which
// holds that process's acknowledged commits, stays where it is, also once that process is killed.
TEST(StoreIntegrity, ANewStoreThatFindsAStoreInPlaceLeavesItsLogAlone) {
  NodeDirs dirs;
  internal::NewStore fresh;
  {
    const auto connection = fresh.open();
    connection->run("CREATE TABLE node (ip TEXT)");
  }
  output_of([] {
    const ConnectionHandle connection = get_connection(false);
    connection->run("CREATE TABLE node (ip TEXT)");
    connection->query("PRAGMA journal_mode = WAL");
  });
  const fs::path acks = dirs.root() / "acks";
  const pid_t pid =
      spawn(kDriver, {"commit-hold", dirs.program().string()}, {dirs.work(), 022, std::nullopt, acks});
  while (read_text(acks).find("committed") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(fresh.place());
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM node")[0][0]), 5) << "seen while the writer lives";
  ::kill(pid, SIGKILL);
  wait_for(pid);
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM node")[0][0]), 5) << "acknowledged commits lost";
  EXPECT_EQ(as_text(execute("PRAGMA integrity_check")[0][0]), "ok");
}

TEST(StoreIntegrity, ASetupRacingGenerateMakesOneNode) {
  constexpr int kRounds = 20;
  int whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    NodeDirs dirs;
    fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
    const fs::path exe = dirs.program() / "quorvel-setup";
    const pid_t a = spawn(exe, {}, {dirs.work(), 022, std::nullopt, dirs.root() / "a"});
    const pid_t b = spawn(exe, {"--generate"}, {dirs.work(), 022, std::nullopt, dirs.root() / "b"});
    const int status_a = wait_for(a), status_b = wait_for(b);
    EXPECT_EQ(status_a, 0) << read_text(dirs.root() / "a");
    EXPECT_EQ(status_b, 0) << read_text(dirs.root() / "b");
    const auto keys = stored_keys();
    whole += status_a == 0 && status_b == 0 && keys.size() == 1 &&
             read_text(dirs.work() / "secret_key") == keys[0].private_text;
  }
  std::printf("a setup racing --generate, %d rounds: %d whole node(s)\n", kRounds, whole);
  EXPECT_EQ(whole, kRounds);
}

TEST(StoreIntegrity, ABusyLockIsAnnouncedAndWaitedForWithinItsBound) {
  NodeDirs dirs;
  make_complete_node();
  const std::string waiting = "Waiting for another setup or registration of this node to finish (" +
                              (dirs.program() / "quorvel.db.lock").string() + " is locked)...";
  auto hold = [&](int milliseconds) {
    const fs::path out = dirs.root() / ("lock" + std::to_string(milliseconds));
    const pid_t pid = spawn(kDriver, {"lock", dirs.program().string(), std::to_string(milliseconds)},
                            {dirs.work(), 022, std::nullopt, out});
    while (read_text(out).find("locked") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pid;
  };

  // Released within the bound: the waiter says so at once, then goes on.
  pid_t holder = hold(700);
  const RunResult run = run_setup(dirs.program(), dirs.work(), {});
  EXPECT_EQ(wait_for(holder), 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{waiting, "[setup]", "Welcome to the quorvel setup!",
                                                 "setup: load RSA keys"}));

  // The longest bound there is: waited for as long as it takes.
  holder = hold(800);
  internal::set_store_lock_timeout(std::chrono::milliseconds::max());
  std::optional<int> status;
  const auto waited = output_of([&] {
    try {
      setup();
    } catch (const Fatal& fatal) {
      status = fatal.status();
    }
  });
  internal::set_store_lock_timeout(std::chrono::minutes(10));
  EXPECT_EQ(wait_for(holder), 0);
  EXPECT_EQ(status, std::nullopt);
  EXPECT_EQ(waited, (std::vector<std::string>{waiting, "[setup]", "Welcome to the quorvel setup!",
                                              "setup: load RSA keys"}));

  // Held past the bound: a clear line and a status of its own.
  holder = hold(3000);
  internal::set_store_lock_timeout(std::chrono::milliseconds(200));
  const auto lines = fatal_output_of(status::kLockBusy, [] { setup(); });
  internal::set_store_lock_timeout(std::chrono::minutes(10));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       waiting, "Gave up after 0.2 s: another setup or registration still holds " +
                                    (dirs.program() / "quorvel.db.lock").string()}));
  ::kill(holder, SIGKILL);
  wait_for(holder);
}

TEST(StoreIntegrity, TheSetupLockExcludesOtherThreadsAndNestsOnItsOwn) {
  NodeDirs dirs;
  const std::string lock_file = (dirs.program() / "quorvel.db.lock").string();
  auto take_on_another_thread = [] {
    std::vector<std::string> lines;
    std::optional<int> status;
    std::thread([&] {
      lines = output_of([&] {
        try {
          const internal::StoreLock lock;
        } catch (const Fatal& fatal) {
          status = fatal.status();
        }
      });
    }).join();
    return std::make_pair(status, lines);
  };
  internal::set_store_lock_timeout(std::chrono::milliseconds(200));
  {
    const internal::StoreLock outer;
    const internal::StoreLock nested;  // the same thread again: at once
    const auto [status, lines] = take_on_another_thread();
    EXPECT_EQ(status, status::kLockBusy);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Waiting for another setup or registration of this node to finish (" + lock_file +
                             " is locked)...",
                         "Gave up after 0.2 s: another setup or registration still holds " + lock_file}));
  }
  const auto [status, lines] = take_on_another_thread();
  internal::set_store_lock_timeout(std::chrono::minutes(10));
  EXPECT_EQ(status, std::nullopt) << "released by its last holder";
  EXPECT_EQ(lines, std::vector<std::string>{});
}

// Every write that puts a secret into the store's files (the private key, an item's key, or a page of
// items' keys rewritten) first makes the store and its log files owner-only, with one line.
TEST(StoreIntegrity, AStoreOpenToOthersIsMadeOwnerOnlyBeforeItTakesTheKey) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"set_rsa", [] { set_rsa(other_keypair().private_key, other_keypair().public_key); }},
      {"create_owned_item", [] { EXPECT_TRUE(create_owned_item("new", "new.txt", to_bytes("content"))); }},
      {"try_update_address_list", [] { try_update_address_list("item", "pk", "list", 9); }},
      {"delete_owned_data", [] { EXPECT_TRUE(delete_owned_data("item")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    make_node_store();
    update(
        "INSERT INTO data_owned (name, key, pubkey, address_list_epoc_time) VALUES ('item', 'aa', 'pk', 5)");
    const std::vector<std::string> files{"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"};
    for (const std::string& name : files) ASSERT_EQ(::chmod((dirs.program() / name).c_str(), 0644), 0);
    const auto lines = output_of(c.write);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The database " + get_database_file_path().string() +
                             " was readable by others; it is now owner-only"),
              1);
    for (const std::string& name : files) EXPECT_EQ(file_mode(dirs.program() / name), 0600u) << name;
    // Already owner-only: nothing to say.
    const auto again = output_of([] { set_rsa(other_keypair().private_key, other_keypair().public_key); });
    EXPECT_EQ(again.size(), 1u);
  }
}

// The store's files are made owner-only through the descriptor that examined them, also where /proc is
// not mounted (a container or chroot without it): a forked child, in a mount namespace of its own with
// /proc covered by an empty file system, records a keypair into a store open to others.
TEST(StoreIntegrity, AStoreOpenToOthersIsMadeOwnerOnlyWithoutProc) {
  NodeDirs dirs;
  make_node_store();
  const std::vector<std::string> files{"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"};
  for (const std::string& name : files) ASSERT_EQ(::chmod((dirs.program() / name).c_str(), 0644), 0);
  const fs::path report = dirs.root() / "child";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    std::ofstream out(report);
    set_line_sink([&](std::string_view line) { out << line << "\n"; });
    try {
      set_rsa(other_keypair().private_key, other_keypair().public_key);
      out << "recorded\n";
    } catch (const Fatal& fatal) {
      out << fatal.status() << "\n";
    }
    out.close();
    ::_exit(fs::exists("/proc/self") ? 1 : 0);
  }
  const int status = wait_for(pid);
  if (status == 77) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  ASSERT_EQ(status, 0) << "the child saw /proc";
  EXPECT_EQ(read_text(report), "Pubkey= " + other_keypair().public_key.key_text() + "\nThe database " +
                                   get_database_file_path().string() +
                                   " was readable by others; it is now owner-only\nrecorded\n");
  for (const std::string& name : files) EXPECT_EQ(file_mode(dirs.program() / name), 0600u) << name;
}

// Putting a store in place by hand removes its log files (the README's way); in a program directory that
// others may write, another user can make them again, open to all, to read the secrets the log takes in.
// Before a secret goes into the store, a store file of another user is refused with one line and -3, and
// nothing goes into it. Run as an unprivileged user: root's SQLite gives such files to the store's owner.
TEST(StoreIntegrity, StoreFilesOfAnotherUserTakeNoSecret) {
  const auto uid = unprivileged_uid();
  if (!uid) GTEST_SKIP() << "needs root to give files to other users";
  const uid_t stranger = 4242;
  struct Case {
    const char* name;
    const char* file;    // made by the stranger, mode 0666, after the node's own was removed
    bool with_identity;  // the store holds the identity keypair already
    std::function<RunResult(const NodeDirs&)> run;  // as the node's user
  };
  const auto setup_run = [&](const NodeDirs& d) { return run_setup(d.program(), d.work(), {}, 022, uid); };
  const auto item_run = [&](const NodeDirs& d) {
    return run_process(QUORVEL_DRIVER_EXE, {"create-items", d.program().string(), "item", "1", "content"},
                       {d.work(), 022, uid, {}});
  };
  const Case cases[] = {
      {"setup records a new keypair: a log of another user", "quorvel.db-wal", false, setup_run},
      {"setup records a new keypair: a log index of another user", "quorvel.db-shm", false, setup_run},
      {"create_owned_item: a log of another user", "quorvel.db-wal", true, item_run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDirs dirs;
    if (c.with_identity) {
      make_complete_node();
    } else {
      output_of([] { create_software_database(); });
      write_text(dirs.work() / "config.json", internal::kDefaultConfig);
    }
    fs::copy_file(QUORVEL_SETUP_EXE, dirs.program() / "quorvel-setup");
    chown_tree(dirs.root(), *uid);
    for (const char* name : {"quorvel.db-wal", "quorvel.db-shm"}) fs::remove(dirs.program() / name);
    const fs::path planted = dirs.program() / c.file;
    write_text(planted, "");
    ASSERT_EQ(::chown(planted.c_str(), stranger, stranger), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    const RunResult run = c.run(dirs);
    EXPECT_EQ(run.status, status::kDatabaseUnopenable);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "The database file " + (fs::canonical(dirs.program()) / c.file).string() +
                                    " belongs to user 4242, not to this user (" + std::to_string(*uid) +
                                    "); nothing is written into it");
    EXPECT_EQ(stored_keys().size(), c.with_identity ? 1u : 0u);
    EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM data_owned")[0][0]), 0);
    if (!c.with_identity) {
      EXPECT_FALSE(fs::exists(dirs.work() / "secret_key")) << "no key file, no keypair";
    }
  }
}

// A setup that finds the keypair in a store open to others makes the store owner-only, as it does
// secret_key.
TEST(StoreIntegrity, ASetupThatFindsTheKeypairMakesTheStoreOwnerOnly) {
  NodeDirs dirs;
  make_complete_node();
  const std::vector<std::string> files{"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"};
  for (const std::string& name : files) ASSERT_EQ(::chmod((dirs.program() / name).c_str(), 0644), 0);
  std::vector<std::string> expected = kCompleteNodeLines;
  expected.push_back("The database " + get_database_file_path().string() +
                     " was readable by others; it is now owner-only");
  EXPECT_EQ(output_of([] { setup(); }), expected);
  for (const std::string& name : files) EXPECT_EQ(file_mode(dirs.program() / name), 0600u) << name;
  EXPECT_EQ(output_of([] { setup(); }), kCompleteNodeLines);
}

// A store file that is itself a link is refused, by every entry point: see
// HostilePaths.AStorePathThatIsNotAFileIsNamedBeforeAnythingIsMade.
TEST(StoreIntegrity, AProgramDirectoryReachedThroughALinkWorks) {
  NodeDirs dirs;
  const fs::path linked = dirs.root() / "linked";
  fs::create_directory_symlink(dirs.program(), linked);
  set_program_directory(linked);
  EXPECT_EQ(module_path(), fs::canonical(dirs.program()));
  output_of([] { create_software_database(); });
  update("INSERT INTO folder (pubkey) VALUES ('x')");
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM folder")[0][0]), 1);
  set_program_directory(dirs.program());
}

// Shown with kilobytes: the store's length limit is lowered for the test. Unlowered it is 2^31 - 1 bytes,
// the longest value SQLite's interface takes, and a value of 2^31 bytes gets the same line with those
// figures.
TEST(StoreIntegrity, ValuesTooLargeForTheStoreAreRefusedNotCut) {
  NodeDirs dirs;
  output_of([] { create_software_database(); });
  EXPECT_EQ(internal::value_length_limit(), std::numeric_limits<int>::max());
  internal::set_value_length_limit(4096);
  EXPECT_EQ(internal::value_length_limit(), 4096);
  const std::string line = "A value of 4097 bytes is too large for the database (the limit is 4096 bytes)";
  EXPECT_EQ(fatal_output_of(status::kStatementRefused,
                            [&] { insert_data_shared(std::string(4097, 'n'), "file", "key"); }),
            std::vector<std::string>{line});
  EXPECT_EQ(fatal_output_of(status::kStatementRefused,
                            [&] { insert("INSERT INTO data_shared (name) VALUES (?)", {Bytes(4097, 1)}); }),
            std::vector<std::string>{line});
  // SQLite holds to the same limit for what a statement makes itself.
  EXPECT_EQ(fatal_output_of(status::kStatementRefused,
                            [] { insert("INSERT INTO data_shared (name) VALUES (zeroblob(5000))"); }),
            std::vector<std::string>{"string or blob too big"});
  EXPECT_EQ(as_int(execute("SELECT COUNT(*) FROM data_shared")[0][0]), 0);
  insert("INSERT INTO data_shared (name) VALUES (?)", {std::string(2000, 'n')});
  EXPECT_EQ(as_int(execute("SELECT length(name) FROM data_shared")[0][0]), 2000);
  internal::set_value_length_limit(std::nullopt);
  EXPECT_EQ(internal::value_length_limit(), std::numeric_limits<int>::max());
}

TEST(InputFiles, NonRegularFilesAreRefusedWithoutWaiting) {
  NodeDirs dirs;
  make_node_store();
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  ASSERT_EQ(::mkfifo("config.json", 0600), 0);
  EXPECT_EQ(fatal_output_of(status::kBadKeyFile, [] { internal::register_peer("fifo", "10.0.0.1", "1"); }),
            (std::vector<std::string>{"Load up public key and insert it into our database:",
                                      "Cannot read key file fifo: not a regular file"}));
  EXPECT_EQ(fatal_output_of(status::kBadConfig, [] { get_random_node_id(false); }),
            std::vector<std::string>{"Cannot read ./config.json: not a regular file"});
}

}  // namespace
}  // namespace quorvel::testing
