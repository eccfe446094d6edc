#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/hex.hpp"
#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "common/output.hpp"
#include "setup/internal/program.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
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
  ASSERT_FALSE(internal::replace_file("name", "new", S_IRUSR | S_IWUSR));
  EXPECT_FALSE(fs::is_symlink("name"));
  EXPECT_EQ(read_text("name"), "new");
  EXPECT_EQ(file_mode("name"), 0600u);
  EXPECT_EQ(read_text(dirs.root() / "target"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "no temporary left";
}

TEST(Files, CreateExclusivelyNeverReplacesAnything) {
  NodeDirs dirs;
  fs::create_symlink(dirs.root() / "absent", "dangling");
  EXPECT_EQ(internal::create_file_exclusively("dangling", "x", 0644), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dirs.root() / "absent"));
  write_text("existing", "old");
  EXPECT_EQ(internal::create_file_exclusively("existing", "new", 0644), std::errc::file_exists);
  EXPECT_EQ(read_text("existing"), "old");
  EXPECT_FALSE(internal::create_file_exclusively("fresh", "new", 0644));
  EXPECT_EQ(read_text("fresh"), "new");
}

TEST(Files, KeepPreviousTakesTheFirstFreeNumber) {
  NodeDirs dirs;
  std::error_code error;
  EXPECT_FALSE(internal::keep_previous("key", true, error));
  write_text("key", "one");
  write_text("key.1", "taken");
  ::chmod("key", 0644);
  const auto kept = internal::keep_previous("key", true, error);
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
  EXPECT_FALSE(internal::read_file("small", 3, content));
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(internal::read_file("small", 2, content), std::errc::file_too_large);
  EXPECT_EQ(internal::read_file("missing", 10, content), std::errc::no_such_file_or_directory);
  fs::create_directory("dir");
  EXPECT_EQ(internal::read_file("dir", 10, content), std::errc::is_a_directory);
}

TEST(Output, ASinkTakesEveryLineUntilAnEmptySinkRestoresStandardOutput) {
  NodeDirs dirs;  // no store: get_connection writes its line and throws
  std::vector<std::string> routed;
  const auto printed = output_of([&] {
    EXPECT_FALSE(set_line_sink([&](std::string_view line) { routed.emplace_back(line); }))
        << "the default sink is reported as empty";
    internal::say("one");
    EXPECT_THROW(get_connection(), Fatal);
    const LineSink mine = set_line_sink(nullptr);
    EXPECT_TRUE(mine) << "the sink in place is handed back";
    internal::say("two");
  });
  EXPECT_EQ(routed,
            (std::vector<std::string>{"one", "The database does not exist. Try using generate_database"}));
  EXPECT_EQ(printed, std::vector<std::string>{"two"});
}

// A value that holds a line end or another control character (a path, a name, a peer's address) never
// splits its line nor begins one of its own: every sink gets the line whole, the characters escaped.
TEST(Output, ALineEndInsideAValueKeepsTheLineWhole) {
  static constexpr char kRaw[] = "Cannot read key file a\n#Error forged\r\t\x1b[2K\x7f\0!";
  const std::string line = std::string(kRaw, sizeof kRaw - 1) + ": gone";
  const std::string shown = "Cannot read key file a\\n#Error forged\\r\\t\\x1b[2K\\x7f\\0!: gone";
  EXPECT_EQ(output_of([&] { internal::say(line); }), std::vector<std::string>{shown});
  std::vector<std::string> routed;
  set_line_sink([&](std::string_view routed_line) { routed.emplace_back(routed_line); });
  internal::say(line);
  internal::say("plain \\n stays as it is");
  set_line_sink(nullptr);
  EXPECT_EQ(routed, (std::vector<std::string>{shown, "plain \\n stays as it is"}));
}

// A Fatal carries the line that was written, so a caller that shows its message (what()) shows that one
// line too, not the raw value with its line end.
TEST(Output, AFatalCarriesTheLineAsWritten) {
  std::string message;
  const auto lines = output_of([&] {
    try {
      internal::fail(status::kBadKeyFile, "Cannot read key file a\n#Error forged\r: gone");
    } catch (const Fatal& fatal) {
      message = fatal.what();
    }
  });
  ASSERT_EQ(lines, std::vector<std::string>{"Cannot read key file a\\n#Error forged\\r: gone"});
  EXPECT_EQ(message, lines[0]);
}

