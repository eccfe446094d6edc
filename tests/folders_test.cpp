#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "store/database_query.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const fs::path kDriver = QUORVEL_DRIVER_EXE;

class Folders : public StoreTest {};

// A chain of `depth` directories, each named `name`, below `dir`, with a file of `size` bytes in each.
// Made through descriptors, so that its paths may run past PATH_MAX. Returns the bytes written.
std::uint64_t make_chain(const fs::path& dir, const std::string& name, int depth, std::size_t size) {
  const std::string content(size, 'x');
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(file, content.data(), size), static_cast<ssize_t>(size));
    ::close(file);
  }
  EXPECT_GE(fd, 0);
  ::close(fd);
  return static_cast<std::uint64_t>(depth) * size;
}

// Removes a chain that make_chain made, from the bottom up.
void remove_chain(const fs::path& dir, const std::string& name, int depth) {
  std::vector<int> fds{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < depth; ++level)
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = depth; level > 0; --level) {
    ::unlinkat(fds[static_cast<std::size_t>(level)], "f", 0);
    ::close(fds[static_cast<std::size_t>(level)]);
    EXPECT_EQ(::unlinkat(fds[static_cast<std::size_t>(level) - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(fds[0]);
}

TEST_F(Folders, OwnKeyIsLocalAndForeignKeysKeepTheirNumber) {
  record_identity();
  EXPECT_EQ(get_folder(small_keypair().public_key.key_text()), "local");
  EXPECT_EQ(count("folder"), 0);
  EXPECT_EQ(get_folder("publisher-a"), "1");
  EXPECT_EQ(get_folder("publisher-a"), "1");
  EXPECT_EQ(get_folder("publisher-b"), "2");
  EXPECT_EQ(count("folder"), 2);
}

// Whatever a crafted folder table holds, a folder is "local", the decimal text of a positive number, or
// "error": never a path or an empty name.
TEST_F(Folders, AFolderIsAPositiveNumberOrError) {
  record_identity();
  struct Case {
    const char* name;
    Value stored;
    std::string folder;
  };
  const Case cases[] = {
      {"a path", std::string("../../../x"), "error"},
      {"NULL", Value{}, "error"},
      {"empty text", std::string(), "error"},
      {"zero", std::int64_t{0}, "error"},
      {"negative", std::int64_t{-3}, "error"},
      {"a real", 2.5, "error"},
      {"a whole real", 7.0, "error"},
      {"a blob", Bytes{'7'}, "error"},
      {"a leading zero", std::string("07"), "error"},
      {"a sign", std::string("+7"), "error"},
      {"a space", std::string(" 7"), "error"},
      {"beyond 64 bits", std::string("9223372036854775808"), "error"},
      {"a number", std::int64_t{7}, "7"},
      {"a number's text", std::string("7"), "7"},
      {"the largest", std::string("9223372036854775807"), "9223372036854775807"},
  };
  for (const char* declared : {"TEXT", ""}) {
    sql("DROP TABLE folder");
    sql(std::string("CREATE TABLE folder (folderid ") + declared + ", pubkey CHAR)");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(declared) + ": " + c.name);
      sql("DELETE FROM folder");
      sql("INSERT INTO folder (folderid, pubkey) VALUES (?, 'publisher')", {c.stored});
      EXPECT_EQ(get_folder("publisher"), c.folder);
    }
    SCOPED_TRACE(declared);
    // A new publisher's row gets no number in such a table.
    EXPECT_EQ(get_folder("new publisher"), "error");
    EXPECT_EQ(get_folder(small_keypair().public_key.key_text()), "local");
  }
}

TEST_F(Folders, TotalsFollowThePathPrefixAndSkipLinks) {
  EXPECT_EQ(get_owned_files_size(), 0u) << "no data directory";
  EXPECT_EQ(get_shared_files_size(), 0u);
  fs::create_directories("data");
  EXPECT_EQ(get_owned_files_size() + get_shared_files_size(), 0u) << "empty data directory";

  fs::create_directories("data/local/sub");
  fs::create_directories("data/local2");
  fs::create_directories("data/3");
  fs::create_directories("outside");
  write_text("data/local/a.aes", std::string(100, 'a'));
  write_text("data/local/sub/b", std::string(10, 'b'));
  write_text("data/local2/c", std::string(1000, 'c'));  // "./data/local2/c" begins with "./data/local"
  write_text("data/localfile", std::string(5, 'd'));    // so does "./data/localfile"
  write_text("data/3/e", std::string(20000, 'e'));
  write_text("data/lo", std::string(7, 'f'));
  write_text("outside/big", std::string(50000, 'g'));
  fs::create_symlink(fs::absolute("outside/big"), "data/3/link-to-file");
  fs::create_symlink(fs::absolute("outside"), "data/local/link-to-dir");
  fs::create_symlink(fs::absolute("outside"), "data/3/link-to-dir");
  EXPECT_EQ(get_owned_files_size(), 100u + 10 + 1000 + 5);
  EXPECT_EQ(get_shared_files_size(), 20000u + 7);
}

// Depth and path length do not matter: files whose paths run past PATH_MAX count like any other.
TEST_F(Folders, TotalsCountFilesAtAnyDepthAndPathLength) {
  fs::create_directories("data/local");
  fs::create_directories("data/3");
  const std::string long_name(250, 'n');
  constexpr int kDepth = 2 + PATH_MAX / 250;  // the deepest paths are over PATH_MAX long
  const std::uint64_t owned = make_chain("data/local", long_name, kDepth, 3);
  const std::uint64_t shared = make_chain("data/3", long_name, kDepth, 5) + make_chain("data/3", "d", 300, 1);
  EXPECT_EQ(get_owned_files_size(), owned);
  EXPECT_EQ(get_shared_files_size(), shared);
  remove_chain("data/local", long_name, kDepth);
  remove_chain("data/3", long_name, kDepth);
  remove_chain("data/3", "d", 300);
}

// Directories and files that come and go during a walk take nothing from the files that stay: each
// total is at least theirs, whichever entries vanish under it.
TEST_F(Folders, TotalsCountEveryFileThatStaysWhileOthersComeAndGo) {
  std::uint64_t owned = 0, shared = 0;
  for (int i = 0; i < 12; ++i) {
    for (const char* top : {"data/local", "data/3"}) {
      const fs::path dir = fs::path(top) / ("stays" + std::to_string(i));
      fs::create_directories(dir / "sub");
      write_text(dir / "f", std::string(10, 'x'));
      write_text(dir / "sub" / "f", std::string(1, 'x'));
      (top == std::string("data/local") ? owned : shared) += 11;
    }
  }
  fs::create_directories("data/3/deep");
  shared += make_chain("data/3/deep", "d", 24, 2);
  // A deep directory that moves between a place deep in that chain and one near the top, so that a walk
  // inside it finds another parent on its way back up.
  const fs::path deep_place = "data/3/deep/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/moving";
  const fs::path top_place = "data/3/moved";
  fs::create_directories(deep_place);
  make_chain(deep_place, "m", 20, 1);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::error_code error;
    for (int round = 0; !stop; ++round) {
      fs::rename(round % 2 == 0 ? deep_place : top_place, round % 2 == 0 ? top_place : deep_place, error);
      fs::path deep_churn = "data/3/comes-deep";
      for (int level = 0; level < 30; ++level) deep_churn /= "c";
      fs::create_directories(deep_churn, error);
      write_text(deep_churn / "f", "churn");
      for (int i = 0; i < 12; ++i) {
        for (const char* top : {"data/local", "data/3"}) {
          const fs::path dir = fs::path(top) / ("comes" + std::to_string(i));
          fs::create_directories(dir / "sub" / "sub", error);
          write_text(dir / "sub" / "f", "churn");
        }
      }
      for (int i = 0; i < 12; ++i) {
        for (const char* top : {"data/local", "data/3"})
          fs::remove_all(fs::path(top) / ("comes" + std::to_string(i)), error);
      }
      fs::remove_all("data/3/comes-deep", error);
    }
  });
  int low_owned = 0, low_shared = 0;
  for (int call = 0; call < 300; ++call) {
    low_owned += get_owned_files_size() < owned;
    low_shared += get_shared_files_size() < shared;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(low_owned, 0) << "owned totals below the files that stayed, of 300";
  EXPECT_EQ(low_shared, 0) << "shared totals below the files that stayed, of 300";
  const fs::path moving = fs::exists(top_place) ? top_place : deep_place;
  EXPECT_EQ(get_shared_files_size(), shared + 20);
  remove_chain(moving, "m", 20);
  fs::remove(moving);
  EXPECT_EQ(get_owned_files_size(), owned);
  EXPECT_EQ(get_shared_files_size(), shared);
  remove_chain("data/3/deep", "d", 24);
}

