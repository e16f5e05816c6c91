#include "vintaro_launcher/os/fsprobe.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace vintaro_launcher::fsprobe {

Entry probe(const fs::path& p) noexcept {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Kind::missing, 0};
    return {};
  }
  if (S_ISLNK(st.st_mode)) return {Kind::link, 0};
  if (S_ISREG(st.st_mode)) return {Kind::regular, static_cast<std::uint64_t>(st.st_size)};
  return {Kind::other, 0};
}

}  // namespace vintaro_launcher::fsprobe
