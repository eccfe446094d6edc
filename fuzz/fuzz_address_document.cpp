// The address document writer: for any three texts (the input split at its first two NUL bytes), the
// document is ASCII JSON that parses back to exactly those three values, or the writer refuses a text
// that is not UTF-8.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "store/database_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (int i = 0, start = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? input.find('\0', static_cast<std::size_t>(start)) : std::string::npos;
    parts[i] = input.substr(static_cast<std::size_t>(start),
                            end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = static_cast<int>(end + 1);
  }
  const auto document = quorvel::make_address_document(parts[0], parts[1], parts[2]);
  if (!document) return 0;
  for (unsigned char c : *document) {
    if (c < 0x20 || c > 0x7e) std::abort();
  }
  const auto parsed = nlohmann::json::parse(*document);
  if (parsed.size() != 3 || parsed.at("ip") != parts[0] || parsed.at("port") != parts[1] ||
      parsed.at("rsa_pub") != parts[2] || parsed.begin().key() != "ip") {
    std::abort();
  }
  return 0;
}