// The open-file limit does not matter either: a 40-level tree is counted whole with 30 descriptors, and
// with 12, fewer than the walk would keep open.
TEST_F(Folders, TotalsDoNotDependOnTheOpenFileLimit) {
  fs::create_directories("data/local");
  fs::create_directories("data/3");
  const std::uint64_t owned = make_chain("data/local", "d", 40, 25);
  const std::uint64_t shared = make_chain("data/3", "d", 40, 225);
  for (const char* limit : {"30", "12"}) {
    SCOPED_TRACE(limit);
    const RunResult run = run_process(kDriver, {"totals", limit}, {dirs_.work(), 022, std::nullopt, {}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"owned " + std::to_string(owned),
                                                   "shared " + std::to_string(shared)}));
  }
  remove_chain("data/local", "d", 40);
  remove_chain("data/3", "d", 40);
}

// A directory that cannot be read makes the total that needs it fail with one line, never a partial sum;
// the other total does not look there.
TEST_F(Folders, AnUnreadableDirectoryFailsItsTotalWithOneLine) {
  const auto uid = unprivileged_uid();
  if (::geteuid() == 0 && !uid) GTEST_SKIP() << "running as root and no unprivileged user to drop to";
  struct Case {
    const char* name;
    const char* locked;  // made unreadable
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"under data/3",
       "data/3/locked",
       {"owned 110", "Cannot read the data directory at ./data/3/locked: Permission denied"}},
      {"under data/local",
       "data/local/locked",
       {"Cannot read the data directory at ./data/local/locked: Permission denied"}},
      {"the data directory", "data", {"Cannot read the data directory at ./data: Permission denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("data");
    for (const char* dir : {"data/local/locked", "data/3/locked"}) {
      fs::create_directories(dir);
      write_text(fs::path(dir) / "f", std::string(100, 'x'));
      write_text(fs::path(dir).parent_path() / "g", std::string(10, 'x'));
    }
    if (uid) chown_tree(dirs_.root(), *uid);
    fs::permissions(c.locked, fs::perms::none);
    const RunResult run = run_process(kDriver, {"totals", "1024"}, {dirs_.work(), 022, uid, {}});
    fs::permissions(c.locked, fs::perms::owner_all);
    EXPECT_EQ(run.status, status::kDataUnreadable);
    EXPECT_EQ(run.lines, c.lines);
  }
}

TEST_F(Folders, OwnedFileSizeStaysInsideTheLocalFolder) {
  fs::create_directories("data/local");
  write_text("data/local/item.aes", std::string(42, 'x'));
  write_text("data/local/empty.aes", "");
  write_text("secret.aes", "outside");
  write_text("data/secret.aes", "outside too");
  // data/local/ + name + ".aes": "", "." and ".." name the ordinary files .aes, ..aes and ...aes.
  write_text("data/local/.aes", std::string(1, 'x'));
  write_text("data/local/..aes", std::string(2, 'x'));
  write_text("data/local/...aes", std::string(3, 'x'));
  fs::create_directories("data/local/sub");
  write_text("data/local/sub/part.aes", std::string(5, 'x'));
  struct Case {
    std::string name;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"item", 42},
      {"empty", 0},
      {"missing", std::nullopt},
      {"", 1},
      {".", 2},
      {"..", 3},
      {"sub/part", 5},
      {"./sub/part", 5},
      {"../../secret", std::nullopt},  // would leave data/local/
      {"../secret", std::nullopt},
      {"sub/../../secret", std::nullopt},
      {"sub/../item", std::nullopt},  // a ".." component is refused even where it would stay inside
      {std::string("nul\0byte", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM data_owned");
    sql("INSERT INTO data_owned (id, name) VALUES (7, ?)", {c.name});
    EXPECT_EQ(get_owned_file_size(7), c.size);
  }
  EXPECT_EQ(get_owned_file_size(99), 0u) << "no such item: 0, the file system untouched";
}

}  // namespace
}  // namespace quorvel::testing
