// Secret text and bytes (a private key's text and DER, AES keys) live in a holder that wipes its whole
// buffer when it dies, is cleared or is moved from, so no copy is left in freed memory, even when an
// exception skips the code that follows. Move-only: a secret is never copied by accident.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "bytes.hpp"

namespace quorvel {

// Overwrites `size` bytes at `data` with zeros in a way the compiler does not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

template <typename Container>
class Secret {
 public:
  Secret() = default;
  explicit Secret(Container value) noexcept : value_(std::move(value)) {}
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      value_ = std::move(other.value_);
      other.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }

  const Container& value() const noexcept { return value_; }
  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }
  friend bool operator==(const Secret& a, const Container& b) { return a.value_ == b; }
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }

  // Hands the content over to a container the caller wipes itself (for example a statement parameter).
  Container release() && noexcept {
    Container out = std::move(value_);
    clear();
    return out;
  }

  // Wipes the whole buffer (its spare capacity too, which may hold older content) and empties it.
  void clear() noexcept {
    value_.resize(value_.capacity());  // never reallocates
    if (!value_.empty()) secure_wipe(value_.data(), value_.size() * sizeof(value_[0]));
    value_.clear();
  }

 private:
  Container value_;
};

using SecretText = Secret<std::string>;
using SecretBytes = Secret<Bytes>;

}  // namespace quorvel
