// Owned items made whole, the item and node lists, and address records read back and verified.
#include "store/internal/owned_items.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/hex.hpp"
#include "common/output.hpp"
#include "crypto/encryption.hpp"
#include "setup/setup.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/connection.hpp"
#include "store/session.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

class OwnedItems : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    record_identity();
  }
  // The item's content read back (decrypted and checked) from its file.
  std::string decrypted_file(const std::string& name) {
    const auto id = get_link_dataid_by_name(name);
    if (!id) return "(no item)";
    std::optional<Bytes> content;
    const auto lines = output_of([&] { content = read_owned_item(*id); });
    if (!content) return lines.empty() ? "(nothing)" : lines[0];
    return {content->begin(), content->end()};
  }
};

TEST_F(OwnedItems, CreatesTheRowAndItsEncryptedFile) {
  std::optional<std::int64_t> id;
  EXPECT_TRUE(
      output_of([&] { id = create_owned_item("report", "report.txt", to_bytes("content\n"), 3); }).empty());
  ASSERT_TRUE(id);
  const auto row =
      rows(
          "SELECT id, name, originalfilename, length(key), length(iv), pubkey, wanted_plinkets, data_version "
          "FROM data_owned")
          .at(0);
  EXPECT_EQ(row,
            (Row{*id, std::string("report"), std::string("report.txt"), std::int64_t{64}, std::int64_t{32},
                 small_keypair().public_key.key_text(), std::int64_t{3}, std::int64_t{1}}));
  EXPECT_EQ(decrypted_file("report"), "content\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(file_mode(dirs_.work() / "data/local/report.aes"), 0644u & ~mask);
  EXPECT_EQ(get_link_dataid_by_name("report"), id);
  EXPECT_EQ(get_owned_file_size(*id), 8u + 32u);  // the content, its header and its tag

  // Each item has its own key; the default wants 10 plinkets.
  const auto second = create_owned_item("other", "other.txt", to_bytes("content\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(get_wanted_plinkets(*second), 10);
  EXPECT_NE(read_text("data/local/report.aes"), read_text("data/local/other.aes"));
  EXPECT_EQ(count("data_owned"), 2);
}

TEST_F(OwnedItems, RefusesNamesAndCountsThatNameNoItem) {
  struct Case {
    std::string name;
    std::int64_t wanted;
    bool created;
    std::string file;       // the file it makes in data/local
    std::string line = {};  // the refusal, where the case shows it whole
    std::string original = "f";
  };
  const auto control = [](const char* what, const char* escape, int at) {
    return std::string("#Error create_owned_item() the ") + what + " holds a control character (" + escape +
           " at byte " + std::to_string(at) + "); names and addresses are one line of text";
  };
  const std::string too_long =
      "#Error create_owned_item() the name is 231 bytes long; the longest is 230 bytes (the longest file "
      "name, 255 bytes, less 25 for its staged file \".NAME.aes.tmp\" and 16 hex digits)";
  const Case cases[] = {
      {"", 10, false, ""},
      {"a/b", 10, false, ""},
      {"/abs", 10, false, ""},
      {"../x", 10, false, ""},
      {"..", 10, false, ""},
      {std::string("a\0b", 3), 10, false, ""},
      {"negative", -1, false, ""},
      {".", 10, true, "..aes"},       // a file beginning with a dot, in data/local
      {"...", 10, true, "....aes"},   // as above
      {"zero", 0, true, "zero.aes"},  // an item that wants no plinkets
      // The longest name whose staged file fits a file name, one byte more, and a name whose NAME.aes
      // alone would not fit.
      {std::string(230, 'n'), 10, true, std::string(230, 'n') + ".aes"},
      {std::string(231, 'n'), 10, false, "", too_long},
      {std::string(252, 'n'), 10, false, ""},
      // Names are one line of text: a line end would split, or forge, the lines that show the name.
      {"a\n#Error forged", 10, false, "", control("name", "\\n", 1)},
      {"a\rb", 10, false, "", control("name", "\\r", 1)},
      {"tab\tname", 10, false, "", control("name", "\\t", 3)},
      {"esc\x1b[2J", 10, false, "", control("name", "\\x1b", 3)},
      {"del\x7f", 10, false, "", control("name", "\\x7f", 3)},
      {"fine", 10, false, "", control("original file name", "\\n", 4), "file\n#Error forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\" wanted " + std::to_string(c.wanted));
    const std::int64_t before = count("data_owned");
    // The ids handed out so far: a name claimed and given up again uses one.
    const auto ids_used = [&] { return rows("SELECT seq FROM sqlite_sequence WHERE name = 'data_owned'"); };
    const auto ids_before = ids_used();
    std::optional<std::int64_t> id;
    const auto lines =
        output_of([&] { id = create_owned_item(c.name, c.original, to_bytes("x"), c.wanted); });
    EXPECT_EQ(id.has_value(), c.created);
    EXPECT_EQ(count("data_owned"), before + (c.created ? 1 : 0));
    if (!c.created) {
      EXPECT_EQ(ids_used(), ids_before) << "nothing was claimed";
    }
    if (c.created) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(fs::is_regular_file(dirs_.work() / "data/local" / c.file));
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("#Error create_owned_item() ")) << lines[0];
      EXPECT_EQ(lines[0].find('\0'), std::string::npos);
      if (!c.line.empty()) {
        EXPECT_EQ(lines[0], c.line);
      }
    }
  }
  // Nothing refused left a file anywhere under data/.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dirs_.work() / "data"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 4u);
}

TEST_F(OwnedItems, ATakenNameLeavesTheFirstItemAndItsFileAlone) {
  ASSERT_TRUE(create_owned_item("item", "first.txt", to_bytes("first")));
  const std::string file_before = read_text("data/local/item.aes");
  const auto row_before = rows("SELECT id, originalfilename, key, iv FROM data_owned");
  std::optional<std::int64_t> id;
  const auto lines = output_of([&] { id = create_owned_item("item", "second.txt", to_bytes("second")); });
  EXPECT_FALSE(id);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "#Error create_owned_item() the name \"item\" is taken by owned data id 1"});
  EXPECT_EQ(rows("SELECT id, originalfilename, key, iv FROM data_owned"), row_before);
  EXPECT_EQ(read_text("data/local/item.aes"), file_before);
  EXPECT_EQ(decrypted_file("item"), "first");
}

