#include "vintaro_launcher/release/plan.hpp"

#include <algorithm>
#include <unordered_set>

#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/manifest.hpp"

namespace vintaro_launcher::updater {

bool _preservar(std::string_view rel) {
  std::string norm(rel);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  for (const char* prefix : PRESERVAR)
    if (norm.rfind(prefix, 0) == 0) return true;
  return false;
}

UpdatePlan compute_plan(const release::Release& rel, const fs::path& install_dir,
                        const std::optional<Installed>& installed) {
  const std::vector<release::FileEntry>& files = rel.game.files;
  static const InstalledIndex no_marker;
  const InstalledIndex& idx = installed ? installed->files : no_marker;
  PathGate gate(install_dir);

  // The files the release installs, by resolved path: a marker entry spelled
  // otherwise ("./a", "A" on Windows) is still one of them and never deleted.
  std::unordered_set<std::string> wanted;
  wanted.reserve(files.size());

  UpdatePlan plan;
  for (const auto& e : files) {
    fsprobe::Entry found;
    const fs::path p = gate.resolve(e.path, &found);
    wanted.insert(_path_key(p, platform::is_windows()));
    bool regular;
    std::uint64_t size = 0;
    if (found.kind != fsprobe::Kind::unknown) {
      regular = found.kind == fsprobe::Kind::regular;
      size = found.size;
    } else {
      fs::file_status st = fs::status(p);  // follows symbolic links; access errors pass through
      regular = fs::is_regular_file(st);
      if (regular) size = fs::file_size(p);
    }
    bool fetch;
    if (!regular || !e.size || size != *e.size) {
      fetch = true;
    } else {
      const MarkerEntry* inst = idx.find(e.path);
      if (e.sha256 && inst && inst->sha256 && *e.sha256 == *inst->sha256) {
        fetch = false;  // the marker vouches for it; content not read
      } else {
        fetch = !e.sha256 || manifest::sha256_file(p) != *e.sha256;
      }
    }
    if (fetch) {
      plan.total_bytes += e.size.value_or(0);
      plan.to_download.push_back(e);
    }
  }

  for (const auto& path : idx.order) {
    if (_preservar(path)) continue;
    fs::path p;
    try {
      p = gate.resolve(path);
    } catch (const NetError&) {
      continue;  // a marker path the gate refuses is never touched, and nothing needs saying
    }
    if (wanted.count(_path_key(p, platform::is_windows()))) continue;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) plan.to_delete.push_back(path);
  }
  return plan;
}

bool is_ready(const release::Release& rel, const fs::path& install_dir, const std::optional<Installed>& installed) {
  return compute_plan(rel, install_dir, installed).up_to_date();
}

}  // namespace vintaro_launcher::updater
