#include "setup/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "common/internal/text_rules.hpp"
#include "crypto/internal/keypair_ahead.hpp"
#include "crypto/internal/peer_key.hpp"
#include "crypto/rsa_helper.hpp"
#include "quorvel/version.hpp"
#include "setup/address.hpp"
#include "setup/internal/program.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/owned_items.hpp"
#include "store/internal/start_switches.hpp"
#include "store/internal/stored_identity.hpp"
#include "store/locator.hpp"

namespace quorvel {

const char* const internal::kDefaultConfig =
    "{\n"
    "\"ip\": \"127.0.0.1\",\n"
    "\"port\": 16384,\n"
    "\"unsecure_nick_name\": \"Alice\",\n"
    "\"LISTEN_READ_BYTES\": 10000,\n"
    "\"MAX_SIMULTANEOUS_CONNECTIONS\": 5,\n"
    "\"LISTEN_TIMEOUT_SECONDS\": 5,\n"
    "\"SERVER_SEND_PACKAGE_SIZE\": 32768,\n"
    "\"MAX_STORAGE_SPACE_OTHER_MB\": 1024,\n"
    "\"SWICHAROO_POLICY\": \"MAX_DOUBLE\",\n"
    "\"Policies are GRANT_ALL, MAX_DOUBLE\": \"\",\n"
    "\"SWICHAROO_MINSIZE_ACCEPT_ALL\": 65536,\n"
    "\"SWICHAROO_FILE_MAXSIZE_KB\": 32768\n"
    "}\n";

namespace {

constexpr int kIdentityKeyBits = 4096;

void (*step_hook)(const char*) = nullptr;

void step(const char* name) {
  if (step_hook != nullptr) step_hook(name);
}

// The two key files of the identity keypair, in the working directory. Each is written under a staging
// name first (created with its final mode and synced), then renamed into place; a staged file that a
// kill left behind is completed or removed by the next setup.
struct KeyFile {
  const char* name;
  bool secret;
  std::filesystem::path path() const { return name; }
  std::filesystem::path staged() const { return std::string(".") + name + ".staged"; }
  mode_t mode() const { return secret ? internal::kOwnerOnlyMode : internal::kReadableMode; }
};
constexpr KeyFile kSecretKey{"secret_key", true};
constexpr KeyFile kPublicKey{"public_key", false};

[[noreturn]] void cannot_write(const KeyFile& file, const std::error_code& error) {
  internal::fail(status::kFileWrite, std::string("Cannot write ") + file.name + ": " + error.message());
}

// A staged key file: removed when it dies (a no-op once it was moved into place) unless it belongs to a
// committed keypair and is left for the next setup to complete.
class StagedKeyFile {
 public:
  StagedKeyFile(const KeyFile& file, std::string_view text) : file_(file) {
    if (const auto error = internal::write_staged_file(file.staged(), text, file.mode()))
      cannot_write(file, error);
  }
  ~StagedKeyFile() {
    if (!committed_) ::unlink(file_.staged().c_str());
  }
  StagedKeyFile(const StagedKeyFile&) = delete;
  StagedKeyFile& operator=(const StagedKeyFile&) = delete;
  // The keypair is in the store: from now on the staged file is the next setup's to complete.
  void committed() { committed_ = true; }

