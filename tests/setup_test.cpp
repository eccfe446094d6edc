// The setup program end to end: the built executable, copied into a temporary program directory, run from
// a separate working directory.
#include "setup/setup.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/hex.hpp"
#include "common/internal/files.hpp"
#include "crypto/internal/openssl_ptr.hpp"
#include "quorvel/version.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "support.hpp"

namespace quorvel::testing {
namespace {

const std::vector<std::string> kConfigLines = {
    "Generating a configuration file (./config.json) :", "IMPORTANT NOTICE!",
    "You need to configure this file with your local IP address", "and chose a port for quorvel!",
    "This IP:PORT combo must be routed to quorvel from outside."};

struct DecodedKeys {
  std::string modulus_private, modulus_public;
  int bits = 0;
  std::uint64_t exponent = 0;
};

// Decodes the two key texts with OpenSSL alone: PKCS#1 RSAPrivateKey and SubjectPublicKeyInfo.
DecodedKeys decode_with_openssl(const std::string& private_text, const std::string& public_text) {
  DecodedKeys out;
  const Bytes private_der = *from_hex(private_text);
  const Bytes public_der = *from_hex(public_text);
  EVP_PKEY* decoded = nullptr;
  const internal::DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(
      &decoded, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = private_der.data();
  std::size_t length = private_der.size();
  EXPECT_EQ(OSSL_DECODER_from_data(ctx.get(), &data, &length), 1) << "not PKCS#1";
  EXPECT_EQ(length, 0u);
  const internal::PkeyPtr private_key(decoded);
  const unsigned char* p = public_der.data();
  const internal::PkeyPtr public_key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())));
  EXPECT_NE(public_key, nullptr);
  EXPECT_EQ(p, public_der.data() + public_der.size());
  if (private_key == nullptr || public_key == nullptr) return out;
  auto number = [](const internal::PkeyPtr& key, const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &value);
    return internal::BnPtr(value);
  };
  auto modulus = [&](const internal::PkeyPtr& key) {
    char* hex = BN_bn2hex(number(key, OSSL_PKEY_PARAM_RSA_N).get());
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
  };
  out.modulus_private = modulus(private_key);
  out.modulus_public = modulus(public_key);
  out.bits = EVP_PKEY_get_bits(private_key.get());
  out.exponent = BN_get_word(number(public_key, OSSL_PKEY_PARAM_RSA_E).get());
  return out;
}

