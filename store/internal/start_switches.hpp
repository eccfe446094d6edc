// The program's two start-up switches, --generate and --testrun. Not installed.
#pragma once

#include <string>
#include <vector>

namespace quorvel::internal {

// --generate as entry 1: creates the store when it is missing; otherwise does nothing.
void handle_generate_switch(const std::vector<std::string>& args);

// --testrun as entry 1: writes "[generate_database] Testrun" and runs test(). Returns whether it ran.
bool handle_testrun_switch(const std::vector<std::string>& args);

}  // namespace quorvel::internal