 private:
  const KeyFile& file_;
  bool committed_ = false;
};

std::string_view without_line_end(std::string_view text);

// Whether a regular file is at `name` (a symbolic link there is never followed) that grants any access
// to group or others.
bool open_to_others(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// Makes the regular file at `name` owner-only when it grants any access to group or others, with one
// line; anything else at the name is left alone.
void make_file_owner_only(const std::string& name) {
  if (!open_to_others(name)) return;
  if (::chmod(name.c_str(), internal::kOwnerOnlyMode) != 0) {
    internal::fail(status::kFileWrite,
                   "Cannot make " + name + " owner-only: " + std::string(std::strerror(errno)));
  }
  internal::say(LineKind::kWarning, "setup: " + name + " was readable by others; it is now owner-only");
}

// Whether the file at `name` may hold private key text: the text of any private key (either case, one
// line end allowed) up to `bound` bytes, or a file that cannot be examined (larger than that, or not to
// be read).
bool may_hold_private_key_text(const std::string& name, std::size_t bound) {
  SecretText content;
  const std::error_code error = internal::read_file(name, bound, content);
  if (error) return error != std::errc::no_such_file_or_directory;
  return PrivateKey::from_key_text(without_line_end(content.value())).has_value();
}

// The size up to which a file is read to find private key text: any key file, and the stored private
// key's text (`private_text_size` long) with a line end.
std::size_t private_text_bound(std::size_t private_text_size) {
  return std::max(internal::kMaxKeyFileSize, private_text_size + 2);
}

// Keeps the file at the key file's name (when it is a regular file) as NAME.N before it is replaced;
// returns that name. A file that may hold private key text (secret_key always) is made owner-only first.
std::optional<std::filesystem::path> keep_old(const KeyFile& file, std::size_t private_text_size) {
  if (file.secret || may_hold_private_key_text(file.name, private_text_bound(private_text_size)))
    make_file_owner_only(file.name);
  std::error_code error;
  auto kept = internal::keep_previous(file.path(), false, error);
  if (error)
    internal::fail(status::kFileWrite,
                   std::string("Cannot keep the previous ") + file.name + ": " + error.message());
  return kept;
}

// Copies that an earlier version kept may be open to others: every regular file NAME.N (N a number from
// 1, as keep_previous makes them) in the working directory that is a kept secret_key, or a kept
// public_key that may hold private key text (read up to `bound` bytes), is made owner-only, with one line
// each, in the order of the names. A symbolic link among them is never followed.
void make_kept_copies_owner_only(std::size_t bound) {
  for (const KeyFile* file : {&kSecretKey, &kPublicKey}) {
    const std::string prefix = std::string(file->name) + ".";
    std::vector<std::pair<unsigned long, std::string>> copies;
    std::error_code error;
    for (std::filesystem::directory_iterator it(".", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      const std::string_view number = std::string_view(name).substr(std::min(name.size(), prefix.size()));
      if (!name.starts_with(prefix) || number.empty() || number.size() > 9 || number.front() == '0' ||
          !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      copies.emplace_back(std::stoul(std::string(number)), name);
    }
    std::sort(copies.begin(), copies.end());
    for (const auto& [n, name] : copies) {
      if (open_to_others(name) && (file->secret || may_hold_private_key_text(name, bound)))
        make_file_owner_only(name);
    }
  }
}

// The working directory's probe file (mkstemp's pattern).
constexpr std::string_view kWriteCheckPattern = ".quorvel-write-check-XXXXXX";

// Whether a regular file at `path` holds exactly `text`; a file of any other size is not read, and a
// symbolic link (whatever it points to) or other entry at the name never holds it.
bool holds_exactly(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  SecretText content;
  return !internal::read_file(path, text.size(), content) && content.value() == text;
}

// A working directory that cannot take new files is found before a keypair is generated.
void check_working_directory_writable() {
  std::string probe = "./" + std::string(kWriteCheckPattern);
  const int fd = ::mkstemp(probe.data());
  if (fd < 0)
    internal::fail(status::kFileWrite,
                   "Cannot write in the working directory: " + std::string(std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
}

// Replacements that will be refused, found before a keypair is generated: a directory at the name, and
// in a folder with the sticky bit a file of another user (only the owner of a file, or of the folder,
// may rename over it).
void check_replaceable(const KeyFile& file) {
  struct stat st {};
  if (::lstat(file.name, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) cannot_write(file, std::make_error_code(std::errc::is_a_directory));
  struct stat dir {};
  const uid_t self = ::geteuid();
  if (self == 0 || ::stat(".", &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == self) return;
  if (st.st_uid != self) cannot_write(file, std::make_error_code(std::errc::operation_not_permitted));
}

void move_staged(const KeyFile& file, bool sync = true) {
  if (const auto error = internal::move_into_place(file.staged(), file.path(), sync)) cannot_write(file, error);
}

// Syncs the working directory once when files were moved or linked into it meanwhile: a new node's two
// key files and config.json are durable with one sync for the three. done() syncs and fails with a line
// when the sync does; on a failure before it, the object's end syncs what was placed, without a word.
class WorkingDirectorySync {
 public:
  WorkingDirectorySync() = default;
  WorkingDirectorySync(const WorkingDirectorySync&) = delete;
  WorkingDirectorySync& operator=(const WorkingDirectorySync&) = delete;
  ~WorkingDirectorySync() {
    if (pending_) (void)internal::sync_folder("");
  }
  void changed() { pending_ = true; }
  void done() {
    if (!std::exchange(pending_, false)) return;
    if (const auto error = internal::sync_folder(""))
      internal::fail(status::kFileWrite, "Cannot sync the working directory: " + error.message());
  }

 private:
  bool pending_ = false;
};

// Makes the key file hold exactly `text`, the stored identity key's text (`private_text_size` long for the
// private key): a missing or differing file (also one that a setup killed after its commit left staged) is
// written again from the store, a differing one kept as NAME.N; a symbolic link or other entry that is no
// regular file is replaced (never followed, never kept); a leftover staged file is removed; a matching
// secret_key open to others is made owner-only. One line for each repair.
void reconcile_key_file(const KeyFile& file, std::string_view text, std::size_t private_text_size) {
  const bool matches = holds_exactly(file.path(), text);
  const bool staged_matches = holds_exactly(file.staged(), text);
  if (matches) {
    if (file.secret) make_file_owner_only(file.name);
    ::unlink(file.staged().c_str());
    return;
  }
  // The file is written afresh from the store even when a staged copy holds the same text: its mode is
  // then certainly the right one. A failure removes the staged copy; the store still has the text.
  const StagedKeyFile staged_copy(file, text);
  struct stat st {};
  const bool present = ::lstat(file.name, &st) == 0;
  std::error_code error;
  const std::filesystem::path link_target =
      present && S_ISLNK(st.st_mode) ? std::filesystem::read_symlink(file.path(), error) : "";
  const auto kept = keep_old(file, private_text_size);
  move_staged(file);
  std::string line = std::string("setup: ") + file.name;
  if (staged_matches && !kept) {
    line += " was completed from an interrupted setup";
  } else if (kept) {
    line += " did not hold the identity key in the database; it was kept as " + kept->string() +
            " and written again from the database";
  } else if (present && S_ISLNK(st.st_mode)) {
    line += " was a symbolic link (to " + link_target.string() +
            "), not a file; it was replaced by a file written again from the database";
  } else if (present) {
    line += " was not a regular file; it was replaced by a file written again from the database";
  } else {
    line += " was missing; it was written again from the database";
  }
  internal::say(LineKind::kWarning, line);
}

// A new identity keypair (the one generated ahead when there is one): both key files are staged before
// the keypair is recorded, so a working directory that cannot take them leaves the store without a
// keypair; after the commit they are moved into place (old files kept as NAME.N).
void create_identity(internal::KeypairAhead* ahead, WorkingDirectorySync& sync) {
  internal::say("setup: generate RSA keys");
  make_kept_copies_owner_only(private_text_bound(0));
  check_working_directory_writable();
  check_replaceable(kSecretKey);
  check_replaceable(kPublicKey);
  const RsaKeypair keypair = ahead != nullptr ? ahead->take() : generate_rsa_keypair(kIdentityKeyBits);
  const SecretText private_text = keypair.private_key.key_text();
  const std::string public_text = keypair.public_key.key_text();
  StagedKeyFile staged_secret(kSecretKey, private_text.value());
  StagedKeyFile staged_public(kPublicKey, public_text);
  step("staged");
  for (const KeyFile* file : {&kSecretKey, &kPublicKey}) {
    if (const auto kept = keep_old(*file, private_text.size())) {
      internal::say(LineKind::kWarning,
                    std::string("setup: the previous ") + file->name + " was kept as " + kept->string());
    }
  }
  step("kept");
  set_rsa(keypair.private_key, keypair.public_key);
  staged_secret.committed();
  staged_public.committed();
  step("committed");
  sync.changed();
  move_staged(kSecretKey, false);
  step("secret_key placed");
  move_staged(kPublicKey, false);
  step("public_key placed");
}

void write_default_config(WorkingDirectorySync& sync) {
  const std::string path = kConfigPath;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return;
  internal::say("Generating a configuration file (./config.json) :");
  internal::say("IMPORTANT NOTICE!");
  internal::say("You need to configure this file with your local IP address");
  internal::say("and chose a port for quorvel!");
  internal::say("This IP:PORT combo must be routed to quorvel from outside.");
  if ((error = internal::create_file_exclusively(path, internal::kDefaultConfig, internal::kReadableMode,
                                                 false))) {
    internal::fail(status::kFileWrite, "Cannot write " + path + ": " + error.message());
  }
  sync.changed();
}

// One trailing line end is not part of the key text.
std::string_view without_line_end(std::string_view text) {
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with("\n"))
    text.remove_suffix(1);
  return text;
}

// Under the setup lock, what an interrupted setup left: a store being built in the program directory,
// config.json's temporary file and the write check's probe in the working directory.
void remove_leftovers() {
  internal::remove_new_store_leftovers();
  internal::remove_leftover_files(".", [](std::string_view name) {
    return internal::is_temporary_name(name, std::filesystem::path(kConfigPath).filename().native()) ||
           internal::is_unique_name(name, kWriteCheckPattern);
  });
}

}  // namespace

void setup() {
  const internal::StoreLock lock;
  remove_leftovers();
  internal::say("[setup]");
  internal::say("Welcome to the quorvel setup!");
  // A new store holds no identity: its keypair is generated while the store is made, and dropped unused
  // when anything before its use fails.
  std::unique_ptr<internal::KeypairAhead> ahead;
  if (!internal::store_file_present()) {
    ahead = internal::KeypairAhead::start(kIdentityKeyBits);
    internal::say("setup: generate database");
    create_software_database();
  }
  // An owned item's file that a killed create_owned_item left staged is moved into place or removed.
  internal::finish_interrupted_items();
  WorkingDirectorySync sync;
  if (auto identity = internal::get_stored_identity(true)) {
    internal::say("setup: load RSA keys");
    internal::make_store_owner_only();  // the store holds the private key
    const std::size_t private_text_size = identity->private_text.size();
    make_kept_copies_owner_only(private_text_bound(private_text_size));
    reconcile_key_file(kSecretKey, identity->private_text.value(), private_text_size);
    reconcile_key_file(kPublicKey, identity->public_text, private_text_size);
  } else {
    create_identity(ahead.get(), sync);
  }
  write_default_config(sync);
  sync.done();
}

void internal::set_setup_step_hook(void (*hook)(const char* step)) { step_hook = hook; }

void internal::register_peer(const std::string& key_file, const std::string& ip, const std::string& port) {
  internal::say("Load up public key and insert it into our database:");
  internal::refuse_unusable_peer(ip, port, "");
  std::string text;
  if (const std::error_code error = internal::read_file(key_file, internal::kMaxKeyFileSize, text)) {
    internal::fail(status::kBadKeyFile, "Cannot read key file " + key_file + ": " + error.message());
  }
  const std::string_view key_text = without_line_end(text);
  const auto key = PublicKey::from_key_text(key_text);
  if (!key) internal::fail(status::kBadKeyFile, "Not the key text of an RSA public key: " + key_file);
  if (const auto flaw = internal::peer_key_flaw(key_text)) {
    internal::fail(status::kBadKeyFile, "Not a usable RSA public key (" + *flaw + "): " + key_file);
  }
  // The key's own text, encoded again from the decoded key, is stored and looked up, so every spelling of
  // one key (a line end, upper-case hex, another DER form) is one node. A row that an earlier
  // registration stored exactly as read is still found by that text.
  const std::string canonical = key->key_text();
  std::optional<internal::StoreLock> lock;
  if (database_exists()) lock.emplace();
  if (text != canonical && node_exists(text)) return;
  insert_node(ip, port, canonical);
}

namespace {

void print_usage() {
  internal::say("Usage: quorvel-setup [--generate | --testrun]");
  internal::say("       quorvel-setup --test_add_node FILE NAME IP PORT");
  internal::say("       quorvel-setup --help | -h | --version");
  internal::say(
      "Sets up the node whose working directory is the current directory: creates whatever is missing of");
  internal::say("the store, the identity keypair (4096-bit RSA) with its key files, and config.json.");
  internal::say(
      "  --test_add_node FILE NAME IP PORT  record a peer from its public_key FILE (NAME is not used)");
  internal::say("  --generate                         first create the store if it is missing");
  internal::say("  --testrun                          first fill the store with sample peers and placements");
  internal::say("                                     (for a throwaway node only)");
  internal::say("Any other arguments run the setup sequence.");
  internal::say("The store, quorvel.db, is kept beside this program, in " + module_path().string() +
                " (every node set up by this copy shares it);");
  internal::say("secret_key, public_key and config.json go in the working directory.");
  internal::say(
      "Exit status: 0 on success; on failure a negative status (the shell sees 256 + status: 255 for -1)");
  internal::say("after one line saying why; the statuses are listed in quorvel-setup(1).");
}

// The commands that only inform: --help, -h and --version as the first argument print and end 0, touching
// nothing. A first argument --test_add_node with other than four values runs the setup sequence, as any
// other arguments do, after one line that names the form it was taken for. Nothing when a command runs.
std::optional<int> run_informational_command(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "--help" || args[1] == "-h") {
    print_usage();
    return status::kOk;
  }
  if (args[1] == "--version") {
    internal::say(std::string("quorvel-setup ") + kVersionString);
    return status::kOk;
  }
  if (args[1] == "--test_add_node" && args.size() != 6) {
    internal::say(LineKind::kWarning, "Expected --test_add_node FILE NAME IP PORT (four values, " +
                                          std::to_string(args.size() - 2) +
                                          " given): running the setup sequence instead");
  }
  return std::nullopt;
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, before any file is opened: a
// closed one would otherwise be the number of the first file the program opens (the setup lock), and
// standard output's lines would be written into that file. Standard output takes it for reading only, so
// that every line fails as on the closed descriptor (EBADF) and the run ends as when its output cannot be
// written. False when /dev/null cannot be opened.
bool open_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (opened < 0) return false;
    if (opened != fd) {  // a lower one was closed meanwhile: cannot be, but never leave it elsewhere
      const bool placed = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!placed) return false;
    }
  }
  return true;
}

}  // namespace

int internal::run_program(const std::vector<std::string>& args) {
  if (!open_standard_descriptors()) {
    const std::string line =
        "Cannot open /dev/null for a closed standard descriptor: " + std::string(std::strerror(errno)) + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    return status::kOutputFailed;
  }
  // The operator sees only standard output: a line it does not take ends the run there.
  internal::CheckedStandardOutput output;
  try {
    if (const auto status = run_informational_command(args)) {
      output.finish();
      return *status;
    }
    if (!internal::handle_testrun_switch(args)) internal::handle_generate_switch(args);
    if (args.size() == 6 && args[1] == "--test_add_node") {
      internal::register_peer(args[2], args[4], args[5]);
    } else {
      setup();
    }
    output.finish();
    return status::kOk;
  } catch (const Fatal& fatal) {
    internal::flush_output();
    return fatal.status();
  } catch (const std::exception& e) {
    try {
      internal::say(LineKind::kError, std::string("Internal error: ") + e.what());
    } catch (const Fatal&) {  // standard output failed too; standard error says so
    }
    internal::flush_output();
    return status::kInternal;
  }
}

}  // namespace quorvel
