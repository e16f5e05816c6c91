/*
 * Probes through GetFileAttributesExW. Dir holds nothing here, and its probe converts the UTF-8
 * full path and probes that path.
 */
#include "vintaro_launcher/os/fsprobe.hpp"

#include <windows.h>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::fsprobe {

Entry probe(const fs::path& p) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {Kind::missing, 0};
    return {};
  }
  // This is checked before the directory flag, so a directory that is a reparse point reports
  // link.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return {Kind::link, 0};
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {Kind::other, 0};
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {Kind::regular, size};
}

// Windows resolves each path afresh: the full path is probed.
Dir::Dir(const fs::path&) noexcept {}
Dir& Dir::operator=(Dir&&) noexcept { return *this; }
Dir::~Dir() = default;
void Dir::close() noexcept {}

Entry Dir::probe(const std::string&, const std::string& full_utf8) const noexcept {
  try {
    return fsprobe::probe(platform::path_from_utf8(full_utf8));
  } catch (...) {
    return {};
  }
}

}  // namespace vintaro_launcher::fsprobe
