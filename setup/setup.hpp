// The setup sequence of a node.
#pragma once

namespace quorvel {

// The setup sequence: creates what a node lacks (store, identity keypair and its two key files,
// config.json) and leaves what it has. Replaced key files are kept under a new name. On a node that has
// its keypair, secret_key and public_key are checked against the stored key texts and written again
// from the store when missing or different (one line each). Runs under the node's setup lock. Throws
// Fatal.
void setup();

}  // namespace quorvel