TEST(SetupProgram, FirstRunMakesTheNodeAndASecondRunChangesNothing) {
  NodeDirs dirs;
  const RunResult first = run_setup(dirs.program(), dirs.work(), {}, 0);
  ASSERT_EQ(first.status, 0);
  std::vector<std::string> expected = {"[setup]",
                                       "Welcome to the quorvel setup!",
                                       "setup: generate database",
                                       "Creating database:",
                                       "Creating tables:",
                                       "Database created.",
                                       "setup: generate RSA keys",
                                       "Generating RSA Key pair, please wait...",
                                       "Pubkey= " + read_text(dirs.work() / "public_key")};
  expected.insert(expected.end(), kConfigLines.begin(), kConfigLines.end());
  EXPECT_EQ(first.lines, expected);

  // Files, where they belong and with their modes, under umask 000.
  EXPECT_EQ(file_mode(dirs.program() / "quorvel.db"), 0600u);
  EXPECT_EQ(file_mode(dirs.work() / "secret_key"), 0600u);
  EXPECT_EQ(file_mode(dirs.work() / "public_key"), 0644u);
  EXPECT_EQ(read_text(dirs.work() / "config.json"), internal::kDefaultConfig);
  EXPECT_FALSE(fs::exists(dirs.work() / "quorvel.db"));

  // The key files hold the store's keypair, as key text without a line end.
  const auto [private_text, public_text] = get_rsa_hex_keys();
  EXPECT_EQ(read_text(dirs.work() / "secret_key"), private_text);
  EXPECT_EQ(read_text(dirs.work() / "public_key"), public_text);
  const DecodedKeys keys = decode_with_openssl(private_text->value(), *public_text);
  EXPECT_EQ(keys.bits, 4096);
  EXPECT_EQ(keys.exponent, 65537u);
  EXPECT_EQ(keys.modulus_private, keys.modulus_public);
  for (char c : private_text->value() + *public_text) ASSERT_TRUE(std::isxdigit(c) && !std::isupper(c));

  // A second run: three lines, nothing changed.
  const std::string store_before = read_text(dirs.program() / "quorvel.db");
  const RunResult second = run_setup(dirs.program(), dirs.work(), {});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.lines, kCompleteNodeLines);
  EXPECT_EQ(read_text(dirs.program() / "quorvel.db"), store_before);
  EXPECT_EQ(read_text(dirs.work() / "secret_key"), *private_text);

  // A new store replaces the keypair; the old key files are kept, never lost.
  fs::remove(dirs.program() / "quorvel.db");
  const RunResult third = run_setup(dirs.program(), dirs.work(), {"--generate"});
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(read_text(dirs.work() / "secret_key.1"), *private_text);
  EXPECT_EQ(read_text(dirs.work() / "public_key.1"), *public_text);
  EXPECT_EQ(file_mode(dirs.work() / "secret_key.1"), 0600u);
  EXPECT_NE(read_text(dirs.work() / "secret_key"), *private_text);
  EXPECT_EQ(std::count(third.lines.begin(), third.lines.end(),
                       "setup: the previous secret_key was kept as secret_key.1"),
            1);
  EXPECT_EQ(std::count(third.lines.begin(), third.lines.end(),
                       "setup: the previous public_key was kept as public_key.1"),
            1);
  EXPECT_EQ(third.lines.size(), 10u) << "3 store lines, banner, 3 key lines, 2 kept lines; config exists";
  for (const auto& line : first.lines) EXPECT_EQ(line.find(private_text->value()), std::string::npos);
}

TEST(SetupProgram, KeyFilesReplacePlantedLinksAndConfigIsNeverClobbered) {
  NodeDirs dirs;
  write_text(dirs.root() / "outside", "untouched");
  fs::create_symlink(dirs.root() / "outside", dirs.work() / "secret_key");
  fs::create_symlink(dirs.root() / "outside", dirs.work() / "public_key");
  write_text(dirs.work() / "config.json", "{\"ip\": \"10.0.0.1\"}");
  const RunResult run = run_setup(dirs.program(), dirs.work(), {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_text(dirs.root() / "outside"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dirs.work() / "secret_key"));
  EXPECT_EQ(file_mode(dirs.work() / "secret_key"), 0600u);
  EXPECT_FALSE(fs::exists(dirs.work() / "secret_key.1")) << "a link is not a key copy";
  EXPECT_EQ(read_text(dirs.work() / "config.json"), "{\"ip\": \"10.0.0.1\"}");
  EXPECT_EQ(std::find(run.lines.begin(), run.lines.end(), kConfigLines[0]), run.lines.end());
}

// A node whose store holds a small identity keypair, so that runs need no key generation.
class PreparedNode : public ::testing::Test {
 protected:
  void SetUp() override { make_complete_node(); }
  RunResult run(const std::vector<std::string>& args) {
    return run_setup(dirs_.program(), dirs_.work(), args);
  }
  std::int64_t nodes() { return as_int(execute("SELECT COUNT(*) FROM node")[0][0]); }
  NodeDirs dirs_;
};

TEST_F(PreparedNode, SecondSetupWritesThreeLines) {
  // Arguments that are not a command run the setup sequence; a first argument --test_add_node with the
  // wrong number of values first says which form it was taken for.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> before;  // lines before the setup sequence's
  };
  const auto wrong_count = [](int given) {
    return std::vector<std::string>{"Expected --test_add_node FILE NAME IP PORT (four values, " +
                                    std::to_string(given) + " given): running the setup sequence instead"};
  };
  const Case cases[] = {
      {{}, {}},
      {{"unknown", "args"}, {}},
      {{"--test_add_node", "a", "b", "c"}, wrong_count(3)},
      {{"--test_add_node"}, wrong_count(0)},
      {{"--test_add_node", "a", "b", "c", "d", "e"}, wrong_count(5)},
      {{"x", "--test_add_node", "a", "b", "c", "d"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> expected = c.before;
    expected.insert(expected.end(), kCompleteNodeLines.begin(), kCompleteNodeLines.end());
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, expected);
  }
  EXPECT_EQ(nodes(), 0) << "none of these registers a peer";
}

TEST(SetupProgram, HelpAndVersionPrintAndTouchNothing) {
  NodeDirs dirs;
  const std::string store_line = "The store, quorvel.db, is kept beside this program, in " +
                                 dirs.program().string() + " (every node set up by this copy shares it);";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--help", "--generate"}, {"-h", "--test_add_node", "f", "n", "1.2.3.4"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult result = run_setup(dirs.program(), dirs.work(), args);
    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.front(), "Usage: quorvel-setup [--generate | --testrun]");
    EXPECT_NE(std::find(result.lines.begin(), result.lines.end(), store_line), result.lines.end());
    EXPECT_EQ(result.lines.back(), "after one line saying why; the statuses are listed in quorvel-setup(1).");
  }
  const RunResult version = run_setup(dirs.program(), dirs.work(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.lines, std::vector<std::string>{std::string("quorvel-setup ") + kVersionString});

  EXPECT_TRUE(fs::is_empty(dirs.work()));
  std::vector<fs::path> program_files;
  for (const auto& entry : fs::directory_iterator(dirs.program())) program_files.push_back(entry.path());
  EXPECT_EQ(program_files, std::vector<fs::path>{dirs.program() / "quorvel-setup"}) << "no store, no lock";
}

