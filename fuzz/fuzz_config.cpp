// The configuration reader: any text gives an address or a Fatal with its message; nothing else escapes.
#include <iostream>

#include "common/status.hpp"
#include "setup/address.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.setstate(std::ios::badbit);  // the reader's message lines are not wanted here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    quorvel::parse_local_address(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const quorvel::Fatal& fatal) {
    if (fatal.status() != quorvel::status::kBadConfig) std::abort();
  }
  return 0;
}
