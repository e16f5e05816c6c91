// Many files put in place durably at once. Every file the publisher puts in
// the tree reaches the disk before its name does, and its name before the
// manifest that leads to it. Syncing each file and its folder one by one
// costs a journal commit each: two per small file, most of a build's time on
// a game of many small files. A DurableBatch pays them once per batch
// instead:
//   1. the workers write each file under a temporary name beside its own,
//      unsynced (set());
//   2. put_in_place(): the file system is flushed once, then each file is
//      synced (cheap once flushed; it reports that file's own write errors),
//      renamed into place, the file system flushed once more, and each
//      folder that took a name synced once.
// A temporary file that was not put in place is removed when the batch ends.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "workers.hpp"

namespace vintaro_publish {

namespace fs = std::filesystem;

class DurableBatch {
 public:
  // n: the number of slots, one per item the workers run.
  explicit DurableBatch(std::size_t n) : slots_(n) {}
  ~DurableBatch();
  DurableBatch(const DurableBatch&) = delete;
  DurableBatch& operator=(const DurableBatch&) = delete;

  // Slot i: `tmp`, already written, goes to `to` (replacing what is there).
  // Called by the thread that runs item i only; a slot left unset puts
  // nothing in place.
  void set(std::size_t i, fs::path tmp, fs::path to) { slots_[i] = {std::move(tmp), std::move(to)}; }

  // Syncs and renames every set slot, as above; the syncs on the workers.
  // Throws on the first failure (what was renamed before it stays).
  void put_in_place(Workers& workers);

 private:
  struct Slot {
    fs::path tmp, to;
  };
  std::vector<Slot> slots_;
};

// Writes `data` to a new file at `p` (which must not exist), unsynced.
// Throws std::filesystem::filesystem_error.
void write_unsynced(const fs::path& p, std::string_view data);

// Hands what was written to f so far to the disk without waiting for it
// (sync_file_range where the system has it, else nothing): a later sync of
// f then has less to wait for. Throws std::filesystem::filesystem_error.
void start_writeback(std::FILE* f, const fs::path& p);

// Flushes everything written to the file system that holds `p` (a folder) to
// stable storage: syncfs where the system has it, else sync.
void flush_file_system(const fs::path& p);

}  // namespace vintaro_publish
