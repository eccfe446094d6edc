// Bytes and text are distinct types throughout quorvel: names, addresses, ports and key texts are
// std::string; digests, ciphertexts and key files are Bytes. Text becomes bytes as its UTF-8 form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

using Bytes = std::vector<std::uint8_t>;

// The UTF-8 bytes of a text (std::string already holds them; this only changes the type).
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace quorvel
