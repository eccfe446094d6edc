#include <sys/stat.h>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

TEST(Hex, RoundTripsAndRejects) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(from_hex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(from_hex(""), Bytes{});
  for (const char* bad : {"0", "abc", "zz", "0x00", "00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_hex(bad).has_value());
  }
}

TEST(Files, ReplaceFileReplacesALinkInsteadOfWritingThroughIt) {
  NodeDirs dirs;
  write_text(dirs.root() / "target", "outside");
  fs::create_symlink(dirs.root() / "target", "name");
  ASSERT_FALSE(replace_file("name", "new", S_IRUSR | S_IWUSR));
  EXPECT_FALSE(fs::is_symlink("name"));
  EXPECT_EQ(read_text("name"), "new");
  EXPECT_EQ(file_mode("name"), 0600u);
  EXPECT_EQ(read_text(dirs.root() / "target"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "no temporary left";
}

TEST(Files, CreateExclusivelyNeverReplacesAnything) {
  NodeDirs dirs;
  fs::create_symlink(dirs.root() / "absent", "dangling");
  EXPECT_EQ(create_file_exclusively("dangling", "x", 0644), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dirs.root() / "absent"));
  write_text("existing", "old");
  EXPECT_EQ(create_file_exclusively("existing", "new", 0644), std::errc::file_exists);
  EXPECT_EQ(read_text("existing"), "old");
  EXPECT_FALSE(create_file_exclusively("fresh", "new", 0644));
  EXPECT_EQ(read_text("fresh"), "new");
}

TEST(Files, KeepPreviousTakesTheFirstFreeNumber) {
  NodeDirs dirs;
  std::error_code error;
  EXPECT_FALSE(keep_previous("key", true, error));
  write_text("key", "one");
  write_text("key.1", "taken");
  ::chmod("key", 0644);
  const auto kept = keep_previous("key", true, error);
  ASSERT_TRUE(kept) << error.message();
  EXPECT_EQ(*kept, "key.2");
  EXPECT_EQ(read_text("key.2"), "one");
  EXPECT_EQ(read_text("key.1"), "taken");
  EXPECT_EQ(file_mode("key.2"), 0600u);
}

TEST(Files, ReadFileLimits) {
  NodeDirs dirs;
  std::string content;
  write_text("small", "abc");
  EXPECT_FALSE(read_file("small", 3, content));
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(read_file("small", 2, content), std::errc::file_too_large);
  EXPECT_EQ(read_file("missing", 10, content), std::errc::no_such_file_or_directory);
  fs::create_directory("dir");
  EXPECT_EQ(read_file("dir", 10, content), std::errc::is_a_directory);
}

}  // namespace
}  // namespace quorvel::testing
