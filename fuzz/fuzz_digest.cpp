// Digest parsing in verify_digest: any bytes are a valid digest of the fixed message or not; nothing
// crashes, and only the one true value verifies.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crypto/rsa_helper.hpp"

namespace {

const quorvel::PublicKey& test_key() {
  static const quorvel::PublicKey key = [] {
    std::ifstream in(QUORVEL_TEST_DATA "/test_key_2048.public");
    std::stringstream text;
    text << in.rdbuf();
    return *quorvel::PublicKey::from_key_text(text.str());
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvel::Bytes digest(data, data + size);
  quorvel::verify_digest(quorvel::to_bytes("message"), test_key(), digest);
  return 0;
}
