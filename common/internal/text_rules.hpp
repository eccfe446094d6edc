// What the library asks of the texts it takes from callers, operators and peers: names and addresses that
// are one line of text, a peer's address that reads one way only in the address string it signs
// (ip_port_key_end), and a key text no longer than a key's. And how a line that holds a control
// character is written so that it stays one line. Not installed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::internal {

// The longest key text taken from a peer (a node row, a caller of insert_node). The largest key the
// library works with, 16,384 bits, has a public key text of about 4,200 characters and a private key
// text of about 18,500; anything longer than this is no key, and is refused before any work is done on
// it. The same size as the largest key file read (kMaxKeyFileSize).
inline constexpr std::size_t kMaxPeerKeyTextSize = 64 * 1024;

// Whether `c` is a control character: U+0000 to U+001F (line feed, carriage return, tab, escape, ...) or
// U+007F.
constexpr bool is_control_character(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// `text` with every control character written as an escape: \n, \r, \t, \0, else \xHH (two lower-case
// hex digits); every other byte as it is. A text without one comes back unchanged.
std::string one_line(std::string_view text);

// True when no text of `texts` (pairs of what the text is, "name", and the text) holds a control
// character. Otherwise writes one line, "#Error <operation> the <what> holds a control character (<its
// escape> at byte <index>); names and addresses are one line of text", and returns false.
bool are_one_line(std::string_view operation,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

// Why `port` is not a port's text, in a few words ("must lie in 0-65535"); nothing when it is wholly
// ASCII decimal digits (at least one) of a value in 0-65535, without a leading zero ("0" itself aside), so
// that one port has one text. No sign, space, base prefix or exponent.
std::optional<std::string> port_flaw(std::string_view port);

// Why `ip` is not a peer's ip, in a few words; nothing when it is an IPv4 address in dotted-decimal form
// (four numbers in 0-255 without leading zeros), an IPv6 address as inet_pton reads one (no zone, no
// brackets), or a host name (RFC 1123: labels of 1 to 63 ASCII letters, digits and '-', neither first nor
// last, joined by '.', at most 253 characters, its last label not a number: neither all digits nor "0x"
// and hex digits, which resolvers read as an IPv4 address). None of them holds '_', so
// the address string of a usable (ip, port) names exactly that ip and port.
std::optional<std::string> ip_flaw(std::string_view ip);

// Why (ip, port) is not a usable peer address: "the ip \"IP\" ..." or "the port \"PORT\" ..." as the two
// above find it; nothing when both are usable.
std::optional<std::string> peer_address_flaw(std::string_view ip, std::string_view port);

// peer_address_flaw, or else, for a key text longer than kMaxPeerKeyTextSize, "its key text is N bytes
// long, longer than any key's (at most 65536)"; nothing when the peer can be placed on.
std::optional<std::string> peer_flaw(std::string_view ip, std::string_view port, std::string_view key_text);

// What registration does with peer_flaw's answer: when there is a flaw, writes "Not a usable peer: <flaw>"
// and throws Fatal(kBadKeyFile); otherwise nothing.
void refuse_unusable_peer(std::string_view ip, std::string_view port, std::string_view key_text);

}  // namespace quorvel::internal
