#include "vintaro_launcher/release/removal.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "vintaro_launcher/os/filelock.hpp"
#include "vintaro_launcher/os/fsprobe.hpp"
#include "vintaro_launcher/release/apply.hpp"
#include "vintaro_launcher/release/gate.hpp"
#include "vintaro_launcher/release/marker.hpp"

namespace vintaro_launcher::updater {

namespace {

// Removes p only when it is a real (not symbolic-link) empty directory.
void remove_empty_dir(const fs::path& p) {
  std::error_code ec;
  // Not empty or not removable: it stays, which is all removal promises.
  if (fs::is_directory(fs::symlink_status(p, ec)) && !ec) fs::remove(p, ec);
}

// Removes a listed file; a directory in its place stays.
void remove_listed_file(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(st)) return;  // gone already, or unreachable: nothing to remove
  fs::remove(p, ec);  // not removable: the file stays, and nothing else depends on it
}

fs::path part_of(fs::path p) {
  p += ".part";
  return p;
}

// Removes the empty directories under install_dir, deepest first, then
// install_dir itself when it is left empty.
void remove_empty_dirs(const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) return;
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(install_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) dirs.push_back(it->path());
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : dirs) remove_empty_dir(d);
  remove_empty_dir(install_dir);
}


}  // namespace

std::vector<fs::path> partial_downloads(const fs::path& install_dir, const release::Release* release) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) return out;
  std::optional<PathGate> gate;
  try {
    gate.emplace(install_dir);
  } catch (const std::exception&) {
    return out;  // no path inside can be reached safely
  }
  std::set<std::string> seen;
  auto consider = [&](const std::string& rel) {
    if (!seen.insert(rel).second) return;
    try {
      fs::path part = part_of(gate->resolve(rel));
      if (fsprobe::probe(part).kind == fsprobe::Kind::regular) out.push_back(std::move(part));
    } catch (const std::exception&) {
      // A refused path has no download of its own.
    }
  };
  if (release)
    for (const auto& e : release->game.files) consider(e.path);
  try {
    if (std::optional<Installed> inst = load_installed(install_dir))
      for (const auto& entry : inst->files.entries()) consider(std::string(entry.path));
  } catch (const std::exception&) {
    // An unreadable marker names nothing.
  }
  return out;
}

std::uint64_t partial_bytes(const fs::path& install_dir, const release::Release* release) {
  std::uint64_t total = 0;
  for (const auto& p : partial_downloads(install_dir, release)) total += fsprobe::probe(p).size;
  return total;
}

void remove_partial_downloads(const fs::path& install_dir, const release::Release* release) noexcept {
  try {
    const auto parts = partial_downloads(install_dir, release);
    for (const auto& p : parts) remove_listed_file(p);
    if (!parts.empty()) remove_empty_dirs(install_dir);
  } catch (const std::exception&) {
    // Best effort: what cannot be removed stays.
  }
}

void uninstall_game(const fs::path& install_dir) {
  // Unfinished downloads of the listed files go with them.
  try {
    for (const auto& p : partial_downloads(install_dir, nullptr)) remove_listed_file(p);
  } catch (const std::exception&) {
    // They stay, as any file removal cannot take.
  }
  std::optional<Installed> inst = load_installed(install_dir);
  if (inst && !inst->empty()) {
    std::optional<PathGate> gate;
    try {
      gate.emplace(install_dir);
    } catch (const std::exception&) {
      // The install directory cannot be canonicalised: no listed file can be
      // reached safely, so only the marker and empty directories go.
    }
    if (gate) {
      // Marker order, every entry (a repeated path is tried once).
      for (const auto& entry : inst->files.entries()) {
        try {
          remove_listed_file(gate->resolve(std::string(entry.path)));
        } catch (const std::exception&) {
          // A refused path or an unreadable one: the file stays, as removal promises.
        }
      }
    }
  }

  std::error_code ec;
  if (!fs::remove(installed_path(install_dir), ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("cannot remove the installed marker", installed_path(install_dir), ec);

  if (!fs::is_directory(install_dir, ec)) return;
  // A lock file left by an update that ended without letting go: taking the
  // lock and releasing it removes the file. One that is held stays.
  const fs::path lock_file = install_lock_path(install_dir);
  if (fs::exists(fs::symlink_status(lock_file, ec))) {
    try {
      filelock::FileLock::try_lock(lock_file).reset();
    } catch (const std::exception&) {
      // Not lockable: it stays, and so does the directory, as with any file removal cannot take.
    }
  }
  remove_empty_dirs(install_dir);
}

}  // namespace vintaro_launcher::updater
