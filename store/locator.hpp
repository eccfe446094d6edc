// Where the program directory is: the directory of the running executable, symbolic links resolved.
// The store lives there; working files (config.json, key files, ./data/) are relative to the working
// directory instead.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// The program directory. Reads /proc/self/exe unless set_program_directory placed it elsewhere; an
// executable whose path is too long to be read, or that cannot be read at all (no /proc), writes a line
// and throws Fatal(kDatabaseUnopenable).
std::filesystem::path module_path();

// The program directory joined with a relative path (the store's files). A program directory whose path
// is too long for the store (SQLite's path limit less the store's longest file name: 485 characters on
// Linux) writes a line and throws Fatal(kDatabaseUnopenable).
std::filesystem::path create_path(const std::filesystem::path& local_path);

// Places the program directory at `dir` for this process, resolved at this call to an absolute path
// with its symbolic links resolved; nothing (std::nullopt) restores the default. A relative `dir` is taken
// against the working directory of this call, once: changing directory afterwards does not move the
// store. A path holding a NUL byte, or a relative one while the working directory cannot be read (it was
// removed), writes a line and throws Fatal(kDatabaseUnopenable), and the program directory stays as it was. For tests and for programs that embed the library and keep the store
// elsewhere; quorvel-setup never calls it. Not synchronised: call it before other threads use the library (at
// start-up), or while none of them is inside a quorvel call.
void set_program_directory(std::optional<std::filesystem::path> dir);

}  // namespace quorvel
