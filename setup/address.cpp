#include "setup/address.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/internal/files.hpp"
#include "common/internal/status.hpp"
#include "common/internal/text_rules.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kMaxConfigSize = 1024 * 1024;

constexpr std::int64_t kMaxPort = 65535;

Value member(const nlohmann::json& config, const char* name, const std::string& source) {
  const auto it = config.find(name);
  if (it == config.end()) internal::fail(status::kBadConfig, source + ": \"" + name + "\" is missing");
  if (it->is_string()) return it->get<std::string>();
  // An unsigned number above the signed range would wrap to a negative one.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    internal::fail(status::kBadConfig, source + ": \"" + name + "\" is too large");
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  internal::fail(status::kBadConfig, source + ": \"" + name + "\" must be a string or an integer");
}

// A port is a number in 0-65535, or text that is wholly a decimal number in that range (the rule every
// port of the library follows, port_flaw).
void check_port(const Value& port, const std::string& source) {
  std::optional<std::string> flaw;
  if (const auto* number = std::get_if<std::int64_t>(&port); number && (*number < 0 || *number > kMaxPort)) {
    flaw = "must lie in 0-65535";
  }
  if (const auto* text = std::get_if<std::string>(&port)) flaw = internal::port_flaw(*text);
  if (flaw) internal::fail(status::kBadConfig, source + ": \"port\" " + *flaw);
}

}  // namespace

LocalAddress parse_local_address(const std::string& text, const std::string& source) {
  const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object())
    internal::fail(status::kBadConfig, source + ": not a JSON object");
  LocalAddress address{member(config, "ip", source), member(config, "port", source)};
  check_port(address.port, source);
  return address;
}

LocalAddress get_local_address() {
  const std::string path = kConfigPath;
  std::string text;
  if (const std::error_code error = internal::read_file(path, kMaxConfigSize, text)) {
    internal::fail(status::kBadConfig, "Cannot read " + path + ": " + error.message());
  }
  return parse_local_address(text, path);
}

}  // namespace quorvel
