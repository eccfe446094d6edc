// The server side of a node: keeps a data item that another node published, as a shared item under the
// publisher's folder data/<get_folder(publisher key)>/, and prints the storage totals.
//
//   keep_shared STORE_DIR PUBLISHER_KEY_FILE ITEM_NAME CONTENT_FILE
//
// STORE_DIR is the node's program directory (where quorvel-setup made quorvel.db); run it from the node's
// working directory, where data/ is. Keeping an item the node already holds replaces its file.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <quorvel/quorvel.hpp>
#include <sstream>

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return std::nullopt;
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cout << "usage: keep_shared STORE_DIR PUBLISHER_KEY_FILE ITEM_NAME CONTENT_FILE\n";
    return 2;
  }
  const std::string name = argv[3];
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    std::cout << "Not a plain file name: " << name << "\n";
    return 2;
  }
  quorvel::set_program_directory(argv[1]);
  try {
    const auto publisher = read_whole(argv[2]);
    const auto content = read_whole(argv[4]);
    if (!publisher || !content) {
      std::cout << "Cannot read " << (publisher ? argv[4] : argv[2]) << "\n";
      return 1;
    }

    // One data_shared row per (name, publisher); the publisher's folder number is assigned on first use.
    if (!quorvel::get_link_data_by_name_and_rsapub(name, *publisher)) {
      quorvel::insert_data_shared(name, std::filesystem::path(argv[4]).filename().string(), *publisher);
    }
    const std::string folder = quorvel::get_folder(*publisher);
    if (folder == "error" || folder == "local") {
      std::cout << "No folder for this publisher: " << folder << "\n";
      return 1;
    }

    const std::filesystem::path dir = std::filesystem::path("data") / folder;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << *content;
    out.close();
    if (!out) {
      std::cout << "Cannot write " << (dir / name).string() << "\n";
      return 1;
    }
    std::cout << "Kept " << name << " in " << (dir / name).string() << "\n";

    quorvel::flush_shared_data();
    std::cout << "Shared files: " << quorvel::get_shared_files_size()
              << " bytes, own files: " << quorvel::get_owned_files_size() << " bytes\n";
    return 0;
  } catch (const quorvel::Fatal& fatal) {
    return fatal.status();  // the message line is already written
  } catch (const std::filesystem::filesystem_error& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
}
