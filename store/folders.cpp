// Data folders of publishers and the space taken under ./data/.
#include <charconv>
#include <filesystem>
#include <system_error>

#include "store/database_connection.hpp"
#include "store/database_query.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kSelectFolder = "SELECT folderid FROM folder WHERE pubkey = ? LIMIT 1";
constexpr std::string_view kInsertFolder = "INSERT INTO folder (pubkey) VALUES (?)";
constexpr std::string_view kOwnPrefix = "./data/local";

struct Totals {
  std::uint64_t owned = 0;
  std::uint64_t shared = 0;
};

// Walks ./data/ top down without following links. A file is the node's own when the first 12 characters
// of its path are "./data/local" (so "./data/local2/x" and "./data/localfile" are own too).
Totals data_totals() {
  namespace fs = std::filesystem;
  Totals totals;
  std::error_code error;
  fs::recursive_directory_iterator it("./data/", fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code status_error;
    if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) continue;
    const std::uintmax_t size = entry.file_size(status_error);
    if (status_error) continue;
    const std::string& path = entry.path().native();
    (path.compare(0, kOwnPrefix.size(), kOwnPrefix) == 0 ? totals.owned : totals.shared) += size;
  }
  return totals;
}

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

std::uint64_t get_shared_files_size() { return data_totals().shared; }

std::uint64_t get_owned_files_size() { return data_totals().owned; }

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
