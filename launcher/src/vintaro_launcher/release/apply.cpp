#include "vintaro_launcher/release/apply.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/os/filelock.hpp"
#include "vintaro_launcher/os/files.hpp"
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/marker.hpp"

namespace vintaro_launcher::updater {

namespace {

// Removes a file that left the release; a directory in its place stays.
void remove_dropped_file(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(st)) return;  // gone already, or unreachable: nothing to remove
  fs::remove(p, ec);  // not removable: the file stays and the next plan lists it again
}

}  // namespace

bool detail::wants_exec_bits(const release::FileEntry& entry, bool windows_host) {
  return !windows_host && entry.mode == "0755";
}

void apply_plan(const release::Source& src, const release::Release& rel, const UpdatePlan& plan,
                const ProgressCb& progress) {
  const fs::path& install_dir = src.install_dir;
  files::create_directories_synced(install_dir);
  PathGate gate(install_dir);

  const std::uint64_t total = std::max<std::uint64_t>(plan.total_bytes, 1);
  std::uint64_t done_before = 0;

  for (const auto& e : plan.to_download) {
    const std::string& path = e.path;
    const fs::path dest = gate.resolve(path);

    net::DownloadOptions opts;
    opts.expected_sha256 = e.sha256;
    opts.expected_size = e.size;
    opts.executable = detail::wants_exec_bits(e, platform::is_windows());
    if (progress) {
      opts.progress = [&progress, &path, done_before, total](std::uint64_t got, std::optional<std::uint64_t>) {
        progress(done_before + got, total, path);
      };
    }
    net::download(src.payload_url(path), dest, opts);
    done_before += e.size.value_or(0);
  }

  // What the release installs, by resolved path: a deletion spelled another
  // way never takes one of these.
  std::unordered_set<std::string> installs;
  if (!plan.to_delete.empty()) {
    for (const auto& e : rel.game.files) installs.insert(_path_key(gate.resolve(e.path), platform::is_windows()));
  }
  std::set<fs::path> emptied;  // directories a deletion changed
  for (const auto& path : plan.to_delete) {
    try {
      const fs::path p = gate.resolve(path);
      if (!installs.count(_path_key(p, platform::is_windows()))) {
        remove_dropped_file(p);
        emptied.insert(p.parent_path());
      }
    } catch (const NetError&) {
      // A refused path is never touched; a file that stays is planned again next time.
    }
  }
  // The deletions reach the disk before the marker stops listing the files:
  // a file that came back after a power cut would be listed nowhere.
  for (const auto& dir : emptied) files::sync_dir(dir);

  write_installed(install_dir, rel.game);
}

fs::path install_lock_path(const fs::path& install_dir) { return install_dir / INSTALL_LOCK; }

UpdatePlan apply_locked(const release::Source& src, const release::Release& rel, const ProgressCb& progress,
                        const std::function<void()>& on_wait) {
  files::create_directories_synced(src.install_dir);
  filelock::FileLock lock(install_lock_path(src.install_dir), on_wait);
  UpdatePlan plan = compute_plan(rel, src.install_dir, load_installed(src.install_dir));
  apply_plan(src, rel, plan, progress);
  return plan;
}

}  // namespace vintaro_launcher::updater
