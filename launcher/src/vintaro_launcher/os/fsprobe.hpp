// What stands at a path, asked without following a final symbolic link: one
// cheap status query (lstat on POSIX systems).
#pragma once

#include <cstdint>
#include <filesystem>

namespace vintaro_launcher::fsprobe {

namespace fs = std::filesystem;

enum class Kind {
  unknown,  // the query itself failed (access denied, ...): ask again another way
  missing,  // nothing stands there (a missing parent, or a file as parent, included)
  regular,  // a regular file
  link,     // a symbolic link (Windows: any reparse point)
  other,    // a directory, device, socket, ...
};

struct Entry {
  Kind kind = Kind::unknown;
  std::uint64_t size = 0;  // bytes, for a regular file
};

// Never throws.
Entry probe(const fs::path& p) noexcept;

}  // namespace vintaro_launcher::fsprobe
