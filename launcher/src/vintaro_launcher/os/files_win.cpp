#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::files {

std::FILE* detail::create_new(const fs::path& p) {
  const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    errno = (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) ? EEXIST
            : (e == ERROR_PATH_NOT_FOUND)                         ? ENOENT
            : (e == ERROR_ACCESS_DENIED)                          ? EACCES
                                                                  : EIO;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    CloseHandle(h);
    errno = EIO;
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
}

std::FILE* open_append(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) {
    errno = ENOENT;
    return nullptr;
  }
  std::FILE* f = platform::fopen_path(p, "a+b");
  if (!f) return nullptr;
  // A file with a second name (a hard link placed there) is never written.
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info) || info.nNumberOfLinks > 1) {
    std::fclose(f);
    errno = EMLINK;
    return nullptr;
  }
  return f;
}

bool set_executable(std::FILE*) { return true; }

namespace {

// errno for the calling thread's last Windows error, for callers that read it.
void set_errno_from_last_error() {
  const DWORD e = GetLastError();
  errno = (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? ENOENT
          : (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) ? EACCES
          : (e == ERROR_DISK_FULL) ? ENOSPC
                                   : EIO;
}

}  // namespace

bool sync(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
    set_errno_from_last_error();
    return false;
  }
  return true;
}

bool sync_path(const fs::path& p) {
  // FlushFileBuffers needs a handle with write access.
  const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return false;
  }
  const bool ok = FlushFileBuffers(h) != 0;
  if (!ok) set_errno_from_last_error();
  CloseHandle(h);
  return ok;
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the rename is on
// disk; directories cannot be opened for a sync anyway.
bool sync_dir(const fs::path&) { return true; }

void rename_durable(const fs::path& from, const fs::path& to) {
  // A scanner that opened either file since it was written holds it for a
  // moment: the rename is tried again until it lets go.
  const bool moved = platform::retry_while_held([&] {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (!moved) {
    throw fs::filesystem_error("cannot rename", from, to,
                               std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
}

void rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  std::error_code type_ec;
  const bool dir = fs::is_directory(fs::symlink_status(from, type_ec));
  if (dir && fs::exists(fs::symlink_status(to, type_ec))) {
    // Refused at once: "access denied" here would be waited out.
    ec = std::error_code(ERROR_ALREADY_EXISTS, std::system_category());
    return;
  }
  const DWORD flags = dir ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (platform::retry_while_held([&] { return MoveFileExW(from.c_str(), to.c_str(), flags) != 0; })) {
    ec.clear();
  } else {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
}

bool seek(std::FILE* f, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EOVERFLOW;
    return false;
  }
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool truncate(std::FILE* f, std::uint64_t size) {
  if (std::fflush(f) != 0) return false;
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EOVERFLOW;
    return false;
  }
  const errno_t err = _chsize_s(_fileno(f), static_cast<__int64>(size));
  if (err != 0) errno = err;
  return err == 0;
}

std::optional<std::uint64_t> detail::free_space_of(const fs::path& existing) {
  ULARGE_INTEGER to_caller{};
  if (!GetDiskFreeSpaceExW(existing.c_str(), &to_caller, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(to_caller.QuadPart);
}

bool is_no_space(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return ec.value() == ENOSPC;
  if (ec.category() == std::system_category()) {
    // The C runtime's errno travels in the system category too.
    return ec.value() == ERROR_DISK_FULL || ec.value() == ERROR_HANDLE_DISK_FULL;
  }
  return false;
}

}  // namespace vintaro_launcher::files