TEST_F(PreparedNode, RegistrationRecordsANewKeyOnce) {
  const std::string key = other_keypair().public_key.key_text();
  write_text("peer_key", key);
  const RunResult first = run({"--test_add_node", "peer_key", "bob", "10.1.2.3", "17001"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.lines,
            (std::vector<std::string>{
                "Load up public key and insert it into our database:",
                "Got new node, insert it: INSERT new node:  10.1.2.3 17001 " + key.substr(key.size() - 20)}));
  const auto row = execute(
      "SELECT ip, port, pubkey, connection_tries, connection_fails, last_connection_unixtime "
      "FROM node");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (Row{std::string("10.1.2.3"), std::string("17001"), key, std::int64_t{0}, std::int64_t{0},
                         std::int64_t{0}}));

  // The same key again, also under another address: one line, nothing changed.
  for (const auto& [ip, port] : {std::pair{"10.1.2.3", "17001"}, std::pair{"10.9.9.9", "1"}}) {
    const RunResult again = run({"--test_add_node", "peer_key", "bob", ip, port});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.lines, std::vector<std::string>{"Load up public key and insert it into our database:"});
  }
  EXPECT_EQ(nodes(), 1);
}

std::string upper_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// The DER of a 1024-bit key's text with the algorithm's NULL parameters left out, which decodes to the
// same key.
std::string without_algorithm_parameters(const std::string& key_text) {
  const std::string with = "300d06092a864886f70d0101010500", without = "300b06092a864886f70d010101";
  EXPECT_EQ(key_text.substr(0, 4), "3081");
  EXPECT_EQ(key_text.substr(6, with.size()), with);
  const unsigned length = static_cast<unsigned>(std::stoul(key_text.substr(4, 2), nullptr, 16)) - 2;
  char length_hex[3];
  std::snprintf(length_hex, sizeof length_hex, "%02x", length);
  return "3081" + std::string(length_hex) + without + key_text.substr(6 + with.size());
}