// Every line create_owned_item writes is written with the store's write lock free: a sink that blocks
// (a full pipe) would otherwise hold up every other writer.
TEST_F(OwnedItems, NoLineIsWrittenWhileTheWriteLockIsHeld) {
  ASSERT_TRUE(create_owned_item("item", "f", to_bytes("x")));
  static std::vector<std::pair<std::string, bool>> seen;  // each line, and whether a writer could begin
  seen.clear();
  const LineSink previous =
      set_line_sink([](std::string_view line) { seen.emplace_back(line, writer_could_begin()); });
  EXPECT_FALSE(create_owned_item("item", "f", to_bytes("x")));  // taken
  fs::remove_all("data");
  write_text("data", "not a folder");
  EXPECT_FALSE(create_owned_item("new", "f", to_bytes("x")));  // its file cannot be written
  set_line_sink(previous);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [line, began] : seen) EXPECT_TRUE(began) << line;
}

// A statement that the store refuses inside one of the library's write transactions (here a trigger's
// RAISE; a full disk, a damaged page) fails with its line and Fatal(-4), and that line too is written with
// the write lock given up: the transaction is rolled back first.
TEST_F(OwnedItems, AStatementRefusedUnderTheWriteLockWritesItsLineAfterTheRollback) {
  ASSERT_TRUE(create_owned_item("item", "f", to_bytes("x")));
  struct Case {
    const char* what;
    const char* trigger;  // nullptr: none
    std::function<void()> write;
    std::string line = "refused";
  };
  const Case cases[] = {
      {"a value too large", nullptr,
       [] {
         internal::set_value_length_limit(2000);
         struct Unlimited {
           ~Unlimited() { internal::set_value_length_limit(std::nullopt); }
         } unlimited;
         create_owned_item("big", std::string(3000, 'n'), to_bytes("x"));
       },
       "A value of 3000 bytes is too large for the database (the limit is 2000 bytes)"},
      {"create_owned_item", "BEFORE INSERT ON data_owned",
       [] { create_owned_item("new", "f", to_bytes("x")); }},
      {"insert_node", "BEFORE INSERT ON node", [] { insert_node("10.0.0.1", "17001", "key"); }},
      {"try_update_address_list", "BEFORE UPDATE ON data_owned",
       [] { try_update_address_list("item", small_keypair().public_key.key_text(), "list", 9); }},
      {"update", "BEFORE INSERT ON folder", [] { update("INSERT INTO folder (pubkey) VALUES ('x')"); }},
  };
  static std::vector<std::pair<std::string, bool>> seen;  // each line, and whether a writer could begin
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DROP TRIGGER IF EXISTS refuse");
    if (c.trigger != nullptr)
      sql(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    seen.clear();
    const LineSink previous =
        set_line_sink([](std::string_view line) { seen.emplace_back(line, writer_could_begin()); });
    std::optional<int> failed;
    try {
      c.write();
    } catch (const Fatal& fatal) {
      failed = fatal.status();
    }
    set_line_sink(previous);
    EXPECT_EQ(failed, status::kStatementRefused);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.line);
    EXPECT_TRUE(seen[0].second) << "the line was written with the write lock held";
  }
  sql("DROP TRIGGER IF EXISTS refuse");
  EXPECT_EQ(count("data_owned"), 1);
  EXPECT_EQ(count("node"), 0);
}

