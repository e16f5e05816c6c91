// What stands at a path, asked without following a final symbolic link: one
// cheap status query (lstat on POSIX systems).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

// A directory held open, so that names in it are probed without the system
// walking the directory's own path again for each (where the system allows
// it; elsewhere, and when the directory could not be opened, the full path
// is probed). Never throws.
class Dir {
 public:
  Dir() = default;
  explicit Dir(const fs::path& dir) noexcept;
  Dir(Dir&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // What stands at `name` in the directory; full_utf8 is the same entry's
  // full path as UTF-8 text.
  Entry probe(const std::string& name, const std::string& full_utf8) const noexcept;

 private:
  void close() noexcept;
  int handle_ = -1;
};

}  // namespace vintaro_launcher::fsprobe
