#include "common/internal/text_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/internal/output.hpp"
#include "common/internal/status.hpp"

namespace quorvel::internal {
namespace {

constexpr std::size_t kLongestHostName = 253;
constexpr std::size_t kLongestLabel = 63;
constexpr unsigned kLargestPort = 65535;
// A value is shown in a line up to this many bytes, then "...": a line names a value, it does not carry it.
constexpr std::size_t kShownBytes = 80;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Whether a label is a number as inet_aton, and so getaddrinfo, reads one: decimal digits, or "0x" or
// "0X" and hex digits ("0x7f000001" is 127.0.0.1 to them, though its characters would make a host name).
bool is_number_label(std::string_view label) {
  if (all_digits(label)) return true;
  return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
         std::all_of(label.begin() + 2, label.end(), is_hex_digit);
}

std::string escape(char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      break;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 0x0f];
}

// The value in quotes as a line shows it: its first kShownBytes bytes, "..." for the rest.
std::string quoted(std::string_view value) {
  if (value.size() <= kShownBytes) return "\"" + std::string(value) + "\"";
  return "\"" + std::string(value.substr(0, kShownBytes)) + "\"...";
}

// inet_pton on the text, which must be NUL-free (the callers take only letters, digits, '.' and ':').
bool parses_as(int family, std::string_view text) {
  unsigned char address[16];
  return ::inet_pton(family, std::string(text).c_str(), address) == 1;
}

bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= kLongestLabel && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '-'; });
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestHostName) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!is_label(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_control_character(c)) {
      out += escape(c);
    } else {
      out += c;
    }
  }
  return out;
}

bool are_one_line(std::string_view operation,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [what, text] : texts) {
    const auto found = std::find_if(text.begin(), text.end(), is_control_character);
    if (found == text.end()) continue;
    say(LineKind::kError, "#Error " + std::string(operation) + " the " + std::string(what) +
                              " holds a control character (" + escape(*found) + " at byte " +
                              std::to_string(found - text.begin()) +
                              "); names and addresses are one line of text");
    return false;
  }
  return true;
}

std::optional<std::string> port_flaw(std::string_view port) {
  if (!all_digits(port)) return "must be a decimal number (digits alone) in 0-65535";
  // One spelling per port: "080" would be 64 to a reader of C's base prefixes, would not match the number
  // 80 where ports are compared as text, and leading zeros would let the text grow without bound.
  if (port.size() > 1 && port.front() == '0')
    return "must be a decimal number in 0-65535 without a leading zero";
  unsigned value = 0;
  for (const char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kLargestPort) return "must lie in 0-65535";
  }
  return std::nullopt;
}

std::optional<std::string> ip_flaw(std::string_view ip) {
  const bool usable = [&] {
    if (ip.find(':') != std::string_view::npos) {
      return ip.size() <= INET6_ADDRSTRLEN &&
             std::all_of(ip.begin(), ip.end(),
                         [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; }) &&
             parses_as(AF_INET6, ip);
    }
    // A name whose last label is a number (decimal or "0x" hex) can only be meant as an IPv4 address.
    const std::size_t last_dot = ip.rfind('.');
    if (is_number_label(last_dot == std::string_view::npos ? ip : ip.substr(last_dot + 1))) {
      return ip.size() < INET_ADDRSTRLEN &&
             std::all_of(ip.begin(), ip.end(), [](char c) { return is_digit(c) || c == '.'; }) &&
             parses_as(AF_INET, ip);
    }
    return is_host_name(ip);
  }();
  if (usable) return std::nullopt;
  return "must be an IPv4 or IPv6 address or a host name (labels of letters, digits and '-' joined by '.')";
}

std::optional<std::string> peer_address_flaw(std::string_view ip, std::string_view port) {
  if (const auto flaw = ip_flaw(ip)) return "the ip " + quoted(ip) + " " + *flaw;
  if (const auto flaw = port_flaw(port)) return "the port " + quoted(port) + " " + *flaw;
  return std::nullopt;
}

std::optional<std::string> peer_flaw(std::string_view ip, std::string_view port, std::string_view key_text) {
  if (auto flaw = peer_address_flaw(ip, port)) return flaw;
  if (key_text.size() > kMaxPeerKeyTextSize) {
    return "its key text is " + std::to_string(key_text.size()) +
           " bytes long, longer than any key's (at most " + std::to_string(kMaxPeerKeyTextSize) + ")";
  }
  return std::nullopt;
}

void refuse_unusable_peer(std::string_view ip, std::string_view port, std::string_view key_text) {
  if (const auto flaw = peer_flaw(ip, port, key_text))
    fail(status::kBadKeyFile, "Not a usable peer: " + *flaw);
}

}  // namespace quorvel::internal
