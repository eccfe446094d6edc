#include "setup/address.hpp"

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/status.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kMaxConfigSize = 1024 * 1024;

Value member(const nlohmann::json& config, const char* name, const std::string& source) {
  const auto it = config.find(name);
  if (it == config.end()) fail(status::kBadConfig, source + ": \"" + name + "\" is missing");
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->get<std::int64_t>();
  fail(status::kBadConfig, source + ": \"" + name + "\" must be a string or an integer");
}

}  // namespace

LocalAddress parse_local_address(const std::string& text, const std::string& source) {
  const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) fail(status::kBadConfig, source + ": not a JSON object");
  return {member(config, "ip", source), member(config, "port", source)};
}

LocalAddress get_local_address() {
  const std::string path = "./config.json";
  std::string text;
  if (const std::error_code error = read_file(path, kMaxConfigSize, text)) {
    fail(status::kBadConfig, "Cannot read " + path + ": " + error.message());
  }
  return parse_local_address(text, path);
}

}  // namespace quorvel
