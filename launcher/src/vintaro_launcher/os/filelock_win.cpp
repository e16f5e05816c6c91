#include "vintaro_launcher/os/filelock.hpp"

#include <windows.h>

#include <system_error>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::filelock {

namespace {

constexpr DWORD RETRY_MS = 100;

[[noreturn]] void fail(DWORD err, const fs::path& p) {
  throw std::system_error(static_cast<int>(err), std::system_category(), "cannot lock " + platform::path_to_utf8(p));
}

}  // namespace

// An open without sharing is the lock: a second open fails with a sharing
// violation (or access denied while the holder's file is being deleted)
// until the holder closes it, and closing deletes it.
bool FileLock::acquire(const std::function<void()>* on_wait) {
  bool told = false;
  for (;;) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
      return true;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) fail(err, path_);
    if (!on_wait) return false;
    if (!told && *on_wait) (*on_wait)();
    told = true;
    Sleep(RETRY_MS);
  }
}

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // FILE_FLAG_DELETE_ON_CLOSE removes it
}

std::unique_ptr<SharedLock> SharedLock::try_hold(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Held exclusively, being deleted, or its directory gone.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_PATH_NOT_FOUND ||
        err == ERROR_FILE_NOT_FOUND)
      return nullptr;
    fail(err, path);
  }
  return std::unique_ptr<SharedLock>(new SharedLock(reinterpret_cast<std::intptr_t>(h)));
}

SharedLock::~SharedLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace vintaro_launcher::filelock
