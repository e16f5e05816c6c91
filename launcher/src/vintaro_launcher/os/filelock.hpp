// An exclusive lock held through a lock file, so that processes (and threads)
// working on the same directory take turns. POSIX systems use flock on the
// file; Windows opens it with no sharing. The file is removed when the lock
// is released, and a holder that ends without releasing leaves nothing that
// blocks the next one (the system drops the lock with the process).
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>

namespace vintaro_launcher::filelock {

namespace fs = std::filesystem;

class FileLock {
 public:
  // Creates `path` when missing and locks it. When someone else holds the
  // lock, calls `on_wait` once (when given) and blocks until it is free.
  // Throws std::system_error when the file cannot be created or locked.
  FileLock(const fs::path& path, const std::function<void()>& on_wait);
  // The lock when it is free right now; nullptr when someone else holds it.
  // Throws std::system_error as the constructor does.
  static std::unique_ptr<FileLock> try_lock(const fs::path& path);

  ~FileLock();  // removes the file, then releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileLock() = default;
  // True once the lock is held; false (wait unset) when someone else holds it.
  bool acquire(const std::function<void()>* on_wait);

  fs::path path_;
  std::intptr_t handle_ = -1;
};

}  // namespace vintaro_launcher::filelock
