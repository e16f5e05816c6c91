// Helpers shared by the tests: temporary directories, environment guards,
// small file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vtest {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed (with
// everything in it) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or with nullopt unsets) environment variables for the lifetime of
// the object and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points HOME and the XDG directories (on Windows the user profile and its
// AppData folders) at a temporary directory so a test
// never touches the real user's files.
class IsolatedHome {
 public:
  IsolatedHome();
  const fs::path& home() const { return dir_.path(); }
#ifdef _WIN32
  // USERPROFILE, APPDATA and LOCALAPPDATA point into the directory.
  fs::path config_dir() const { return dir_.path() / "AppData" / "Roaming" / "Vintaro"; }
  fs::path data_dir() const { return dir_.path() / "AppData" / "Local" / "Vintaro"; }
#else
  fs::path config_dir() const { return dir_.path() / ".config" / "vintaro"; }
  fs::path data_dir() const { return dir_.path() / ".local" / "share" / "vintaro"; }
#endif

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// What the launcher calls the system the tests run on, and the game's
// executable name there.
#ifdef _WIN32
inline constexpr const char* kHostPlatform = "windows";
inline constexpr const char* kHostGameExecutable = "vintaro.exe";
#else
inline constexpr const char* kHostPlatform = "linux";
inline constexpr const char* kHostGameExecutable = "vintaro";
#endif

// Makes `link`, a symbolic link to `target` (a directory link when
// `directory`). Returns "" when made, otherwise why the system would not
// make it. On Windows the link is made without the symbolic-link privilege
// where the system allows that.
std::string make_symlink(const fs::path& target, const fs::path& link, bool directory = false);

void write_file(const fs::path& p, const std::string& data);
std::string read_file(const fs::path& p);

// Source tree and build tree of this checkout.
fs::path source_dir();
fs::path build_dir();

// n deterministic bytes for `seed` that look like game data: random
// stretches and repetitive ones, so they cut into chunks and compress.
std::string game_like(std::size_t n, std::uint64_t seed);

}  // namespace vtest

// Makes a symbolic link, or skips the test (with the reason) where the
// system cannot make one. Use in a test body.
#define VTEST_SYMLINK_OR_SKIP(target, link, directory)                              \
  do {                                                                              \
    if (const std::string why_ = ::vtest::make_symlink((target), (link), (directory)); \
        !why_.empty())                                                              \
      GTEST_SKIP() << "symbolic links unavailable: " << why_;                       \
  } while (0)
