// Whole-file reads and writes done the safe way: never through a symbolic link planted at the name,
// never torn (a reader sees no file, the old file or the complete new one), durable once they return.
// Not installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/secret.hpp"

namespace quorvel::internal {

// The two modes the library gives files: secrets and the store (0600), public files (0644), each less
// the umask where a file is created.
inline constexpr mode_t kOwnerOnlyMode = 0600;
inline constexpr mode_t kReadableMode = 0644;

// Key files, binary or text, are read up to this size; anything larger is no key.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// replace_file and create_file_exclusively write the new file first under a temporary name beside `path`:
// "." + the file's name + ".tmp" + 16 hex digits, this many bytes longer than the file's own name.
inline constexpr std::size_t kTemporaryNameExtra = 21;

// Writes `content` to a new file beside `path` created with `mode` (less the umask) from its first
// byte, syncs it and renames it over `path`. A symbolic link at `path` is replaced, not followed. A path
// holding a NUL byte gives FileError::kNulInName.
std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Like replace_file, but never replaces anything: fails with EEXIST when any entry exists at `path`. With
// `sync_dir` false the folder is left for the caller to sync (sync_folder).
std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode, bool sync_dir = true);

// When a regular file (not a link) is at `path`, gives it a second name `path`.1, .2, ... (the first that
// is free; nothing is overwritten) and returns that name; with `owner_only` the file is made kOwnerOnlyMode.
// Nothing when there is no such file; an error when the copy cannot be made.
std::optional<std::filesystem::path> keep_previous(const std::filesystem::path& path, bool owner_only,
                                                   std::error_code& error);

// Errors of this module beyond the system's own. kNulInName: a path holding a NUL byte names no file;
// the reads and writes refuse it before they touch anything.
enum class FileError { kNotRegular = 1, kNulInName };
std::error_code make_error_code(FileError error);

// Reads a whole regular file of at most `max_size` bytes: EFBIG when it is larger, EISDIR for a
// directory, FileError::kNotRegular ("not a regular file") for a FIFO, device or socket, which is never
// waited on, FileError::kNulInName for a path holding a NUL byte. The SecretText form makes no copy of the content outside the holder.
std::error_code read_file(const std::filesystem::path& path, std::size_t max_size, std::string& content);
std::error_code read_file(const std::filesystem::path& path, std::size_t max_size, SecretText& content);

// True when `name` is that of a temporary file replace_file or create_file_exclusively makes for a file
// named `target` in the same folder.
bool is_temporary_name(std::string_view name, std::string_view target);
// True when `name` is what mkstemp makes of `pattern` (which ends in XXXXXX): six letters or digits there.
bool is_unique_name(std::string_view name, std::string_view pattern);
// Removes the regular files directly in `dir` whose names `leftover` accepts, without following links:
// a link, a directory or any other entry stays, and what a link points to is never touched. For the
// temporary files of an interrupted run; a file that cannot be removed stays for a later run.
void remove_leftover_files(const std::filesystem::path& dir, bool (*leftover)(std::string_view name));

// Writes `content` to `path` (a staging name; a leftover file there is removed first) created with
// `mode` from its first byte, and syncs it. Nothing is left at `path` when it fails.
std::error_code write_staged_file(const std::filesystem::path& path, std::string_view content, mode_t mode);
// Renames `from` over `to` (a link at `to` is replaced, not followed) and syncs the folder; with
// `sync_dir` false the folder is left for the caller to sync (sync_folder) once after several changes.
std::error_code move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                bool sync_dir = true);
// Syncs the folder `dir` ("" for the working directory), so that the names made in it are durable. A
// failure of the sync (EIO) is the result, also of every function above that syncs a folder: its file is
// in place then, but its name may not survive a crash. A folder that cannot be opened for reading, or a
// file system that syncs no folders (EINVAL), is left unsynced without an error.
std::error_code sync_folder(const std::filesystem::path& dir);

// For tests: called at every sync of a folder (by the functions above, `dir` as they name it: "" for the
// working directory) once fsync has returned; a non-zero result is taken as the errno fsync gave. nullptr
// removes it.
void set_folder_sync_hook(int (*hook)(const std::filesystem::path& dir));

// The longest bound a wait for a lock keeps to: 100 years, far beyond any run (a wait that long is a wait
// for good), yet a span the steady clock can add to its time without overflow. A longer bound is taken
// as this one.
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// Takes group and other access off the regular file open at `fd` where it grants any (a lock file left
// by an older program or made under another umask); one whose mode this process may not change (another
// user's) keeps it. Writes nothing.
void make_owner_only(int fd) noexcept;

// An advisory lock (flock) on a lock file, held for the object's lifetime. Processes that take the
// same lock file run one after the other.
class FileLock {
 public:
  // Creates the lock file (owner-only) when missing, makes one found open to others owner-only
  // (make_owner_only), and takes the lock. When another process holds it, writes `waiting_line` at once
  // and waits; after `bound` (0 to kLongestWait) writes `busy_line` and throws Fatal(kLockBusy). A lock
  // file that cannot be opened or locked throws Fatal(kFileWrite).
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds bound,
           const std::string& waiting_line, const std::string& busy_line);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quorvel::internal
