#include "store/internal/usable_peer.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "common/internal/text_rules.hpp"

namespace quorvel::internal {
namespace {

// The value's text and its length in bytes, as sqlite3_value_text gives them ("" for NULL).
std::string_view text_of(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

void usable_peer(sqlite3_context* context, int, sqlite3_value** values) {
  // Only its length is asked of the key text: a key longer than any key's is not read a second time.
  const auto key_bytes = static_cast<std::size_t>(sqlite3_value_bytes(values[2]));
  const bool usable =
      key_bytes <= kMaxPeerKeyTextSize && !peer_address_flaw(text_of(values[0]), text_of(values[1]));
  sqlite3_result_int(context, usable ? 1 : 0);
}

}  // namespace

void add_usable_peer_function(sqlite3* db) {
  if (sqlite3_create_function_v2(db, "usable_peer", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                 nullptr, usable_peer, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("SQLite: usable_peer cannot be defined: ") + sqlite3_errmsg(db));
  }
}

}  // namespace quorvel::internal
