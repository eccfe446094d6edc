// A keypair generated ahead of its use: the search runs on a thread of its own while the caller does
// other work, and the caller takes the keypair when it needs it. Not installed.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "crypto/internal/openssl_ptr.hpp"
#include "crypto/rsa_helper.hpp"

namespace quorvel::internal {

class KeypairAhead {
 public:
  // Starts generating a keypair of `bits` bits with exponent 65537 (as generate_rsa_keypair does);
  // nothing when no thread can start, or when an address-space limit is set (the extra thread's stack
  // and arena are then left to the search's own threads).
  static std::unique_ptr<KeypairAhead> start(int bits);

  // Writes generate_rsa_keypair's line "Generating RSA Key pair, please wait..." (flushed), waits for the
  // keypair and returns it; throws what generate_rsa_keypair would throw. Once only.
  RsaKeypair take();

  // A keypair not taken is stopped (each searcher ends its round) and dropped.
  ~KeypairAhead() = default;
  KeypairAhead(const KeypairAhead&) = delete;
  KeypairAhead& operator=(const KeypairAhead&) = delete;

 private:
  explicit KeypairAhead(int bits);

  std::promise<internal::PkeyPtr> promise_;
  std::future<internal::PkeyPtr> key_ = promise_.get_future();
  std::jthread thread_;  // last: it starts once the promise is there, and is stopped and joined first
};

}  // namespace quorvel::internal
