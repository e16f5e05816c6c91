/* Preloaded into a program under test (LD_PRELOAD), this library records
 * every fsync/fdatasync and every rename of the process, in order, to the
 * file named by VINTARO_SYNC_LOG (appended, one line per call, so that the
 * records of a process and of the image it executes follow each other):
 *
 *   sync   <thread>  <dev>:<ino>  <path>                      (path read from /proc/self/fd)
 *   rename <thread>  <dev>:<ino>  <dev>:<ino of to's dir>  <from>  <to>
 *
 * Fields are separated by tabs; <thread> is the calling thread's id, and the
 * identities are taken before the call.
 * With VINTARO_SYNC_KILL_AT set, a rename whose target ends with that text
 * kills the process (SIGKILL) instead of happening; with VINTARO_SYNC_FAIL_AT
 * it fails with EIO. Both stop the program between a synced temporary file
 * and the rename that would put it in place. With VINTARO_SYNC_KILL_AT_CALL=N
 * the N-th rename, remove or unlink of the process kills it instead of
 * happening (the crash soak stops the update at each of them in turn). */
#define _GNU_SOURCE
/* A path longer than the buffers is cut in the record, which then fails to match. */
#pragma GCC diagnostic ignored "-Wformat-truncation"
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void record(const char* line, size_t n) {
  const char* path = getenv("VINTARO_SYNC_LOG");
  if (!path || !*path) return;
  const int saved = errno;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    /* One write per line with O_APPEND: lines of concurrent threads never mix. */
    ssize_t w = write(fd, line, n);
    (void)w;
    close(fd);
  }
  errno = saved;
}

static void log_sync(int fd) {
  struct stat st;
  char link[64], target[PATH_MAX], line[PATH_MAX + 128];
  ssize_t len;
  if (fstat(fd, &st) != 0) return;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  len = readlink(link, target, sizeof target - 1);
  if (len < 0) len = 0;
  target[len] = '\0';
  int n = snprintf(line, sizeof line, "sync\t%ld\t%llu:%llu\t%s\n", (long)syscall(SYS_gettid),
                   (unsigned long long)st.st_dev, (unsigned long long)st.st_ino, target);
  if (n > 0) record(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* The path as seen from dirfd (AT_FDCWD or a directory descriptor). */
static void resolve_at(int dirfd, const char* p, char* out, size_t size) {
  if (p[0] == '/' || dirfd == AT_FDCWD) {
    snprintf(out, size, "%s", p);
    return;
  }
  char link[64], dir[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t len = readlink(link, dir, sizeof dir - 1);
  if (len < 0) len = 0;
  dir[len] = '\0';
  snprintf(out, size, "%s/%s", dir, p);
}

/* Kills the process at the call VINTARO_SYNC_KILL_AT_CALL names. */
static void count_call(void) {
  static int calls;
  const char* at = getenv("VINTARO_SYNC_KILL_AT_CALL");
  if (at && *at && ++calls == atoi(at)) raise(SIGKILL);
}

/* Records a rename and applies the kill or failure asked for; returns -1
 * (errno EIO) when the rename must fail. */
static int before_rename(int olddirfd, const char* from, int newdirfd, const char* to) {
  char f[PATH_MAX], t[PATH_MAX], dir[PATH_MAX], line[3 * PATH_MAX];
  struct stat sf, sd;
  resolve_at(olddirfd, from, f, sizeof f);
  resolve_at(newdirfd, to, t, sizeof t);
  snprintf(dir, sizeof dir, "%s", t);
  char* slash = strrchr(dir, '/');
  if (slash == dir) dir[1] = '\0';
  else if (slash) *slash = '\0';
  else snprintf(dir, sizeof dir, ".");
  count_call();
  const int saved = errno;
  if (lstat(f, &sf) != 0) memset(&sf, 0, sizeof sf);
  if (stat(dir, &sd) != 0) memset(&sd, 0, sizeof sd);
  int n = snprintf(line, sizeof line, "rename\t%ld\t%llu:%llu\t%llu:%llu\t%s\t%s\n", (long)syscall(SYS_gettid),
                   (unsigned long long)sf.st_dev, (unsigned long long)sf.st_ino, (unsigned long long)sd.st_dev,
                   (unsigned long long)sd.st_ino, f, t);
  if (n > 0) record(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  errno = saved;

  const size_t tl = strlen(t);
  const char* kill_at = getenv("VINTARO_SYNC_KILL_AT");
  if (kill_at && *kill_at && tl >= strlen(kill_at) && strcmp(t + tl - strlen(kill_at), kill_at) == 0) {
    record("killed\n", 7);
    raise(SIGKILL);
  }
  const char* fail_at = getenv("VINTARO_SYNC_FAIL_AT");
  if (fail_at && *fail_at && tl >= strlen(fail_at) && strcmp(t + tl - strlen(fail_at), fail_at) == 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

typedef int (*fsync_fn)(int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*unlink_fn)(const char*);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

#define REAL(name, type) \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

int fsync(int fd) {
  REAL(fsync, fsync_fn);
  log_sync(fd);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync, fsync_fn);
  log_sync(fd);
  return real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename, rename_fn);
  if (before_rename(AT_FDCWD, from, AT_FDCWD, to) != 0) return -1;
  return real_rename(from, to);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  REAL(renameat, renameat_fn);
  if (before_rename(olddirfd, from, newdirfd, to) != 0) return -1;
  return real_renameat(olddirfd, from, newdirfd, to);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags) {
  REAL(renameat2, renameat2_fn);
  if (before_rename(olddirfd, from, newdirfd, to) != 0) return -1;
  return real_renameat2(olddirfd, from, newdirfd, to, flags);
}

int remove(const char* p) {
  REAL(remove, unlink_fn);
  count_call();
  return real_remove(p);
}

int unlink(const char* p) {
  REAL(unlink, unlink_fn);
  count_call();
  return real_unlink(p);
}

int unlinkat(int dirfd, const char* p, int flags) {
  REAL(unlinkat, unlinkat_fn);
  count_call();
  return real_unlinkat(dirfd, p, flags);
}
