#include "common/output.hpp"

#include <iostream>

#include "common/status.hpp"

namespace quorvel {

void say(std::string_view line) { std::cout << line << '\n'; }

void flush_output() { std::cout.flush(); }

void fail(int status, const std::string& message) {
  say(message);
  flush_output();
  throw Fatal(status, message);
}

}  // namespace quorvel
