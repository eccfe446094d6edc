// Data folders of publishers and the space taken under ./data/.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/internal/status.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kSelectFolder = "SELECT folderid FROM folder WHERE pubkey = ? LIMIT 1";
constexpr std::string_view kInsertFolder = "INSERT INTO folder (pubkey) VALUES (?)";
// "./data/" followed by this is the 12-character prefix of the paths of the node's own files.
constexpr std::string_view kOwnNamesBegin = "local";

// The two parts of ./data/ that the totals count. A file is the node's own when the first 12 characters
// of its path ("./data/" joined with the path below it) are "./data/local": that is every file below an
// entry of ./data/ whose name begins "local" ("./data/local2/x" and "./data/localfile" are own too),
// and only those. So each total walks only the entries of ./data/ that can hold its files.
enum class Part { kOwn, kShared };

bool in_part(Part part, std::string_view top_name) {
  return top_name.starts_with(kOwnNamesBegin) == (part == Part::kOwn);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Directories a walk keeps open at most; those further up are closed and opened again on the way back.
// When the process runs out of descriptors the walk closes more, down to the top and the current one.
constexpr std::size_t kOpenDirectories = 16;

// The bytes in the regular files of one part of ./data/, walked top down by directory descriptors: no
// path is built, so neither depth nor path length matters, and no link is followed below ./data/ (a link
// at ./data itself is followed). An entry that vanishes or changes kind during the walk is skipped, and
// the walk goes on with the rest of its directory. A directory that cannot be read fails the total.
class DataWalk {
 public:
  explicit DataWalk(Part part) : part_(part) {}

  std::uint64_t total() {
    const int fd = open_retrying(AT_FDCWD, "./data/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, kNone);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return 0;  // no data directory
      cannot_read(errno);
    }
    enter(fd, "./data");
    while (!stack_.empty()) {
      Directory& current = stack_.back();
      if (current.subdirectories.empty()) {
        leave();
        continue;
      }
      const std::string name = std::move(current.subdirectories.back());
      current.subdirectories.pop_back();
      const int child =
          open_retrying(::dirfd(current.handle.get()), name.c_str(), kSubdirectoryFlags, stack_.size() - 1);
      if (child >= 0) {
        enter(child, name);
      } else if (!vanished(errno)) {
        cannot_read(errno, name);
      }
    }
    return total_;
  }

 private:
  struct Directory {
    std::string name;  // its name in its parent; "./data" for the top
    dev_t device;
    ino_t inode;
    DirHandle handle;                         // null while closed
    std::vector<std::string> subdirectories;  // listed and still to visit
  };

  static constexpr int kSubdirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Removed, or replaced by a file or a link, since its directory was listed.
  static bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

  static bool same(int fd, const Directory& directory) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == directory.device && status.st_ino == directory.inode;
  }

  // Takes `fd`, pushes its directory and lists it.
  void enter(int fd, const std::string& name) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      cannot_read(error, stack_.empty() ? std::string() : name);  // the message names the top itself
    }
    // A directory mounted below itself is on the path already, and its files are being counted there.
    if (!on_path_.emplace(status.st_dev, status.st_ino).second) {
      ::close(fd);
      return;
    }
    stack_.push_back({name, status.st_dev, status.st_ino, nullptr, {}});
    adopt(stack_.size() - 1, fd);
    while (open_ > kOpenDirectories && close_one(kNone)) {
    }
    list(stack_.back());
  }

  // Adds the sizes of the directory's regular files and notes its subdirectories.
  void list(Directory& directory) {
    const bool top = stack_.size() == 1;
    DIR* dir = directory.handle.get();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) cannot_read(errno);  // a directory removed meanwhile just ends
        return;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (top && !in_part(part_, name))) continue;
      if (entry->d_type == DT_DIR) {
        directory.subdirectories.emplace_back(name);
        continue;
      }
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;  // links, FIFOs, sockets, ...
      struct stat status {};
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        cannot_read(errno, std::string(name));
      }
      if (S_ISREG(status.st_mode)) {
        total_ += static_cast<std::uint64_t>(status.st_size);
      } else if (S_ISDIR(status.st_mode)) {
        directory.subdirectories.emplace_back(name);
      }
    }
  }

  // Pops the current directory; its parent, when it was closed, is opened again.
  void leave() {
    const std::size_t done = stack_.size() - 1;
    on_path_.erase({stack_[done].device, stack_[done].inode});
    if (done >= 1 && !stack_[done - 1].handle) {
      // Through "..", when that is still the parent (the directory done may have been moved).
      const int fd =
          open_retrying(::dirfd(stack_[done].handle.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, done);
      if (fd >= 0 && same(fd, stack_[done - 1])) {
        adopt(done - 1, fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    open_ -= stack_[done].handle != nullptr;
    stack_.pop_back();
    if (!stack_.empty() && !stack_.back().handle) reopen_current();
  }

  // Opens the current directory again from the nearest open one above it, name by name, checking that
  // each is the directory it was. One that is gone (removed or moved away) is skipped with all below it.
  void reopen_current() {
    std::size_t base = stack_.size() - 1;
    while (!stack_[base].handle) --base;  // the top is never closed
    for (std::size_t index = base + 1; index < stack_.size(); ++index) {
      Directory& directory = stack_[index];
      const int fd = open_retrying(::dirfd(stack_[index - 1].handle.get()), directory.name.c_str(),
                                   kSubdirectoryFlags, index - 1);
      if (fd < 0 && !vanished(errno)) cannot_read(errno, directory.name, index);
      if (fd < 0 || !same(fd, directory)) {
        if (fd >= 0) ::close(fd);
        for (std::size_t gone = index; gone < stack_.size(); ++gone) {
          on_path_.erase({stack_[gone].device, stack_[gone].inode});
          open_ -= stack_[gone].handle != nullptr;
        }
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(index), stack_.end());
        return;
      }
      adopt(index, fd);
      while (open_ > kOpenDirectories && close_one(index)) {
      }
    }
  }

  // Makes `fd` the handle of the directory at `index`.
  void adopt(std::size_t index, int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      cannot_read(error, {}, index + 1);
    }
    stack_[index].handle.reset(dir);
    ++open_;
    lowest_open_ = std::min(lowest_open_, index);
  }

  // Closes the open directory highest up, other than the top, the current one and the one at `keep`;
  // false when there is none.
  bool close_one(std::size_t keep) {
    lowest_open_ = std::max<std::size_t>(lowest_open_, 1);  // directories above it are closed
    std::size_t kept = kNone;
    for (std::size_t index = lowest_open_; index + 1 < stack_.size(); ++index) {
      if (!stack_[index].handle) continue;
      if (index == keep) {
        kept = index;
        continue;
      }
      stack_[index].handle.reset();
      --open_;
      lowest_open_ = std::min(index, kept);
      return true;
    }
    return false;
  }

  // openat, closing directories that the walk can open again while the process is out of descriptors.
  // `keep` is the index of the directory whose descriptor `base` is.
  int open_retrying(int base, const char* name, int flags, std::size_t keep) {
    for (;;) {
      const int fd = ::openat(base, name, flags);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
      if (!close_one(keep)) {
        errno = EMFILE;
        return -1;
      }
    }
  }

  // Writes "Cannot read the data directory at <path>: <reason>" and throws Fatal(kDataUnreadable). The
  // path is that of `name` in the directory at `depth` - 1 of the walk (by default the current one), or of
  // that directory itself when `name` is empty.
  [[noreturn]] void cannot_read(int error, const std::string& name = {}, std::size_t depth = kNone) const {
    std::string path = "./data";
    for (std::size_t index = 1; index < std::min(depth, stack_.size()); ++index)
      path += "/" + stack_[index].name;
    if (!name.empty()) path += "/" + name;
    internal::fail(status::kDataUnreadable, "Cannot read the data directory at " + path + ": " +
                                                std::generic_category().message(error));
  }

  Part part_;
  std::uint64_t total_ = 0;
  std::vector<Directory> stack_;
  std::size_t open_ = 0;             // directories in stack_ that are open
  std::size_t lowest_open_ = kNone;  // no directory below the top and above this one is open
  std::set<std::pair<dev_t, ino_t>> on_path_;
};

// A folder number as the folder's name: the decimal text of a positive integer, whether the store holds
// the number or its text written plainly (a column declared TEXT turns the number into text). Anything
// else (NULL, zero, a negative number, a real, a blob, a path) is "error", so that a crafted store cannot
// name a folder outside data/.
std::string folder_name(const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value))
    return *number > 0 ? std::to_string(*number) : "error";
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error == std::errc() && end == text->data() + text->size() && number > 0 &&
        std::to_string(number) == *text)
      return *text;
  }
  return "error";
}