// Each line reaches a kinded sink with its kind: failures (every fail() line, "#" lines, the reports of
// key files that could not be saved or loaded) as errors, "Warning" lines and the notices of something the
// library mended (a setup's key files) as warnings, the rest as information.
TEST(Output, AKindedSinkTellsErrorsAndWarningsFromInformation) {
  using Lines = std::vector<std::pair<LineKind, std::string>>;
  constexpr auto kInfo = LineKind::kInformation;
  constexpr auto kError = LineKind::kError;
  constexpr auto kWarning = LineKind::kWarning;
  struct Case {
    const char* what;
    std::function<void()> body;
    Lines expected;
    std::function<void()> damage = {};  // of a complete node's key files; body then runs its setup
    std::string_view only = {};         // when set, only the lines that begin with it are compared
  };
  const auto setup = [] { EXPECT_EQ(internal::run_program({"quorvel-setup"}), 0); };
  const auto setup_lines = [&](LineKind kind, const std::string& notice) {
    return Lines{{kInfo, "[setup]"},
                 {kInfo, "Welcome to the quorvel setup!"},
                 {kInfo, "setup: load RSA keys"},
                 {kind, notice}};
  };
  const Case cases[] = {
      {"a plain line", [] { internal::say("Store the address"); }, {{kInfo, "Store the address"}}},
      {"a line beginning with #",
       [] { internal::say("#Error insert_plinket() RSA Keypair not found in database"); },
       {{kError, "#Error insert_plinket() RSA Keypair not found in database"}}},
      {"a warning",
       [] { internal::say("Warning! You have multiple RSA keypairs"); },
       {{kWarning, "Warning! You have multiple RSA keypairs"}}},
      {"a line of internal::fail()",
       [] { EXPECT_THROW(internal::fail(status::kInternal, "it broke"), Fatal); },
       {{kError, "it broke"}}},
      {"a missing store",
       [] { EXPECT_THROW(get_connection(), Fatal); },
       {{kError, "The database does not exist. Try using generate_database"}}},
      {"a key file that cannot be saved",
       [] {
         fs::create_directory("taken");
         EXPECT_FALSE(save_key("taken", small_keypair().public_key));
       },
       {{kError, "Exception raised at save key file Is a directory"}}},
      {"a placement on a missing node",
       [] {
         create_software_database();
         EXPECT_FALSE(insert_plinket(7, 1));
       },
       {{kInfo, "Creating database:"},
        {kInfo, "Creating tables:"},
        {kInfo, "Database created."},
        {kInfo, ""},
        {kError, "#Error insert_plinket() cannot find nodeid"},
        {kInfo, ""}}},
      {"a setup that makes secret_key owner-only", setup,
       setup_lines(kWarning, "setup: secret_key was readable by others; it is now owner-only"),
       [] { fs::permissions("secret_key", fs::perms::group_read, fs::perm_options::add); }},
      {"a setup that writes a missing key file again", setup,
       setup_lines(kWarning, "setup: public_key was missing; it was written again from the database"),
       [] { fs::remove("public_key"); }},
      {"a setup that keeps a differing key file", setup,
       setup_lines(
           kWarning,
           "setup: public_key did not hold the identity key in the database; it was kept as public_key.1 "
           "and written again from the database"),
       [] { write_text("public_key", other_keypair().public_key.key_text()); }},
      {"a setup that completes an interrupted one", setup,
       setup_lines(kWarning, "setup: secret_key was completed from an interrupted setup"),
       [] {
         write_text(".secret_key.staged", small_keypair().private_key.key_text().value());
         fs::remove("secret_key");
       }},
      {"a setup of a new identity that keeps the old key files",
       setup,
       {{kWarning, "setup: the previous secret_key was kept as secret_key.1"},
        {kWarning, "setup: the previous public_key was kept as public_key.1"}},
       [] { update("DELETE FROM rsa"); },
       "setup: the previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeDirs dirs;
    if (c.damage) {
      make_node_store();
      write_text("config.json", internal::kDefaultConfig);
      c.damage();
    }
    Lines routed;
    EXPECT_FALSE(set_line_sink([&](LineKind kind, std::string_view line) {
      if (line.starts_with(c.only)) routed.emplace_back(kind, line);
    })) << "the default sink is reported as empty";
    c.body();
    set_line_sink(nullptr);
    EXPECT_EQ(routed, c.expected);
  }
}

// A sink of either type handed back by the other setter is put back as itself.
TEST(Output, EachSetterHandsBackTheSinkInPlaceSoThatItCanBePutBack) {
  std::vector<std::string> plain;
  std::vector<std::pair<LineKind, std::string>> kinded;
  const LineSink plain_sink = [&](std::string_view line) { plain.emplace_back(line); };
  const KindedLineSink kinded_sink = [&](LineKind kind, std::string_view line) {
    kinded.emplace_back(kind, line);
  };
  set_line_sink(plain_sink);
  const KindedLineSink plain_as_kinded = set_line_sink(kinded_sink);
  EXPECT_TRUE(plain_as_kinded);
  internal::say("#one");
  const LineSink kinded_as_plain = set_line_sink(plain_sink);
  internal::say("two");
  kinded_as_plain("three");        // called directly: information
  set_line_sink(kinded_as_plain);  // the kinded sink again
  internal::say("Warning: four");
  set_line_sink(plain_as_kinded);  // the plain sink again
  internal::say("five");
  EXPECT_TRUE(set_line_sink(nullptr));
  EXPECT_EQ(plain, (std::vector<std::string>{"two", "five"}));
  EXPECT_EQ(kinded, (std::vector<std::pair<LineKind, std::string>>{{LineKind::kError, "#one"},
                                                                   {LineKind::kInformation, "three"},
                                                                   {LineKind::kWarning, "Warning: four"}}));
  EXPECT_FALSE(set_line_sink(nullptr)) << "the default is in place";
}

TEST(Output, LinesFromSeveralThreadsReachTheSinkWholeAndOneAtATime) {
  std::vector<std::string> routed;  // unguarded: say() must not call the sink concurrently
  set_line_sink([&](std::string_view line) { routed.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        internal::say("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  set_line_sink(nullptr);
  ASSERT_EQ(routed.size(), 2000u);
  std::vector<int> next(4, 0);  // each thread's lines arrive in its own order
  for (const std::string& line : routed) {
    const int t = line[7] - '0';
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]++));
  }
}

TEST(Output, EachLineIsOutAsItIsWrittenInOrderWithTheCallersOwn) {
  NodeDirs dirs;
  const RunResult run = run_process(QUORVEL_DRIVER_EXE, {"interleave", dirs.program().string()});
  EXPECT_EQ(run.status, 1000 + SIGKILL);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"library 1", "caller 2", "library 3"}));
}

