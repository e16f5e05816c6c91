/*
 * Probes with lstat, or with fstatat relative to a held directory descriptor; neither follows a
 * final link, and entry_of turns either result into an Entry.
 */
#include "vintaro_launcher/os/fsprobe.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintaro_launcher::fsprobe {

namespace {

Entry entry_of(int status, const struct stat& st) noexcept {
  if (status != 0) {
    // ENOTDIR means some component of the path is a file, so nothing can stand there; any other
    // error gives unknown.
    if (errno == ENOENT || errno == ENOTDIR) return {Kind::missing, 0};
    return {};
  }
  if (S_ISLNK(st.st_mode)) return {Kind::link, 0};
  if (S_ISREG(st.st_mode)) return {Kind::regular, static_cast<std::uint64_t>(st.st_size)};
  return {Kind::other, 0};
}

}  // namespace

Entry probe(const fs::path& p) noexcept {
  struct stat st {};
  const int status = ::lstat(p.c_str(), &st);
  return entry_of(status, st);
}

Dir::Dir(const fs::path& dir) noexcept {
#ifdef O_PATH
  // Where O_PATH exists, the directory opens without read permission. A link in the directory's
  // place fails to open, leaving handle_ at -1.
  constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  handle_ = ::open(dir.c_str(), flags);
}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Dir::~Dir() { close(); }

void Dir::close() noexcept {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Entry Dir::probe(const std::string& name, const std::string& full_utf8) const noexcept {
  struct stat st {};
  // A directory that did not open falls back to lstat on the full path.
  const int status = handle_ >= 0 ? ::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                  : ::lstat(full_utf8.c_str(), &st);
  return entry_of(status, st);
}

}  // namespace vintaro_launcher::fsprobe
