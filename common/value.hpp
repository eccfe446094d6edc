// One value as the store holds it, rows and statement parameters made of them, and the conversions
// every reader of store values uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytes.hpp"

namespace quorvel {

// One store value: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
using Row = std::vector<Value>;
using Params = std::vector<Value>;

// The value as text: text as is, numbers in decimal (reals as the store writes them), a blob's bytes,
// NULL as "".
std::string as_text(const Value& value);
// The value as an integer: integers as is, reals truncated toward zero (beyond the 64-bit range: its
// nearest end; NaN: 0), text that is wholly a decimal integer parsed; anything else (a time stamp, a
// blob, NULL) 0.
std::int64_t as_int(const Value& value);
bool is_null(const Value& value);

// as_int of a value that may be absent; absent stays absent.
std::optional<std::int64_t> int_or_nothing(const std::optional<Value>& value);
// as_text of a value, or nothing when it is NULL.
std::optional<std::string> text_or_nothing(const Value& value);

}  // namespace quorvel