// Lines a listing holds back go out before any other line: another thread's, a warning, an error (the
// process is killed while the batch is open, its standard output a file); and before a sink is set.
TEST(Output, LinesHeldForABatchGoOutBeforeAnyOtherLine) {
  NodeDirs dirs;
  const RunResult run = run_process(QUORVEL_DRIVER_EXE, {"batch-kill", dirs.program().string()});
  EXPECT_EQ(run.status, 1000 + SIGKILL);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"listed 1", "other thread 2", "listed 3", "Warning 4",
                                                 "listed 5", "error 6"}));

  std::vector<std::string> routed;
  const auto printed = output_of([&] {
    const internal::BatchedLines batch;
    internal::say("held 1");
    set_line_sink([&](std::string_view line) { routed.emplace_back(line); });
    internal::say("routed 2");
    set_line_sink(nullptr);
    internal::say("held 3");
  });
  EXPECT_EQ(printed, (std::vector<std::string>{"held 1", "held 3"}));
  EXPECT_EQ(routed, std::vector<std::string>{"routed 2"});
}

// The descriptors of this process open on a deleted file (an unlinked temporary file).
std::set<int> deleted_file_descriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.ends_with(" (deleted)")) fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// A batch's lines beyond its first block wait in a temporary file until its end, or until a line it does
// not gather (a warning) takes them out. One that does not give them all back (cut short, or its reads
// failing) fails the batch's end with Fatal, its line after what could be written, instead of returning
// as if every line were out; the next line goes out as usual.
TEST(Output, HeldLinesThatCannotBeReadBackFailTheBatchWithALine) {
  struct Case {
    const char* what;
    void (*damage)(int fd);
    std::string reason;
  };
  const Case cases[] = {
      {"cut short", [](int fd) { EXPECT_EQ(::ftruncate(fd, 1000), 0); }, "it was cut short"},
      {"unreadable",
       [](int fd) {  // a descriptor open for writing only, in its place: every read fails
         const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::dup2(write_only, fd), fd);
         ::close(write_only);
       },
       std::strerror(EBADF)},
  };
  constexpr int kLines = 200000;
  for (const Case& c : cases) {
    for (const bool warning : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (warning ? ", then a warning" : ""));
      std::optional<int> status;
      const auto lines = output_of([&] {
        const std::set<int> before = deleted_file_descriptors();
        try {
          const internal::BatchedLines batch;
          for (int i = 0; i < kLines; ++i) internal::say("listed " + std::to_string(i));
          std::vector<int> spill;
          const std::set<int> after = deleted_file_descriptors();
          std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                              std::back_inserter(spill));
          ASSERT_EQ(spill.size(), 1u) << "the held lines' temporary file";
          c.damage(spill.front());
          if (warning) internal::say("Warning: last");
        } catch (const Fatal& fatal) {
          status = fatal.status();
        }
      });
      EXPECT_EQ(status, status::kOutputFailed);
      ASSERT_FALSE(lines.empty());
      EXPECT_LT(lines.size(), kLines + 1u);
      EXPECT_EQ(lines.back(), "Cannot read back the lines held for a listing: " + c.reason);
      EXPECT_EQ(lines[lines.size() - 2], warning ? "Warning: last" : "listed " + std::to_string(kLines - 1));
      EXPECT_EQ(output_of([] { internal::say("next"); }), std::vector<std::string>{"next"});
    }
  }
}

