/*
 * Gives tests an isolated file system and environment. TempDir makes a uniquely named directory
 * and deletes it with everything in it on destruction. ScopedEnv records each variable's value
 * before its first change and puts it back on destruction. IsolatedHome combines the two so that
 * HOME, and on Windows the profile folders, point into a fresh directory; because it declares the
 * directory before the environment guard, the environment is restored before the directory is
 * deleted. The remaining functions are small file, path and data helpers, plus a symbolic-link
 * maker that reports why it failed instead of throwing.
 */
#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vtest {

#ifdef _WIN32
namespace {
// The environment through the wide-character calls, which keep the C
// runtime's copy and the process's own block in step.
std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* v = _wgetenv(fs::path(name).wstring().c_str());
  return v ? std::optional<std::string>(fs::path(v).string()) : std::nullopt;
}
void put_env(const std::string& name, const std::optional<std::string>& value) {
  // An unset variable is written as an empty value, which _wputenv_s treats as removing it.
  _wputenv_s(fs::path(name).wstring().c_str(), value ? fs::path(*value).wstring().c_str() : L"");
}
}  // namespace

TempDir::TempDir() {
  // Each name combines process id, tick count and attempt number; create_directory returns false
  // for an existing directory, so a collision moves on to the next attempt, and after 100 failures
  // the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = fs::temp_directory_path() / ("vintaro-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
    if (fs::create_directory(path_)) return;
  }
  throw std::runtime_error("cannot create a temporary directory");
}
#else
namespace {
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vintaro-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the template rather than the string's own buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(buf.data());
}
#endif

TempDir::~TempDir() {
  // Every call takes an error_code so the destructor never throws; a failure only stops the walk
  // early or leaves files behind.
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because fs::permissions follows them and could widen the permissions of a
    // target outside this directory.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // A saved nullopt unsets the variable again, so a name that did not exist before the guard is
  // removed.
  for (const auto& [name, value] : saved_) put_env(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first set of a name records its value, so after several sets the destructor restores
  // the value from before the first one.
  if (!saved_.count(name)) saved_[name] = get_env(name);
  put_env(name, value);
}

IsolatedHome::IsolatedHome() {
  env_.set("HOME", dir_.path().string());
  // The XDG variables are unset rather than pointed into the directory, so lookups fall back to
  // HOME; config_dir and data_dir in the header follow that fallback.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("XDG_CACHE_HOME", std::nullopt);
  env_.set("XDG_BIN_HOME", std::nullopt);
  env_.set("XDG_STATE_HOME", std::nullopt);
#ifdef _WIN32
  env_.set("USERPROFILE", dir_.path().string());
  env_.set("APPDATA", (dir_.path() / "AppData" / "Roaming").string());
  env_.set("LOCALAPPDATA", (dir_.path() / "AppData" / "Local").string());
#endif
}

void write_file(const fs::path& p, const std::string& data) {
  // A path with no parent part is written relative to the working directory.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A file that failed to open leaves the stream failed as well, so this single check covers both
  // opening and writing.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both paths come from macros that the build must define as strings.
fs::path source_dir() { return VINTARO_SOURCE_DIR; }
fs::path build_dir() { return VINTARO_BUILD_DIR; }

std::string game_like(std::size_t n, std::uint64_t seed) {
  std::string out;
  out.reserve(n);
  std::uint64_t x = seed;
  while (out.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The top four bits of the state choose the output: values 0 to 11, three steps in four, push
    // one byte taken from bit 33 up, which makes stretches that look random.
    if ((x >> 60) < 12) {
      out.push_back(static_cast<char>(x >> 33));
    } else {
      // The other quarter of the steps append a run of one of eight letters, capped at 64 and at
      // the bytes still missing; with n = 10 and 7 bytes made, the run is 3.
      out.append(std::min<std::size_t>(n - out.size(), 64), "abcdefgh"[(x >> 40) & 7]);
    }
  }
  return out;
}

std::string make_symlink(const fs::path& target, const fs::path& link, bool directory) {
#ifdef _WIN32
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
  // libstdc++ has no symbolic links on this system; ask for one directly.
  const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // CreateSymbolicLinkW takes the link first and then its target, the reverse of the helper's
  // parameters.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
  // A link the file system then shows as its target (no reparse point) is
  // no link to the code under test; remove it rather than test a plain path.
  const DWORD attrs = GetFileAttributesW(link.c_str());
  // Success is reported only when the new entry really is a reparse point.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  if (directory)
    RemoveDirectoryW(link.c_str());
  else
    DeleteFileW(link.c_str());
  return "the link was made but the file system does not report it as a reparse point";
#else
  std::error_code ec;
  if (directory)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  // An empty string means the link was made; otherwise it is the system's message for the error.
  return ec ? ec.message() : "";
#endif
}

}  // namespace vtest