// Whether data/local/ + name + ".aes" names a file below data/local/: any name without NUL and without a
// ".." component ("", "." and ".." give the files .aes, ..aes and ...aes; "sub/part" a file in sub/).
bool stays_in_local(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  const std::string path = name + ".aes";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string get_folder(const std::string& pub_key) {
  if (get_rsa_hex_keys().second == pub_key) return "local";
  auto connection = get_connection();
  if (auto rows = connection->query(kSelectFolder, {pub_key}); !rows.empty()) return folder_name(rows[0][0]);
  Connection::Transaction transaction(*connection);
  // Another process may have assigned the folder since the read above.
  if (auto rows = connection->query(kSelectFolder, {pub_key}); !rows.empty()) return folder_name(rows[0][0]);
  connection->run(kInsertFolder, {pub_key});
  transaction.commit();
  const auto rows = connection->query(kSelectFolder, {pub_key});
  return rows.empty() ? "error" : folder_name(rows[0][0]);
}

std::uint64_t get_shared_files_size() { return DataWalk(Part::kShared).total(); }

std::uint64_t get_owned_files_size() { return DataWalk(Part::kOwn).total(); }

std::optional<std::uint64_t> get_owned_file_size(std::int64_t dataid) {
  const auto item = get_link_data_by_dataid(dataid);
  if (!item) return 0;
  if (!stays_in_local(item->name)) return std::nullopt;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size("data/local/" + item->name + ".aes", error);
  if (error) return std::nullopt;
  return size;
}

}  // namespace quorvel
