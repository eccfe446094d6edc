#include "common/internal/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "common/internal/output.hpp"
#include "common/internal/status.hpp"

namespace quorvel {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int (*folder_sync_hook)(const std::filesystem::path& dir) = nullptr;

// Syncs a folder's entries. A folder that this process may not open for reading cannot be synced and is
// left so, as is one on a file system that syncs no folders (EINVAL); any other failure of fsync (EIO) is
// the result.
std::error_code sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  int error = ::fsync(fd.get()) == 0 ? 0 : errno;
  if (folder_sync_hook != nullptr) {
    if (const int injected = folder_sync_hook(dir)) error = injected;
  }
  if (error == 0 || error == EINVAL) return {};
  return {error, std::generic_category()};
}

// Creates `path` (never through a link, never over an existing entry) with `mode`, fills and syncs it;
// removes it again when any step fails.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_error();
  std::error_code error = write_all(fd.get(), content);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  if (!error && ::close(fd.release()) != 0) error = last_error();
  if (error) ::unlink(path.c_str());
  return error;
}

// A temporary file's name: "." + the target's name + this + 16 lower-case hex digits.
constexpr std::string_view kTemporaryInfix = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;
static_assert(1 + kTemporaryInfix.size() + kTemporaryDigits == internal::kTemporaryNameExtra);

// Creates, fills and syncs a temporary file beside `path`; returns its name in `temp`.
std::error_code write_temporary(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                std::filesystem::path& temp) {
  if (path.native().find('\0') != std::string::npos)
    return internal::make_error_code(internal::FileError::kNulInName);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(rng()));
    temp = path.parent_path() / ("." + path.filename().string() + suffix);
    const std::error_code error = write_new_file(temp, content, mode);
    if (error != std::errc::file_exists) return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

// Reads a whole regular file into `content`, which the caller may have reserved. A FIFO, device or
// socket is refused before anything is read from it (it is opened without blocking).
std::error_code read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                                  std::string& content) {
  content.clear();
  if (path.native().find('\0') != std::string::npos)
    return internal::make_error_code(internal::FileError::kNulInName);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return internal::make_error_code(internal::FileError::kNotRegular);
  if (static_cast<std::uintmax_t>(st.st_size) > max_size)
    return std::make_error_code(std::errc::file_too_large);
  const std::size_t expected = std::min(static_cast<std::size_t>(st.st_size), max_size) + 1;
  if (content.capacity() < expected) content.reserve(expected);
  for (;;) {
    // Read straight into the string's own buffer: no other copy of the content is made.
    const std::size_t used = content.size();
    if (used > max_size) {
      content.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    if (used == content.capacity()) content.reserve(std::min(2 * used, max_size + 1));
    content.resize(content.capacity());  // within the capacity: the buffer does not move
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      content.resize(used);
      if (errno == EINTR) continue;
      return last_error();
    }
    content.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvel-file"; }
  std::string message(int code) const override {
    switch (static_cast<internal::FileError>(code)) {
      case internal::FileError::kNotRegular:
        return "not a regular file";
      case internal::FileError::kNulInName:
        return "NUL byte in the file name";
    }
    return "unknown file error";
  }
};

}  // namespace

std::error_code internal::replace_file(const std::filesystem::path& path, std::string_view content,
                                       mode_t mode) {
  std::filesystem::path temp;
  if (auto error = write_temporary(path, content, mode, temp)) return error;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(temp.c_str());
    return error;
  }
  return sync_directory(path.parent_path());
}

std::error_code internal::create_file_exclusively(const std::filesystem::path& path, std::string_view content,
                                                  mode_t mode, bool sync_dir) {
  std::filesystem::path temp;
  if (auto error = write_temporary(path, content, mode, temp)) return error;
  // link() never replaces an existing entry and never follows a link at the new name.
  std::error_code error;
  if (::link(temp.c_str(), path.c_str()) != 0) error = last_error();
  ::unlink(temp.c_str());
  if (!error && sync_dir) error = sync_directory(path.parent_path());
  return error;
}

