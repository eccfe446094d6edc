#include "store/locator.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include "common/internal/status.hpp"
#include "store/internal/connection.hpp"

namespace quorvel {
namespace {

std::optional<std::filesystem::path>& program_directory_override() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

std::atomic<std::uint64_t> directory_changes{0};

std::string longest_fitting() { return "at most " + std::to_string(internal::longest_program_directory()); }

std::filesystem::path executable_directory() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error == std::errc::filename_too_long) {
    internal::fail(status::kDatabaseUnopenable,
                   "The path of the program directory is too long to be read, and too long "
                   "for the store: " +
                       longest_fitting() + " characters fit");
  }
  if (error) {
    internal::fail(
        status::kDatabaseUnopenable,
        "The path of the program directory cannot be read (/proc/self/exe: " + error.message() + ")");
  }
  return exe.parent_path();
}

}  // namespace

std::filesystem::path module_path() {
  if (const auto& dir = program_directory_override()) return *dir;
  static const std::filesystem::path dir = executable_directory();
  return dir;
}

std::filesystem::path create_path(const std::filesystem::path& local_path) {
  std::filesystem::path dir = module_path();
  if (dir.native().size() > internal::longest_program_directory()) {
    internal::fail(status::kDatabaseUnopenable,
                   "The path of the program directory " + dir.string() + " is too long for the store: " +
                       std::to_string(dir.native().size()) + " characters, " + longest_fitting() + " fit");
  }
  return dir / local_path;
}

void set_program_directory(std::optional<std::filesystem::path> dir) {
  if (dir && dir->native().find('\0') != std::string::npos) {
    internal::fail(status::kDatabaseUnopenable,
                   "The program directory's path holds a NUL byte; it names no directory");
  }
  // Resolved now: an absolute path with its links resolved (a linked home or data mount is followed
  // once, here), never looked up again against a later working directory.
  if (dir) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(*dir, error);
    if (error) {
      // A relative path against a working directory that is gone (or cannot be read) names nothing.
      internal::fail(status::kDatabaseUnopenable, "The program directory " + dir->string() +
                                                      " cannot be made absolute: " + error.message());
    }
    auto resolved = std::filesystem::weakly_canonical(absolute, error);
    dir = error ? absolute : std::move(resolved);
  }
  program_directory_override() = std::move(dir);
  directory_changes.fetch_add(1, std::memory_order_release);
}

std::uint64_t internal::program_directory_changes() noexcept {
  return directory_changes.load(std::memory_order_acquire);
}

}  // namespace quorvel
