// Whole-file reads and writes done the safe way: never through a symbolic link planted at the name,
// never torn (a reader sees no file, the old file or the complete new one), durable once they return.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

// Writes `content` to a new file beside `path` created with `mode` (less the umask) from its first
// byte, syncs it and renames it over `path`. A symbolic link at `path` is replaced, not followed.
std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Like replace_file, but never replaces anything: fails with EEXIST when any entry exists at `path`.
std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode);

// When a regular file (not a link) is at `path`, gives it a second name `path`.1, .2, ... (the first that
// is free; nothing is overwritten) and returns that name; with `owner_only` the file is made 0600.
// Nothing when there is no such file; an error when the copy cannot be made.
std::optional<std::filesystem::path> keep_previous(const std::filesystem::path& path, bool owner_only,
                                                   std::error_code& error);

// Reads a whole file of at most `max_size` bytes; EFBIG when it is larger, EISDIR for a directory.
std::error_code read_file(const std::filesystem::path& path, std::size_t max_size, std::string& content);

// An advisory lock (flock) on a lock file, held for the object's lifetime. Processes that take the
// same lock file run one after the other.
class FileLock {
 public:
  // Creates the lock file (owner-only) when missing and blocks until the lock is held.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quorvel
