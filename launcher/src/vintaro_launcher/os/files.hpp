// Reading whole files (the one helper every module uses) and opening the
// temporary files that replace others.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vintaro_launcher::files {

namespace fs = std::filesystem;

// A C stdio file that closes itself.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Throws std::filesystem::filesystem_error for `what` on p with the system
// error err.
[[noreturn]] void throw_error(const char* what, const fs::path& p, int err);

// Opens p with a C stdio mode (wide-character names on Windows); throws
// filesystem_error("cannot open file") with the system's reason.
FilePtr open(const fs::path& p, const char* mode);

// The whole content of a file. Throws std::filesystem::filesystem_error when
// it cannot be opened or read (a directory in its place included), and when
// it holds more than max_bytes (EFBIG; no more than max_bytes + 1 bytes are
// read).
std::string read_all(const fs::path& p, std::optional<std::size_t> max_bytes = std::nullopt);

// The same, but nullopt when nothing exists at p.
std::optional<std::string> read_if_exists(const fs::path& p, std::optional<std::size_t> max_bytes = std::nullopt);

// The same, but nullopt for every failure: for readers that treat an
// unreadable file as a missing one.
std::optional<std::string> try_read(const fs::path& p);

// Opens p for writing from empty, in binary, never through a symbolic link:
// anything at p that is not a regular file (a link included) is removed
// first, and where the system has it, the open itself refuses a link that
// appeared meanwhile (O_NOFOLLOW). nullptr with errno set on failure.
std::FILE* open_fresh(const fs::path& p);

// Opens the regular file at p to read it from its start and then append to
// it ("a+b": every write goes to its end), never through a symbolic link.
// nullptr with errno set when nothing is there, or a link or anything else
// but a regular file.
std::FILE* open_append(const fs::path& p);

// Gives an open file mode 0755 (executable by everyone, writable by its
// owner); nothing to do where files carry no such mode. False on failure.
bool set_executable(std::FILE* f);

namespace detail {
// open_fresh's open, once nothing but a regular file can be at p.
std::FILE* open_nofollow(const fs::path& p);
}  // namespace detail

}  // namespace vintaro_launcher::files
