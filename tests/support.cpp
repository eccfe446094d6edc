#include "support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/hex.hpp"
#include "common/internal/output.hpp"
#include "crypto/internal/keygen.hpp"
#include "crypto/internal/openssl_ptr.hpp"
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
  internal::flush_output();
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    internal::flush_output();
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  internal::flush_output();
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

std::set<std::int64_t> ids_drawn(int calls, const std::function<std::optional<std::int64_t>()>& draw) {
  std::set<std::int64_t> ids;
  for (int i = 0; i < calls; ++i) {
    const std::optional<std::int64_t> id = draw();
    EXPECT_TRUE(id) << "call " << i + 1 << " of " << calls << " drew nothing";
    if (id) ids.insert(*id);
  }
  return ids;
}

namespace {

// Made without generate_rsa_keypair, which writes a line; tests may ask for a key while capturing output.
RsaKeypair make_keypair() {
  PrivateKey private_key = internal::KeyHandle::make_private(internal::share(internal::generate(1024)));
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

std::string random_number_hex(int bits, bool odd) {
  const internal::BnPtr number(BN_new());
  EXPECT_EQ(BN_rand(number.get(), bits, BN_RAND_TOP_ONE, odd ? BN_RAND_BOTTOM_ODD : BN_RAND_BOTTOM_ANY), 1);
  if (!odd) BN_clear_bit(number.get(), 0);
  char* hex = BN_bn2hex(number.get());
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

std::string public_key_text_of(const std::string& modulus_hex, const std::string& exponent_hex) {
  Octets numbers[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& hex = i == 0 ? modulus_hex : exponent_hex;
    BIGNUM* number = nullptr;
    EXPECT_EQ(BN_hex2bn(&number, hex.c_str()), static_cast<int>(hex.size())) << hex;
    const Number owned(number);
    numbers[i] = integer_content(owned.get());
  }
  return public_key_text(numbers[0], numbers[1]);
}

std::string unchecked_private_key_text(int bits, KeyFlaw flaw) {
  std::optional<KeyNumbers> key;
  for (int attempt = 0; attempt < 16 && !key; ++attempt) {
    const Number p = fresh_prime(bits / 2), q = fresh_prime(bits / 2);
    if (p && q) key = KeyNumbers::of_primes(p.get(), q.get());
  }
  EXPECT_TRUE(key) << "no key of " << bits << " bits";
  if (!key) return "";
  if (flaw == KeyFlaw::kEvenModulus) BN_add_word(key->n.get(), 1);
  if (flaw == KeyFlaw::kWrongCrtExponent) BN_add_word(key->dmp1.get(), 2);
  return key->private_text();
}

std::string public_text_of(const std::string& private_text) {
  const auto key = PrivateKey::from_key_text(private_text);
  EXPECT_TRUE(key);
  return key ? key->public_key().key_text() : "";
}

std::string padded_pkcs8_key_text(const PrivateKey& key, std::size_t padding) {
  const internal::Pkcs8InfoPtr info(EVP_PKEY2PKCS8(internal::KeyHandle::of(key)));
  const std::string filler(padding, 'x');
  EXPECT_EQ(PKCS8_pkey_add1_attr_by_NID(info.get(), NID_friendlyName, V_ASN1_OCTET_STRING,
                                        reinterpret_cast<const unsigned char*>(filler.data()),
                                        static_cast<int>(filler.size())),
            1);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  EXPECT_GT(length, 0);
  const std::string text = to_hex(Bytes(der, der + length));
  OPENSSL_free(der);
  return text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string test_data(const std::string& name) { return read_text(fs::path(QUORVEL_TEST_DATA) / name); }

bool writer_could_begin() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(get_database_file_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const bool began = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return began;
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

std::set<std::string> dot_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) names.insert(name);
  }
  return names;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind a socket at " + path.string());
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
  for (auto it = fs::recursive_directory_iterator(root_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(root_, error);
}

void write_key_files() {
  write_text("secret_key", small_keypair().private_key.key_text().value());
  fs::permissions("secret_key", fs::perms::owner_read | fs::perms::owner_write);
  write_text("public_key", small_keypair().public_key.key_text());
}

void make_node_store() {
  output_of([] {
    create_software_database();
    set_rsa(small_keypair().private_key, small_keypair().public_key);
  });
  write_key_files();
}

const std::vector<ReadingHelper>& reading_helpers() {
  static const std::vector<ReadingHelper> helpers = {
      {"execute", [](const std::string& sql) { execute(sql); }},
      {"query_one", [](const std::string& sql) { query_one(sql); }},
      {"query_all", [](const std::string& sql) { query_all(sql); }},
  };
  return helpers;
}

const std::vector<std::string> kCompleteNodeLines = {"[setup]", "Welcome to the quorvel setup!",
                                                     "setup: load RSA keys"};

void make_complete_node() {
  make_node_store();
  write_text("config.json", internal::kDefaultConfig);
}

void StoreTest::SetUp() {
  output_of([] { create_software_database(); });
}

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

pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const ProcessOptions& options) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  const int out_fd = ::open(options.output.empty() ? "/dev/null" : options.output.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
  ::dup2(out_fd, STDOUT_FILENO);
  ::umask(static_cast<mode_t>(options.umask_value));
  if (options.uid) {
    const struct passwd* user = ::getpwuid(*options.uid);
    if (user == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
        ::setuid(*options.uid) != 0) {
      ::_exit(126);
    }
  }
  if (::chdir(options.cwd.c_str()) != 0) ::_exit(127);
  std::vector<char*> argv;
  const std::string exe_name = exe.string();
  argv.push_back(const_cast<char*>(exe_name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(exe_name.c_str(), argv.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
  if (status > 127 && status < 256) status -= 256;
  return status;
}

RunResult run_process(const fs::path& exe, const std::vector<std::string>& args, ProcessOptions options) {
  std::string pattern = (fs::temp_directory_path() / "quorvel-output-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  ::close(fd);
  ::chmod(pattern.c_str(), 0666);
  options.output = pattern;
  const int status = wait_for(spawn(exe, args, options));
  RunResult result{status, split_lines(read_text(pattern))};
  fs::remove(pattern);
  return result;
}

namespace {

// The node's private key texts: the secret_key file and the store's rows.
std::vector<std::string> private_key_texts(const fs::path& program_dir, const fs::path& work_dir) {
  std::vector<std::string> secrets;
  if (fs::is_regular_file(work_dir / "secret_key")) secrets.push_back(read_text(work_dir / "secret_key"));
  try {
    // Read-write, so that closing removes the write-ahead log files again (a read-only close keeps them).
    SQLite::Database db(program_dir / "quorvel.db", SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW);
    SQLite::Statement query(db, "SELECT privkey FROM rsa");
    while (query.executeStep()) secrets.push_back(query.getColumn(0).getString());
  } catch (const std::exception&) {
  }
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 32; });
  return secrets;
}

}  // namespace

RunResult run_setup(const fs::path& program_dir, const fs::path& work_dir,
                    const std::vector<std::string>& args, int umask_value, std::optional<uid_t> uid) {
  const fs::path exe = program_dir / "quorvel-setup";
  if (!fs::exists(exe)) fs::copy_file(QUORVEL_SETUP_EXE, exe);
  RunResult result = run_process(exe, args, {work_dir, umask_value, uid, {}});
  for (const std::string& secret : private_key_texts(program_dir, work_dir)) {
    for (const std::string& line : result.lines) {
      // The tail of the text is the private part (the CRT coefficient); the head is the public modulus.
      EXPECT_EQ(line.find(secret.substr(secret.size() - 64)), std::string::npos)
          << "a line shows the private key";
    }
  }
  return result;
}

std::optional<uid_t> unprivileged_uid() {
  if (::geteuid() != 0) return std::nullopt;
  const struct passwd* nobody = ::getpwnam("nobody");
  return nobody ? std::optional<uid_t>(nobody->pw_uid) : std::nullopt;
}

void chown_tree(const fs::path& root, uid_t uid) {
  const struct passwd* user = ::getpwuid(uid);
  const gid_t gid = user ? user->pw_gid : static_cast<gid_t>(-1);
  ::lchown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), uid, gid);
}

}  // namespace quorvel::testing
