// Creating the store (its seven tables) and the two start-up switches, --generate and --testrun.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Creates the store: seven tables built in an owner-only temporary file and moved into place without
// replacing anything. A store already present (also one that appears meanwhile) writes "The database
// already exists." and throws Fatal(-1).
void create_software_database();

// --generate as entry 1: creates the store when it is missing; otherwise does nothing.
void handle_generate_switch(const std::vector<std::string>& args);

// --testrun as entry 1: writes "[generate_database] Testrun" and runs test(). Returns whether it ran.
bool handle_testrun_switch(const std::vector<std::string>& args);

// The sample-data fill: two sample nodes and one owned item committed together, seven placements, two
// count lines. Creates the store first when missing. A store that already holds the sample item refuses
// the insert: nothing of the three rows stays, and Fatal(kStatementRefused) is thrown.
void test();

}  // namespace quorvel
