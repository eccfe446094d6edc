// The format of an owned item's content file, the library's own: AES-256-GCM under a content key of its
// own, derived from the item's AES key, with a fresh random nonce per file. Not installed.
//
//   file  = header (16 bytes) || ciphertext (as long as the content) || GCM tag (16 bytes)
//   header = "QVC" || version 0x01 || 12-byte nonce (RAND_bytes)
//   content key = HKDF-SHA-256(item key, no salt, info "quorvel item content v1"), 32 bytes
//
// The header is the GCM additional data, so a changed byte anywhere in the file fails the check. The
// content key is never the key of the address records, and the records' keystream (which a peer that
// knows its own address record has) tells nothing of a key derived from theirs, so such a peer learns
// nothing of the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/secret.hpp"

namespace quorvel::internal {

inline constexpr std::size_t kContentHeaderSize = 16;
inline constexpr std::size_t kContentTagSize = 16;
inline constexpr std::size_t kContentOverhead = kContentHeaderSize + kContentTagSize;
// The most content one GCM nonce and key may seal: 2^32 - 2 blocks of 16 bytes.
inline constexpr std::uint64_t kLongestContent = (std::uint64_t{1} << 36) - 32;

// The content key of an item whose AES key is `item_key` (16, 24 or 32 bytes); held wiped.
SecretBytes derive_content_key(const Bytes& item_key);

// The content file for `content` (at most kLongestContent bytes) under the item key: a fresh nonce each
// call. Throws std::runtime_error only when OpenSSL fails.
Bytes seal_item_content(const Bytes& item_key, const Bytes& content);

// Why a content file was refused.
enum class ContentFault { kNone, kTooShort, kNotContentFormat, kUnknownVersion, kCheckFailed };

// The content of a file made by seal_item_content under the same item key, or nothing with `fault` set:
// a file shorter than header and tag, one without the "QVC" mark or longer than kLongestContent allows, another version, or one whose tag does
// not verify (a changed byte, another item's key). Unverified plaintext is wiped, never returned.
std::optional<Bytes> open_item_content(const Bytes& item_key, const Bytes& file, ContentFault& fault);

}  // namespace quorvel::internal
