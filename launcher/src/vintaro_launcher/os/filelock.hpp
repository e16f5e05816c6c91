// An exclusive lock held through a lock file, so that processes (and threads)
// working on the same directory take turns. POSIX systems use flock on the
// file; Windows opens it with no sharing. The file is removed when the lock
// is released, and a holder that ends without releasing leaves nothing that
// blocks the next one (the system drops the lock with the process).
//
// On POSIX systems a lock file that belongs to another user is never waited
// on: in a directory that others can write, their file would let them stop
// or stall every update.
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
  // Throws std::system_error when the file cannot be created or locked, and
  // (POSIX) when it belongs to another user, whose name and path the message gives.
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

// A lock that any number of holders share, each saying "in use" for as long
// as it holds it: FileLock::try_lock on the same file succeeds only while
// nobody does, and while it is held no one can share it. POSIX systems use
// a shared flock; Windows opens the file sharing reading and writing, which
// the exclusive open (no sharing) cannot join. Letting go leaves the file.
class SharedLock {
 public:
  // Holds `path` shared, creating it when missing. nullptr when someone
  // holds it exclusively right now, or when the file (or its directory) was
  // removed meanwhile. Throws std::system_error for any other failure.
  static std::unique_ptr<SharedLock> try_hold(const fs::path& path);

  ~SharedLock();
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  explicit SharedLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace vintaro_launcher::filelock
