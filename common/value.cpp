#include "common/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvel {

std::string as_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // The store's own text form of a real: 15 significant digits, ".0" for whole numbers.
          char buffer[32];
          std::snprintf(buffer, sizeof buffer, "%.15g", v);
          std::string text = buffer;
          if (text.find_first_of(".eni") == std::string::npos) text += ".0";
          return text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return std::string(v.begin(), v.end());
        }
      },
      value);
}

std::int64_t as_int(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    // Truncated toward zero; reals beyond the integer range give its nearest end, NaN gives 0.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63, exactly representable
    if (std::isnan(*d)) return 0;
    if (*d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (*d < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(s->data(), s->data() + s->size(), out);
    return error == std::errc() && end == s->data() + s->size() ? out : 0;
  }
  return 0;
}

bool is_null(const Value& value) { return std::holds_alternative<std::monostate>(value); }

std::optional<std::int64_t> int_or_nothing(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return as_int(*value);
}

std::optional<std::string> text_or_nothing(const Value& value) {
  if (is_null(value)) return std::nullopt;
  return as_text(value);
}

}  // namespace quorvel
