// Statement texts put together in constant expressions from their parts (a table's name, its columns, a
// condition, a number), so that statements of one shape are written once. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace quorvel::internal {

// The text of one statement, of at most kCapacity bytes, held in place. Made in a constant expression, a
// text that would not fit does not compile.
class StatementText {
 public:
  static constexpr std::size_t kCapacity = 240;

  constexpr StatementText() = default;
  // Implicit, so that a literal stands where a text goes.
  constexpr StatementText(std::string_view text) { *this << text; }
  constexpr StatementText(const char* text) : StatementText(std::string_view(text)) {}

  constexpr StatementText& operator<<(std::string_view part) {
    if (part.size() > kCapacity - size_) throw std::length_error("a statement text longer than its capacity");
    for (const char c : part) text_[size_++] = c;
    return *this;
  }
  // The number in decimal.
  constexpr StatementText& operator<<(std::int64_t number) {
    char digits[20] = {};
    std::size_t count = 0;
    std::uint64_t rest =
        number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    do {
      digits[sizeof digits - ++count] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (number < 0) *this << "-";
    return *this << std::string_view(digits + sizeof digits - count, count);
  }

  constexpr operator std::string_view() const { return {text_, size_}; }

 private:
  char text_[kCapacity] = {};
  std::size_t size_ = 0;
};

}  // namespace quorvel::internal