std::optional<std::filesystem::path> internal::keep_previous(const std::filesystem::path& path,
                                                             bool owner_only, std::error_code& error) {
  error.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (owner_only && ::chmod(path.c_str(), internal::kOwnerOnlyMode) != 0) {
    error = last_error();
    return std::nullopt;
  }
  for (int n = 1; n < 100000; ++n) {
    std::filesystem::path copy = path;
    copy += "." + std::to_string(n);
    if (::link(path.c_str(), copy.c_str()) == 0) {
      if ((error = sync_directory(path.parent_path()))) return std::nullopt;
      return copy;
    }
    if (errno != EEXIST) {
      error = last_error();
      return std::nullopt;
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

std::error_code internal::make_error_code(internal::FileError error) {
  static const FileErrorCategory category;
  return {static_cast<int>(error), category};
}

std::error_code internal::read_file(const std::filesystem::path& path, std::size_t max_size,
                                    std::string& content) {
  return read_regular_file(path, max_size, content);
}

std::error_code internal::read_file(const std::filesystem::path& path, std::size_t max_size,
                                    SecretText& content) {
  // The whole bound is reserved at once, so the buffer never moves and leaves no copy behind.
  std::string buffer;
  buffer.reserve(max_size + 1);
  const std::error_code error = read_regular_file(path, max_size, buffer);
  content = SecretText(std::move(buffer));
  if (error) content.clear();
  return error;
}

bool internal::is_temporary_name(std::string_view name, std::string_view target) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target)) return false;
  name.remove_prefix(target.size());
  if (!name.starts_with(kTemporaryInfix)) return false;
  name.remove_prefix(kTemporaryInfix.size());
  return name.size() == kTemporaryDigits && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool internal::is_unique_name(std::string_view name, std::string_view pattern) {
  constexpr std::string_view kUnique = "XXXXXX";
  const std::size_t at = pattern.size() - kUnique.size();
  if (name.size() != pattern.size() || name.substr(0, at) != pattern.substr(0, at)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

void internal::remove_leftover_files(const std::filesystem::path& dir,
                                     bool (*leftover)(std::string_view name)) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* entries = ::fdopendir(dir_fd);
  if (entries == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    if (leftover(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // Each name is looked at again, relative to the folder and without following it: only a regular file
  // goes.
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
  ::closedir(entries);  // closes dir_fd as well
}

std::error_code internal::write_staged_file(const std::filesystem::path& path, std::string_view content,
                                            mode_t mode) {
  ::unlink(path.c_str());
  return write_new_file(path, content, mode);
}

std::error_code internal::move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                          bool sync_dir) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  if (sync_dir) return sync_directory(to.parent_path());
  return {};
}

std::error_code internal::sync_folder(const std::filesystem::path& dir) { return sync_directory(dir); }

void internal::set_folder_sync_hook(int (*hook)(const std::filesystem::path& dir)) {
  folder_sync_hook = hook;
}

void internal::make_owner_only(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    (void)::fchmod(fd, st.st_mode & S_IRWXU);
  }
}

internal::FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds bound,
                             const std::string& waiting_line, const std::string& busy_line) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, internal::kOwnerOnlyMode));
  if (fd.get() < 0)
    internal::fail(status::kFileWrite,
                   "Cannot open lock file " + path.string() + ": " + std::strerror(errno));
  internal::make_owner_only(fd.get());
  const auto deadline = std::chrono::steady_clock::now() +
                        std::clamp(bound, std::chrono::milliseconds(0), internal::kLongestWait);
  bool waiting = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      internal::fail(status::kFileWrite, "Cannot lock " + path.string() + ": " + std::strerror(errno));
    if (!waiting) {
      internal::say(waiting_line);
      internal::flush_output();
      waiting = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) internal::fail(status::kLockBusy, busy_line);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd.release();
}

internal::FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel
