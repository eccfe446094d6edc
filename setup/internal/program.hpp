// The setup program's own entry points: the command line, peer registration and the default
// configuration. Not installed.
#pragma once

#include <string>
#include <vector>

namespace quorvel::internal {

// The program entry's work: takes the command line (entry 0 is the program) and returns the exit status.
// --help or -h (usage) and --version as the first argument print and return 0, touching nothing. First
// gives /dev/null to a closed descriptor 0, 1 or 2; a line that standard output does not take ends any
// command there with kOutputFailed (internal::CheckedStandardOutput). The only place that catches Fatal.
int run_program(const std::vector<std::string>& args);

// For tests: called with the name of each step of writing a new keypair's key files ("staged", "kept",
// "committed", "secret_key placed", "public_key placed"); nullptr removes it.
void set_setup_step_hook(void (*hook)(const char* step));

// Records a peer from its public_key file. A file that cannot be read, is over 64 KiB or is not the key
// text of an RSA public key writes one line naming it and throws Fatal(kBadKeyFile); nothing is inserted.
void register_peer(const std::string& key_file, const std::string& ip, const std::string& port);

// The default text of config.json.
extern const char* const kDefaultConfig;

}  // namespace quorvel::internal
