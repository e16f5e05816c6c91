// What both systems' locks share; acquire() lives in the _posix and _win files.
#include "vintaro_launcher/os/filelock.hpp"

namespace vintaro_launcher::filelock {

FileLock::FileLock(const fs::path& path, const std::function<void()>& on_wait) : path_(path) { acquire(&on_wait); }

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& path) {
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->path_ = path;
  if (!lock->acquire(nullptr)) return nullptr;
  return lock;
}

}  // namespace vintaro_launcher::filelock
