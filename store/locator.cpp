#include "store/locator.hpp"

namespace quorvel {
namespace {

std::optional<std::filesystem::path>& program_directory_override() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

}  // namespace

std::filesystem::path module_path() {
  if (const auto& dir = program_directory_override()) return *dir;
  static const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return dir;
}

std::filesystem::path create_path(const std::filesystem::path& local_path) {
  return module_path() / local_path;
}

void set_program_directory(std::optional<std::filesystem::path> dir) {
  // Resolved now: an absolute path with its links resolved (a linked home or data mount is followed
  // once, here), never looked up again against a later working directory.
  if (dir) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(*dir), error);
    if (!error) dir = std::move(resolved);
  }
  program_directory_override() = std::move(dir);
}

}  // namespace quorvel
