#include "common/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "common/status.hpp"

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

void sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Creates, fills and syncs a temporary file beside `path`; returns its name in `temp`.
std::error_code write_temporary(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                std::filesystem::path& temp) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(rng()));
    temp = path.parent_path() / ("." + path.filename().string() + suffix);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    std::error_code error = write_all(fd.get(), content);
    if (!error && ::fsync(fd.get()) != 0) error = last_error();
    if (!error && ::close(fd.release()) != 0) error = last_error();
    if (error) ::unlink(temp.c_str());
    return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

}  // namespace

std::error_code replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::path temp;
  if (auto error = write_temporary(path, content, mode, temp)) return error;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(temp.c_str());
    return error;
  }
  sync_directory(path.parent_path());
  return {};
}

std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode) {
  std::filesystem::path temp;
  if (auto error = write_temporary(path, content, mode, temp)) return error;
  // link() never replaces an existing entry and never follows a link at the new name.
  std::error_code error;
  if (::link(temp.c_str(), path.c_str()) != 0) error = last_error();
  ::unlink(temp.c_str());
  if (!error) sync_directory(path.parent_path());
  return error;
}

std::optional<std::filesystem::path> keep_previous(const std::filesystem::path& path, bool owner_only,
                                                   std::error_code& error) {
  error.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (owner_only && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    error = last_error();
    return std::nullopt;
  }
  for (int n = 1; n < 100000; ++n) {
    std::filesystem::path copy = path;
    copy += "." + std::to_string(n);
    if (::link(path.c_str(), copy.c_str()) == 0) {
      sync_directory(path.parent_path());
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

std::error_code read_file(const std::filesystem::path& path, std::size_t max_size, std::string& content) {
  content.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (content.size() + static_cast<std::size_t>(n) > max_size) {
      content.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

FileLock::FileLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd_ < 0)
    fail(status::kFileWrite, "Cannot open lock file " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    fail(status::kFileWrite, "Cannot lock " + path.string() + ": " + std::strerror(saved));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvel
