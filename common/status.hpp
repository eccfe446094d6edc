// Exit statuses and the one exception type that carries a fatal condition to the program entry.
// Library code does not end the process at a fatal condition: it writes the condition's message line (to
// the line sink, common/output.hpp) and throws Fatal; quorvel-setup's entry catches it and returns the
// status (the shell sees 256 + status). Only a Fatal that nothing catches ends the process, from the
// terminate handler, with that same status instead of an abort.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

namespace status {
inline constexpr int kOk = 0;
inline constexpr int kDatabaseExists = -1;      // creating a store that already exists
inline constexpr int kDatabaseMissing = -2;     // the store file is missing when an operation needs it
inline constexpr int kDatabaseUnopenable = -3;  // the store cannot be opened or is not a database
inline constexpr int kStatementRefused = -4;    // the store refused a statement (constraint, I/O, full disk)
inline constexpr int kBadKeyFile = -5;  // a peer's key file is unreadable or not an RSA public key, or its
                                        // address (ip, port) or key text cannot be used
inline constexpr int kBadConfig = -6;           // config.json missing, not JSON, or without a usable ip/port
inline constexpr int kNoKeypair = -7;           // no identity keypair where one is required
inline constexpr int kBadStoredKey = -8;        // a key text in the store does not decode
inline constexpr int kFileWrite = -9;  // a working file (key file, config.json, lock) cannot be written
inline constexpr int kInternal = -10;  // an unexpected internal error
inline constexpr int kLockBusy = -11;  // another setup or registration held the node's lock past the bound
inline constexpr int kDataUnreadable = -12;  // a directory under ./data/ cannot be read for a storage total
inline constexpr int kOutputFailed = -13;    // the output cannot be written out (see common/output.hpp)
}  // namespace status

// A fatal condition. Its message, the line as it was written (a control character in it escaped), has
// already been written when it is thrown. Making the first Fatal installs a terminate handler: when a
// Fatal escapes every catch (on any thread), output is flushed and the process ends at once with
// status() & 0xff, the status the shell would see had main returned status().
// Any other uncaught exception is handed to the terminate handler that was in place before.
class Fatal : public std::runtime_error {
 public:
  Fatal(int status, const std::string& message);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace quorvel