// A child forked while another thread holds a listing's lines writes only its own: the held lines are this
// process's, which writes them, all of them and once, when the listing ends.
TEST(Output, AForkedChildDoesNotWriteAnotherThreadsHeldLines) {
  NodeDirs dirs;
  const fs::path child_output = dirs.root() / "child";
  constexpr int kLines = 6000;  // past the first block: some wait in the temporary file
  std::promise<void> held, may_end;
  pid_t child = -1;
  const auto lines = output_of([&] {
    std::thread lister([&, ending = may_end.get_future()] {
      const internal::BatchedLines batch;
      for (int i = 0; i < kLines; ++i) internal::say("listed " + std::to_string(i));
      held.set_value();
      ending.wait();
    });
    held.get_future().wait();
    child = ::fork();
    if (child == 0) {
      const int fd = ::open(child_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(1);
      internal::say("the child's line");
      internal::flush_output();
      ::_exit(0);
    }
    EXPECT_EQ(wait_for(child), 0);
    may_end.set_value();
    lister.join();
  });
  const std::string written = read_text(child_output);
  EXPECT_TRUE(written == "the child's line\n")
      << "the child wrote " << split_lines(written).size() << " lines";
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "listed " + std::to_string(i));
}

// A Fatal that nothing catches ends the process with its own status once its line is out; any other
// uncaught exception still reaches the handler that was there before.
TEST(Output, AnUncaughtFatalEndsTheProcessWithItsStatus) {
  struct Case {
    const char* command;
    int status;
    std::vector<std::string> lines;
  };
  const std::string missing_store = "The database does not exist. Try using generate_database";
  const Case cases[] = {
      {"uncaught-fatal", status::kDatabaseMissing, {missing_store}},
      {"uncaught-fatal-thread", status::kDatabaseMissing, {missing_store}},
      {"uncaught-other", 1000 + SIGABRT, {"caught"}},
      {"uncaught-own-handler", 3, {"caught", "own handler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    NodeDirs dirs;
    const RunResult run = run_process(QUORVEL_DRIVER_EXE, {c.command, dirs.program().string()});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.lines, c.lines);
  }
}

TEST(Output, ACaughtFatalCarriesItsStatusAndTheProcessGoesOn) {
  NodeDirs dirs;
  const auto lines = fatal_output_of(status::kDatabaseMissing, [] { get_connection(); });
  EXPECT_EQ(lines, std::vector<std::string>{"The database does not exist. Try using generate_database"});
}

}  // namespace
}  // namespace quorvel::testing
