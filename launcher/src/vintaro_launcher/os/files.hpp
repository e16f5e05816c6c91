// Reading whole files: the one helper every module uses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vintaro_launcher::files {

namespace fs = std::filesystem;

// The whole content of a file. Throws std::filesystem::filesystem_error when
// it cannot be opened or read (a directory in its place included).
std::string read_all(const fs::path& p);

// The same, but nullopt when nothing exists at p.
std::optional<std::string> read_if_exists(const fs::path& p);

// The same, but nullopt for every failure: for readers that treat an
// unreadable file as a missing one.
std::optional<std::string> try_read(const fs::path& p);

}  // namespace vintaro_launcher::files
