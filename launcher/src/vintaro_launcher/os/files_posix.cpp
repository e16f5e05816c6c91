/*
 * POSIX versions of the declared file operations, each on a descriptor opened with O_CLOEXEC and
 * wrapped in stdio only after its checks pass. Creating and appending never follow a final
 * symbolic link. Syncs retry fsync after EINTR and keep the failing call's errno across the close
 * that follows.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "vintaro_launcher/os/files.hpp"

namespace vintaro_launcher::files {

std::FILE* detail::create_new(const fs::path& p) {
  // O_CREAT with O_EXCL fails with EEXIST when any name stands at p, a symbolic link included,
  // which drives open_fresh's retry; 0666 is narrowed by the umask.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);  // only gives the descriptor back; fdopen's failure is the one to report
    errno = err;
  }
  return f;
}

std::FILE* open_append(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only a regular file with a single link is appended to, so the writes cannot also reach a file
  // under another name.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    const int err = errno;
    ::close(fd);
    errno = !S_ISREG(st.st_mode) ? EINVAL : st.st_nlink > 1 ? EMLINK : err;
    return nullptr;
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; a regular file
  // never waits.
  ::fcntl(fd, F_SETFL, O_APPEND);
  std::FILE* f = ::fdopen(fd, "a+b");
  if (!f) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

bool set_executable(std::FILE* f) { return ::fchmod(::fileno(f), 0755) == 0; }

namespace {

// fsync, again after an interruption.
bool fsync_fd(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

// fflush first moves stdio's buffer into the descriptor, which fsync alone would miss.
bool sync(std::FILE* f) { return std::fflush(f) == 0 && fsync_fd(::fileno(f)); }

bool sync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync_fd(fd);
  // errno is saved before close, which could overwrite fsync's reason.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool sync_dir(const fs::path& dir) {
  // An empty path, which is the parent of a bare file name, means the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync_fd(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; their renames are as durable
  // as they get.
  if (!ok && (err == EINVAL || err == ENOTSUP)) ok = true;
  errno = err;
  return ok;
}

void rename_durable(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw fs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
  }
  // The new name is durable only once its directory is synced; a to without a directory part syncs
  // the current directory.
  if (!sync_dir(to.parent_path())) throw_error("cannot sync directory", to.parent_path(), errno);
}

void rename(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }

bool seek(std::FILE* f, std::uint64_t offset) {
  // off_t is signed and may be narrower than 64 bits, so a larger offset fails with EOVERFLOW
  // instead of wrapping.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EOVERFLOW;
    return false;
  }
  return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool truncate(std::FILE* f, std::uint64_t size) {
  // Buffered writes are flushed first, so they cannot land after the cut and lengthen the file
  // again.
  if (std::fflush(f) != 0) return false;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EOVERFLOW;
    return false;
  }
  return ::ftruncate(::fileno(f), static_cast<off_t>(size)) == 0;
}

std::optional<std::uint64_t> detail::free_space_of(const fs::path& existing) {
  struct statvfs st {};
  int r;
  do r = ::statvfs(existing.c_str(), &st);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool is_no_space(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

}  // namespace vintaro_launcher::files
