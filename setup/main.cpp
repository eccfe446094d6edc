// quorvel-setup: prepares a node's local state and registers peers.
#include <string>
#include <vector>

#include "setup/internal/program.hpp"

int main(int argc, char** argv) {
  return quorvel::internal::run_program(std::vector<std::string>(argv, argv + argc));
}
