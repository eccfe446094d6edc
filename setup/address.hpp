// The node's own address, read from config.json in the working directory.
#pragma once

#include <string>

#include "../common/value.hpp"

namespace quorvel {

// The configuration file: config.json in the working directory.
inline constexpr char kConfigPath[] = "./config.json";

struct LocalAddress {
  Value ip;    // as found in config.json: text or an integer
  Value port;  // as found in config.json: an integer or text
};

// (ip, port) of kConfigPath, read afresh at every call. A missing or unreadable file, text that is not
// a JSON object (a FIFO or other non-regular file is refused, never waited on), an ip/port that is absent,
// neither a string nor a 64-bit integer, or a port that is neither a number in 0-65535 nor text that is
// wholly a decimal number in 0-65535 (digits alone, without a leading zero: no sign, space, base prefix
// or exponent) writes one line naming the problem and throws Fatal(kBadConfig).
LocalAddress get_local_address();

// The same from the text of a configuration file; `source` names it in the message.
LocalAddress parse_local_address(const std::string& text, const std::string& source = kConfigPath);

}  // namespace quorvel
