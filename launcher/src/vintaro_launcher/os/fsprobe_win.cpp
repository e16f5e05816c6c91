#include "vintaro_launcher/os/fsprobe.hpp"

#include <windows.h>

namespace vintaro_launcher::fsprobe {

Entry probe(const fs::path& p) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {Kind::missing, 0};
    return {};
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return {Kind::link, 0};
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {Kind::other, 0};
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {Kind::regular, size};
}

}  // namespace vintaro_launcher::fsprobe
