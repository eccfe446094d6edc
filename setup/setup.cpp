#include "setup/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/status.hpp"
#include "crypto/rsa_helper.hpp"
#include "crypto/secret.hpp"
#include "quorvel/version.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"

namespace quorvel {

const char* const kDefaultConfig =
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

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
constexpr int kIdentityKeyBits = 4096;
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr mode_t kReadable = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// Setup sequences and registrations on one program directory run one at a time.
std::filesystem::path lock_path() { return create_path("quorvel.db.lock"); }

void write_key_file(const std::string& name, const std::string& key_text, bool secret) {
  std::error_code error;
  if (const auto kept = keep_previous(name, secret, error)) {
    say("setup: the previous " + name + " was kept as " + kept->string());
  } else if (error) {
    fail(status::kFileWrite, "Cannot keep the previous " + name + ": " + error.message());
  }
  if ((error = replace_file(name, key_text, secret ? kOwnerOnly : kReadable))) {
    fail(status::kFileWrite, "Cannot write " + name + ": " + error.message());
  }
}

void write_default_config() {
  const std::string path = "./config.json";
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return;
  say("Generating a configuration file (./config.json) :");
  say("IMPORTANT NOTICE!");
  say("You need to configure this file with your local IP address");
  say("and chose a port for quorvel!");
  say("This IP:PORT combo must be routed to quorvel from outside.");
  if ((error = create_file_exclusively(path, kDefaultConfig, kReadable))) {
    fail(status::kFileWrite, "Cannot write " + path + ": " + error.message());
  }
}

// The key files are written after the new keypair is recorded in the store; a working directory that cannot
// take them is found before anything is generated, so the store never holds a keypair whose files are lost.
void check_key_files_writable() {
  for (const char* name : {"secret_key", "public_key"}) {
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(name, error))) {
      fail(status::kFileWrite, std::string("Cannot write ") + name + ": Is a directory");
    }
  }
  std::string probe = "./.quorvel-write-check-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0)
    fail(status::kFileWrite, "Cannot write in the working directory: " + std::string(std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
}

// One trailing line end is not part of what is checked (the text is stored unchanged).
std::string_view without_line_end(std::string_view text) {
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with("\n"))
    text.remove_suffix(1);
  return text;
}

}  // namespace

void setup() {
  FileLock lock(lock_path());
  say("[setup]");
  say("Welcome to the quorvel setup!");
  if (!database_exists()) {
    say("setup: generate database");
    create_software_database();
  }
  if (!get_rsa_keypair(true)) {
    say("setup: generate RSA keys");
    check_key_files_writable();
    const RsaKeypair keypair = generate_rsa_keypair(kIdentityKeyBits);
    set_rsa(keypair.private_key, keypair.public_key);
    std::string secret = keypair.private_key.key_text();
    write_key_file("secret_key", secret, true);
    wipe(secret);
    write_key_file("public_key", keypair.public_key.key_text(), false);
  } else {
    say("setup: load RSA keys");
  }
  write_default_config();
}

void register_peer(const std::string& key_file, const std::string& ip, const std::string& port) {
  say("Load up public key and insert it into our database:");
  std::string text;
  if (const std::error_code error = read_file(key_file, kMaxKeyFileSize, text)) {
    fail(status::kBadKeyFile, "Cannot read key file " + key_file + ": " + error.message());
  }
  if (!PublicKey::from_key_text(without_line_end(text))) {
    fail(status::kBadKeyFile, "Not the key text of an RSA public key: " + key_file);
  }
  std::optional<FileLock> lock;
  if (database_exists()) lock.emplace(lock_path());
  insert_node(ip, port, text);
}

namespace {

void print_usage() {
  say("Usage: quorvel-setup [--generate | --testrun]");
  say("       quorvel-setup --test_add_node FILE NAME IP PORT");
  say("       quorvel-setup --help | -h | --version");
  say("Sets up the node whose working directory is the current directory: creates whatever is missing of");
  say("the store, the identity keypair (4096-bit RSA) with its key files, and config.json.");
  say("  --test_add_node FILE NAME IP PORT  record a peer from its public_key FILE (NAME is not used)");
  say("  --generate                         first create the store if it is missing");
  say("  --testrun                          first fill the store with sample peers and placements");
  say("                                     (for a throwaway node only)");
  say("Any other arguments run the setup sequence.");
  say("The store, quorvel.db, is kept beside this program, in " + module_path().string() +
      " (every node set up by this copy shares it);");
  say("secret_key, public_key and config.json go in the working directory.");
  say("Exit status: 0 on success; on failure 255 to 246 (-1 to -10) after one line saying why; see "
      "quorvel-setup(1).");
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
    say(std::string("quorvel-setup ") + kVersionString);
    return status::kOk;
  }
  if (args[1] == "--test_add_node" && args.size() != 6) {
    say("Expected --test_add_node FILE NAME IP PORT (four values, " + std::to_string(args.size() - 2) +
        " given): running the setup sequence instead");
  }
  return std::nullopt;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  try {
    if (const auto status = run_informational_command(args)) return *status;
    if (!handle_testrun_switch(args)) handle_generate_switch(args);
    if (args.size() == 6 && args[1] == "--test_add_node") {
      register_peer(args[2], args[4], args[5]);
    } else {
      setup();
    }
    flush_output();
    return status::kOk;
  } catch (const Fatal& fatal) {
    flush_output();
    return fatal.status();
  } catch (const std::exception& e) {
    say(std::string("Internal error: ") + e.what());
    flush_output();
    return status::kInternal;
  }
}

}  // namespace quorvel
