/*
 * Puts a DurableBatch's staged files in place with few whole-file-system flushes, and gives
 * writers helpers to write a file unsynced, start its writeback early and flush a file system.
 * put_in_place flushes, syncs each staged file on the workers, renames each into place, flushes
 * again, then syncs each target folder once.
 */
#include "durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "vintaro_launcher/os/files.hpp"

namespace vintaro_publish {

namespace files = vintaro_launcher::files;

// Only slots still holding a tmp name are removed, because put_in_place clears tmp after each
// rename; errors are ignored.
DurableBatch::~DurableBatch() {
  std::error_code ec;
  for (const Slot& s : slots_)
    if (!s.tmp.empty()) fs::remove(s.tmp, ec);
}

void DurableBatch::put_in_place(Workers& workers) {
  const Slot* first = nullptr;
  for (const Slot& s : slots_)
    if (!s.tmp.empty()) {
      first = &s;
      break;
    }
  // With no set slot, nothing is flushed or renamed.
  if (!first) return;
  // The first set slot's folder picks the file system that both flushes cover.
  const fs::path anchor = first->to.parent_path();
  flush_file_system(anchor);
  workers.run(slots_.size(), [&](std::size_t i) {
    const Slot& s = slots_[i];
    // errno can be zero here, so EIO stands in.
    if (!s.tmp.empty() && !files::sync_path(s.tmp)) files::throw_error("cannot sync", s.tmp, errno ? errno : EIO);
  });
  std::set<fs::path> folders;
  for (Slot& s : slots_) {
    if (s.tmp.empty()) continue;
    fs::rename(s.tmp, s.to);
    s.tmp.clear();
    // The set keeps each folder once, so two files in one folder cost one folder sync.
    folders.insert(s.to.parent_path());
  }
  flush_file_system(anchor);
  const std::vector<fs::path> list(folders.begin(), folders.end());
  workers.run(list.size(), [&](std::size_t i) {
    if (!files::sync_dir(list[i])) files::throw_error("cannot sync", list[i], errno ? errno : EIO);
  });
}

void write_unsynced(const fs::path& p, std::string_view data) {
  files::FilePtr f(files::open_fresh(p));
  if (!f) files::throw_error("cannot write file", p, errno);
  if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
    files::throw_error("cannot write file", p, errno ? errno : EIO);
  if (std::fclose(f.release()) != 0) files::throw_error("cannot write file", p, errno ? errno : EIO);
}

void start_writeback(std::FILE* f, const fs::path& p) {
  if (std::fflush(f) != 0) files::throw_error("cannot write", p, errno ? errno : EIO);
#ifdef __linux__
  // Outside Linux only the stdio buffer is flushed.
  if (::sync_file_range(::fileno(f), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) files::throw_error("cannot write", p, errno);
#endif
}

void flush_file_system(const fs::path& p) {
#ifdef __linux__
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) files::throw_error("cannot open", p, errno);
  const int rc = ::syncfs(fd);
  // errno is saved before close, which may change it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) files::throw_error("cannot sync the file system of", p, err);
#else
  (void)p;
  ::sync();
#endif
}

}  // namespace vintaro_publish