// read_owned_item gives back only what create_owned_item wrote for that item: anything else is one line
// and nothing.
TEST_F(OwnedItems, ReadsBackOnlyAFileThatPassesItsCheck) {
  const std::int64_t id = *create_owned_item("item", "f", to_bytes("the item's content"));
  ASSERT_TRUE(create_owned_item("other", "f", to_bytes("another item's content")));
  ASSERT_TRUE(create_owned_item("empty", "f", {}));
  EXPECT_EQ(decrypted_file("empty"), "");
  const fs::path file = dirs_.work() / "data/local/item.aes";
  const std::string written = read_text(file);
  const auto flip = [&](std::size_t at) {
    return [&, at] {
      std::string changed = written;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      write_text(file, changed);
    };
  };
  const std::string fails = "#Error read_owned_item() data/local/item.aes fails its check (";
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string line;  // the whole line, or its beginning where it ends with a system message
    std::int64_t dataid = 0;
  };
  const Case cases[] = {
      {"as written", [] {}, ""},
      {"its mark", flip(0), fails + "it is not in the content format); nothing is read"},
      {"its version", flip(3), fails + "its format version is unknown); nothing is read"},
      {"its nonce", flip(9), fails + "it does not verify under the item's key); nothing is read"},
      {"its content", flip(16), fails + "it does not verify under the item's key); nothing is read"},
      {"its tag", flip(written.size() - 1),
       fails + "it does not verify under the item's key); nothing is read"},
      {"one byte short", [&] { write_text(file, written.substr(0, written.size() - 1)); },
       fails + "it does not verify under the item's key); nothing is read"},
      {"one byte more", [&] { write_text(file, written + "x"); },
       fails + "it does not verify under the item's key); nothing is read"},
      {"shorter than header and tag", [&] { write_text(file, written.substr(0, 31)); },
       fails + "it is too short); nothing is read"},
      {"another item's file",
       [&] { fs::copy_file("data/local/other.aes", file, fs::copy_options::overwrite_existing); },
       fails + "it does not verify under the item's key); nothing is read"},
      {"the address cipher's format",
       [&] {
         const auto row = rows("SELECT key, iv FROM data_owned WHERE name = 'item'").at(0);
         const Bytes old = CipherHelper(from_hex(as_text(row[0])), from_hex(as_text(row[1])))
                               .encrypt(std::string_view("the item's content, as an older file held it"));
         write_text(file, std::string(old.begin(), old.end()));
       },
       fails + "it is not in the content format); nothing is read"},
      {"no usable key in the row", [&] { sql("UPDATE data_owned SET key = 'zz' WHERE name = 'item'"); },
       fails + "it does not verify under the item's key); nothing is read"},
      {"a missing file", [&] { fs::remove(file); },
       "#Error read_owned_item() cannot read data/local/item.aes: No such file or directory"},
      {"an unknown id", [] {}, "#Error read_owned_item() no owned data id 99", 99},
      {"a stored name that names no file",
       [&] { sql("UPDATE data_owned SET name = 'a/b' WHERE name = 'item'"); },
       "#Error read_owned_item() the name \"a/b\" of owned data id 1 names no file in data/local"},
  };
  const auto row_before = rows("SELECT name, key, iv FROM data_owned WHERE name = 'item'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(file, written);
    sql("DELETE FROM data_owned WHERE id = ?", {id});
    sql("INSERT INTO data_owned (id, name, key, iv) VALUES (?, ?, ?, ?)",
        {id, row_before[0][0], row_before[0][1], row_before[0][2]});
    c.change();
    std::optional<Bytes> content;
    const auto lines = output_of([&] { content = read_owned_item(c.dataid ? c.dataid : id); });
    if (c.line.empty()) {
      EXPECT_EQ(content, to_bytes("the item's content"));
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(content);
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

// Whether another process finds a lock of this process on the store file (SQLite's shared lock, which a
// connection in write-ahead-log mode holds while it is open). Asked in a forked child, which uses no store.
bool store_lock_held() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(get_database_file_path().c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;  // SQLite's lock bytes: the pending, reserved and shared ones
    probe.l_len = 512;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  return wait_for(pid) == 0;
}

// An item's file that is a link to one of the store's files (planted, or made by hand) is not read:
// opening and closing a descriptor of the store outside SQLite would drop every POSIX lock this process
// holds on it, the open connections' among them.
TEST_F(OwnedItems, AnItemFileThatIsAStoreFileIsNotOpened) {
  const std::int64_t id = *create_owned_item("item", "f", to_bytes("content"));
  const fs::path file = dirs_.work() / "data/local/item.aes";
  const fs::path store = get_database_file_path();
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a symbolic link to the store", [&] { fs::create_symlink(store, file); }},
      {"a symbolic link to its log", [&] { fs::create_symlink(store.string() + "-wal", file); }},
      {"a hard link to the store", [&] { fs::create_hard_link(store, file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.plant();
    const Session session;
    get_owned_item_ids();
    ASSERT_TRUE(store_lock_held()) << "the session's connection holds its lock";
    std::optional<Bytes> content;
    const auto lines = output_of([&] { content = read_owned_item(id); });
    EXPECT_FALSE(content);
    EXPECT_EQ(lines, std::vector<std::string>{"#Error read_owned_item() data/local/item.aes is a file of the "
                                              "store, not an item's file; nothing is read"});
    EXPECT_TRUE(store_lock_held()) << "the session's lock was dropped";
  }
  // A staged name of the committed item, hard-linked to the store: the next creation leaves it unread.
  fs::remove(file);
  const fs::path staged = dirs_.work() / "data/local/.item.aes.tmp0123456789abcdef";
  fs::create_hard_link(store, staged);
  const Session session;
  ASSERT_TRUE(create_owned_item("next", "f", to_bytes("content")));
  EXPECT_TRUE(store_lock_held()) << "the session's lock was dropped";
  EXPECT_TRUE(fs::exists(staged));
}

// A kill at each step between the claim and the file in place leaves no item (its name free again) or a
// whole one, once the next call or a setup has run; no staged file stays.
TEST_F(OwnedItems, AKillBetweenTheClaimAndThePlaceLeavesNoItemOrAWholeOne) {
  struct Case {
    const char* step;
    bool kept;
  };
  const Case cases[] = {{"claimed", false}, {"staged", false}, {"committed", true}, {"placed", true}};
  for (const bool by_setup : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(by_setup ? "setup-" : "call-") + c.step;
      SCOPED_TRACE(name);
      const RunResult run = run_process(kDriver, {"create-item-kill", dirs_.program().string(), name, c.step},
                                        {dirs_.work(), 022, std::nullopt, {}});
      ASSERT_EQ(run.status, 1000 + SIGKILL) << "the kill landed at its step";
      if (by_setup) {
        output_of([] { setup(); });
      } else {
        ASSERT_TRUE(create_owned_item(name + "-next", "f", to_bytes("next")));
      }
      EXPECT_TRUE(dot_names(dirs_.work() / "data/local").empty());
      if (c.kept) {
        EXPECT_EQ(decrypted_file(name), "content " + name);
      } else {
        EXPECT_FALSE(get_link_dataid_by_name(name));
        EXPECT_FALSE(fs::exists(dirs_.work() / "data/local" / (name + ".aes")));
        ASSERT_TRUE(create_owned_item(name, "f", to_bytes("again")));
        EXPECT_EQ(decrypted_file(name), "again");
      }
    }
  }
}

// A staged file is finished only when it opens under its own item's key: one of a claim that never
// committed (no row, or another item's row of that name) is removed, as is one that does not verify; a
// link or a folder of a staged name stays untouched.
TEST_F(OwnedItems, OnlyACommittedItemsStagedFileIsMovedIntoPlace) {
  ASSERT_TRUE(create_owned_item("item", "f", to_bytes("first")));
  const std::string item_file = read_text("data/local/item.aes");
  fs::remove("data/local/item.aes");
  ASSERT_TRUE(create_owned_item("other", "f", to_bytes("other")));
  write_text("data/local/.item.aes.tmp0123456789abcdef", item_file);             // committed: moved
  write_text("data/local/.gone.aes.tmp0123456789abcdef", item_file);             // no row: removed
  write_text("data/local/.other.aes.tmp0123456789abcdef", item_file);            // another key: removed
  write_text("data/local/.other.aes.tmp0123456789abcdeX", "not a staged name");  // left
  fs::create_directory("data/local/.dir.aes.tmp0123456789abcdef");
  fs::create_symlink(dirs_.root() / "outside", "data/local/.link.aes.tmp0123456789abcdef");
  internal::finish_interrupted_items();
  EXPECT_EQ(decrypted_file("item"), "first");
  EXPECT_EQ(decrypted_file("other"), "other");
  EXPECT_EQ(dot_names(dirs_.work() / "data/local"),
            (std::set<std::string>{".other.aes.tmp0123456789abcdeX", ".dir.aes.tmp0123456789abcdef",
                                   ".link.aes.tmp0123456789abcdef"}));
}

TEST_F(OwnedItems, AFileThatCannotBeWrittenRemovesTheRow) {
  struct Case {
    std::string what;
    std::string name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"data/local is a file", "item",
       [] {
         fs::remove_all("data");
         fs::create_directories("data");
         write_text("data/local", "not a folder");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    std::optional<std::int64_t> id;
    const auto lines = output_of([&] { id = create_owned_item(c.name, "f", to_bytes("x")); });
    EXPECT_FALSE(id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("#Error create_owned_item() cannot write data/local/")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; the item is not kept")) << lines[0];
    EXPECT_EQ(count("data_owned"), 0);
    EXPECT_FALSE(get_link_dataid_by_name(c.name));
  }
  // The name is free again once the folder can take the file.
  fs::remove("data/local");
  EXPECT_TRUE(create_owned_item("item", "f", to_bytes("x")));
}

TEST_F(OwnedItems, ALinkAtTheFileIsReplacedNotFollowed) {
  write_text(dirs_.root() / "outside", "outside");
  fs::create_directories("data/local");
  fs::create_symlink(dirs_.root() / "outside", "data/local/item.aes");
  ASSERT_TRUE(create_owned_item("item", "f", to_bytes("x")));
  EXPECT_EQ(read_text(dirs_.root() / "outside"), "outside");
  EXPECT_FALSE(fs::is_symlink("data/local/item.aes"));
  EXPECT_EQ(decrypted_file("item"), "x");
}

TEST(OwnedItemsWithoutIdentity, EndsWithStatusSevenAndWritesNothing) {
  NodeDirs dirs;
  const auto lines = fatal_output_of(status::kDatabaseMissing, [] { create_owned_item("item", "f", {}); });
  EXPECT_EQ(lines, std::vector<std::string>{"The database does not exist. Try using generate_database"});
  output_of([] { create_software_database(); });
  EXPECT_EQ(fatal_output_of(status::kNoKeypair, [] { create_owned_item("item", "f", {}); }),
            std::vector<std::string>{"#Error: RSA Keypair not found in database!"});
  EXPECT_EQ(fatal_output_of(status::kNoKeypair,
                            [] {
                              verify_address_record(1, AddressRecord{1, "", "", "", {}, ""});
                            }),
            std::vector<std::string>{"#Error: RSA Keypair not found in database!"});
  EXPECT_FALSE(fs::exists(dirs.work() / "data"));
  EXPECT_TRUE(get_owned_item_ids().empty());
}

// Processes racing for the same names: each name has one winner, and its file is the winner's.
TEST_F(OwnedItems, ProcessesRacingForANameLeaveTheWinnersFile) {
  constexpr int kProcesses = 4, kNames = 30;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(spawn(kDriver,
                         {"create-items", dirs_.program().string(), "item", std::to_string(kNames),
                          "tag" + std::to_string(p), kWriterWaitMs},
                         {dirs_.work(), 022, std::nullopt, dirs_.root() / ("out" + std::to_string(p))}));
  }
  std::map<std::string, std::vector<int>> winners;  // name: the processes that report it created
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(wait_for(pids[static_cast<std::size_t>(p)]), 0);
    for (const std::string& line : split_lines(read_text(dirs_.root() / ("out" + std::to_string(p))))) {
      if (line.starts_with("created ")) winners[line.substr(8, line.find(' ', 8) - 8)].push_back(p);
    }
  }
  ASSERT_EQ(winners.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(count("data_owned"), kNames);
  for (const auto& [name, processes] : winners) {
    SCOPED_TRACE(name);
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(decrypted_file(name), "tag" + std::to_string(processes[0]) + " " + name);
  }
}

TEST_F(OwnedItems, ItemAndNodeLists) {
  EXPECT_TRUE(get_owned_item_ids().empty());
  EXPECT_EQ(count_nodes(), 0);
  // Names in the reverse of id order: the list follows ids, not the name index.
  for (const char* name : {"c", "b", "a"})
    sql("INSERT INTO data_owned (name) VALUES (?)", {std::string(name)});
  sql("DELETE FROM data_owned WHERE name = 'b'");
  for (int i = 0; i < 3; ++i) sql("INSERT INTO node (ip) VALUES ('x')");
  EXPECT_EQ(get_owned_item_ids(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(count_nodes(), 3);
}

class AddressRecords : public OwnedItems {
 protected:
  void SetUp() override {
    OwnedItems::SetUp();
    write_text("config.json", "{\"ip\": \"127.0.0.1\", \"port\": 16384}");
    peer_key_ = other_keypair().public_key.key_text();
    sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.7', '17001', ?)", {peer_key_});
    sql("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.8', '17002', 'k2')");
    item_ = *create_owned_item("item", "item.txt", to_bytes("x"));
    other_ = *create_owned_item("other", "other.txt", to_bytes("y"));
    output_of([&] {
      insert_plinket(1, item_);
      insert_plinket(2, item_);
      insert_plinket(1, other_);
    });
  }
  std::string peer_key_;
  std::int64_t item_ = 0, other_ = 0;
};

TEST_F(AddressRecords, ReadBackAsStored) {
  const auto records = get_address_records(item_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 1);
  EXPECT_EQ(records[1].id, 2);
  EXPECT_EQ(records[0].ip, "10.0.0.7");
  EXPECT_EQ(records[0].port, "17001");
  EXPECT_EQ(records[0].pubkey, peer_key_);
  const auto stored = rows("SELECT digest, encrypted_address FROM address WHERE id = 1")[0];
  EXPECT_EQ(records[0].digest, std::get<Bytes>(stored[0]));
  EXPECT_EQ(records[0].encrypted_address, as_text(stored[1]));
  EXPECT_EQ(records[1].pubkey, "k2");
  EXPECT_TRUE(get_address_records(99).empty());

  // A digest stored as text reads as its bytes, a NULL one as empty.
  sql("UPDATE address SET digest = '0x12' WHERE id = 1");
  sql("UPDATE address SET digest = NULL WHERE id = 2");
  EXPECT_EQ(get_address_records(item_)[0].digest, to_bytes("0x12"));
  EXPECT_TRUE(get_address_records(item_)[1].digest.empty());
}

TEST_F(AddressRecords, VerifiesOnlyARecordThatHoldsTogether) {
  const AddressRecord genuine = get_address_records(item_).at(0);
  const AddressRecord second = get_address_records(item_).at(1);
  struct Case {
    std::string what;
    std::function<void(AddressRecord&, std::int64_t&)> change;
    bool verified;
  };
  const Case cases[] = {
      {"as stored", [](AddressRecord&, std::int64_t&) {}, true},
      {"another ip", [](AddressRecord& r, std::int64_t&) { r.ip = "10.0.0.9"; }, false},
      {"another port", [](AddressRecord& r, std::int64_t&) { r.port = "17009"; }, false},
      {"another key", [](AddressRecord& r, std::int64_t&) { r.pubkey = "k2"; }, false},
      {"another peer's digest", [&](AddressRecord& r, std::int64_t&) { r.digest = second.digest; }, false},
      {"another peer's document",
       [&](AddressRecord& r, std::int64_t&) { r.encrypted_address = second.encrypted_address; }, false},
      {"empty digest", [](AddressRecord& r, std::int64_t&) { r.digest.clear(); }, false},
      {"ciphertext not hex", [](AddressRecord& r, std::int64_t&) { r.encrypted_address = "zz"; }, false},
      {"another item's key", [&](AddressRecord&, std::int64_t& d) { d = other_; }, false},
      {"no such item", [](AddressRecord&, std::int64_t& d) { d = 99; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddressRecord record = genuine;
    std::int64_t dataid = item_;
    c.change(record, dataid);
    EXPECT_TRUE(output_of([&] { EXPECT_EQ(verify_address_record(dataid, record), c.verified); }).empty());
  }
  EXPECT_TRUE(verify_address_record(item_, second));
  EXPECT_TRUE(verify_address_record(other_, get_address_records(other_).at(0)));

  // The digest names no item, so a holder of `other_`'s key can move the second peer's record of `item_`
  // over to `other_`: the document encrypted again, the digest as it is. It verifies only once that peer
  // holds a plinket of `other_`.
  const auto other_key = rows("SELECT key, iv FROM data_owned WHERE id = ?", {other_})[0];
  AddressRecord transplanted = second;
  transplanted.encrypted_address =
      to_hex(CipherHelper(from_hex(as_text(other_key[0])), from_hex(as_text(other_key[1])))
                 .encrypt(*make_address_document(second.ip, second.port, second.pubkey)));
  EXPECT_FALSE(verify_address_record(other_, transplanted));
  output_of([&] { insert_plinket(2, other_); });
  EXPECT_TRUE(verify_address_record(other_, transplanted));

  // A record whose address would sign the address string of another (10.0.0.7 port 17001_80) is no
  // record of a usable address, though its digest and document hold together.
  const std::string ip = "10.0.0.7_17001", port = "80";
  const auto item_key = rows("SELECT key, iv FROM data_owned WHERE id = ?", {item_})[0];
  AddressRecord confusable = genuine;
  confusable.ip = ip;
  confusable.port = port;
  confusable.digest = create_address_digest(small_keypair().private_key, "10.0.0.7", "17001_80", peer_key_);
  confusable.encrypted_address =
      to_hex(CipherHelper(from_hex(as_text(item_key[0])), from_hex(as_text(item_key[1])))
                 .encrypt(*make_address_document(ip, port, peer_key_)));
  ASSERT_TRUE(verify_address_digest(_make_address_string(ip, port, peer_key_), confusable.digest,
                                    small_keypair().public_key));
  EXPECT_FALSE(verify_address_record(item_, confusable));

  // An item whose key material is not usable verifies nothing; a digest made under another identity
  // neither.
  sql("UPDATE data_owned SET key = 'zz' WHERE id = ?", {other_});
  EXPECT_FALSE(verify_address_record(other_, get_address_records(other_).at(0)));
  sql("UPDATE rsa SET pubkey = ?", {other_keypair().public_key.key_text()});
  EXPECT_FALSE(verify_address_record(item_, genuine));
  sql("UPDATE rsa SET pubkey = 'zz'");
  EXPECT_EQ(fatal_output_of(status::kBadStoredKey, [&] { verify_address_record(item_, genuine); }),
            std::vector<std::string>{"#Error: the RSA public key in the database cannot be decoded"});
  // A row whose private key is NULL is an identity that cannot be used, not a missing one.
  sql("UPDATE rsa SET privkey = NULL, pubkey = ?", {small_keypair().public_key.key_text()});
  EXPECT_EQ(fatal_output_of(status::kBadStoredKey, [&] { verify_address_record(item_, genuine); }),
            std::vector<std::string>{"#Error: the RSA private key in the database cannot be decoded"});
}

// A placement reads a node's key text whatever its column holds (a blob as its bytes, a number as its
// decimal text, NULL as ""), and the record it writes verifies: the peer's plinket is found the same way,
// also when its key has several node rows and the plinket is on one of them.
TEST_F(AddressRecords, VerifiesTheRecordOfAPeerWhateverItsKeyIsStoredAs) {
  sql("INSERT INTO node (id, ip, port, pubkey) VALUES (3, '10.0.0.9', '17003', CAST('k3' AS BLOB))");
  sql("INSERT INTO node (id, ip, port, pubkey) VALUES (4, '10.0.0.10', '17004', 1234)");
  sql("INSERT INTO node (id, ip, port, pubkey) VALUES (5, '10.0.0.11', '17005', NULL)");
  sql("INSERT INTO node (id, ip, port, pubkey) VALUES (6, '10.0.0.12', '17006', ?)", {peer_key_});
  output_of([&] {
    for (const std::int64_t nodeid : {3, 4, 5}) EXPECT_TRUE(insert_plinket(nodeid, item_));
  });
  const auto records = get_address_records(item_);
  ASSERT_EQ(records.size(), 5u);
  const std::string keys[] = {peer_key_, "k2", "k3", "1234", ""};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_EQ(records[i].pubkey, keys[i]);
    EXPECT_TRUE(verify_address_record(item_, records[i]));
  }
}

// A record whose key text is longer than any key's is no record of a peer: the answer is false before the
// text is bound into any statement, even one longer than the store takes (the limit lowered here).
TEST_F(AddressRecords, ARecordWithAKeyTextBeyondAnyKeysIsFalseBeforeItIsLookedUp) {
  AddressRecord record = get_address_records(item_).at(0);
  record.pubkey = std::string(70'000, 'a');
  internal::set_value_length_limit(4096);
  bool verified = true;
  std::optional<int> fatal;
  const auto lines = output_of([&] {
    try {
      verified = verify_address_record(item_, record);
    } catch (const Fatal& error) {
      fatal = error.status();
    }
  });
  internal::set_value_length_limit(std::nullopt);
  EXPECT_EQ(fatal, std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_FALSE(verified);
}

// A peer knows its own record's document (its ip, port and key): the record's ciphertext gives it the
// item's address keystream, which must tell it nothing of the content, at any offset of the file.
TEST_F(AddressRecords, APeerThatKnowsItsRecordLearnsNothingOfTheContent) {
  std::string content;
  for (int i = 0; content.size() < 146; ++i) content += "line " + std::to_string(i) + " of the item\n";
  const std::int64_t id = *create_owned_item("secret", "secret.txt", to_bytes(content));
  output_of([&] { insert_plinket(1, id); });
  const AddressRecord record = get_address_records(id).at(0);
  const Bytes ciphertext = *from_hex(record.encrypted_address);
  const Bytes document = to_bytes(*make_address_document(record.ip, record.port, record.pubkey));
  ASSERT_EQ(ciphertext.size(), document.size());
  ASSERT_GT(document.size(), content.size() + 32);
  const std::string file = read_text("data/local/secret.aes");
  for (std::size_t offset = 0; offset + content.size() <= file.size(); ++offset) {
    std::size_t same = 0;
    for (std::size_t i = 0; i < content.size(); ++i)
      same += (static_cast<unsigned char>(file[offset + i]) ^ ciphertext[i] ^ document[i]) ==
              static_cast<unsigned char>(content[i]);
    EXPECT_LT(same, 16u) << "the keystream decrypts the file at offset " << offset;
  }
}

}  // namespace
}  // namespace quorvel::testing
