#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/output.hpp"
#include "crypto/keygen.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"

namespace quorvel::testing {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> output_of(const std::function<void()>& body) {
  flush_output();
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    flush_output();
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  flush_output();
  return split_lines(::testing::internal::GetCapturedStdout());
}

std::vector<std::string> fatal_output_of(int status, const std::function<void()>& body) {
  std::optional<int> thrown;
  auto lines = output_of([&] {
    try {
      body();
    } catch (const Fatal& fatal) {
      thrown = fatal.status();
    }
  });
  EXPECT_EQ(thrown, status) << "expected Fatal(" << status << ")";
  return lines;
}

namespace {

// Made without generate_rsa_keypair, which writes a line; tests may ask for a key while capturing output.
RsaKeypair make_keypair() {
  PrivateKey private_key(ossl::share(keygen::generate(1024)));
  PublicKey public_key = private_key.public_key();
  return {std::move(private_key), std::move(public_key)};
}

}  // namespace

const RsaKeypair& small_keypair() {
  static const RsaKeypair keypair = make_keypair();
  return keypair;
}

const RsaKeypair& other_keypair() {
  static const RsaKeypair keypair = make_keypair();
  return keypair;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

NodeDirs::NodeDirs() {
  previous_cwd_ = fs::current_path();
  std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  program_ = root_ / "program";
  work_ = root_ / "work";
  fs::create_directories(program_);
  fs::create_directories(work_);
  set_program_directory(program_);
  fs::current_path(work_);
}

NodeDirs::~NodeDirs() {
  fs::current_path(previous_cwd_);
  set_program_directory(std::nullopt);
  std::error_code error;
  // Restore permissions a test may have taken away, so the tree can be removed.
  for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(root_, error);
}

void StoreTest::SetUp() { output_of([] { create_software_database(); }); }

void StoreTest::record_identity() {
  output_of([] { set_rsa(small_keypair().private_key, small_keypair().public_key); });
}

void StoreTest::sql(const std::string& statement, const Params& params) {
  auto connection = get_connection();
  connection->run(statement, params);
}

std::vector<Row> StoreTest::rows(const std::string& statement, const Params& params) {
  return get_connection()->query(statement, params);
}

std::int64_t StoreTest::count(const std::string& table) {
  return as_int(rows("SELECT COUNT(*) FROM " + table)[0][0]);
}

RunResult run_setup(const fs::path& program_dir, const fs::path& work_dir, const std::vector<std::string>& args,
                    int umask_value) {
  const fs::path exe = program_dir / "quorvel-setup";
  if (!fs::exists(exe)) fs::copy_file(QUORVEL_SETUP_EXE, exe);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::umask(static_cast<mode_t>(umask_value));
    if (::chdir(work_dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    const std::string exe_name = exe.string();
    argv.push_back(const_cast<char*>(exe_name.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(exe_name.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
  if (status > 127 && status < 256) status -= 256;
  return {status, split_lines(output)};
}

}  // namespace quorvel::testing
