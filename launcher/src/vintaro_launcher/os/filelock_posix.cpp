#include "vintaro_launcher/os/filelock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vintaro_launcher::filelock {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + p.string());
}

int lock_blocking(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return rc;
}

// True when fd still is the file at p: a holder removes the file before it
// lets go, so a lock won on a removed file locks nothing anyone else sees.
bool still_there(int fd, const fs::path& p) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(p.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The user's name for messages, or "uid N" when the system knows none.
std::string user_name(uid_t uid) {
  std::string buf(4096, '\0');
  struct passwd pw {}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// Another user's lock file is refused before it is locked or waited on: they
// could hold it for ever, and a stale one of theirs could not be replaced.
void refuse_foreign(int fd, const fs::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    fail("cannot examine the lock file", p);
  }
  if (st.st_uid == ::geteuid()) return;
  ::close(fd);
  throw std::system_error(EPERM, std::generic_category(),
                          "o arquivo de trava " + p.string() + " pertence a outro usuário, " + user_name(st.st_uid) +
                              ": a atualização não espera por ele (remova-o ou atualize como esse usuário)");
}

}  // namespace

bool FileLock::acquire(const std::function<void()>* on_wait) {
  bool told = false;
  for (;;) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("cannot open the lock file", path_);
    refuse_foreign(fd, path_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) {
        ::close(fd);
        errno = err;
        fail("cannot lock", path_);
      }
      if (!on_wait) {
        ::close(fd);
        return false;
      }
      if (!told && *on_wait) (*on_wait)();
      told = true;
      if (lock_blocking(fd) != 0) {
        const int e2 = errno;
        ::close(fd);
        errno = e2;
        fail("cannot lock", path_);
      }
    }
    if (still_there(fd, path_)) {
      handle_ = fd;
      return true;
    }
    ::close(fd);  // the holder removed it on release: lock the new file instead
  }
}

FileLock::~FileLock() {
  if (handle_ < 0) return;
  // Removed while still held, so a waiter that wins the lock sees it is gone
  // and makes a new one; a file that cannot be removed is locked again later.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
}

std::unique_ptr<SharedLock> SharedLock::try_hold(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;  // the directory went away
    fail("cannot open the lock file", path);
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    errno = err;
    fail("cannot lock", path);
  }
  // An exclusive holder removes the file before it lets go: a hold won on a
  // removed file protects nothing anyone else sees.
  if (!still_there(fd, path)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SharedLock>(new SharedLock(fd));
}

SharedLock::~SharedLock() { ::close(static_cast<int>(handle_)); }

}  // namespace vintaro_launcher::filelock