// Registration stores the key's own text (lower-case hex of its DER as the key encodes it), so every
// spelling of one key is one node; a row stored before under another spelling stays as it is.
TEST_F(PreparedNode, EverySpellingOfAKeyIsOneNode) {
  const std::string key = other_keypair().public_key.key_text();
  const std::string alone = "Load up public key and insert it into our database:";
  write_text("peer_key", upper_case(key) + "\r\n");
  const RunResult first = run({"--test_add_node", "peer_key", "bob", "10.1.2.3", "17001"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.lines,
            (std::vector<std::string>{alone, "Got new node, insert it: INSERT new node:  10.1.2.3 17001 " +
                                                 key.substr(key.size() - 20)}));
  EXPECT_EQ(execute("SELECT pubkey FROM node"), (std::vector<Row>{{key}}));
  EXPECT_TRUE(PublicKey::from_key_text(key));

  struct Case {
    const char* name;
    std::string text;
  };
  std::string mixed = key;
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(::toupper(mixed[i]));
  const Case spellings[] = {
      {"as written", key},     {"a line feed", key + "\n"},
      {"CR LF", key + "\r\n"}, {"upper-case hex", upper_case(key)},
      {"mixed case", mixed},   {"the algorithm's parameters left out", without_algorithm_parameters(key)},
  };
  for (const Case& c : spellings) {
    SCOPED_TRACE(c.name);
    write_text("peer_key", c.text);
    const RunResult again = run({"--test_add_node", "peer_key", "bob", "10.9.9.9", "1"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.lines, std::vector<std::string>{alone});
  }
  EXPECT_EQ(execute("SELECT ip, port, pubkey FROM node"),
            (std::vector<Row>{{std::string("10.1.2.3"), std::string("17001"), key}}));

  // A row that an earlier registration stored as read: the same file finds it, and it is left as it is.
  const std::string other = small_keypair().public_key.key_text();
  update("INSERT INTO node (ip, port, pubkey) VALUES ('10.0.0.2', '2', ?)", {other + "\n"});
  write_text("peer_key", other + "\n");
  const RunResult known = run({"--test_add_node", "peer_key", "carol", "10.0.0.2", "2"});
  EXPECT_EQ(known.status, 0);
  EXPECT_EQ(known.lines, std::vector<std::string>{alone});
  EXPECT_EQ(execute("SELECT pubkey FROM node WHERE ip = '10.0.0.2'"), (std::vector<Row>{{other + "\n"}}));
  EXPECT_EQ(nodes(), 2);
}

// Every key that can work is registered, from the smallest modulus accepted to the largest OpenSSL
// takes, with exponent 3 or 65537, and with the longest exponents OpenSSL takes: any below a modulus of
// up to 3072 bits, 64 bits above.
TEST_F(PreparedNode, RegistrationAcceptsEveryKeyThatWorks) {
  struct Case {
    int bits;
    std::string exponent;
  };
  const Case cases[] = {{512, "10001"},
                        {1024, "3"},
                        {1024, "10001"},
                        {4096, "3"},
                        {16384, "3"},
                        {16384, "10001"},
                        {3072, random_number_hex(3071, true)},
                        {16384, random_number_hex(64, true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, exponent 0x" + c.exponent.substr(0, 16));
    const std::string key = public_key_text_of(random_number_hex(c.bits, true), c.exponent);
    ASSERT_EQ(PublicKey::from_key_text(key)->key_text(), key);
    write_text("peer_key", key);
    const RunResult result = run({"--test_add_node", "peer_key", "bob", "10.1.2.3", "17001"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(result.lines.back(),
              "Got new node, insert it: INSERT new node:  10.1.2.3 17001 " + key.substr(key.size() - 20));
    EXPECT_EQ(execute("SELECT pubkey FROM node ORDER BY id DESC LIMIT 1"), (std::vector<Row>{{key}}));
  }
  EXPECT_EQ(nodes(), static_cast<std::int64_t>(std::size(cases)));
}

TEST(SetupProgram, RegistrationNeedsAStoreAndNeverCreatesOne) {
  NodeDirs dirs;
  write_text(dirs.work() / "peer_key", small_keypair().public_key.key_text());
  const RunResult result =
      run_setup(dirs.program(), dirs.work(), {"--test_add_node", "peer_key", "n", "1.2.3.4", "1"});
  EXPECT_EQ(result.status, status::kDatabaseMissing);
  EXPECT_EQ(result.lines,
            (std::vector<std::string>{"Load up public key and insert it into our database:",
                                      "The database does not exist. Try using generate_database"}));
  EXPECT_FALSE(fs::exists(dirs.program() / "quorvel.db"));
}

// Standard output that takes no line (a full device, a closed descriptor): the program ends -13 at its
// first line, which standard error names, before it has made anything (an empty lock file at most); no
// file of the program takes a closed descriptor's number, and the lines with it.
TEST(SetupProgram, StandardOutputThatTakesNoLineEndsTheRunBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* redirections;
    int error;  // the reason standard error names; 0: standard error is closed too
  };
  const Case cases[] = {
      {"--version, output full", {"--version"}, ">/dev/full", ENOSPC},
      {"--help, output closed", {"--help"}, ">&-", EBADF},
      {"setup, output full", {}, ">/dev/full", ENOSPC},
      {"setup, output closed", {}, ">&-", EBADF},
      {"setup, every standard descriptor closed", {}, "<&- >&- 2>&-", 0},
      {"registration, output closed", {"--test_add_node", "peer_key", "n", "1.2.3.4", "1"}, ">&-", EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeDirs dirs;
    const fs::path exe = dirs.program() / "quorvel-setup";
    fs::copy_file(QUORVEL_SETUP_EXE, exe);
    const fs::path errors = dirs.root() / "errors";
    // As an operator's shell runs it: the redirections are the shell's.
    const std::string run = "exec \"$0\" \"$@\" 2>'" + errors.string() + "' " + c.redirections;
    std::vector<std::string> args = {"-c", run, exe.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_process("/bin/sh", args, {dirs.work(), 022, std::nullopt, {}}).status,
              status::kOutputFailed);
    std::vector<std::string> said;
    if (c.error != 0)
      said.push_back(std::string("Cannot write to standard output: ") + std::strerror(c.error));
    EXPECT_EQ(split_lines(read_text(errors)), said);
    for (const auto& entry : fs::directory_iterator(dirs.program())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "quorvel-setup" || name == "quorvel.db.lock") << name;
      if (name == "quorvel.db.lock") {
        EXPECT_EQ(fs::file_size(entry.path()), 0u);
      }
    }
    EXPECT_TRUE(fs::is_empty(dirs.work()));
  }
}

// A sync of the working directory that fails (EIO) after a setup moved or made files there: the setup
// ends -9 with one line; the files are in place for the next setup to find.
TEST(SetupProgram, AWorkingDirectorySyncThatFailsEndsTheSetupWithALine) {
  struct Case {
    const char* what;
    const char* removed;  // from a complete node
    std::vector<std::string> lines;
  };
  std::vector<std::string> config_written = kCompleteNodeLines;
  config_written.insert(config_written.end(), kConfigLines.begin(), kConfigLines.end());
  config_written.push_back("Cannot sync the working directory: Input/output error");
  const Case cases[] = {
      {"config.json written", "config.json", config_written},
      {"secret_key written again",
       "secret_key",
       {"[setup]", "Welcome to the quorvel setup!", "setup: load RSA keys",
        "Cannot write secret_key: Input/output error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeDirs dirs;
    make_complete_node();
    fs::remove(c.removed);
    internal::set_folder_sync_hook([](const fs::path& dir) { return dir.empty() ? EIO : 0; });
    int status = 0;
    const auto lines = output_of([&] { status = internal::run_program({"quorvel-setup"}); });
    internal::set_folder_sync_hook(nullptr);
    EXPECT_EQ(status, status::kFileWrite);
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(fs::is_regular_file(c.removed));
  }
}

TEST(SetupProgram, InProcessEntryReturnsFatalStatuses) {
  NodeDirs dirs;
  int status = 0;
  const auto lines = output_of([&] {
    status = internal::run_program({"prog", "--test_add_node", "nofile", "n", "ip", "1"});
  });
  EXPECT_EQ(status, status::kBadKeyFile);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace quorvel::testing
